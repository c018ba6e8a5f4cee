// Tag hooks. The Xing/Info header frame and the ID3 writers are not built
// yet: until they are, streams carry no tags and no reserved header frame.
#include "tags.h"

int write_id3v2_tag(virn_config*) {
    return 0;
}
int write_id3v1_tag(virn_config*) {
    return 0;
}
int reserve_info_frame(virn_config*) {
    return 0;
}
void record_seek_frame(virn_config*) {}
int write_info_frame(virn_config*, FILE*) {
    return 0;
}
void free_tag_state(virn_config*) {}
