// SPDX-License-Identifier: BSD-2-Clause
// What the program says: option messages, the notes --quiet silences, and
// the manual page's EXIT STATUS table against the statuses the program
// actually gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "audio_files.h"
#include "help.h"
#include "signals.h"

namespace {

// Runs the built program through the shell and compares its exit status and standard error with
// what the tests expect. The fixture gives each test its own directory, and the tests put their
// input files there before run() executes a command in it and returns a run_result. The last test
// also parses the manual page, printed in-process by print_man_page(), into one paragraph per exit
// status, then provokes each listed cause and checks both the status and the paragraph's wording.
struct run_result {
    int status = -1;
    std::string err;
};

class CliMessages : public ::testing::Test {
   protected:
    void SetUp() override { dir = make_temp_dir("cli_messages"); }
    void TearDown() override { remove_tree(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // args is pasted into the command unquoted, so the shell splits it and any quotes in it are
    // shell syntax. Removing VIRNOPT keeps the caller's environment from influencing the result.
    // Each call overwrites err.txt, so it must be read back before the next run.
    run_result run(const std::string& args) const {
        run_result r;
        r.status = run_shell("cd '" + dir + "' && env -u VIRNOPT '" VIRN_BINARY "' " + args +
                             " </dev/null >/dev/null 2>err.txt");
        std::vector<uint8_t> err = read_file(path("err.txt"));
        r.err.assign(err.begin(), err.end());
        return r;
    }
    void put_wave(const std::string& name, int rate, int channels, double seconds) const {
        // ASSERT_TRUE returns from this helper only; the calling test is marked failed but goes
        // on.
        ASSERT_TRUE(write_file(
            path(name), wave_file_bytes(make_signal(SIGNAL_MUSIC, channels, rate, seconds))));
    }

    std::string dir;
};

TEST_F(CliMessages, QuietSilencesTheNogapNote) {
    put_wave("a.wav", 44100, 2, 0.2);
    put_wave("b.wav", 44100, 2, 0.2);
    const char note[] = "Note: Disabling VBR Xing/Info tag since it interferes with --nogap";
    run_result plain = run("--nogap a.wav b.wav");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find(note), std::string::npos) << plain.err;
    run_result quiet = run("--quiet --nogap a.wav b.wav");
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// --nogap opens every file once to check it before encoding, and again to
// encode it: what an opening says is said once.
TEST_F(CliMessages, NogapNotesOfOpeningsAreSaidOnce) {
    put_wave("a.wav", 44100, 2, 0.3);
    ASSERT_TRUE(write_file(path("r.pcm"), std::vector<uint8_t>(44100, 0)));
    // ff.mp3 has to exist before the --nogap run below, which takes it as an input.
    ASSERT_EQ(run("--quiet --freeformat -b 200 a.wav ff.mp3").status, 0);
    run_result r = run("--nogap ff.mp3 r.pcm a.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "Input file is freeformat."), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "Assuming raw pcm input file"), 1u) << r.err;
    // A file that fails the check still shows why.
    r = run("--nogap a.wav missing.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.wav"), std::string::npos) << r.err;
}

TEST_F(CliMessages, PictureOptionWithoutAFileNameSaysSo) {
    put_wave("a.wav", 44100, 2, 0.2);
    // The first form ends the command line right after --ti; the second passes an empty argument,
    // which the shell makes from the quotes.
    for (const char* args : {"a.wav out.mp3 --ti", "--ti '' a.wav out.mp3"}) {
        SCOPED_TRACE(args);
        run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("option '--ti' needs a file name"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot read the picture"), std::string::npos) << r.err;
    }
}

// --tn takes "n" or "n/total" in whole positive numbers; anything else is a
// usage error like every other bad number. A number the version 1 tag
// cannot hold is kept with a warning.
TEST_F(CliMessages, TrackNumbers) {
    put_wave("a.wav", 44100, 2, 0.2);
    struct row {
        const char* value;
        int status;
        const char* message;  // "" when nothing is said
    };
    const row rows[] = {
        {"3", 0, ""},
        {"3/12", 0, ""},
        {"255", 0, ""},
        {"256", 0, "Warning: an ID3v1 tag holds track numbers 1 to 255, not 256"},
        {"300/400", 0, "not 300"},
        {"abc", 1, "option '--tn' takes a track number from 1, or \"n/total\", not 'abc'"},
        {"3x", 1, "not '3x'"},
        {"0", 1, "not '0'"},
        {"-3", 1, "not '-3'"},
        {"3/", 1, "not '3/'"},
        {"3/x", 1, "not '3/x'"},
        {"", 1, "not ''"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        // The single quotes let the empty value arrive as an argument of its own. With --quiet
        // given, the rows for 256 and 300/400 also show that the warning is not silenced.
        run_result result = run(std::string("--quiet --tn '") + r.value + "' a.wav out.mp3");
        EXPECT_EQ(result.status, r.status) << result.err;
        // Searching for an empty string would succeed in any text, so a row without a message
        // demands empty output instead.
        if (*r.message)
            EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
        else
            EXPECT_EQ(result.err, "");
    }
}

// The EXIT STATUS section of the manual page: each status's paragraph, the
// roff escapes taken out and the lines joined.
std::map<int, std::string> man_page_statuses() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return {};
    print_man_page(out);
    // The stream must be closed before text and size are read, as open_memstream sets them only on
    // a flush or close. The buffer is then ours to free.
    fclose(out);
    std::string page(text, size);
    free(text);
    std::map<int, std::string> statuses;
    size_t at = page.find(".SH \"EXIT STATUS\"\n");
    if (at == std::string::npos) return statuses;
    size_t end = page.find("\n.SH ", at + 1);
    std::string section = page.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // -1 skips text, -2 means a .TP was just seen and its tag line is due, and 0 or more is the
    // status whose paragraph is being collected. The lines ".TP", ".B 1", "some text" take it from
    // -1 to -2 to 1, and then add "some text " to statuses[1].
    int current = -1;
    size_t line_start = 0;
    while (line_start < section.size()) {
        size_t line_end = section.find('\n', line_start);
        if (line_end == std::string::npos) line_end = section.size();
        std::string line = section.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        if (line.rfind(".B ", 0) == 0 && current == -2) {
            current = atoi(line.c_str() + 3);
        } else if (line == ".TP") {
            current = -2;
        } else if (line[0] == '.') {
            // Any other request ends the paragraph, including a .B line that does not follow a
            // .TP.
            current = -1;
        } else if (current >= 0) {
            std::string plain;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'f') {
                    // With the loop's own increment this drops three characters, such as "\fB", so
                    // only one-letter font names are handled.
                    i += 2;
                } else if (line[i] == '\\' && i + 1 < line.size()) {
                    // Other escapes keep the character after the backslash: "\-\-nogap" becomes
                    // "--nogap".
                    plain += line[++i];
                } else {
                    plain += line[i];
                }
            }
            // The added space lets a phrase broken across two source lines still match.
            statuses[current] += plain + " ";
        }
    }
    return statuses;
}

// Each run gives the status the manual page lists for its cause.
TEST_F(CliMessages, ManPageExitStatusesAreThoseOfTheProgram) {
    std::map<int, std::string> page = man_page_statuses();
    ASSERT_FALSE(page.empty());
    put_wave("a.wav", 44100, 2, 0.5);
    put_wave("mono.wav", 22050, 1, 0.5);
    ASSERT_EQ(mkdir(path("d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("d2").c_str(), 0755), 0);
    put_wave("d1/a.wav", 44100, 2, 0.5);
    put_wave("d2/a.wav", 44100, 2, 0.5);
    put_wave("b.wav", 44100, 2, 0.5);
    ASSERT_EQ(run("--quiet -b 128 a.wav st.mp3").status, 0);
    // Resampling to 44.1 gives mo.mp3 the rate of st.mp3, so the joined file changes only from two
    // channels to one.
    ASSERT_EQ(run("--quiet -b 64 mono.wav mo.mp3 --resample 44.1").status, 0);
    ASSERT_EQ(run_shell("cd '" + dir + "' && cat st.mp3 mo.mp3 > both.mp3 && cp a.wav b.mp3"), 0);
    struct row {
        const char* args;
        int status;
        const char* cause;  // words of that status's paragraph
    };
    // /dev/full can be opened but fails on writing, which gives 1, while a path in a missing
    // directory cannot be created at all and gives 255.
    const row rows[] = {
        {"--version", 0, "version"},
        {"", 1, "No argument was given"},
        {"--tn abc a.wav", 1, "a usage error"},
        {"missing.wav", 1, "the input was unreadable"},
        {"a.wav /dev/full", 1, "the output could not be written"},
        {"--nogap a.wav mono.wav", 1, "of another format than the first"},
        {"--nogap a.wav missing.wav", 1, "--nogap input is missing"},
        {"--nogapout . --nogap d1/a.wav d2/a.wav", 1, "gives the same output name as another"},
        {"--decode both.mp3 both.wav", 1, "changed its sample rate or channel count"},
        {"a.wav a.wav", 255, "The input and output are the same file"},
        {"--nogap b.wav b.mp3", 255, "also for any file of --nogap"},
        {"a.wav nodir/out.mp3", 255, "the output could not be created"},
        {"-b 130 a.wav", 255, "no MPEG setting fits the sample rate and bitrate"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        run_result result = run(r.args);
        EXPECT_EQ(result.status, r.status) << result.err;
        // For a status the page does not list, operator[] yields an empty paragraph, so the search
        // fails and the row is reported.
        EXPECT_NE(page[r.status].find(r.cause), std::string::npos) << page[r.status];
    }
}

}  // namespace
