/* A C user of the library: includes the public header alone and calls through the shared
 * library. Taking the address of every exported name makes the link fail when one of them
 * is missing, hidden or given C++ linkage. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn.h>

/* Checks that a plain C program can link against the library and use a sample of it. Two tables
   hold the addresses of functions and variables; one function reports their combined length and
   another counts the null entries in them. Three further functions exercise the library on small
   inputs: a memory region built in a caller's buffer, the map and the reverse-ordered set, and a
   region written to a file and read back. These three return 0 on success, or a positive number
   that names the first step that failed. They share no state with each other and clear their
   static buffers on entry, so they may run in any order. */
typedef void (*any_function)(void);

/* The functions have many different signatures, so each address is cast to one common pointer type
   to fit in a single array. C allows that conversion, but calling through the converted pointer
   would be undefined; the entries may only be compared or counted. An exported function added to
   the library is covered here only once it gets an entry of its own. */
static const any_function interface_functions[] = {
    (any_function)brp_calloc, (any_function)brp_calloc_1, (any_function)brp_create_mmap_dump,
    (any_function)brp_dump_area, (any_function)brp_dup, (any_function)brp_free, (any_function)brp_free_1,
    (any_function)brp_free_null, (any_function)brp_free_null_1, (any_function)brp_get_alloc_alg,
    (any_function)brp_get_free, (any_function)brp_get_free_1, (any_function)brp_get_inuse,
    (any_function)brp_get_inuse_1, (any_function)brp_get_next_elem, (any_function)brp_get_next_elem_1,
    (any_function)brp_get_next_region_info, (any_function)brp_get_next_region_info_1,
    (any_function)brp_get_pointer_with_number, (any_function)brp_get_pointer_with_number_1,
    (any_function)brp_get_region_size, (any_function)brp_get_region_size_1, (any_function)brp_make_pointers_table,
    (any_function)brp_make_pointers_table_1, (any_function)brp_malloc, (any_function)brp_malloc_1,
    (any_function)brp_malloc_init2, (any_function)brp_malloc_init3, (any_function)brp_malloc_init_1,
    (any_function)brp_malloc_internal, (any_function)brp_realloc, (any_function)brp_realloc_1,
    (any_function)brp_realloc_null, (any_function)brp_realloc_null_1, (any_function)brp_restore_dump,
    (any_function)brp_restore_mmap_dump, (any_function)brp_return_allocation_picture,
    (any_function)brp_return_allocation_picture_1, (any_function)brp_return_allocation_stdout,
    (any_function)brp_return_allocation_stdout_1, (any_function)brp_set_pointer_to_number,
    (any_function)brp_set_pointer_to_number_1, (any_function)brp_strdup, (any_function)brp_strndup,
    (any_function)brp_summary_allocation_size, (any_function)map_deinit_, (any_function)map_get_,
    (any_function)map_increment_int_, (any_function)map_iter_, (any_function)map_next_, (any_function)map_remove_,
    (any_function)map_set_, (any_function)map_value_, (any_function)mmapdumpfile_free,
    (any_function)zarn_check_if_file_marked_as_danger, (any_function)zarn_compile_abs_regex,
    (any_function)zarn_deallocated_rev_ordered_set, (any_function)zarn_extract_domain_name,
    (any_function)zarn_get_root, (any_function)zarn_has_prefix, (any_function)zarn_hex,
    (any_function)zarn_initialize_rev_ordered_set, (any_function)zarn_is_valid_ptr, (any_function)zarn_itoa,
    (any_function)zarn_lltoa, (any_function)zarn_ltoa, (any_function)zarn_make_sha256_ex,
    (any_function)zarn_my_strtrim, (any_function)zarn_name_has_ci, (any_function)zarn_realpath_local,
    (any_function)zarn_resolve_path, (any_function)zarn_rev_ordered_find,
    (any_function)zarn_rev_ordered_find_partial, (any_function)zarn_rev_ordered_set_insert,
    (any_function)zarn_set_root, (any_function)zarn_strnadd, (any_function)zarn_translate_to_real_path,
    /* rule store */
    (any_function)zarn_make_global_copy, (any_function)zarn_free_global_copy,
    (any_function)zarn_get_current_db_path, (any_function)zarn_rule_files_changed,
    (any_function)zarn_reload_global_copy, (any_function)zarn_event_log_open, (any_function)zarn_event_log_write,
    (any_function)zarn_event_log_error, (any_function)zarn_event_log_lost, (any_function)zarn_event_log_close,
    (any_function)zarn_event_fill, (any_function)zarn_trace_open, (any_function)zarn_trace_request_begin,
    (any_function)zarn_trace_script, (any_function)zarn_trace_call, (any_function)zarn_trace_request_end,
    (any_function)zarn_trace_error, (any_function)zarn_trace_written, (any_function)zarn_trace_lost,
    (any_function)zarn_trace_close, (any_function)zarn_read_whitelist_from_file2,
    (any_function)zarn_read_whitelist_from_file, (any_function)zarn_free_rules_whitelist,
    (any_function)zarn_free_wl_buffer, (any_function)zarn_wl_item_comp, (any_function)zarn_is_file_white_listed,
    (any_function)zarn_pd_set_v2_database_paths, (any_function)zarn_pd_database_init,
    (any_function)zarn_pd_database_deinit, (any_function)zarn_get_current_db_sig,
    (any_function)zarn_set_database_version, (any_function)zarn_get_database_version,
    (any_function)zarn_pd_database_make_info, (any_function)zarn_pd_database_func_foreach,
    (any_function)zarn_rule_set_group_ids, (any_function)zarn_describe_rule_files,
    (any_function)zarn_load_script_rules, (any_function)zarn_get_script_rules,
    (any_function)zarn_reset_script_rules, (any_function)zarn_free_queue,
    /* function parameters */
    (any_function)zarn_add_func_param, (any_function)zarn_add_func_param_value,
    (any_function)zarn_add_func_param_value_add, (any_function)zarn_free_func_params,
    /* request context, parameters, exclude list, environment, counters, debug log */
    (any_function)zarn_load_exclude_list, (any_function)zarn_free_exclude_list,
    (any_function)zarn_set_exclude_list_opt, (any_function)zarn_check_exclude_list,
    (any_function)zarn_counter_saver_savetimer, (any_function)zarn_counter_saver_add_rule,
    (any_function)zarn_dbgcounter_saver_add_rule, (any_function)zarn_counter_saver_add_pd,
    (any_function)zarn_counter_saver_add_script, (any_function)zarn_counter_saver_reset,
    (any_function)zarn_counter_saver_iterate, (any_function)zarn_counter_saver_index,
    (any_function)zarn_dbgcounter_saver_iterate, (any_function)zarn_dbgcounter_saver_index,
    (any_function)zarn_counter_saver_get_items, (any_function)zarn_dbgcounter_saver_get_items,
    (any_function)zarn_counter_saver_global_counter_get,
    (any_function)zarn_counter_saver_global_counter_in_pd_get, (any_function)zarn_counter_saver_set_active,
    (any_function)zarn_counter_saver_is_active, (any_function)zarn_counter_saver_savetimer_alltime,
    (any_function)zarn_counter_saver_get_differ, (any_function)zarn_packets_stats_rinit,
    (any_function)zarn_packets_stats_new_sent, (any_function)zarn_packets_stats_get_rinit_cnt,
    (any_function)zarn_packets_stats_by_id, (any_function)zarn_connections_stats_new_conn,
    (any_function)zarn_connections_stats_get_total, (any_function)zarn_read_internal_config,
    (any_function)zarn_free_internal_config, (any_function)zarn_get_config_key, (any_function)zarn_getenv,
    (any_function)zarn_set_malware_directory_config, (any_function)zarn_set_cur_php_fname,
    (any_function)zarn_extract_correct_php_script_name, (any_function)zarn_free_cur_php_fname,
    (any_function)zarn_get_cur_php_fname, (any_function)zarn_check_test_enabled,
    (any_function)zarn_is_test_env_enabled, (any_function)zarn_clear_prepared_buffer,
    (any_function)zarn_add_prepared_buffer_req_data, (any_function)zarn_fix_prepared_buffer,
    (any_function)zarn_add_prepared_buffer_dyn_data, (any_function)zarn_restore_buffer_for_dynamic,
    (any_function)zarn_is_prepared_buffer_fixed, (any_function)zarn_prepared_buffer_length,
    (any_function)zarn_prepared_buffer_get, (any_function)zarn_queue_buffer_init,
    (any_function)zarn_queue_buffer_add, (any_function)zarn_queue_buffer_anyop,
    (any_function)zarn_queue_buffer_string, (any_function)zarn_queue_buffer_string_len,
    (any_function)zarn_queue_buffer_uppercase_last, (any_function)zarn_init_global_server,
    (any_function)zarn_init_global_server_no_env, (any_function)zarn_add_value_to_global_server,
    (any_function)zarn_clean_global_server, (any_function)zarn_get_global_server,
    (any_function)zarn_need_save_env_variable, (any_function)zarn_env_filter_check,
    (any_function)zarn_env_gencrc, (any_function)zarn_write_debug_log, (any_function)zarn_print_params,
    (any_function)zarn_print_params_new, (any_function)zarn_print_func_dict_letter,
    (any_function)zarn_print_func_dict, (any_function)zarn_print_groups_dict,
    (any_function)zarn_set_logger_rce, (any_function)zarn_reset_logger_rce,
    (any_function)zarn_is_rce_logger_log_mode, (any_function)zarn_add_func_param_new,
    (any_function)zarn_add_func_param_value_new, (any_function)zarn_add_func_param_value_add_new,
    (any_function)zarn_free_func_params_new, (any_function)zarn_get_params_new,
    (any_function)zarn_get_params_index_new, (any_function)zarn_get_params_new_numb,
    (any_function)zarn_get_params_new_raw, (any_function)zarn_is_function_hooked,
    (any_function)zarn_get_params_flags, (any_function)zarn_param_check,
    /* detection engine */
    (any_function)match_rules, (any_function)match_set_index, (any_function)match_set_index_exclude_list_args,
    (any_function)match_set_index_exclude_list_script, (any_function)match_set_index_domain_blak_list_args,
    (any_function)zarn_check_mail_heuristic, (any_function)zarn_default_recognizer_rule_match,
    (any_function)zarn_precheck_param_fop, (any_function)zarn_precheck_script_ext,
    (any_function)zarn_target_detection_by_map_reverse,
    (any_function)zarn_target_fpa_postivie_detection_by_map_reverse, (any_function)zarn_check_fp_inner,
    (any_function)zarn_check_chain, (any_function)zarn_pd_database_check,
    (any_function)zarn_check_chain_rinit, (any_function)zarn_pd_database_check_rinit,
    (any_function)zarn_script_default_recognizer, (any_function)zarn_result_action,
    (any_function)zarn_check_fp, (any_function)zarn_precheck_params_for_inclusion_rinit,
    (any_function)zarn_check_null_file_size, (any_function)zarn_check_open_read,
    (any_function)zarn_is_eval_in_func_list, (any_function)zarn_func_foreach,
    (any_function)zarn_get_global_data, (any_function)zarn_make_anyop_old,
    /* call path */
    (any_function)zarn_hooked_call, (any_function)zarn_request_start,
    /* counts */
    (any_function)zarn_rule_set_counts, (any_function)zarn_pd_candidate_describe, (any_function)zarn_pd_veto_of,
};

