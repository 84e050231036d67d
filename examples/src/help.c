#include <stdio.h>
#include "config.h"

/* Shows one help page, such as HELP VERSION. */
int show_help(const char *topic)
{
    char path[128], line[256];
    FILE *f;
    sprintf(path, "%s/%s.hlp", HELP_DIR, topic);
    if ((f = fopen(path, "r")) == NULL)
        return -1;
    while (fgets(line, sizeof line, f) != NULL)
        fputs(line, stdout);
    fclose(f);
    return 0;
}
