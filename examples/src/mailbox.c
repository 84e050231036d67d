#include <stdio.h>
#include "config.h"
#include "util.h"

/* Opens the mailbox file of one user or area. */
FILE *open_mailbox(const char *name)
{
    char path[128];
    sprintf(path, "%s/%s.txt", MAIL_DIR, name);
    return fopen(path, "r");
}
