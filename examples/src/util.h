// SPDX-License-Identifier: BSD-2-Clause
/* util.h: small string helpers */
#ifndef UTIL_H
#define UTIL_H

int starts_with(const char* s, const char* prefix);

#endif