/* A static initializer must be a constant, which the address of a global variable is and its value
   is not. Names written without an ampersand, such as current_db_path, therefore have to be
   arrays, which turn into the address of their first element. If one of them became a pointer
   variable, its entry would no longer compile until an ampersand was added. The element type is
   const void because only addresses matter here; the variables are not read through this table. */
static const void *const interface_variables[] = {
    &test_text, &malware_directory, &malware_directory_fd,
    /* rule store */
    &global_copy, &global_copy_region, &global_copy_release, &global_func_dict, &global_domain_dict,
    &global_func_mark_dict, &global_fp_table, &global_target_set, &empty_root, &database_version,
    current_db_path, &wl_api_ver, &wl_buffer, &wl_buffer_size, wl_static_buffer, &wl_global_item,
    &wl_current_item, v2_database_paths, &pd_database_map, &pd_database_len, &pd_database_fd,
    &pd_database_scratch, &script_index_region, &script_index_release, &script_index, &script_rules_cache,
    /* request context, parameters, diagnostics */
    param_buffers, param_lens, &param_count, cur_php_fname, &cur_php_fname_len, &cur_php_fname_source,
    &exclude_pattern, &exclude_mtime, &exclude_list_opt, packets_stats, &internal_config,
};

/* The non-static functions are declared before they are defined, so each definition is checked
   against a prototype. A changed signature has to be changed in both places, or the compiler
   reports conflicting types. */
