// SPDX-License-Identifier: BSD-2-Clause
// The program entry run as a process: exit statuses and messages of the
// start-up steps; and the --nogap output names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend.h"
#include "mad_decode.h"
#include "signals.h"

namespace {

struct run_result {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// A tiny 16-bit mono WAVE file of silence.
std::string tiny_wave(uint16_t bits = 16) {
    auto le16 = [](std::string& s, uint32_t x) {
        s += static_cast<char>(x & 0xFF);
        s += static_cast<char>((x >> 8) & 0xFF);
    };
    auto le32 = [&](std::string& s, uint32_t x) {
        le16(s, x & 0xFFFF);
        le16(s, x >> 16);
    };
    std::string v = "RIFF";
    le32(v, 36 + 400);
    v += "WAVEfmt ";
    le32(v, 16);
    le16(v, 1);
    le16(v, 1);
    le32(v, 44100);
    le32(v, 88200);
    le16(v, 2);
    le16(v, bits);
    v += "data";
    le32(v, 400);
    v += std::string(400, '\0');
    return v;
}

class Entry : public ::testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/virn_entry_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    // Runs the program in the fixture directory with the given arguments
    // (shell words) and environment prefix.
    run_result run(const std::string& args, const std::string& env = "",
                   const std::string& stdin_path = "/dev/null") {
        std::string command = "cd '" + dir + "' && env -u VIRNOPT " + env + " '" VIRN_BINARY "' " +
                              args + " <'" + stdin_path + "' >'" + dir + "/.out' 2>'" + dir +
                              "/.err'";
        int raw = system(command.c_str());
        run_result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(dir + "/.out");
        r.err = slurp(dir + "/.err");
        return r;
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

const char kSame[] = "Input file and Output file are the same. Abort.\n";

TEST_F(Entry, NoArgumentPrintsUsageToStandardErrorAndFails) {
    run_result r = run("");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: "), std::string::npos);
}

TEST_F(Entry, HelpEndsWithStatusZeroOnStandardOutput) {
    run_result r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: "), std::string::npos);
}

TEST_F(Entry, UnknownShortOptionFails) {
    write_file(path("a.wav"), tiny_wave());
    run_result r = run("-z a.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unrec option z"), std::string::npos);
}

// exit(-1) reads as 255.
TEST_F(Entry, SameInputAndOutputFailsAndLeavesTheInputAlone) {
    const std::string wave = tiny_wave();
    write_file(path("a.wav"), wave);
    ASSERT_EQ(symlink("a.wav", path("link.mp3").c_str()), 0);
    for (const char* args : {"a.wav a.wav", "./a.wav a.wav", "a.wav ./a.wav", "a.wav link.mp3"}) {
        SCOPED_TRACE(args);
        run_result r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(kSame), std::string::npos);
        EXPECT_EQ(slurp(path("a.wav")), wave);
    }
}

TEST_F(Entry, StandardInputAndOutputBothDash) {
    write_file(path("a.wav"), tiny_wave());
    run_result r = run("- -", "", path("a.wav"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find(kSame), std::string::npos);
    EXPECT_NE(r.err.find("Encoding <stdin> to <stdout>\n"), std::string::npos);
}

TEST_F(Entry, FileErrors) {
    struct row {
        const char* args;
        int status;
        const char* message;
    };
    write_file(path("a.wav"), tiny_wave());
    write_file(path("w0.wav"), tiny_wave(0));
    const row rows[] = {
        {"missing.wav out.mp3", 1, "Could not find \"missing.wav\".\n"},
        {"a.wav nodir/out.mp3", 255, "Can't init outfile 'nodir/out.mp3'\n"},
        {"w0.wav out.mp3", 1, "Only 8, 16, 24 and 32 bit input files supported \n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        run_result result = run(r.args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    }
}

// VIRNOPT's options take effect and print nothing of their own.
TEST_F(Entry, EnvironmentOptionsTakeEffectQuietly) {
    write_file(path("a.wav"), tiny_wave());
    run_result r = run("a.wav b.mp3", "VIRNOPT=-h");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, "usage: "), 0u);
    EXPECT_NE(r.err.find("qval=2\n"), std::string::npos);
}

// Two spaces give an empty argument, taken as a file name: that pass then
// has an input and prints no usage.
TEST_F(Entry, EnvironmentOptionsSplitAtEverySpace) {
    write_file(path("a.wav"), tiny_wave());
    run_result r = run("a.wav b.mp3", "VIRNOPT='-h  -f'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, "usage: "), 0u);
}

// Only file names: the "standard" preset (VBR); any option turns it off
// (the mono input then gets the default CBR rate of resolution).
TEST_F(Entry, BareCommandLineEncodesWithTheStandardPreset) {
    write_file(path("a.wav"), tiny_wave());
    run_result bare = run("a.wav b.mp3");
    EXPECT_EQ(bare.status, 0);
    EXPECT_NE(bare.err.find("Encoding as 44.1 kHz VBR(q=2) single-ch MPEG-1"), std::string::npos)
        << bare.err;
    run_result with_option = run("-h a.wav");
    EXPECT_EQ(with_option.status, 0);
    EXPECT_NE(with_option.err.find("Encoding as 44.1 kHz  64 kbps"), std::string::npos)
        << with_option.err;
}

TEST_F(Entry, InformationalOptionsEndWithStatusZero) {
    for (const char* option : {"--version", "--license", "--longhelp", "--usage", "--genre-list"}) {
        run_result r = run(option);
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_NE(r.out, "") << option;
        EXPECT_EQ(r.err, "") << option;
    }
    // -? and the preset guide print their text yet end the run as failed.
    run_result question = run("-?");
    EXPECT_EQ(question.status, 1);
    EXPECT_NE(question.err.find("ID3 tag options:"), std::string::npos);
    run_result preset_help = run("--preset help");
    EXPECT_EQ(preset_help.status, 1);
    EXPECT_NE(preset_help.out.find("studio => 256kbps"), std::string::npos);
}

TEST_F(Entry, BannerBreaksAtSixtySixCharacters) {
    // "a.wav" plus the output name: 65 and 66 characters together.
    const std::string in = "a.wav";
    write_file(path(in), tiny_wave());
    const std::string out65 = std::string(56, 'o') + ".mp3";  // 5 + 60
    const std::string out66 = std::string(57, 'o') + ".mp3";  // 5 + 61
    run_result r = run(in + " " + out65);
    EXPECT_NE(r.err.find("Encoding a.wav to " + out65 + "\n"), std::string::npos);
    r = run(in + " " + out66);
    EXPECT_NE(r.err.find("Encoding a.wav\n      to " + out66 + "\n"), std::string::npos) << r.err;
}

TEST_F(Entry, NogapRunWritesEachOutputAndTheNoteOnce) {
    write_file(path("a.wav"), tiny_wave());
    write_file(path("b.wav"), tiny_wave());
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    run_result r = run("--nogap a.wav b.wav --nogapout out");
    EXPECT_EQ(r.status, 0);
    // Files shorter than a frame carry their samples on; nothing to flush.
    EXPECT_EQ(r.err.find("strange error"), std::string::npos) << r.err;
    EXPECT_EQ(
        count_of(r.err, "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n"),
        1u);
    struct stat info;
    EXPECT_EQ(stat(path("out/a.mp3").c_str(), &info), 0);
    EXPECT_EQ(stat(path("out/b.mp3").c_str(), &info), 0);
}

// Names are used whole: a path beyond a thousand characters is neither cut
// nor overflows a buffer.
TEST_F(Entry, LongNamesAreUsedWhole) {
    std::string relative;
    for (int i = 0; i < 6; ++i) {
        relative += std::string(200, static_cast<char>('a' + i)) + "/";
        ASSERT_EQ(mkdir(path(relative).c_str(), 0755), 0);
    }
    std::string input = relative + "in.wav";
    write_file(path(input), tiny_wave());
    run_result r = run("'" + input + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat info;
    EXPECT_EQ(stat(path(input + ".mp3").c_str(), &info), 0);
}

// A WAVE file of a sine (made by the test support) at the given format.
std::string sine_wave(int rate, int channels, double seconds) {
    std::vector<uint8_t> bytes = wave_file_bytes(make_signal(SIGNAL_SINE, channels, rate, seconds));
    return std::string(bytes.begin(), bytes.end());
}

mad_result decode_file_bytes(const std::string& bytes) {
    return mad_decode(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool exists(const std::string& file) {
    struct stat info;
    return stat(file.c_str(), &info) == 0;
}

TEST_F(Entry, FailedWritesAreReportedNamingTheOutput) {
    write_file(path("a.wav"), sine_wave(44100, 2, 1.0));
    struct row {
        const char* command;  // run in the fixture directory; stderr goes to .err
        const char* name;
    };
    const row rows[] = {
        {"PROGRAM a.wav /dev/full", "/dev/full"},
        {"PROGRAM a.wav - >/dev/full", "<stdout>"},
        // A file-size limit of 4 KiB: the kernel refuses the writes past it.
        {"trap '' XFSZ; ulimit -f 8; PROGRAM a.wav big.mp3", "big.mp3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        std::string command = r.command;
        command.replace(command.find("PROGRAM"), 7, std::string("'") + VIRN_BINARY + "'");
        std::string script =
            "cd '" + dir + "' && env -u VIRNOPT bash -c \"" + command + "\" </dev/null 2>.err";
        int raw = system(script.c_str());
        std::string err = slurp(path(".err"));
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw << "\n" << err;
        EXPECT_EQ(count_of(err, std::string("Error writing ") + r.name + "\n"), 1u) << err;
    }
}

TEST_F(Entry, FailedRunRemovesTheOutputItCreatedButNeverOneThatExisted) {
    write_file(path("a.wav"), tiny_wave());
    write_file(path("raw.pcm"), std::string(4000, '\x11'));
    ASSERT_EQ(mkdir(path("adir").c_str(), 0755), 0);
    struct row {
        const char* args;
        const char* output;
    };
    const row rows[] = {
        {"-b 130 a.wav new.mp3", "new.mp3"},              // a bitrate without an index
        {"-r --bitwidth 12 raw.pcm new.mp3", "new.mp3"},  // a bad bit width
        {"adir new.mp3", "new.mp3"},                      // an input that is a directory
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        run_result result = run(r.args);
        EXPECT_NE(result.status, 0);
        EXPECT_FALSE(exists(path(r.output))) << result.err;
        // The same failure with an output the user already had keeps it.
        write_file(path("kept.mp3"), "the user's file");
        std::string args = r.args;
        args.replace(args.find("new.mp3"), 7, "kept.mp3");
        result = run(args);
        EXPECT_NE(result.status, 0);
        ASSERT_TRUE(exists(path("kept.mp3")));
    }
}

TEST_F(Entry, BitrateWithoutAHeaderIndexIsNamedWithItsNeighbours) {
    write_file(path("a.wav"), sine_wave(44100, 2, 0.1));
    struct row {
        const char* args;
        const char* message;
    };
    const row rows[] = {
        {"-b 130 a.wav",
         "130 kbit/s is not a bitrate of MPEG-1 Layer III; the nearest are 128 and 160\n"},
        {"-b 130 --resample 22.05 a.wav",
         "130 kbit/s is not a bitrate of MPEG-2 Layer III; the nearest are 128 and 144\n"},
        {"-b 150 --resample 16 a.wav",
         "150 kbit/s is not a bitrate of MPEG-2 Layer III; the nearest are 144 and 160\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        run_result result = run(r.args);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    }
}

TEST_F(Entry, ShortResampledInputIsEncodedWhole) {
    // 1000 samples at 48 kHz to 8 kHz: once an empty file and a flush error.
    write_file(path("a.wav"), sine_wave(48000, 1, 1000.0 / 48000));
    run_result r = run("--resample 8 a.wav a.mp3");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("strange error"), std::string::npos) << r.err;
    mad_result mad = decode_file_bytes(slurp(path("a.mp3")));
    EXPECT_EQ(mad.errors, 0);
    EXPECT_EQ(mad.rate, 8000);
    // Header frame, 576 delay, 167 outputs and the padding: whole frames.
    EXPECT_GE(static_cast<int>(mad.pcm[0].size()), 576 + 576 + 167 + 529);
}

TEST_F(Entry, NogapRefusesAFileOfAnotherFormatNamingBoth) {
    write_file(path("a.wav"), sine_wave(44100, 2, 0.5));
    write_file(path("b.wav"), sine_wave(22050, 1, 0.5));
    write_file(path("c.wav"), sine_wave(44100, 2, 0.5));
    run_result r = run("--nogap a.wav b.wav c.wav");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("b.wav is 22050 Hz mono, but --nogap needs the format of the first "
                         "file, 44100 Hz stereo"),
              std::string::npos)
        << r.err;
    // Refused before the first encode: no output at all.
    EXPECT_FALSE(exists(path("a.mp3")));
    EXPECT_FALSE(exists(path("b.mp3")));
    EXPECT_FALSE(exists(path("c.mp3")));
}

TEST_F(Entry, NogapOutputsNeverOverwriteAnInputOfTheRun) {
    const std::string wave = sine_wave(44100, 2, 0.2);
    write_file(path("b.wav"), wave);
    write_file(path("b.mp3"), wave);  // the user's file, listed as an input
    ASSERT_EQ(symlink("b.mp3", path("alias.raw").c_str()), 0);
    for (const char* args : {"--nogap b.wav b.mp3", "--nogap alias.raw b.wav"}) {
        SCOPED_TRACE(args);
        run_result r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(path("b.mp3")), wave);
        EXPECT_EQ(r.err.find("Encoding"), std::string::npos) << r.err;
    }
}

TEST_F(Entry, NogapFindsEachFilesKindFromItsOwnBytes) {
    write_file(path("a.wav"), sine_wave(44100, 2, 0.3));
    ASSERT_EQ(run("a.wav t.mp3").status, 0);
    // Raw PCM in the middle: the WAVE file after it is still read as WAVE,
    // and an MP3 in the list is decoded, not read as samples.
    write_file(path("r.pcm"), std::string(44100 * 4 / 5, '\0'));
    write_file(path("c.wav"), sine_wave(44100, 2, 0.3));
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    run_result r = run("--nogap a.wav r.pcm c.wav t.mp3 --nogapout out");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "Assuming raw pcm input file"), 1u) << r.err;
    // c.wav carries its own sample count: 0.3 s is 13230 samples, 12 frames.
    EXPECT_NE(r.err.find("Encoding c.wav to out/c.mp3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Encoding t.mp3 to out/t.mp3.mp3"), std::string::npos) << r.err;
}

TEST_F(Entry, FlacAndOggInputGoToTheirReadersAndForcedKindsWin) {
    write_file(path("a.wav"), tiny_wave());
    write_file(path("x.flac"), std::string("fLaC") + std::string(60, '\0'));
    write_file(path("y.bin"), std::string("OggS") + std::string(60, '\0'));
    struct row {
        const char* args;
        const char* output;
        bool succeeds;
        const char* absent;   // text that must not be in stderr
        const char* present;  // text that must be there ("" none)
    };
    const row rows[] = {
        // Recognised by their bytes: never read as raw samples; a reader that
        // refuses the file ends the run and leaves no output.
        {"x.flac", "x.flac.mp3", false, "Assuming raw", ""},
        {"y.bin out.mp3", "out.mp3", false, "Assuming raw", ""},
        // A forced kind is not second-guessed by the file's bytes.
        {"-r a.wav out.mp3", "out.mp3", true, "WAVE", "Assuming raw pcm input file"},
        {"--mp3input a.wav out.mp3", "out.mp3", false, "Assuming raw",
         "Error reading headers in mp3 input file a.wav"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        unlink(path(r.output).c_str());
        run_result result = run(r.args);
        EXPECT_EQ(result.status == 0, r.succeeds) << result.err;
        EXPECT_EQ(result.err.find(r.absent), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(r.present), std::string::npos) << result.err;
        if (!r.succeeds) {
            EXPECT_FALSE(exists(path(r.output)));
        }
    }
}

TEST(NogapOutputName, Cases) {
    struct row {
        bool directory_given;
        const char* listed;
        const char* directory;
        const char* expected;
    };
    const row rows[] = {
        {true, "a.wav", "out", "out/a.mp3"},  // joined with the platform separator
        {true, "a.wav", "out/", "out/a.mp3"},   {false, "a.wav", "", "a.mp3"},
        {false, "c.WAV", "", "c.WAV.mp3"},      {false, "song.mp3", "", "song.mp3.mp3"},
        {true, "in/a.wav", "out", "out/a.mp3"}, {true, "in\\a.wav", "out:", "out:a.mp3"},
        {true, "/a.wav", "out", "out//a.mp3"},  // a leading separator does not count
    };
    for (const row& r : rows)
        EXPECT_EQ(nogap_output_name(r.directory_given, r.listed, r.directory), r.expected)
            << r.listed << " in " << r.directory;
    std::string long_name(1500, 'x');
    EXPECT_EQ(nogap_output_name(true, long_name + ".wav", "out/"), "out/" + long_name + ".mp3");
}

TEST(BitrateTable, ThreeBlocks) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    show_bitrate_table(out);
    fclose(out);
    std::string table(text, size);
    free(text);
    const std::string first =
        "\nMPEG-1   layer III sample frequencies (kHz):  32  48  44.1\nbitrates (kbps): 32 40 48 "
        "56 64 80 96 112 128 160 192 224 256 320\n";
    EXPECT_EQ(table.substr(0, first.size()), first);
    EXPECT_NE(table.find("\nMPEG-2.5 layer III sample frequencies (kHz):   8  12  11.025\n"
                         "bitrates (kbps):  8 16 24 32 40 48 56 64 80 96 112 128 144 160\n\n"),
              std::string::npos);
}

}  // namespace
