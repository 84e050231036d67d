#include <stdio.h>
#include "util.h"

int show_help(const char *topic);

int main(int argc, char **argv)
{
    if (argc > 2 && starts_with(argv[1], "help"))
        return show_help(argv[2]) == 0 ? 0 : 1;
    puts("usage: station help <topic>");
    return 1;
}
