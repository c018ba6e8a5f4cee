#include "help.h"

#include <cstring>

#include "frontend.h"

void print_banner(FILE* out) {
    const char* version = virn_version_long();
    const char* address = virn_project_address();
    int version_length = static_cast<int>(strlen(version));
    int address_length = static_cast<int>(strlen(address));
    // A line that would pass column 80 puts the address on its own line,
    // ending in column 80.
    if (version_length + address_length + 16 > 80 && address_length + 2 <= 80)
        fprintf(out, "VIRN version %s\n%*s(%s)\n\n", version, 78 - address_length, "", address);
    else
        fprintf(out, "VIRN version %s (%s)\n\n", version, address);
}

void print_short_usage(FILE* out, const char* program_name) {
    const char* p = program_name;
    fprintf(out,
            "usage: %s [options] <infile> [outfile]\n\n"
            "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
            "Try:\n"
            "     \"%s --help\"           for general usage information\n"
            " or:\n"
            "     \"%s --preset help\"    for information on suggested predefined settings\n"
            " or:\n"
            "     \"%s --longhelp\"\n"
            "  or \"%s -?\"              for a complete options list\n\n",
            p, p, p, p, p);
}

namespace {

void print_usage_head(FILE* out, const char* program_name) {
    fprintf(out,
            "usage: %s [options] <infile> [outfile]\n\n"
            "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
            "RECOMMENDED:\n"
            "    %s -h input.wav output.mp3\n\n"
            "OPTIONS:\n",
            program_name, program_name);
}

// The empty line between two sections of the long help; for the paging form
// also the wait for a key.
void section_break(FILE* out, bool pause) {
    fprintf(out, "\n");
    if (!pause) return;
    fflush(out);
    getchar();
}

}  // namespace

void print_help(FILE* out, const virn_config* cfg, const char* program_name) {
    print_banner(out);
    print_usage_head(out, program_name);
    fprintf(out,
            "    -b bitrate      bitrate in kbps (default 128 kbps)\n"
            "    -f              faster encoding at some cost in quality (same as -q 7)\n"
            "    -h              better quality, a little slower (same as -q 2); recommended\n"
            "    -k              keep every frequency: no lowpass or highpass filter\n"
            "                    (may add audible artefacts)\n"
            "    -m mode         (s)tereo, (j)oint stereo, (f)orced mid/side, (m)ono\n"
            "                    (default: joint or simple stereo by bitrate)\n"
            "    -V n            variable bitrate of quality n, 0 best .. 9 smallest\n"
            "                    (default n=%i)\n\n"
            "    --preset name   a tested group of settings: \"medium\", \"standard\",\n"
            "                    \"extreme\", \"insane\", or an average bitrate in kbps;\n"
            "                    \"--preset help\" explains them\n\n"
            "    --priority n    process priority: 0, 1 or 2 low, 3 unchanged, 4 high\n\n"
            "    --longhelp      every option\n\n",
            virn_get_vbr_quality(cfg));
}

