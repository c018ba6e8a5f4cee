// SPDX-License-Identifier: BSD-2-Clause
// WAVE, AIFF and raw PCM input: header recognition, sample conversion and
// frame reading, on fixtures built in memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "input.h"
#include "pcm_input.h"

namespace {

using byte_vector = std::vector<uint8_t>;

// Collects the text passed to the message hook, one piece after another. Tests compare it with
// exact strings, so a loop that checks messages must clear it at the start of each pass or it
// would see the text of the pass before.
std::string messages;
// Stays 0 until the fatal hook runs. The hook only records the status and returns, so the code
// under test carries on past its fatal report and must still hand back an error value such as -1.
int fatal_status = 0;

void record_message(const char* text) {
    messages += text;
}
void record_fatal(int status) {
    fatal_status = status;
}

// Appends x in n bytes of the given order, through the shared byte helpers.
template <void (*put)(uint8_t*, uint32_t), int n>
void append(byte_vector& v, uint32_t x) {
    // Four bytes hold the widest value written here. For n = 2 only the first two are filled and
    // copied, so the rest never reach the vector.
    uint8_t b[4];
    put(b, x);
    v.insert(v.end(), b, b + n);
}
void put_le16(byte_vector& v, uint32_t x) {
    // The leading :: is needed: inside this namespace the plain name would find this two-argument
    // wrapper instead of the shared byte helper that the template expects.
    append<::put_le16, 2>(v, x);
}
void put_le32(byte_vector& v, uint32_t x) {
    append<::put_le32, 4>(v, x);
}
void put_be16(byte_vector& v, uint32_t x) {
    append<::put_be16, 2>(v, x);
}
void put_be32(byte_vector& v, uint32_t x) {
    append<::put_be32, 4>(v, x);
}
// Copies exactly four characters and no terminator, so shorter names need their padding written
// out, as in "fmt ". A string with fewer than three characters would be read past its end.
void put_id(byte_vector& v, const char* id) {
    v.insert(v.end(), id, id + 4);
}
void append(byte_vector& v, const byte_vector& w) {
    v.insert(v.end(), w.begin(), w.end());
}

// A RIFF chunk; odd bodies get their pad byte.
byte_vector riff_chunk(const char* id, const byte_vector& body) {
    byte_vector v;
    put_id(v, id);
    // The length counts the body without its pad byte. A 3-byte body is stored as length 3
    // followed by 4 bytes, and the reader has to step over the extra one by itself.
    put_le32(v, static_cast<uint32_t>(body.size()));
    append(v, body);
    if (body.size() & 1) v.push_back(0);
    return v;
}

// Builds the 16-byte basic fmt body, or a longer one when an extension is given. The byte rate and
// block size are derived from the other arguments: 2 channels of 16 bits at 22050 Hz give a block
// of 4 bytes and 88200 bytes per second.
byte_vector fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                     const byte_vector& extension = {}) {
    byte_vector v;
    put_le16(v, tag);
    put_le16(v, channels);
    put_le32(v, rate);
    put_le32(v, rate * channels * (bits / 8));
    put_le16(v, channels * (bits / 8));
    put_le16(v, bits);
    append(v, extension);
    return v;
}

// Extensible-format extension: size 22, valid bits, mask, sub-format.
byte_vector extensible_extension(uint16_t sub_format, uint16_t bits) {
    // The stored size 22 covers what follows it: 2 bytes of valid bits, 4 of channel mask and 16
    // of sub-format. With its own 2 bytes the extension is 24 long, which makes a fmt body of 40.
    byte_vector v;
    put_le16(v, 22);
    put_le16(v, bits);
    put_le32(v, 3);
    put_le16(v, sub_format);
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    v.insert(v.end(), tail, tail + 14);
    return v;
}

byte_vector wave_file(const std::vector<byte_vector>& chunks) {
    byte_vector body;
    put_id(body, "WAVE");
    for (const byte_vector& c : chunks) append(body, c);
    byte_vector v;
    put_id(v, "RIFF");
    // The RIFF length covers "WAVE" and the chunks, but not the 8 bytes of the "RIFF" id and of
    // the length itself.
    put_le32(v, static_cast<uint32_t>(body.size()));
    append(v, body);
    return v;
}

byte_vector simple_wave(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                        const byte_vector& data) {
    return wave_file(
        {riff_chunk("fmt ", fmt_body(tag, channels, rate, bits)), riff_chunk("data", data)});
}

// 80-bit extended-precision big-endian bytes of a positive integer rate.
byte_vector extended_rate(uint32_t rate) {
    byte_vector v(10, 0);
    // Zero is encoded as ten zero bytes. It has to leave here, because the loop below shifts until
    // the top bit is set and would never end for 0.
    if (rate == 0) return v;
    int shift = 0;
    while (!(rate & 0x80000000u)) {
        rate <<= 1;
        ++shift;
    }
    // The format keeps its leading 1 bit explicitly, so the rate is shifted up to bit 31 and the
    // exponent is lowered by the same amount. For 44100 (0xAC44) the shift is 16, so the exponent
    // is 16383 + 31 - 16 = 16398, or 0x400E, and the mantissa starts AC 44.
    int exponent = 16383 + 31 - shift;
    v[0] = static_cast<uint8_t>(exponent >> 8);
    v[1] = static_cast<uint8_t>(exponent & 0xFF);
    // A 32-bit rate fills only the upper half of the 8-byte mantissa; the last four bytes keep
    // their initial zeros.
    for (int i = 0; i < 4; ++i) v[2 + i] = static_cast<uint8_t>(rate >> (24 - 8 * i));
    return v;
}

