// Function parameters as the request context holds them: value lists (heap copies) and the
// parameter buffers of the current hooked call.
#include "zarn/params.h"

#include <stdlib.h>
#include <string.h>

#include "core/context/param_access.h"

// Parameter buffer i: the eight-byte environment-form prefix, then the value area.
#define ZARN_PARAM_PREFIX(c) {'P', 'H', 'P', 'F', 'P', '_', c, '='}
char param_buffers[10][1035] = {ZARN_PARAM_PREFIX('A'), ZARN_PARAM_PREFIX('B'), ZARN_PARAM_PREFIX('C'),
                                ZARN_PARAM_PREFIX('D'), ZARN_PARAM_PREFIX('E'), ZARN_PARAM_PREFIX('F'),
                                ZARN_PARAM_PREFIX('G'), ZARN_PARAM_PREFIX('H'), ZARN_PARAM_PREFIX('I'),
                                ZARN_PARAM_PREFIX('J')};
int32_t param_lens[10];
int32_t param_count = 0;
zarn_param_whole zarn_param_wholes[ZARN_PARAMS_MAX];
// Whether some position may hold a whole value, so that the common call, all of whose values
// fit their buffers, forgets nothing.
static bool params_wholes_held = false;

// Longest value stored whole, and the length recorded for a value cut to that many bytes.
#define PARAM_VALUE_MAX 1024
#define PARAM_CUT_LEN 1023
// A value copy writes at most PARAM_VALUE_MAX + 1 bytes, so the value area always ends in
// bytes that were never written and stay zero: every buffer is a terminated text.
static_assert(PARAM_VALUE_MAX + 1 < ZARN_PARAM_VALUE_AREA, "the value area keeps a final NUL");

namespace {

// Heap copy of at most n bytes of text, up to its first NUL, with a NUL after them.
char *params_copy(const char *text, size_t n)
{
    size_t len = strnlen(text, n);
    char *copy = (char *)malloc(len + 1);
    if (copy) {
        memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return copy;
}

// Captures text (len bytes) as the next parameter: 0, or -1 when ten are already held.
int params_capture(const char *text, uint64_t len)
{
    if (param_count >= 10)
        return -1;
    int32_t i = param_count;
    if (params_wholes_held)
        zarn_param_wholes[i].text = nullptr;
    // strncpy, not memcpy: the copy stops at the text's NUL and zero-fills the rest, so no
    // byte of an earlier, longer value survives inside the copied span.
    if (len <= PARAM_VALUE_MAX) {
        strncpy(zarn_param_value(i), text, (size_t)len + 1);
        param_lens[i] = (int32_t)len;
        // The copy stops at a NUL, and PHP writes what follows one ("\0<?php ..." stored as a
        // script runs its code): the checks judge all len bytes.
        if (memchr(text, '\0', (size_t)len) != nullptr) [[unlikely]] {
            zarn_param_wholes[i].text = text;
            zarn_param_wholes[i].len = len;
            zarn_param_wholes[i].recorded = (int32_t)len;
            params_wholes_held = true;
        }
    } else {
        strncpy(zarn_param_value(i), text, PARAM_VALUE_MAX);
        param_lens[i] = PARAM_CUT_LEN;
        // The buffer shows the cut form; the checks judge the whole value (NULs and all),
        // which the caller keeps readable until the call is judged.
        zarn_param_wholes[i].text = text;
        zarn_param_wholes[i].len = len;
        zarn_param_wholes[i].recorded = PARAM_CUT_LEN;
        params_wholes_held = true;
    }
    param_count = i + 1;
    return 0;
}

// A readable position: below param_count and one of the ten buffers.
bool params_valid(int p)
{
    return p >= 0 && p < param_count && p <= 9;
}

}  // namespace

ZARN_API int zarn_add_func_param_value_add(func_params *list, const char *text, const char *name, int32_t limit)
{
    func_param *entry = (func_param *)calloc(1, sizeof *entry);
    if (!entry) {
        list->failed = 1;
        return -1;
    }
    if (limit > 1024)
        limit = 1024;
    entry->limit = limit;
    entry->text = params_copy(text ? text : "", limit > 0 ? (size_t)limit : 0);
    if (entry->text && name) {
        entry->name = params_copy(name, strlen(name));
        if (!entry->name) {
            free(entry->text);
            entry->text = nullptr;
        }
    }
    if (!entry->text) {
        free(entry);
        list->failed = 1;
        return -1;
    }
    if (!list->first) {
        entry->index = 1;
        list->first = list->last = entry;
        list->count = 1;
    } else {
        entry->index = list->last->index + 1;
        list->last->next = entry;
        list->last = entry;
        list->count++;
    }
    return 0;
}

ZARN_API int zarn_add_func_param(func_params *list, const char *text, int32_t limit)
{
    return zarn_add_func_param_value_add(list, text, nullptr, limit);
}

ZARN_API int zarn_add_func_param_value(func_params *list, const char *text, const void *third, int32_t limit)
{
    (void)third;
    return zarn_add_func_param_value_add(list, text, nullptr, limit);
}

ZARN_API void zarn_free_func_params(func_params *list)
{
    if (!list->first)
        return;
    for (func_param *e = list->first, *next; e; e = next) {
        next = e->next;
        free(e->text);
        free(e->name);
        free(e);
    }
    list->first = list->last = nullptr;
    list->count = 0;
}

ZARN_API int zarn_add_func_param_new(const char *text, uint64_t len, const void *third)
{
    (void)third;
    return params_capture(text, len);
}

ZARN_API int zarn_add_func_param_value_new(const char *text, uint64_t len, const void *third)
{
    (void)third;
    return params_capture(text, len);
}

ZARN_API int zarn_add_func_param_value_add_new(const char *text, uint64_t len, const void *third)
{
    (void)third;
    return params_capture(text, len);
}

ZARN_API void zarn_free_func_params_new(void)
{
    param_count = 0;
    if (params_wholes_held) {
        memset(zarn_param_wholes, 0, sizeof zarn_param_wholes);
        params_wholes_held = false;
    }
}

ZARN_API char *zarn_get_params_index_new(int *index, int *len_out)
{
    if (!params_valid(*index)) {
        *index = -1;
        *len_out = 0;
        return nullptr;
    }
    *len_out = param_lens[*index];
    return zarn_param_value(*index);
}

ZARN_API char *zarn_get_params_new(int *iterator, int *len_out)
{
    char *value = zarn_get_params_index_new(iterator, len_out);
    if (value)
        (*iterator)++;
    return value;
}

ZARN_API int zarn_get_params_new_numb(void)
{
    return param_count;
}

ZARN_API char *zarn_get_params_new_raw(int i)
{
    return params_valid(i) ? param_buffers[i] : nullptr;
}
