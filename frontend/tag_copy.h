// SPDX-License-Identifier: BSD-2-Clause
// Carries the tags of a FLAC or Ogg Vorbis input (Vorbis comments and the
// front-cover picture) over to the ID3 tags of the output. Fields given on
// the command line (frontend.user_tag_fields) are kept; nothing is copied
// when frontend.copy_input_tags is false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend.h"

// One Vorbis comment, "NAME=value" with a UTF-8 value, not terminated.
struct comment_entry {
    const char* text;
    size_t length;
};

// The library's tag setters the copy calls; tests install recording ones.
struct tag_setters {
    void (*title)(virn_config*, const char*);
    void (*artist)(virn_config*, const char*);
    void (*album)(virn_config*, const char*);
    void (*year)(virn_config*, const char*);
    void (*comment)(virn_config*, const char*);
    void (*track)(virn_config*, const char*);
    int (*genre)(virn_config*, const char*);  // 0 for a name of the ID3v1 list
    void (*genre_text)(virn_config*, const char*);
    void (*album_artist)(virn_config*, const char*);
    void (*disc)(virn_config*, const char*);
    int (*album_art)(virn_config*, const unsigned char*, size_t);
    int (*add_value)(virn_config*, unsigned, const char*);  // a field's further value
};

// Installs setters (null members fall back to the library's) and returns the
// previous ones.
tag_setters set_tag_setters(tag_setters setters);

// Maps the comments: TITLE, ARTIST, ALBUM, DATE (else YEAR; its leading
// digits), TRACKNUMBER (with TRACKTOTAL as "3/12"), GENRE (a name outside the
// ID3v1 list as text), COMMENT and DESCRIPTION, ALBUMARTIST, DISCNUMBER
// (with DISCTOTAL). Every value of title, artist, album, album artist and
// the comments is kept (COMMENT values before DESCRIPTION ones); of the
// other fields the first counts, with a warning when later values differ. A
// picture comment (METADATA_BLOCK_PICTURE) of type 3 becomes the album art.
// The texts passed stay valid for the rest of the run. source names the
// input in warnings.
void copy_comment_tags(virn_config* cfg, const comment_entry* entries, size_t count,
                       const char* source);

// A picture of the input: type 3 (front cover) becomes the album art unless
// art was given on the command line or already copied from this input. A
// refused picture gives a warning and is left out.
void copy_input_picture(virn_config* cfg, uint32_t type, const char* mime,
                        const unsigned char* data, size_t size, const char* source);

// A FLAC picture block's contents to copy_input_picture. false, with
// nothing copied, when its fields run past size.
bool copy_flac_picture_block(virn_config* cfg, const unsigned char* block, size_t size,
                             const char* source);

// Clears the fields (and the cover) that the previous input carried over,
// so that a later --nogap file has only its own; fields given on the
// command line stay. Called at each open.
void forget_carried_tags(virn_config* cfg);