byte_vector aiff_file(bool aifc, int16_t channels, uint32_t frames, int16_t bits,
                      const byte_vector& rate, const char* compression, const byte_vector& data) {
    // COMM takes 18 bytes: 2 for channels, 4 for frames, 2 for bits and 10 for the rate. AIFC adds
    // a 4-byte compression id. Plain AIFF never looks at the compression argument, which is why
    // those callers can pass "".
    byte_vector comm;
    put_be16(comm, static_cast<uint16_t>(channels));
    put_be32(comm, frames);
    put_be16(comm, static_cast<uint16_t>(bits));
    append(comm, rate);
    if (aifc) put_id(comm, compression);
    byte_vector body;
    put_id(body, aifc ? "AIFC" : "AIFF");
    put_id(body, "COMM");
    put_be32(body, static_cast<uint32_t>(comm.size()));
    append(body, comm);
    put_id(body, "SSND");
    // The 8 extra bytes are the offset and block size words written next, both 0, so the samples
    // follow them directly. No pad byte is added for odd data, so callers should pass an even
    // number of bytes.
    put_be32(body, static_cast<uint32_t>(8 + data.size()));
    put_be32(body, 0);
    put_be32(body, 0);
    append(body, data);
    byte_vector v;
    put_id(v, "FORM");
    put_be32(v, static_cast<uint32_t>(body.size()));
    append(v, body);
    return v;
}

class PcmInput : public ::testing::Test {
   protected:
    // Puts the shared state back to its defaults: the recorded messages and status, the global
    // frontend options and a new configuration. A test changes options after this point and before
    // it opens a stream, as use_stream copies the raw width at that moment.
    void SetUp() override {
        messages.clear();
        fatal_status = 0;
        set_input_hooks({record_message, record_fatal});
        frontend = frontend_settings{};
        cfg = virn_create();
        ASSERT_NE(cfg, nullptr);
        // One frame is as long as one row of the sample buffers, so a single read can fill a row
        // but not overrun it.
        cfg->frame_samples = SAMPLE_BUFFER_SAMPLES;
    }
    void TearDown() override {
        if (stream) fclose(stream);
        // Tests that go through open_input_file leave the same stream in the program's own reader.
        // Clearing it there keeps a later test from meeting a pointer to a file that has just been
        // closed.
        open_input()->stream = nullptr;
        virn_destroy(cfg);
        // The hooks go last, so that anything reported while the configuration is destroyed still
        // reaches the recorders.
        set_input_hooks({nullptr, nullptr});
    }
    // Opens the bytes as a seekable stream and runs header recognition.
    void parse(const byte_vector& bytes) {
        // fmemopen works directly on the buffer it is given, so the bytes are kept in the fixture
        // for as long as the stream is open. A test that parses twice must close the old stream
        // first: this assignment may move the buffer, and the next line overwrites the only
        // pointer to the stream. The frontend options are not reset here, so those set by the test
        // stay in force.
        storage = bytes;
        stream = fmemopen(storage.data(), storage.size(), "rb");
        ASSERT_NE(stream, nullptr);
        use_stream(stream);
        parse_result = parse_file_header(&in, cfg, stream);
    }
    // A fresh WAVE/AIFF/raw reader of s, its width the raw input option's.
    void use_stream(FILE* s) {
        in = input_reader{};
        in.functions = input_functions_of(INPUT_RAW);
        in.stream = s;
        in.bit_width = frontend.raw_bit_width;
    }
    // Every sample the reader delivers, channel 0 then channel 1 per frame.
    std::vector<int32_t> read_all(std::vector<int32_t>* right = nullptr) {
        // Stops at the first result that is 0 or less, so end of input and a read error look the
        // same to the caller; tests that care check fatal_status as well. The limit of 100 frames
        // turns a reader that never reports its end into a failed comparison instead of a hang.
        std::vector<int32_t> left;
        static int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
        for (int guard = 0; guard < 100; ++guard) {
            int n = read_frame_samples(&in, cfg, buffer);
            if (n <= 0) break;
            left.insert(left.end(), buffer[0], buffer[0] + n);
            if (right) right->insert(right->end(), buffer[1], buffer[1] + n);
        }
        return left;
    }

    virn_config* cfg = nullptr;
    input_reader in;
    byte_vector storage;
    FILE* stream = nullptr;
    int parse_result = 0;
};

const char kWaveWarning[] = "Warning: corrupt or unsupported WAVE format\n";
const char kWidthMessage[] = "Only 8, 16, 24 and 32 bit input files supported \n";