size_t c_client_interface_size(void);
size_t c_client_null_addresses(void);
int c_client_region(void);
int c_client_containers(void);
int c_client_dump_round_trip(const char *dir);

/* Gives the number of table entries, functions plus variables, as a compile-time sum. The variable
   rce_log_mode is in neither table and so is not part of the number. */
size_t c_client_interface_size(void)
{
    /* Dividing by the size of one element works only because both names are true arrays in this
       scope; with pointers passed in from elsewhere the quotient would be meaningless. */
    return sizeof interface_functions / sizeof interface_functions[0] +
           sizeof interface_variables / sizeof interface_variables[0];
}

/* Returns how many table entries are null, so 0 means that each listed name resolved to a real
   address. It has one side effect: rce_log_mode is set to 0 for the calling thread. */
size_t c_client_null_addresses(void)
{
    size_t nulls = 0;
    size_t i;
    /* The comparison yields 1 for a null entry and 0 otherwise, so adding it up counts the nulls:
       two null entries in the table would raise the sum by 2. */
    for (i = 0; i < sizeof interface_functions / sizeof interface_functions[0]; i++)
        nulls += interface_functions[i] == NULL;
    for (i = 0; i < sizeof interface_variables / sizeof interface_variables[0]; i++)
        nulls += interface_variables[i] == NULL;
    /* A thread-local variable's address is not a constant: the variable is used here instead. */
    rce_log_mode = 0;
    return nulls;
}