void print_long_help(FILE* out, const virn_config* cfg, const char* program_name, bool pause) {
    print_banner(out);
    print_usage_head(out, program_name);
    fprintf(out,
            "  Input options:\n"
            "    -r              input is raw PCM\n"
            "    -x              swap the bytes of 16-bit input\n"
            "    -s sfreq        sample rate of the input in kHz (default 44.1 kHz)\n"
            "    --bitwidth w    bits per sample of raw input (default 16)\n"
            "    --signed        raw input is signed (default)\n"
            "    --unsigned      raw input is unsigned\n"
            "    --little-endian raw input is little-endian (default)\n"
            "    --big-endian    raw input is big-endian\n"
            "    --mp1input      input is an MPEG Layer I file\n"
            "    --mp2input      input is an MPEG Layer II file\n"
            "    --mp3input      input is an MPEG Layer III file\n"
            "    --ogginput      Ogg Vorbis input (not available in this build)\n"
            "    --nogap <file1> <file2> <...>\n"
            "                    encode several contiguous files without gaps\n"
            "    --nogapout <dir>\n"
            "                    directory for the output files of --nogap\n");
    section_break(out, pause);
    fprintf(out,
            "  Operational options:\n"
            "    -a              mix stereo input down to a mono stream\n"
            "    -m <mode>       (s)tereo, (j)oint stereo, (f)orced mid/side,\n"
            "                    (d)ual channel, (m)ono, (a)uto mid/side\n"
            "                    (default: joint or simple stereo by bitrate)\n"
            "                    joint stereo chooses left/right or mid/side per frame;\n"
            "                    forced mid/side codes every frame as mid/side\n"
            "    -d              obsolete, without effect\n"
            "    --preset name   a tested group of settings: \"medium\", \"standard\",\n"
            "                    \"extreme\", \"insane\", or an average bitrate in kbps;\n"
            "                    \"--preset help\" explains them\n"
            "    --alt-preset name  the same as --preset\n"
            "    --decode        decode an MPEG file into a WAVE file\n"
            "    --decode-mp3delay n  decoder delay in samples to skip when decoding\n"
            "    -t              with --decode: headerless PCM output\n"
            "    --scale <x>     multiply the input samples by x\n"
            "    --scale-l <x>   multiply the left (first) channel by x\n"
            "    --scale-r <x>   multiply the right (second) channel by x\n"
            "    --noasm <kind>  accepted (mmx, 3dnow, sse); the processor probe chooses\n"
            "    --ogg           Ogg Vorbis output (not available in this build)\n"
            "    --help, --usage short help\n"
            "    --longhelp      this list\n"
            "    -?, --?         this list (--? pauses between sections)\n"
            "    --version, --license  version and licence notice\n");
    section_break(out, pause);
    fprintf(out,
            "  Verbosity:\n"
            "    --disptime <s>  a progress line every s seconds\n"
            "    -S              no progress lines and no VBR histogram\n"
            "    --nohist        no VBR histogram\n"
            "    --silent        no messages at all\n"
            "    --quiet         no messages at all\n"
            "    --brief         a few more messages\n"
            "    --verbose       many more messages, the encoder's internal settings too\n\n"
            "  Noise shaping & psycho acoustic algorithms:\n"
            "    -q <n>          n = 0..9, default 5\n"
            "                    -q 0: highest quality, very slow\n"
            "                    -q 9: poor quality, but fast\n"
            "    -h              same as -q 2 (Recommended)\n"
            "    -f              same as -q 7\n");
    section_break(out, pause);
    fprintf(out,
            "  CBR (constant bitrate, the default) options:\n"
            "    -b <bitrate>    bitrate in kbps (default 128 kbps)\n"
            "    --cbr           constant bitrate even after a VBR option\n"
            "    --freeformat    free-format stream (-b from 8 to 640 kbps)\n"
            "    --comp <ratio>  the bitrate that gives this compression ratio (>= 1.0)\n\n"
            "  ABR options:\n"
            "    --abr <bitrate> average bitrate in kbps instead of a quality\n\n"
            "  VBR options:\n"
            "    -v              variable bitrate (the old quantizer, as --vbr-old)\n"
            "    --vbr-old       variable bitrate with the old quantizer\n"
            "    --vbr-new       variable bitrate with the new quantizer (--vbr-mtrh)\n"
            "    -V n            VBR quality, 0 best and largest .. 9 smallest, default n=%i\n"
            "    -b <bitrate>    minimum bitrate in kbps (default 32 kbps)\n"
            "    -B <bitrate>    maximum bitrate in kbps (default 320 kbps)\n"
            "    -F              keep the minimum of -b even in digital silence\n"
            "    -t              no Xing/Info header frame (no VIRN Tag)\n"
            "    --tune <dB>     masking adjustment of VBR in dB\n",
            virn_get_vbr_quality(cfg));
    section_break(out, pause);
    fprintf(out,
            "  ATH related:\n"
            "    --noath         no absolute threshold of hearing\n"
            "    --athshort      ignore AURALIS, the ATH alone for short blocks\n"
            "    --athonly       ignore AURALIS, the ATH alone\n"
            "    --athtype n     ATH formula, 0 to 5\n"
            "    --athlower x    lower the ATH by x dB\n"
            "    --athaa-type n  ATH adjustment by loudness: 1 to 3, others none\n"
            "    --athaa-loudapprox n  loudness by 1 total energy, 2 equal loudness\n"
            "    --athaa-sensitivity x  offset of the ATH adjustment in dB\n\n"
            "  PSY related:\n"
            "    --short         short blocks where the signal asks for them\n"
            "    --noshort       no short blocks\n"
            "    --allshort      short blocks only\n"
            "    --cwlimit <freq>  tonality up to freq kHz (default 8.8717 kHz)\n"
            "    --notemp        no temporal masking\n"
            "    --temporal-masking n  0 off, 1 on\n"
            "    --interch x     inter-channel masking ratio, 0 to 1\n");
    section_break(out, pause);
    fprintf(out,
            "  experimental switches:\n"
            "    -X n            noise measure selection\n"
            "    -Y              ignore the noise above the last scalefactor band\n"
            "    --kestrel       a VBR tuning of the new quantizer\n"
            "    --kzpsytune     experimental PSY tunings by Tovrin\n"
            "    --kzpsytune2 <file>  the same, the file must be readable\n"
            "    --kzsafejoint   safe joint stereo of the experimental PSY tunings\n"
            "    --kzmsfix x     mid/side masking adjustment, effective from 0 to 3.5\n"
            "    --kz-bass x     gain of the bass bands in dB (quarter dB steps)\n"
            "    --kz-alto x     gain of the middle bands in dB\n"
            "    --kz-treble x   gain of the treble bands in dB\n"
            "    --kz-sfb21 x    gain of the top band in dB\n");
    section_break(out, pause);
    fprintf(out,
            "  MP3 header/stream options:\n"
            "    -e <emp>        emphasis: n none, 5 50/15 microseconds, c CCITT J.17\n"
            "    -c              set the copyright bit\n"
            "    -o              clear the original bit\n"
            "    -p              a 16-bit CRC in every frame\n"
            "    --nores         no bit reservoir\n"
            "    --strictly-enforce-ISO  keep every frame within the ISO limits\n\n"
            "  Filter options:\n"
            "    --lowpass <freq>        lowpass cut-off in kHz\n"
            "    --lowpass-width <freq>  width of the lowpass transition in kHz\n"
            "    --highpass <freq>       highpass cut-off in kHz\n"
            "    --highpass-width <freq> width of the highpass transition in kHz\n"
            "    --resample <sfreq>      output sample rate in kHz (default: chosen)\n"
            "    -k                      no lowpass or highpass filter\n");
    section_break(out, pause);
    fprintf(out,
            "  ID3 tag options:\n"
            "    --tt <title>    title (at most 30 characters in a version 1 tag)\n"
            "    --ta <artist>   artist (at most 30 characters in a version 1 tag)\n"
            "    --tl <album>    album (at most 30 characters in a version 1 tag)\n"
            "    --ty <year>     year, 1 to 9999\n"
            "    --tc <comment>  comment (at most 30 characters in a version 1 tag,\n"
            "                    28 in a version 1.1 tag)\n"
            "    --tn <track>    track number, 1 to 255 (makes a version 1.1 tag)\n"
            "    --tg <genre>    genre by name or number\n"
            "    --genre-list    the genres with their numbers\n"
            "    --add-id3v2     add a version 2 tag as well\n"
            "    --id3v1-only    a version 1 tag only\n"
            "    --id3v2-only    a version 2 tag only\n"
            "    --space-id3v1   pad the version 1 fields with spaces, not zeros\n"
            "    --pad-id3v2     128 bytes of padding after the version 2 tag\n"
            "    A version 2 tag is added only when a field does not fit into a\n"
            "    version 1 tag or with --add-id3v2 or --id3v2-only.\n\n"
            "  MS-Windows-specific options:\n"
            "    --priority n    process priority: 0, 1 or 2 low, 3 unchanged, 4 high\n");
    section_break(out, pause);
    show_bitrate_table(out);
}

