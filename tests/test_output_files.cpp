// SPDX-License-Identifier: BSD-2-Clause
// The program's output files as a user meets them: a run that fails, is
// refused or is killed leaves the destination exactly as it was (absent, or
// with its old bytes) and no temporary file behind; a run that succeeds
// replaces it whole, keeping its permission bits and its symbolic link.
// Single files, --nogap and --decode outputs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio_files.h"
#include "mad_decode.h"
#include "signals.h"

namespace {

const std::string kOldBytes = "the user's old file, not an MP3";

struct run_result {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string err;
};

class OutputFiles : public ::testing::Test {
   protected:
    void SetUp() override {
        dir = make_temp_dir("output_files");
        work = dir + "/w";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    }
    void TearDown() override {
        chmod(work.c_str(), 0755);
        remove_tree(dir);
    }

    std::string path(const std::string& name) const { return work + "/" + name; }

    // Runs a bash script in the work directory; PROGRAM stands for the
    // program. Standard error goes to a file outside the work directory.
    run_result run(std::string script) const {
        for (size_t at; (at = script.find("PROGRAM")) != std::string::npos;)
            script.replace(at, 7, "env -u VIRNOPT '" VIRN_BINARY "'");
        const std::string command = "cd '" + work + "' && bash -c \"" + script +
                                    "\" </dev/null >/dev/null 2>'" + dir + "/err.txt'";
        int raw = system(command.c_str());
        run_result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
        r.err = slurp(dir + "/err.txt");
        return r;
    }

    static std::string slurp(const std::string& file) {
        std::vector<uint8_t> bytes = read_file(file);
        return std::string(bytes.begin(), bytes.end());
    }
    void put(const std::string& name, const std::string& bytes) const {
        ASSERT_TRUE(write_file(path(name), std::vector<uint8_t>(bytes.begin(), bytes.end())));
    }
    void put(const std::string& name, const std::vector<uint8_t>& bytes) const {
        ASSERT_TRUE(write_file(path(name), bytes));
    }
    void put_wave(const std::string& name, int rate, int channels, double seconds) const {
        put(name, wave_file_bytes(make_signal(SIGNAL_MUSIC, channels, rate, seconds)));
    }
    bool exists(const std::string& name) const {
        struct stat info;
        return lstat(path(name).c_str(), &info) == 0;
    }
    mode_t mode_of(const std::string& name) const {
        struct stat info;
        return stat(path(name).c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    // Names in the work directory (or a directory below it) that start with
    // a dot: temporary files left behind.
    std::vector<std::string> hidden_files(const std::string& below = "") const {
        std::vector<std::string> names;
        DIR* d = opendir((work + (below.empty() ? "" : "/" + below)).c_str());
        if (!d) return names;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name[0] == '.') names.push_back(name);
        }
        closedir(d);
        return names;
    }
    // An MP3 that libmad decodes without error.
    void expect_valid_mp3(const std::string& name) const {
        std::vector<uint8_t> bytes = read_file(path(name));
        ASSERT_GT(bytes.size(), 1000u) << name;
        mad_result mad = mad_decode(bytes);
        EXPECT_EQ(mad.errors, 0) << name;
        EXPECT_GT(mad.frames, 10) << name;
    }

    std::string dir, work;
};

// A FLAC file whose third frame is damaged: without --ignore-errors the run
// ends with exit 1 after encoding began.
std::vector<uint8_t> damaged_flac() {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0);
    flac_fixture fixture;
    std::vector<int32_t> samples(s.samples.begin(), s.samples.end());
    std::vector<uint8_t> flac = make_flac(samples, fixture);
    std::vector<size_t> frames = flac_frame_offsets(flac);
    if (frames.size() < 4) return {};
    flac[frames[2] + 40] ^= 0x5A;
    return flac;
}

struct failing_run {
    const char* what;
    const char* script;  // OUT is the destination's name
    int status;
    const char* message;  // "" for none checked
};

