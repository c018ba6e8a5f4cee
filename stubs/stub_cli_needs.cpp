// Temporary stand-ins for the ID3 setters the option parser calls, until the
// tag stage lands. They keep nothing; the genre calls know the numbers
// 0..147 and a few names so that the parser's paths can run.
#include <strings.h>

#include <cstdlib>

#include "virn.h"

void virn_tag_init(virn_config*) {}
void virn_tag_add_v2(virn_config*) {}
void virn_tag_v1_only(virn_config*) {}
void virn_tag_v2_only(virn_config*) {}
void virn_tag_space_v1(virn_config*) {}
void virn_tag_pad_v2(virn_config*) {}
void virn_tag_set_title(virn_config*, const char*) {}
void virn_tag_set_artist(virn_config*, const char*) {}
void virn_tag_set_album(virn_config*, const char*) {}
void virn_tag_set_year(virn_config*, const char*) {}
void virn_tag_set_comment(virn_config*, const char*) {}
void virn_tag_set_track(virn_config*, const char*) {}

namespace {
const char* const stub_genres[] = {"Blues", "Classic Rock", "Country"};
}

int virn_tag_set_genre(virn_config*, const char* genre) {
    if (!genre || !*genre) return 0;
    char* end = nullptr;
    long number = strtol(genre, &end, 10);
    if (*end == '\0') return number >= 0 && number <= 147 ? 0 : -1;
    for (const char* name : stub_genres)
        if (strcasecmp(name, genre) == 0) return 0;
    return -1;
}

void virn_tag_genre_list(virn_genre_fn callback, void* user) {
    if (!callback) return;
    for (int i = 0; i < 3; ++i) callback(i, stub_genres[i], user);
}
