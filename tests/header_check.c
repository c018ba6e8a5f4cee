/* SPDX-License-Identifier: BSD-2-Clause */
/* The public header compiles as C on its own. */
#include "virn.h"

int virn_header_check_c(void) {
    return (int)sizeof(virn_config) + (int)vbr_mtrh + (int)NOT_SET;
}