// Every way a single-file run fails, each with and without an existing
// destination.
TEST_F(OutputFiles, FailedRunLeavesTheDestinationAsItWas) {
    put_wave("a.wav", 44100, 2, 2.0);
    put_wave("a8k.wav", 8000, 1, 1.0);
    put_wave("long.wav", 44100, 2, 10.0);
    std::vector<uint8_t> flac = damaged_flac();
    const bool have_flac = !flac.empty();
    if (have_flac) put("bad.flac", flac);
    const failing_run runs[] = {
        {"a bitrate without an index", "PROGRAM -b 130 a.wav OUT", 255, "130 kbit/s"},
        {"a maximum below the preset's range", "PROGRAM -V 2 -B 8 a.wav OUT", 255,
         "fatal error during initialization"},
        {"320 kbit/s at 8 kHz", "PROGRAM -b 320 --resample 8 a.wav OUT", 255,
         "fatal error during initialization"},
        {"192 kbit/s on 8 kHz input", "PROGRAM -b 192 a8k.wav OUT", 255,
         "fatal error during initialization"},
        {"a file-size limit", "ulimit -f 20; exec PROGRAM -b 320 long.wav OUT", 1,
         "Error writing OUT\n"},
        {"a damaged FLAC", "PROGRAM bad.flac OUT", 1, ""},
        {"a decode past a file-size limit", "ulimit -f 20; exec PROGRAM --decode enc.mp3 OUT", 1,
         "Error writing OUT\n"},
    };
    ASSERT_EQ(run("PROGRAM --quiet -b 128 long.wav enc.mp3").status, 0);
    for (const failing_run& f : runs) {
        if (!have_flac && std::string(f.script).find(".flac") != std::string::npos) continue;
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(f.what) + (existing ? ", existing destination" : ""));
            if (existing) {
                put("OUT", kOldBytes);
                ASSERT_EQ(chmod(path("OUT").c_str(), 0640), 0);
            }
            run_result r = run(f.script);
            EXPECT_EQ(r.status, f.status) << r.err;
            EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
            if (existing) {
                EXPECT_EQ(slurp(path("OUT")), kOldBytes);
                EXPECT_EQ(mode_of("OUT"), 0640u);
            } else {
                EXPECT_FALSE(exists("OUT"));
            }
            EXPECT_EQ(hidden_files(), std::vector<std::string>{});
            unlink(path("OUT").c_str());
        }
    }
}

// A successful run replaces an existing file whole and gives the new file
// its permission bits; a new file gets the umask's.
TEST_F(OutputFiles, SuccessReplacesTheFileKeepingItsPermissions) {
    put_wave("a.wav", 44100, 2, 1.0);
    put("old.mp3", kOldBytes);
    ASSERT_EQ(chmod(path("old.mp3").c_str(), 0604), 0);
    EXPECT_EQ(run("PROGRAM --quiet a.wav old.mp3").status, 0);
    expect_valid_mp3("old.mp3");
    EXPECT_EQ(mode_of("old.mp3"), 0604u);
    EXPECT_EQ(run("umask 027; PROGRAM --quiet a.wav new.mp3").status, 0);
    expect_valid_mp3("new.mp3");
    EXPECT_EQ(mode_of("new.mp3"), 0640u);
    EXPECT_EQ(run("umask 022; PROGRAM --quiet --decode new.mp3 new.wav").status, 0);
    EXPECT_EQ(mode_of("new.wav"), 0644u);
    EXPECT_EQ(hidden_files(), std::vector<std::string>{});
}