TEST_F(PcmInput, ChunkBeforeDataIsSkippedAndChunkAfterDataIsNeverRead) {
    byte_vector data = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00};  // 2 stereo frames
    byte_vector list(10, 0x55);
    byte_vector trailer(40, 0x77);
    parse(wave_file({riff_chunk("fmt ", fmt_body(1, 2, 22050, 16)), riff_chunk("LIST", list),
                     riff_chunk("data", data), riff_chunk("LIST", trailer)}));
    EXPECT_EQ(parse_result, 0);
    EXPECT_EQ(frontend.kind, INPUT_WAVE);
    EXPECT_TRUE(in.count_exact_samples);
    EXPECT_EQ(cfg->channel_count, 2);
    EXPECT_EQ(cfg->input_rate, 22050);
    // 8 data bytes at 4 bytes per stereo frame make 2 frames. With this exact count the reader
    // must stop before the trailer, whose 0x77 bytes would otherwise show up as further samples.
    EXPECT_EQ(cfg->sample_count, 2u);
    std::vector<int32_t> right;
    std::vector<int32_t> left = read_all(&right);
    // 16-bit samples are placed in the upper half of the 32-bit result, so 0x0001 becomes
    // 0x00010000. Left takes samples 1 and 3, right takes 2 and 4.
    EXPECT_EQ(left, (std::vector<int32_t>{0x10000, 0x30000}));
    EXPECT_EQ(right, (std::vector<int32_t>{0x20000, 0x40000}));
    EXPECT_EQ(messages, "");
}

TEST_F(PcmInput, OddLengthChunkIsFollowedByItsPadByte) {
    byte_vector data = {0x34, 0x12, 0xCD, 0xAB};
    // The "note" chunk states length 3 but takes up 4 bytes. A reader that skipped only 3 would
    // take the pad byte as the start of the next id and miss "data".
    parse(wave_file({riff_chunk("fmt ", fmt_body(1, 1, 44100, 16)), riff_chunk("note", {1, 2, 3}),
                     riff_chunk("data", data)}));
    EXPECT_EQ(frontend.kind, INPUT_WAVE);
    EXPECT_EQ(read_all(), (std::vector<int32_t>{0x12340000, static_cast<int32_t>(0xABCD0000)}));
}

TEST_F(PcmInput, DataMustBeWithinTheFirstTwentyChunks) {
    for (int junk : {18, 19}) {
        SCOPED_TRACE(junk);
        // The fmt chunk counts towards the limit too: 1 + 18 junk chunks put data in 20th place,
        // and 19 junk chunks put it in 21st.
        std::vector<byte_vector> chunks = {riff_chunk("fmt ", fmt_body(1, 1, 44100, 16))};
        for (int i = 0; i < junk; ++i) chunks.push_back(riff_chunk("junk", {0, 0}));
        chunks.push_back(riff_chunk("data", {0, 0}));
        messages.clear();
        if (stream) fclose(stream);
        parse(wave_file(chunks));
        if (junk == 18) {  // data is the 20th chunk
            EXPECT_EQ(frontend.kind, INPUT_WAVE);
        } else {  // the 21st
            EXPECT_EQ(frontend.kind, INPUT_RAW);
            EXPECT_EQ(messages, kWaveWarning);
            // The fallback must return to the first byte, since raw input has no header and
            // everything in the file then counts as samples.
            EXPECT_EQ(ftell(stream), 0);
        }
    }
}

TEST_F(PcmInput, FmtLength18SkipsItsExtension) {
    byte_vector data = {0x00, 0x80};
    parse(wave_file(
        {riff_chunk("fmt ", fmt_body(1, 1, 8000, 16, {0, 0})), riff_chunk("data", data)}));
    EXPECT_EQ(frontend.kind, INPUT_WAVE);
    EXPECT_EQ(cfg->input_rate, 8000);
    EXPECT_EQ(read_all(), (std::vector<int32_t>{static_cast<int32_t>(0x80000000)}));
}

TEST_F(PcmInput, EightAndTwentyFourBitWaveConversion) {
    // 8-bit WAVE samples are unsigned. The top bit is flipped, the result goes into the highest
    // byte, and 0x7F fills the byte below: 128 gives 0x007F0000, 0 gives 0x807F0000 and 255 gives
    // 0x7F7F0000. The midpoint 128 therefore does not come out as exactly 0.
    parse(simple_wave(1, 1, 44100, 8, {128, 0, 255}));
    EXPECT_EQ(read_all(),
              (std::vector<int32_t>{0x007F0000, static_cast<int32_t>(0x807F0000), 0x7F7F0000}));
    fclose(stream);
    parse(simple_wave(1, 1, 44100, 24, {0x01, 0x02, 0x03}));
    EXPECT_EQ(read_all(), (std::vector<int32_t>{0x03020100}));
}

TEST_F(PcmInput, SampleCountUsesWholeFrames) {
    // 17 bytes at 4 bytes per frame are four whole frames and one byte left over, which must not
    // be counted.
    parse(simple_wave(1, 2, 44100, 16, byte_vector(17, 0)));
    EXPECT_EQ(cfg->sample_count, 4u);
}

