// Function parameters: value lists, parameter buffers, the hooked-function test and the
// parameter checks.
#include "zarn/params.h"

#define ZARN_PARAM_PREFIX(c) {'P', 'H', 'P', 'F', 'P', '_', c, '='}
char param_buffers[10][1035] = {ZARN_PARAM_PREFIX('A'), ZARN_PARAM_PREFIX('B'), ZARN_PARAM_PREFIX('C'),
                                ZARN_PARAM_PREFIX('D'), ZARN_PARAM_PREFIX('E'), ZARN_PARAM_PREFIX('F'),
                                ZARN_PARAM_PREFIX('G'), ZARN_PARAM_PREFIX('H'), ZARN_PARAM_PREFIX('I'),
                                ZARN_PARAM_PREFIX('J')};
int32_t param_lens[10];
int32_t param_count = 0;

#include <stdlib.h>
#include <string.h>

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