// A symbolic link stays a link: its target is replaced, written beside it
// (also when the target does not exist yet); a failure leaves the target.
TEST_F(OutputFiles, SymbolicLinkKeepsTheLinkAndReplacesItsTarget) {
    put_wave("a.wav", 44100, 2, 1.0);
    ASSERT_EQ(mkdir(path("music").c_str(), 0755), 0);
    put("music/song.mp3", kOldBytes);
    ASSERT_EQ(symlink("music/song.mp3", path("link.mp3").c_str()), 0);
    ASSERT_EQ(symlink("link.mp3", path("link2.mp3").c_str()), 0);

    EXPECT_EQ(run("PROGRAM --quiet -b 130 a.wav link2.mp3").status, 255);
    EXPECT_EQ(slurp(path("music/song.mp3")), kOldBytes);

    EXPECT_EQ(run("PROGRAM --quiet a.wav link2.mp3").status, 0);
    struct stat info;
    ASSERT_EQ(lstat(path("link.mp3").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(lstat(path("link2.mp3").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    expect_valid_mp3("music/song.mp3");

    ASSERT_EQ(symlink("music/later.mp3", path("dangling.mp3").c_str()), 0);
    EXPECT_EQ(run("PROGRAM --quiet a.wav dangling.mp3").status, 0);
    ASSERT_EQ(lstat(path("dangling.mp3").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    expect_valid_mp3("music/later.mp3");
    EXPECT_EQ(hidden_files(), std::vector<std::string>{});
    EXPECT_EQ(hidden_files("music"), std::vector<std::string>{});
}

// Devices and FIFOs are written directly.
TEST_F(OutputFiles, DevicesAndFifosAreWrittenDirectly) {
    put_wave("a.wav", 44100, 2, 1.0);
    run_result full = run("PROGRAM --quiet a.wav /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("Error writing /dev/full\n"), std::string::npos) << full.err;
    EXPECT_EQ(run("PROGRAM --quiet a.wav /dev/null").status, 0);
    ASSERT_EQ(mkfifo(path("pipe.mp3").c_str(), 0644), 0);
    run_result piped =
        run("timeout 60 cat pipe.mp3 > got.mp3 & PROGRAM --quiet a.wav pipe.mp3; s=\\$?; wait; "
            "exit \\$s");
    EXPECT_EQ(piped.status, 0) << piped.err;
    expect_valid_mp3("got.mp3");
    EXPECT_EQ(hidden_files(), std::vector<std::string>{});
}

// Without permission to write in the directory no temporary file can be
// made: the run is refused, and a file there keeps its bytes though its
// own permissions would let it be written in place. The superuser writes
// anywhere, so it runs the program as "nobody".
TEST_F(OutputFiles, ReadOnlyDirectoryRefusesTheRun) {
    std::string as_user;
    if (geteuid() == 0) {
        if (!tool_available("setpriv")) GTEST_SKIP() << "no setpriv to drop the superuser";
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        if (run(as_user + "PROGRAM --version").status != 0)
            GTEST_SKIP() << "\"nobody\" cannot run the program here";
    }
    put_wave("a.wav", 44100, 2, 1.0);
    ASSERT_EQ(chmod(path("a.wav").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
    put("ro/old.mp3", kOldBytes);
    ASSERT_EQ(chmod(path("ro/old.mp3").c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
    for (const char* args : {"a.wav ro/old.mp3", "-b 130 a.wav ro/old.mp3", "a.wav ro/new.mp3"}) {
        SCOPED_TRACE(args);
        run_result r = run(as_user + "PROGRAM --quiet " + args);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(slurp(path("ro/old.mp3")), kOldBytes);
        EXPECT_FALSE(exists("ro/new.mp3"));
    }
    run_result r = run(as_user + "PROGRAM --quiet a.wav ro/new.mp3");
    EXPECT_NE(r.err.find("Can't init outfile 'ro/new.mp3'"), std::string::npos) << r.err;
    EXPECT_EQ(hidden_files("ro"), std::vector<std::string>{});
    chmod(path("ro").c_str(), 0755);
}

// Starts the program on args in the work directory with its input named
// fifo_name, a FIFO fed with head bytes of feed and then held open, so that
// the run waits mid-way; the caller signals it. Returns the child's id.
pid_t start_stalled(const std::string& work, const std::vector<std::string>& args,
                    const std::string& fifo_name, const std::vector<uint8_t>& feed, size_t head,
                    int* fifo_fd) {
    // A child that ends early must fail the test, not kill it by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    pid_t child = fork();
    if (child == 0) {
        if (chdir(work.c_str()) != 0) _exit(100);
        int err = open("../err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VIRN_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        unsetenv("VIRNOPT");
        execv(VIRN_BINARY, argv.data());
        _exit(101);
    }
    // Opened without blocking, so that a child that never reads fails the
    // test instead of hanging it; then written blocking.
    *fifo_fd = -1;
    for (int i = 0; i < 2000 && *fifo_fd < 0; ++i) {
        *fifo_fd = open((work + "/" + fifo_name).c_str(), O_WRONLY | O_NONBLOCK);
        if (*fifo_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (*fifo_fd >= 0) fcntl(*fifo_fd, F_SETFL, fcntl(*fifo_fd, F_GETFL) & ~O_NONBLOCK);
    if (*fifo_fd >= 0) {
        size_t at = 0;
        while (at < head) {
            ssize_t n = write(*fifo_fd, feed.data() + at, head - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }
    return child;
}

// Waits up to 20 s until a temporary file of an MP3 appears in dir_name.
bool wait_for_temporary(const std::string& dir_name) {
    for (int i = 0; i < 2000; ++i) {
        DIR* d = opendir(dir_name.c_str());
        bool found = false;
        while (d && !found)
            if (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                found = n.size() > 8 && n[0] == '.' && n.find(".mp3.") != std::string::npos;
            } else {
                break;
            }
        if (d) closedir(d);
        if (found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A signal mid-run removes the temporary file and ends the program by that
// signal; the old file stays.
TEST_F(OutputFiles, SignalMidRunRemovesTheTemporaryFile) {
    std::vector<uint8_t> wave = wave_file_bytes(make_signal(SIGNAL_MUSIC, 2, 44100, 5.0));
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::to_string(sig) + (existing ? ", existing destination" : ""));
            if (existing) put("out.mp3", kOldBytes);
            ASSERT_EQ(mkfifo(path("in.wav").c_str(), 0644), 0);
            int fifo = -1;
            pid_t child = start_stalled(work, {"--quiet", "in.wav", "out.mp3"}, "in.wav", wave,
                                        200000, &fifo);
            ASSERT_GT(child, 0);
            EXPECT_TRUE(wait_for_temporary(work));
            kill(child, sig);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (fifo >= 0) close(fifo);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            if (existing)
                EXPECT_EQ(slurp(path("out.mp3")), kOldBytes);
            else
                EXPECT_FALSE(exists("out.mp3"));
            EXPECT_EQ(hidden_files(), std::vector<std::string>{});
            unlink(path("in.wav").c_str());
            unlink(path("out.mp3").c_str());
        }
    }
}

// A --nogap run is written whole or not at all: a failure in a later file,
// or a signal while it waits, leaves the earlier file's destination too.
TEST_F(OutputFiles, NogapOutputsAreAllOrNothing) {
    put_wave("a.wav", 44100, 2, 0.5);
    put_wave("b.wav", 44100, 2, 10.0);
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing destinations" : "no destinations");
        if (existing) {
            put("a.mp3", kOldBytes);
            put("b.mp3", kOldBytes);
        }
        // a.mp3 fits in 10 KiB, b.mp3 does not.
        run_result r = run("ulimit -f 20; exec PROGRAM --quiet -b 128 --nogap a.wav b.wav");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error writing b.mp3\n"), std::string::npos) << r.err;
        for (const char* name : {"a.mp3", "b.mp3"}) {
            if (existing)
                EXPECT_EQ(slurp(path(name)), kOldBytes) << name;
            else
                EXPECT_FALSE(exists(name)) << name;
        }
        EXPECT_EQ(hidden_files(), std::vector<std::string>{});
    }
    // Both written when nothing fails.
    EXPECT_EQ(run("PROGRAM --quiet --nogap a.wav b.wav").status, 0);
    expect_valid_mp3("a.mp3");
    expect_valid_mp3("b.mp3");

    // The second input a stalled FIFO: the first file's output is complete
    // but held back, and the signal removes it with the second's.
    put("a.mp3", kOldBytes);
    unlink(path("b.mp3").c_str());
    std::vector<uint8_t> wave = wave_file_bytes(make_signal(SIGNAL_MUSIC, 2, 44100, 5.0));
    ASSERT_EQ(mkfifo(path("f.wav").c_str(), 0644), 0);
    int fifo = -1;
    pid_t child =
        start_stalled(work, {"--quiet", "--nogap", "a.wav", "f.wav"}, "f.wav", wave, 200000, &fifo);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 2000 && !(hidden_files().size() >= 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(hidden_files().size(), 2u);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (fifo >= 0) close(fifo);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(slurp(path("a.mp3")), kOldBytes);
    EXPECT_FALSE(exists("f.mp3"));
    EXPECT_EQ(hidden_files(), std::vector<std::string>{});
}

// Every --nogap input is checked before the first encode: a file of
// another format, a missing file, or two inputs that give one output name
// refuse the whole run, naming what is wrong, with nothing written.
TEST_F(OutputFiles, NogapRefusesBeforeWritingAnything) {
    put_wave("a.wav", 44100, 2, 0.5);
    put_wave("b.wav", 22050, 1, 0.5);
    put_wave("c.wav", 44100, 2, 0.5);
    ASSERT_EQ(mkdir(path("d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("d2").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("o").c_str(), 0755), 0);
    put_wave("d1/a.wav", 44100, 2, 0.5);
    put_wave("d2/a.wav", 44100, 2, 0.5);
    struct row {
        const char* args;
        std::vector<std::string> outputs;
        const char* message;
    };
    const row rows[] = {
        {"--nogap a.wav c.wav b.wav",
         {"a.mp3", "c.mp3", "b.mp3"},
         "b.wav is 22050 Hz mono, but --nogap needs the format of the first file, 44100 Hz "
         "stereo (a.wav): nothing is encoded\n"},
        {"--nogap a.wav missing.wav c.wav", {"a.mp3", "c.mp3"}, "missing.wav"},
        {"--nogapout o --nogap d1/a.wav d2/a.wav",
         {"o/a.mp3"},
         "--nogap: d1/a.wav and d2/a.wav would both be written to o/a.mp3: nothing is encoded\n"},
        {"--nogap a.wav c.wav ./a.wav",
         {"a.mp3", "c.mp3"},
         "--nogap: a.wav and ./a.wav would both be written to a.mp3: nothing is encoded\n"},
    };
    for (const row& r : rows) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(r.args) + (existing ? ", existing destinations" : ""));
            for (const std::string& name : r.outputs)
                if (existing) put(name, kOldBytes);
            run_result result = run(std::string("PROGRAM ") + r.args);
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("Encoding"), std::string::npos) << result.err;
            for (const std::string& name : r.outputs) {
                if (existing)
                    EXPECT_EQ(slurp(path(name)), kOldBytes) << name;
                else
                    EXPECT_FALSE(exists(name)) << name;
                unlink(path(name).c_str());
            }
            EXPECT_EQ(hidden_files(), std::vector<std::string>{});
        }
    }
}

// A decode whose stream changes format keeps the complete WAVE of the part
// before the change, replacing the old file, and still fails.
TEST_F(OutputFiles, DecodeThatEndsEarlyKeepsItsWaveAndFails) {
    put_wave("st.wav", 44100, 2, 1.0);
    put_wave("mo.wav", 44100, 1, 1.0);
    ASSERT_EQ(
        run("PROGRAM --quiet -b 128 st.wav st.mp3 && PROGRAM --quiet -b 128 mo.wav mo.mp3").status,
        0);
    ASSERT_EQ(run("cat st.mp3 mo.mp3 > both.mp3").status, 0);
    put("old.wav", kOldBytes);
    run_result r = run("PROGRAM --decode both.mp3 old.wav");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("old.wav is kept: a complete WAVE file of the audio before the change\n"),
              std::string::npos)
        << r.err;
    std::vector<uint8_t> wave = read_file(path("old.wav"));
    ASSERT_GT(wave.size(), 44u);
    EXPECT_EQ(std::string(wave.begin(), wave.begin() + 4), "RIFF");
    // The header's data length is the file's.
    uint32_t data =
        wave[40] | wave[41] << 8 | wave[42] << 16 | static_cast<uint32_t>(wave[43]) << 24;
    EXPECT_EQ(data + 44u, wave.size());
    EXPECT_GT(data, 44100u * 4 / 2);
    EXPECT_EQ(hidden_files(), std::vector<std::string>{});
}

}  // namespace
