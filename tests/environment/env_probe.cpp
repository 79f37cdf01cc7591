// Prints the global server list built in a process with an exact environment.
//
//   env_probe exec MODE ENTRY...   runs itself as "env_probe MODE" with exactly the ENTRY
//                                  texts as its environment (entries need not hold '=')
//   env_probe array                snapshot from the environment array
//   env_probe proc                 snapshot with the environment array cleared, so from the
//                                  environ file
//   env_probe proc-twice           the same, twice in a row
//
// Output: one line per entry, "INDEX LIMIT LENGTH TEXT", then "count COUNT failed FAILED".
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zarn/environment.h"

static void print_list()
{
    const func_params *list = zarn_get_global_server();
    for (const func_param *e = list->first; e; e = e->next)
        printf("%d %d %zu %s\n", e->index, e->limit, strlen(e->text), e->text);
    printf("count %d failed %d\n", list->count, list->failed);
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "exec") == 0) {
        std::vector<char *> env;
        for (int i = 3; i < argc; i++)
            env.push_back(argv[i]);
        env.push_back(nullptr);
        char *args[] = {argv[0], argv[2], nullptr};
        execve("/proc/self/exe", args, env.data());
        perror("execve");
        return 127;
    }
    if (argc != 2)
        return 2;
    std::string mode = argv[1];
    if (mode == "array") {
        zarn_init_global_server();
    } else if (mode == "proc" || mode == "proc-twice") {
        environ = nullptr;
        zarn_init_global_server();
        if (mode == "proc-twice")
            zarn_init_global_server();
    } else {
        return 2;
    }
    print_list();
    zarn_clean_global_server();
    return 0;
}