TEST_F(PcmInput, ExtensiblePcmIsReadAsPcm) {
    byte_vector data = {0x01, 0x02, 0x03};
    parse(
        wave_file({riff_chunk("fmt ", fmt_body(0xFFFE, 1, 48000, 24, extensible_extension(1, 24))),
                   riff_chunk("data", data)}));
    EXPECT_EQ(frontend.kind, INPUT_WAVE);
    EXPECT_EQ(messages, "");
    EXPECT_EQ(read_all(), (std::vector<int32_t>{0x03020100}));
}

TEST_F(PcmInput, FloatWaveIsScaledAndClipped) {
    // Full scale 1.0 corresponds to 2 to the power 31, so 0.5 becomes 0x40000000 and 0.25 becomes
    // 0x20000000. -1.0 fits exactly as INT32_MIN, while 2.0 and -3.0 are limited to the ends of
    // the range. NAN has to be caught separately, because converting it to an integer is
    // undefined; it reads as 0.
    const float values[] = {0.5f, -1.0f, 2.0f, -3.0f, NAN, 0.25f};
    byte_vector data;
    for (float f : values) {
        uint32_t bits;
        memcpy(&bits, &f, 4);
        put_le32(data, bits);
    }
    const std::vector<int32_t> expected = {0x40000000, INT32_MIN, INT32_MAX,
                                           INT32_MIN,  0,         0x20000000};
    parse(simple_wave(3, 1, 44100, 32, data));
    EXPECT_EQ(frontend.kind, INPUT_WAVE);
    EXPECT_EQ(read_all(), expected);
    fclose(stream);
    // The same data again with the float format named by the sub-format of an extensible header
    // instead of by the tag; both routes must give the same samples.
    parse(
        wave_file({riff_chunk("fmt ", fmt_body(0xFFFE, 1, 44100, 32, extensible_extension(3, 32))),
                   riff_chunk("data", data)}));
    EXPECT_EQ(frontend.kind, INPUT_WAVE);
    EXPECT_EQ(read_all(), expected);
}

TEST_F(PcmInput, OtherFormatTagsFallBackToRawFromTheStart) {
    byte_vector file = simple_wave(2, 1, 44100, 16, {0, 0});
    parse(file);
    EXPECT_EQ(frontend.kind, INPUT_RAW);
    EXPECT_EQ(messages, kWaveWarning);
    std::vector<int32_t> samples = read_all();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples[0], 0x52490000);  // "RI", big-endian 16-bit
}

// A PCM header with a width that cannot be read is treated more strictly than an unknown tag: the
// parser returns -1 and reports a fatal status, and does not go on to read the file as raw.
TEST_F(PcmInput, UnsupportedWidthInTheHeaderStopsAtOnce) {
    for (uint16_t bits : {0, 12, 64}) {
        SCOPED_TRACE(bits);
        messages.clear();
        fatal_status = 0;
        if (stream) fclose(stream);
        parse(simple_wave(1, 1, 44100, bits, byte_vector(16, 0)));
        EXPECT_EQ(parse_result, -1);
        EXPECT_EQ(fatal_status, 1);
        EXPECT_EQ(messages, kWidthMessage);
    }
}

// Headers that are damaged, as opposed to valid but unsupported, give a warning and a result of 0,
// so the run goes on with raw input. The messages are cleared for each case, which means the
// warning must come from that case.
TEST_F(PcmInput, CorruptWaveHeadersFallBackToRaw) {
    struct named {
        const char* what;
        byte_vector file;
    };
    byte_vector data(4, 0);
    const named cases[] = {
        {"rate 0", simple_wave(1, 1, 0, 16, data)},
        {"negative rate", simple_wave(1, 1, 0x80000000u, 16, data)},
        {"fmt shorter than 16",
         wave_file({riff_chunk("fmt ", byte_vector(14, 0)), riff_chunk("data", data)})},
        {"no fmt", wave_file({riff_chunk("data", data)})},
        {"huge chunk", wave_file({riff_chunk("fmt ", fmt_body(1, 1, 44100, 16)),
                                  [] {
                                      // This chunk header claims nearly 4 GB with no body behind
                                      // it. Taken as a signed number the length would be -16, a
                                      // step backwards in the file.
                                      byte_vector v;
                                      put_id(v, "junk");
                                      put_le32(v, 0xFFFFFFF0u);
                                      return v;
                                  }()})},
        {"not WAVE",
         [] {
             byte_vector v;
             put_id(v, "RIFF");
             put_le32(v, 4);
             put_id(v, "AVI ");
             return v;
         }()},
    };
    for (const named& c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        if (stream) fclose(stream);
        parse(c.file);
        EXPECT_EQ(parse_result, 0);
        EXPECT_EQ(frontend.kind, INPUT_RAW);
        EXPECT_EQ(messages, kWaveWarning);
        EXPECT_EQ(fatal_status, 0);
    }
}