/* Builds a region inside a 512-byte buffer and checks each result before going on, since later
   steps use what earlier ones set up: the pointer table must exist before a pointer can be stored
   in it. The buffer is static, so two threads must not run this at once. */
int c_client_region(void)
{
    static unsigned char region[512];
    char *text;
    char picture[8];
    /* Static storage starts out as zeros only for the first call; clearing it here gives later
       calls the same starting point. */
    memset(region, 0, sizeof region);
    if (brp_malloc_init2(region, sizeof region) != 0)
        return 1;
    /* Asks for a table of two numbered pointers. Only number 0 is used below. */
    if (brp_make_pointers_table(region, 2) != 0)
        return 2;
    text = brp_strdup(region, "root");
    if (!text)
        return 3;
    /* Number 0 is the first slot, so a table of two takes numbers 0 and 1. */
    brp_set_pointer_to_number(region, 0, text);
    /* Compares the pointer itself first, as the table must hand back the very address stored, and
       then the text, which shows that writing the slot did not overwrite the string. */
    if (brp_get_pointer_with_number(region, 0) != text || strcmp(text, "root") != 0)
        return 4;
    /* The region has to report the full size given at initialization, 512, and not just the part
       left for allocations. */
    if (brp_get_region_size(region) != sizeof region)
        return 5;
    /* The picture depends on the allocations made so far in this region, so an allocation added or
       removed above may call for another expected string below. The three expected characters and
       their terminator fit easily in the 8 bytes. */
    brp_return_allocation_picture(region, picture, sizeof picture);
    if (strcmp(picture, "UUF") != 0)
        return 6;
    return 0;
}

/* Runs the map first and then the reverse-ordered set, ending with a check of the hex formatter.
   Codes 1 to 3 belong to the map, 4 and 5 to the set and 6 to the formatter. */