void print_license(FILE* out) {
    print_banner(out);
    fprintf(out,
            "This encoding library may be built into other programs. A program that\n"
            "uses it should say so in its documentation and keep this notice with the\n"
            "library. The library comes without any warranty, to the extent permitted\n"
            "by law; it is offered in the hope that it is useful.\n\n");
}

void print_preset_help(FILE* out, const char* program_name) {
    const char* p = program_name;
    fprintf(out,
            "A preset sets a tested group of options at once: the rate mode and\n"
            "bitrate or VBR quality, the quality level, the lowpass, the stereo mode\n"
            "and tunings of the psychoacoustic model and the quantizer.\n\n"
            "VBR presets:\n\n"
            "   \"--preset standard\"  transparent for most listeners on most music;\n"
            "                        the recommended setting\n\n"
            "   \"--preset extreme\"   for very good hearing and equipment; larger files\n\n"
            "   \"--preset medium\"    a little below standard; smaller files\n\n"
            "CBR preset:\n\n"
            "   \"--preset insane\"    320 kbps throughout, for the rare case where file\n"
            "                        size does not matter at all\n\n"
            "ABR presets:\n\n"
            "   \"--preset <kbps>\"    an average bitrate of <kbps> (8 to 320) with the\n"
            "                        tunings fitted to it; for example \"--preset 185\"\n\n"
            "   \"fast\" before standard, extreme or medium uses the new VBR quantizer:\n"
            "   faster, at a slightly different quality.\n"
            "   \"cbr\" before a bitrate codes that bitrate as a constant bitrate with\n"
            "   the tunings of the average-bitrate preset.\n\n"
            "   Examples:\n"
            "       \"%s --preset fast standard <input file> <output file>\"\n"
            "       \"%s --preset cbr 192 <input file> <output file>\"\n"
            "       \"%s --preset 172 <input file> <output file>\"\n\n"
            "   These names stand for average bitrates:\n"
            "       phone => 16kbps/mono        phon+/lw/mw-eu/sw => 24kbps/mono\n"
            "       mw-us => 40kbps/mono        voice => 56kbps/mono\n"
            "       fm/radio/tape => 112kbps    hifi => 160kbps\n"
            "       cd => 192kbps               studio => 256kbps\n\n",
            p, p, p);
}
