// Prints the user, group and number of supplementary groups it runs with, and argv[0];
// linked against the shared library so that loading it is part of starting.
#include <stdio.h>
#include <unistd.h>

#include "zarn/brp.h"

int main(int, char **argv)
{
    // A use of the library, so the link keeps it.
    void *region = brp_restore_dump("/nonexistent/zarn-probe", 0);
    printf("%d %d %d %s %s\n", (int)getuid(), (int)getgid(), getgroups(0, nullptr), argv[0],
           region ? "region" : "no-region");
    return 0;
}