int c_client_containers(void)
{
    map m;
    map_iter it;
    const char *key;
    int32_t value = 7;
    int keys = 0;
    rev_ordered_set set;
    /* Room for 16 hex digits, as many as a 64-bit number can need, and the terminating zero. */
    char digits[17];
    /* The map gets no other initialization before its first use, so without this the calls below
       would work on whatever the stack held. */
    memset(&m, 0, sizeof m);
    /* The key "one" is not in the map yet, so this also covers incrementing an absent key. The 4
       is not the amount added: the value expected afterwards is 1. */
    if (map_set_(&m, "seven", &value, (int32_t)sizeof value) != 0 || map_increment_int_(&m, "one", 4) != 0)
        return 1;
    if (*(const int32_t *)map_get_(&m, "seven") != 7 || *(const int32_t *)map_get_(&m, "one") != 1)
        return 2;
    it = map_iter_();
    /* Each step compares two addresses, the iterator's value and the one found by looking up the
       same key, so an equal number stored elsewhere would not count. With both entries matching,
       keys ends at 2; one entry skipped or mismatched leaves it at 1. */
    while ((key = map_next_(&m, &it)) != NULL)
        keys += map_value_(&it) == map_get_(&m, key);
    if (keys != 2)
        return 3;
    map_deinit_(&m);

    zarn_initialize_rev_ordered_set(&set, 4, NULL);
    /* The length 5 leaves out the terminating zero. The value 0xFFFFFFFF is the result that means
       failure, both here and in the search below. */
    if (zarn_rev_ordered_set_insert(&set, "x.php", 5) == 0xFFFFFFFFu)
        return 4;
    /* The text searched for is longer than the stored entry: "/var/www/x.php" has 14 characters
       and ends in the 5 of "x.php". The partial search must accept it, where a comparison of whole
       strings would not. */
    if (zarn_rev_ordered_find_partial(&set, "/var/www/x.php", 14) == 0xFFFFFFFFu)
        return 5;
    zarn_deallocated_rev_ordered_set(&set);

    /* 0x1f takes two digits, so the return value must be 2 and the text lower-case. The strcmp
       also relies on the formatter having written a terminating zero, as digits is not cleared
       beforehand. */
    if (zarn_hex(0x1f, digits) != 2 || strcmp(digits, "1f") != 0)
        return 6;
    return 0;
}

/* Builds the same small region twice, dumps the pair to c.dump in dir, restores it and checks that
   the stored pointer leads into the restored copy. The directory must exist and be writable; the
   dump file is left there afterwards. */
int c_client_dump_round_trip(const char *dir)
{
    static unsigned char region[256], twin[256];
    unsigned char *regions[2];
    char path[4096];
    unsigned char *restored;
    char *text;
    int i, result;
    regions[0] = region;
    regions[1] = twin;
    /* Both buffers go through identical steps in identical order, so their contents should differ
       only where a byte depends on the buffer's own address. A step added for one buffer alone
       would break that match. */
    for (i = 0; i < 2; i++) {
        /* The size is taken from region because regions[i] is only a pointer, whose sizeof would
           be 4 or 8 instead of 256. This holds for both buffers as long as region and twin are
           declared with the same length. */
        memset(regions[i], 0, sizeof region);
        if (brp_malloc_init3(regions[i], sizeof region) != 0 || brp_make_pointers_table(regions[i], 1) != 0)
            return 1;
        text = brp_strdup(regions[i], "kept");
        if (!text)
            return 2;
        brp_set_pointer_to_number(regions[i], 0, text);
    }
    /* snprintf returns the length the full text needs, so a result of 4096 or more means the path
       was cut. "/c.dump" takes 7 characters, which lets dir have up to 4088: 4088 + 7 = 4095, plus
       the terminating zero. */
    if (snprintf(path, sizeof path, "%s/c.dump", dir) >= (int)sizeof path)
        return 3;
    if (brp_dump_area(region, twin, path, ZARN_DUMP_SCRAMBLE_KEY) != 0)
        return 4;
    /* The key has to be the one given to brp_dump_area above. The restored region is a separate
       heap block that this function must free. */
    restored = brp_restore_dump(path, ZARN_DUMP_SCRAMBLE_KEY);
    if (!restored)
        return 5;
    text = brp_get_pointer_with_number(restored, 0);
    /* The range test comes before strcmp: a pointer still aimed at the original static buffer
       would also read "kept", and only its address shows that it was not moved along with the
       data. The lower bound is strict because the string cannot sit at the very start of the
       region. */
    result = text && (unsigned char *)text > restored && (unsigned char *)text < restored + sizeof region &&
                     strcmp(text, "kept") == 0
                 ? 0
                 : 6;
    /* The result is worked out before this point because text points into the block being freed. */
    free(restored);
    return result;
}
