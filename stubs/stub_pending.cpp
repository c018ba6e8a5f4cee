// Temporary stand-ins for the CBR loop until it lands: it codes nothing.
#include <cstdlib>
#include <cstring>

#include "state.h"

void init_quantizer(virn_config*) {}

void encode_frame_cbr(virn_config*, const double[2][2], const double[2], double[2][2][576],
                      const masking_ratio[2][2], int32_t[2][2][576], scalefactors[2][2]) {}