TEST_F(PcmInput, UnsupportedChannelCountsEndTheRunNamingTheCountAsRead) {
    for (uint16_t channels : {0, 3, 65535}) {
        SCOPED_TRACE(channels);
        messages.clear();
        fatal_status = 0;
        if (stream) fclose(stream);
        parse(simple_wave(1, channels, 44100, 16, byte_vector(4, 0)));
        EXPECT_EQ(parse_result, -1);
        EXPECT_EQ(fatal_status, 1);
        // The value 65535 shows that the count is printed as the unsigned number in the header;
        // read as signed 16 bits it would appear as -1.
        EXPECT_EQ(messages, "Unsupported number of channels: " + std::to_string(channels) + "\n");
    }
}

// Every prefix of valid files: no crash, no out-of-bounds read, and either
// the header or the raw fallback.
TEST_F(PcmInput, TruncatedHeadersNeverCrash) {
    const byte_vector files[] = {
        wave_file({riff_chunk("fmt ", fmt_body(0xFFFE, 2, 44100, 16, extensible_extension(1, 16))),
                   riff_chunk("LIST", {1, 2, 3}), riff_chunk("data", byte_vector(8, 1))}),
        aiff_file(true, 2, 2, 16, extended_rate(44100), "sowt", byte_vector(8, 1)),
    };
    for (const byte_vector& file : files) {
        // The range includes length 0 and the complete file. Wherever the cut falls, the result
        // must be 0 and no fatal status: a half-present fmt must not pass for one with 0 channels
        // or 0 bits, which would end the run.
        for (size_t length = 0; length <= file.size(); ++length) {
            SCOPED_TRACE(length);
            if (stream) fclose(stream);
            stream = nullptr;
            // Starts each prefix from default options, so that the kind found for one length
            // cannot influence the next.
            frontend = frontend_settings{};
            byte_vector prefix(file.begin(), file.begin() + static_cast<long>(length));
            if (prefix.empty()) prefix.push_back(0);  // fmemopen needs a byte
            parse(prefix);
            EXPECT_EQ(parse_result, 0);
            // A cut inside the samples leaves a header that promises more than the file holds, so
            // reading has to end cleanly as well.
            read_all();
            EXPECT_EQ(fatal_status, 0);
        }
    }
}

TEST_F(PcmInput, SowtAifcIsLittleEndianUnlessSwapped) {
    byte_vector data = {0x12, 0x34};
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap);
        if (stream) fclose(stream);
        frontend = frontend_settings{};
        frontend.swap_input_bytes = swap;
        // The "sowt" compression id marks little-endian samples, so the bytes 12 34 read as
        // 0x3412. The swap option reverses that order and gives 0x1234.
        parse(aiff_file(true, 1, 1, 16, extended_rate(44100), "sowt", data));
        EXPECT_EQ(frontend.kind, INPUT_AIFF);
        EXPECT_EQ(cfg->input_rate, 44100);
        EXPECT_EQ(cfg->sample_count, 1u);
        EXPECT_EQ(read_all(), (std::vector<int32_t>{swap ? 0x12340000 : 0x34120000}));
    }
}

