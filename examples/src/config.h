// SPDX-License-Identifier: BSD-2-Clause
/* config.h: where this station keeps its files */
#ifndef CONFIG_H
#define CONFIG_H

#define MAIL_DIR "spool/mail"
#define HELP_DIR "spool/help"
#define KEEP_DAYS 30

#endif
