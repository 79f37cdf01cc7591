// The call path: the whole sequence that judges one hooked call, and the one that starts a
// request, for every driver of the library (the PHP extension, the replay driver), so that
// both take the same steps in the same order.
//
//   hooked call:   follow the running file, queue the call's letter, let the parameter check
//                  mark it, check the rule source in use under each group key, the action
//   request start: reset the request's state, the main script as the current file, the
//                  request-start check under each group key, the action
//
// The parameters (and, for a request, the server variables) are captured by the caller
// before, since only the caller knows how its values turn into text.
#include "zarn/detect.h"

#include <string.h>

#include "core/detect/check_keys.h"
#include "zarn/context.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/params.h"
#include "zarn/rules.h"

static int call_action(const check_result *result, int32_t action)
{
    return result->verdict ? zarn_result_action(result, action) : 0;
}

ZARN_API int zarn_hooked_call(zarn_call *call, check_result *result)
{
    memset(result, 0, sizeof *result);
    call->key_index = -1;
    call->letter = 0;
    if (call->file != nullptr && call->file != cur_php_fname_source)
        zarn_set_cur_php_fname(call->file, nullptr, 0);

    zarn_queue_buffer_add((unsigned char)call->info[0]);
    // The newest letter of the queue is the call's own: the checks mark it there.
    char *subject = const_cast<char *>(zarn_queue_buffer_string());
    int flags = zarn_get_params_flags(call->info);
    if (flags != 0)
        zarn_param_check(subject, nullptr, flags);
    call->letter = subject[0];
    uint64_t len = zarn_queue_buffer_string_len();

    if (call->record != nullptr)
        call->key_index = chain_pd_check_keys(result, static_cast<const uint8_t *>(call->record), subject, len,
                                              call->log, call->level, call->keys, call->key_count);
    else
        call->key_index = chain_check_keys(result, call->log, call->func_name, subject, len, call->level, call->keys,
                                           call->key_count);
    return call_action(result, call->action);
}

ZARN_API int zarn_request_start(zarn_request *request, check_result *result)
{
    memset(result, 0, sizeof *result);
    request->key_index = -1;
    // The RCE logger mode relabels hits as log-only; it belongs to the request whose
    // parameter set it, not to every later request of the process.
    zarn_reset_logger_rce();
    zarn_queue_buffer_init(0);
    zarn_free_func_params_new();
    zarn_packets_stats_rinit();
    // Set even when the name equals the last request's: a new request must not keep the file
    // (and its whitelist item) of an earlier one.
    const char *script = request->script != nullptr && request->script[0] != '\0' ? request->script : nullptr;
    zarn_set_cur_php_fname(script, nullptr, 1);
    request->key_index = chain_rinit_keys(result, request->log, request->level, request->keys, request->key_count,
                                          script != nullptr ? script : "");
    return call_action(result, request->action);
}