TEST_F(PcmInput, AiffBigEndianAndUnknownCompressionFails) {
    parse(aiff_file(false, 2, 1, 16, extended_rate(32000), "", {0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(frontend.kind, INPUT_AIFF);
    EXPECT_EQ(cfg->channel_count, 2);
    std::vector<int32_t> right;
    EXPECT_EQ(read_all(&right), (std::vector<int32_t>{0x12340000}));
    EXPECT_EQ(right, (std::vector<int32_t>{0x56780000}));
    fclose(stream);
    // An AIFC file whose compression is not understood must not have its bytes taken as PCM under
    // an AIFF header; it falls back to raw.
    parse(aiff_file(true, 1, 1, 16, extended_rate(44100), "ulaw", {0, 0}));
    EXPECT_EQ(frontend.kind, INPUT_RAW);
}

TEST_F(PcmInput, AiffSoundDescriptionMessages) {
    struct row {
        int16_t channels, bits;
        const char* message;
    };
    // Each row breaks just one rule, so the expected message does not depend on which check runs
    // first. Three channels only lead to the raw fallback here, whereas in a WAVE header they end
    // the run.
    const row rows[] = {{1, 8, "Sound data is not 16 bits in 'name'\n"},
                        {3, 16, "Sound data is not mono or stereo in 'name'\n"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        messages.clear();
        if (stream) fclose(stream);
        parse(aiff_file(false, r.channels, 4, r.bits, extended_rate(44100), "", byte_vector(8, 0)));
        EXPECT_EQ(frontend.kind, INPUT_RAW);
        EXPECT_EQ(messages, r.message);
        EXPECT_EQ(ftell(stream), 0);
    }
}

TEST_F(PcmInput, AiffCorruptRatesAndLengthsFail) {
    // Exponent bits all set with a zero mantissa is infinity; a nonzero mantissa below makes it
    // not a number, and the top bit of the first byte is the sign. None of these, nor a rate of 0,
    // can serve as a sample rate.
    byte_vector infinite(10, 0);
    infinite[0] = 0x7F;
    infinite[1] = 0xFF;
    byte_vector not_a_number = infinite;
    not_a_number[2] = 0xC0;
    byte_vector negative = extended_rate(44100);
    negative[0] |= 0x80;
    for (const byte_vector& rate : {infinite, not_a_number, negative, extended_rate(0)}) {
        if (stream) fclose(stream);
        parse(aiff_file(false, 1, 1, 16, rate, "", {0, 0}));
        EXPECT_EQ(frontend.kind, INPUT_RAW);
        EXPECT_EQ(fatal_status, 0);
    }
    // A chunk longer than the rest of the form, and one whose length reads
    // as negative when signed.
    for (uint32_t length : {0x100u, 0xFFFFFFF8u}) {
        byte_vector v;
        put_id(v, "FORM");
        put_be32(v, 24);
        put_id(v, "AIFF");
        put_id(v, "junk");
        put_be32(v, length);
        append(v, byte_vector(12, 0));
        if (stream) fclose(stream);
        parse(v);
        EXPECT_EQ(frontend.kind, INPUT_RAW);
    }
}

TEST_F(PcmInput, RawByteOrderFollowsSwap) {
    for (bool swap : {false, true}) {
        if (stream) fclose(stream);
        frontend = frontend_settings{};
        frontend.kind = INPUT_RAW;
        frontend.swap_input_bytes = swap;
        storage = {0x12, 0x34};
        stream = fmemopen(storage.data(), storage.size(), "rb");
        use_stream(stream);
        // Raw input has no header to supply the channel count, so the test sets it. With one
        // channel, the two bytes form one complete sample.
        cfg->channel_count = 1;
        EXPECT_EQ(read_all(), (std::vector<int32_t>{swap ? 0x34120000 : 0x12340000}));
    }
}

TEST_F(PcmInput, RawByteOrderAndSignOptionsWorkAsNamed) {
    struct row {
        const char* what;
        int big_endian;  // --big-endian 1, --little-endian 0
        bool swap;       // -x
        int is_signed;   // --signed 1, --unsigned 0
        int32_t expected;
    };
    // The bytes 0x12 0x34, then 0x80 0x00 as the second sample.
    const row rows[] = {
        {"default: big-endian, signed", 1, false, 1, 0x12340000},
        {"--little-endian", 0, false, 1, 0x34120000},
        {"-x", 1, true, 1, 0x34120000},
        {"--unsigned", 1, false, 0, static_cast<int32_t>(0x92340000u)},
        {"--little-endian --unsigned", 0, false, 0, static_cast<int32_t>(0xB4120000u)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (stream) fclose(stream);
        frontend = frontend_settings{};
        frontend.kind = INPUT_RAW;
        frontend.raw_big_endian = r.big_endian;
        frontend.swap_input_bytes = r.swap;
        frontend.raw_signed = r.is_signed;
        storage = {0x12, 0x34, 0x80, 0x00};
        stream = fmemopen(storage.data(), storage.size(), "rb");
        use_stream(stream);
        cfg->channel_count = 1;
        std::vector<int32_t> got = read_all();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], r.expected);
        // Unsigned 0x8000 is the midpoint, silence; signed it is the minimum.
        const bool little = r.big_endian == 0 || r.swap;
        // The bytes 80 00 read as 0x0080 in little-endian order and as 0x8000 otherwise. No row
        // combines --little-endian with -x, so either one alone decides the order here.
        uint32_t second = little ? 0x00800000u : 0x80000000u;
        if (!r.is_signed) second ^= 0x80000000u;
        EXPECT_EQ(static_cast<uint32_t>(got[1]), second);
    }
}

TEST_F(PcmInput, KindFromTheFilesOwnBytesThenItsName) {
    // The tag's size field is 2, so the tag covers its 10-byte header and two more bytes, and
    // "fLaC" starts at offset 12. Detection has to step over the tag to find it.
    byte_vector id3_then_flac = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 2, 0, 0};
    for (char c : std::string("fLaC")) id3_then_flac.push_back(static_cast<uint8_t>(c));
    byte_vector id3_then_mpeg = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64};
    struct row {
        const char* name;
        byte_vector bytes;
        input_kind kind;
    };
    // Content outranks the name, except that a .raw name always wins. WAVE bytes and a .wav name
    // both give INPUT_UNKNOWN at this stage, unless the WAVE holds MPEG data. The three bare MPEG
    // rows differ in the layer bits of their second byte: 0xFB is layer III, 0xFD layer II and
    // 0xFF layer I.
    const row rows[] = {
        {"song.mp3", simple_wave(1, 1, 44100, 16, {0, 0}), INPUT_UNKNOWN},  // a WAVE file
        {"song.wav", simple_wave(0x55, 2, 44100, 0, {0xFF, 0xFB, 0x90, 0x64}), INPUT_MP3},
        {"song.wav", {'f', 'L', 'a', 'C', 0, 0}, INPUT_FLAC},
        {"song", id3_then_flac, INPUT_FLAC},
        {"x.pcm", {'O', 'g', 'g', 'S', 0, 2}, INPUT_OGG},
        {"x.raw", simple_wave(1, 1, 44100, 16, {0, 0}), INPUT_RAW},
        {"song", id3_then_mpeg, INPUT_MP3},
        {"song", {0xFF, 0xFD, 0x90, 0x64, 0, 0}, INPUT_MP2},
        {"song", {0xFF, 0xFF, 0x90, 0x64, 0, 0}, INPUT_MP1},
        {"x.raw", {0xFF, 0xFB, 0x90, 0x64, 0, 0}, INPUT_RAW},  // raw by name, whatever the bytes
        {"a.flac", {1, 2, 3, 4, 5, 6}, INPUT_FLAC},
        {"a.oga", {1, 2, 3, 4, 5, 6}, INPUT_OGG},
        {"a.mp3", {1, 2, 3, 4, 5, 6}, INPUT_MP3},  // garbage before the first frame
        {"a.wav", {1, 2, 3, 4, 5, 6}, INPUT_UNKNOWN},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (stream) fclose(stream);
        storage = r.bytes;
        stream = fmemopen(storage.data(), storage.size(), "rb");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(detect_input_kind(stream, r.name), r.kind);
        EXPECT_EQ(ftell(stream), 0);  // left where it was
    }
}

// b0 is the first byte in the file.
TEST_F(PcmInput, SampleConversionTable) {
    struct row {
        int bits;
        bool big_endian;
        byte_vector bytes;
        int32_t expected;
    };
    const row rows[] = {
        {8, true, {0x80}, 0x007F0000},
        {8, false, {0x00}, static_cast<int32_t>(0x807F0000)},
        {16, true, {0xFF, 0xFE}, static_cast<int32_t>(0xFFFE0000)},
        {16, false, {0xFE, 0xFF}, static_cast<int32_t>(0xFFFE0000)},
        {24, true, {0x80, 0x00, 0x01}, static_cast<int32_t>(0x80000100)},
        {24, false, {0x01, 0x02, 0x03}, 0x03020100},
        {32, true, {0x7F, 0x01, 0x02, 0x03}, 0x7F010203},
        {32, false, {0x03, 0x02, 0x01, 0x80}, static_cast<int32_t>(0x80010203)},
    };
    for (const row& r : rows) {
        // Puts width and order into one number for the trace: 241 is 24-bit big-endian, 240 is
        // 24-bit little-endian.
        SCOPED_TRACE(r.bits * 10 + r.big_endian);
        if (stream) fclose(stream);
        frontend = frontend_settings{};
        // No header is parsed here, so the kind stands in for the byte order: raw input defaults
        // to big-endian and WAVE is little-endian.
        frontend.kind = r.big_endian ? INPUT_RAW : INPUT_WAVE;
        storage = r.bytes;
        stream = fmemopen(storage.data(), storage.size(), "rb");
        use_stream(stream);
        in.bit_width = r.bits;
        int32_t out[2] = {0, 0};
        EXPECT_EQ(read_pcm_samples(&in, out, 2), 1);  // short read at the end
        EXPECT_EQ(out[0], r.expected);
    }
}

TEST_F(PcmInput, UnsupportedRawWidthStopsAtTheFirstRead) {
    frontend.kind = INPUT_RAW;
    storage = {1, 2, 3, 4};
    stream = fmemopen(storage.data(), storage.size(), "rb");
    use_stream(stream);
    in.bit_width = 12;
    static int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
    // Without a header there is nothing to check the width earlier, so the error appears only when
    // samples are requested.
    EXPECT_EQ(read_frame_samples(&in, cfg, buffer), -1);
    EXPECT_EQ(fatal_status, 1);
    EXPECT_EQ(messages, kWidthMessage);
}

TEST_F(PcmInput, FramesStopAtTheExactCountAndMonoClearsTheSecondChannel) {
    byte_vector data(2 * 3000, 0);
    data[1] = 0x01;
    parse(simple_wave(1, 1, 44100, 16, data));
    static int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
    std::vector<int> counts;
    for (int n; (n = read_frame_samples(&in, cfg, buffer)) > 0;) {
        counts.push_back(n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(buffer[1][i], 0);
        if (counts.size() == 1) {
            EXPECT_EQ(buffer[0][0], 0x01000000);
        }
    }
    // 3000 mono samples fill two frames of 1152 and leave 3000 - 2304 = 696 for the last.
    EXPECT_EQ(counts, (std::vector<int>{1152, 1152, 696}));
    EXPECT_EQ(in.samples_read_total, 3000u);
}

TEST_F(PcmInput, HeaderIsReadFromAPipe) {
    byte_vector file =
        wave_file({riff_chunk("fmt ", fmt_body(1, 1, 44100, 16)),
                   riff_chunk("LIST", byte_vector(5000, 9)), riff_chunk("data", {0x00, 0x40})});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* writer = fdopen(fds[1], "wb");
    ASSERT_EQ(fwrite(file.data(), 1, file.size(), writer), file.size());
    // Closing the writer flushes its buffer and lets the reader see end of file. The whole file, a
    // little over 5000 bytes, is written before anything reads it, so it has to fit in the pipe's
    // own buffer; a much larger fixture would block here.
    fclose(writer);
    stream = fdopen(fds[0], "rb");
    use_stream(stream);
    EXPECT_EQ(parse_file_header(&in, cfg, stream), 0);
    EXPECT_EQ(frontend.kind, INPUT_WAVE);
    EXPECT_EQ(read_all(), (std::vector<int32_t>{0x40000000}));
}

TEST_F(PcmInput, RawEstimateAssumesSixteenBitsWhateverTheWidth) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/virn_pcm_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string name = std::string(dir) + "/input.raw";
    FILE* f = fopen(name.c_str(), "wb");
    byte_vector bytes(1000, 0);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    frontend.raw_bit_width = 8;
    frontend.kind = INPUT_UNKNOWN;
    stream = open_input_file(cfg, name.c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(frontend.kind, INPUT_RAW);
    // 1000 bytes divided by 4, two channels of two bytes, give 250, although the width option says
    // 8 bits.
    EXPECT_EQ(cfg->sample_count, 250u);
    EXPECT_EQ(messages, "Assuming raw pcm input file\n");
    unlink(name.c_str());
    rmdir(dir);

    messages.clear();
    EXPECT_EQ(open_input_file(cfg, "/tmp/virn-no-such-input.wav"), nullptr);
    EXPECT_EQ(messages, "Could not find \"/tmp/virn-no-such-input.wav\".\n");
    EXPECT_EQ(fatal_status, 1);
}

// Each open starts from the raw input's sample format: a float WAVE opened
// before does not make a later raw input's 32-bit samples floats.
TEST_F(PcmInput, RawInputAfterAFloatWaveReadsIntegers) {
    char dir[] = "/tmp/virn_pcm_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string wave = std::string(dir) + "/float.wav";
    const std::string raw = std::string(dir) + "/input.raw";
    // Both files hold the bit pattern of 1.0f, little-endian for WAVE and big-endian for raw, so
    // the only difference left is whether the reader treats it as a float or as an integer.
    const byte_vector files[2] = {simple_wave(3, 1, 44100, 32, {0x00, 0x00, 0x80, 0x3F}),
                                  {0x3F, 0x80, 0x00, 0x00}};
    const std::string names[2] = {wave, raw};
    for (int i = 0; i < 2; ++i) {
        FILE* f = fopen(names[i].c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(files[i].data(), 1, files[i].size(), f);
        fclose(f);
    }
    frontend.raw_bit_width = 32;
    static int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
    const input_kind kinds[2] = {INPUT_WAVE, INPUT_RAW};
    const int32_t first[2] = {INT32_MAX, 0x3F800000};  // 1.0f, and its bits as an integer
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        // Resetting the kind makes the second open detect its file afresh and not keep INPUT_WAVE
        // from the first.
        frontend.kind = INPUT_UNKNOWN;
        ASSERT_NE(open_input_file(cfg, names[i].c_str()), nullptr);
        EXPECT_EQ(frontend.kind, kinds[i]);
        EXPECT_EQ(read_frame_samples(open_input(), cfg, buffer), 1);
        EXPECT_EQ(buffer[0][0], first[i]);
        // Closes the program's own reader before the next open. The fixture's stream stays null in
        // this test, so TearDown does not close the file a second time.
        EXPECT_EQ(close_input(), 0);
    }
    unlink(wave.c_str());
    unlink(raw.c_str());
    rmdir(dir);
}

TEST(PcmInputNames, KindFromName) {
    struct row {
        const char* name;
        input_kind kind;
    };
    // The match ignores case and needs the dot, so "wav" alone is unknown. A bare ".wav" counts as
    // a WAVE name but a bare ".flac" does not, and "x.aiff" is not recognised although "x.aif" is.
    const row rows[] = {{"a.wav", INPUT_WAVE},   {"A.WAV", INPUT_WAVE},     {"x.aif", INPUT_AIFF},
                        {"x.mpg", INPUT_MP1},    {"x.Mp1", INPUT_MP1},      {"x.mp2", INPUT_MP2},
                        {"x.mp3", INPUT_MP3},    {"x.raw", INPUT_RAW},      {"wav", INPUT_UNKNOWN},
                        {".wav", INPUT_WAVE},    {"x.aiff", INPUT_UNKNOWN}, {"x.flac", INPUT_FLAC},
                        {"X.FLAC", INPUT_FLAC},  {"x.ogg", INPUT_OGG},      {"x.oga", INPUT_OGG},
                        {".flac", INPUT_UNKNOWN}};
    for (const row& r : rows) EXPECT_EQ(input_kind_from_name(r.name), r.kind) << r.name;
}

TEST(PcmInputNames, ExtendedPrecision) {
    // 0x400E is 16398, which is 15 above the bias of 16383, and 0xAC44 / 0x8000 times 2 to the
    // power 15 is 44100. The value is exact in a double, so a plain equality test is enough.
    const unsigned char rate44100[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ieee_extended_to_double(rate44100), 44100.0);
    const unsigned char zero[10] = {};
    EXPECT_EQ(ieee_extended_to_double(zero), 0.0);
    // The exponent 0x3FFE is one below the bias and the mantissa is exactly 1, which gives 0.5 and
    // covers values smaller than 1.
    const unsigned char half[10] = {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ieee_extended_to_double(half), 0.5);
    const unsigned char infinite[10] = {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::isinf(ieee_extended_to_double(infinite)));
}

}  // namespace
