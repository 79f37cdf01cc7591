// Reports the request context of a process that has set nothing yet, one "name=value" line
// each, then what a first add to the never-initialised letter queue gives.
#include <stdio.h>

#include "zarn/context.h"
#include "zarn/rules.h"

int main()
{
    printf("queue_len=%llu\n", (unsigned long long)zarn_queue_buffer_string_len());
    printf("queue=[%s]\n", zarn_queue_buffer_string());
    zarn_queue_buffer_uppercase_last();
    printf("queue_upper=[%s]\n", zarn_queue_buffer_string());
    zarn_queue_buffer_add('x');
    zarn_queue_buffer_add('x');
    printf("queue_added=[%s]\n", zarn_queue_buffer_string());
    printf("fname=[%s] len=%llu source=%d item=%d\n", zarn_get_cur_php_fname(),
           (unsigned long long)cur_php_fname_len, cur_php_fname_source != nullptr, wl_current_item != nullptr);
    printf("malware_fd=%d dir=%d\n", malware_directory_fd, malware_directory != nullptr);
    printf("test_env=%d\n", zarn_is_test_env_enabled());
    printf("prepared=%d fixed=%d\n", zarn_prepared_buffer_length(), zarn_is_prepared_buffer_fixed());
    printf("config_a=%d\n", zarn_get_config_key("a") != nullptr);
    return 0;
}
