// Extensible format records (WAVE_FORMAT_EXTENSIBLE, tag 0xFFFE) as other
// programs write them: PCM, A-law and mu-law sub-formats with parameters
// the driver takes open as that format; every other extensible record
// keeps the tag's LPC BB meaning; what the driver cannot take is refused,
// and kelwav names the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel_close_util.h"
#include "kel_wave_builder.h"
#ifndef _WIN32
#include "kel_process.h"
#endif

using namespace keltest;

namespace {

// The 22 extension bytes of an extensible record: valid bits, channel
// mask, and the sub-format GUID of the given format tag.
Bytes extensible_extra(uint16_t valid_bits, uint32_t mask, uint16_t sub_tag) {
  Bytes b;
  kel_append_le16(b, valid_bits);
  kel_append_le32(b, mask);
  kel_append_le32(b, sub_tag);
  const uint8_t tail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), std::begin(tail), std::end(tail));
  return b;
}

Bytes extensible_file(uint16_t channels, uint32_t rate, uint16_t align, uint16_t bits, const Bytes &extra,
                      const Bytes &audio) {
  return riff("WAVE",
              {chunk("fmt ", fmt_body(0xFFFE, channels, rate, rate * align, align, bits, true, extra)),
               chunk("data", audio)});
}

struct OpenCase {
  const char *name;
  uint16_t channels;
  uint32_t rate;
  uint16_t align;
  uint16_t bits;
  Bytes extra;
  FFD_RESULT result;
  uint16_t code;  // the format code it opens as
};

class Extensible : public testing::TestWithParam<OpenCase> {
 protected:
  TempDir dir;
  std::string path = dir.file("ext.wav");
};

TEST_P(Extensible, OpensAsItsSubFormatOrKeepsTheTagsMeaning) {
  const OpenCase &c = GetParam();
  const Bytes audio = pattern(static_cast<size_t>(c.align) * 120, 3u);
  const Bytes file = extensible_file(c.channels, c.rate, c.align, c.bits, c.extra, audio);
  write_bytes(path, file);
  for (uint32_t access : {FFD_ACCESS_READ, FFD_ACCESS_READWRITE}) {
    Dictation d(path, access);
    ASSERT_EQ(d.create_error(), c.result) << access;
    if (c.result != FFD_NOERROR) {
      EXPECT_FALSE(file_exists(dir.file("ext.DIR")));
      continue;
    }
    EXPECT_EQ(KA::m_byCodtype(d.k()), c.code);
    EXPECT_EQ(d.read_all(), audio);
    // The stored record is the file's own.
    std::vector<uint8_t> wfx(64, 0xEE);
    ASSERT_EQ(d.k().FFDGetWfx(wfx.data(), static_cast<uint32_t>(wfx.size())), FFD_NOERROR);
    EXPECT_EQ(le16(wfx, 0), 0xFFFE);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  EXPECT_EQ(read_bytes(path), file);
}

const uint32_t kMono = 0x4, kStereo = 0x3;
INSTANTIATE_TEST_SUITE_P(
    Table, Extensible,
    testing::Values(
        OpenCase{"Pcm16Mono", 1, 16000, 2, 16, extensible_extra(16, kMono, 1), FFD_NOERROR, FFD_FORMAT_PCM},
        OpenCase{"Pcm8Stereo", 2, 22050, 2, 8, extensible_extra(8, kStereo, 1), FFD_NOERROR, FFD_FORMAT_PCM},
        OpenCase{"ALaw", 1, 8000, 1, 8, extensible_extra(8, kMono, 6), FFD_NOERROR, FFD_FORMAT_ALAW},
        OpenCase{"MuLaw", 1, 8000, 1, 8, extensible_extra(8, 0, 7), FFD_NOERROR, FFD_FORMAT_MULAW},
        // LPC BB parameters under the development tag, whatever follows.
        OpenCase{"LpcBbDevelopmentTag", 1, 16000, 243, 0, Bytes{0, 0}, FFD_NOERROR, FFD_FORMAT_LPC_BB},
        OpenCase{"LpcBbWithAnotherGuid", 1, 16000, 243, 0, extensible_extra(0, 0, 0x55), FFD_NOERROR,
                 FFD_FORMAT_LPC_BB},
        // What the driver cannot take is refused.
        OpenCase{"Pcm24", 1, 8000, 3, 24, extensible_extra(24, kMono, 1), FFD_INVALID_BITS_PER_SAMPLE, 0},
        OpenCase{"Float32", 1, 8000, 4, 32, extensible_extra(32, kMono, 3), FFD_INVALID_BITS_PER_SAMPLE, 0},
        OpenCase{"ThreeChannels", 3, 8000, 6, 16, extensible_extra(16, 0x7, 1), FFD_INVALID_CHANNELS, 0},
        OpenCase{"ALawAt16k", 1, 16000, 1, 8, extensible_extra(8, kMono, 6), FFD_INVALID_BITS_PER_SAMPLE, 0},
        // The samples' width is what counts, not how many of their bits carry sound.
        OpenCase{"PcmWithFewerValidBits", 1, 8000, 2, 16, extensible_extra(12, kMono, 1), FFD_NOERROR,
                 FFD_FORMAT_PCM}),
    [](const auto &info) { return std::string(info.param.name); });

// Recorded into and closed: in place the record stays extensible, a
// rebuild writes the plain record of the sub-format.
TEST(ExtensibleClose, InPlaceKeepsTheRecordARebuildWritesThePlainOne) {
  TempDir dir;
  const std::string path = dir.file("ext.wav");
  const Bytes audio = pattern(800, 4u), more = pattern(400, 5u);
  const Bytes ext = extensible_extra(16, kMono, 1);
  write_bytes(path, extensible_file(1, 16000, 2, 16, ext, audio));
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(d.length());
    ASSERT_EQ(d.write(more), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  Bytes file = read_bytes(path);
  size_t fmt = 0;
  ASSERT_EQ(find_chunk_size(file, "fmt ", &fmt), 40);
  EXPECT_EQ(le16(file, fmt), 0xFFFE);
  Bytes expect = audio;
  expect.insert(expect.end(), more.begin(), more.end());
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.read_all(), expect);
    d.seek(0);
    ASSERT_EQ(d.del(200), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  expect.erase(expect.begin(), expect.begin() + 200);
  file = read_bytes(path);
  ASSERT_EQ(find_chunk_size(file, "fmt ", &fmt), 18);
  EXPECT_EQ(le16(file, fmt), 1);
  EXPECT_EQ(le16(file, fmt + 2), 1);
  EXPECT_EQ(le32(file, fmt + 4), 16000u);
  EXPECT_EQ(le16(file, fmt + 12), 2);
  EXPECT_EQ(le16(file, fmt + 14), 16);
  size_t data = 0;
  ASSERT_EQ(find_chunk_size(file, "data", &data), static_cast<int64_t>(expect.size()));
  EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(data),
                  file.begin() + static_cast<std::ptrdiff_t>(data + expect.size())),
            expect);
}

#ifndef _WIN32
bool have(const char *tool) { return run_process({tool, "-version"}).status == 0; }

struct FfmpegCase {
  const char *name;
  std::vector<std::string> args;  // ffmpeg's output options
  FFD_RESULT result;
  uint16_t code;
  const char *reason;  // what kelwav says of a refusal
};

class FfmpegExtensible : public testing::TestWithParam<FfmpegCase> {};

// ffmpeg writes extensible records for rates above 48 kHz, channel layouts
// other than the plain mono and stereo ones, and samples wider than 16 bits.
TEST_P(FfmpegExtensible, OpensPlaysAndClosesOrIsRefusedWithItsReason) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const FfmpegCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.file("peer.wav");
  std::vector<std::string> argv = {
      "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=500:sample_rate=8000:duration=0.3"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back(path);
  const ProcessResult made = run_process(argv);
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes original = read_bytes(path);
  size_t fmt = 0;
  ASSERT_GE(find_chunk_size(original, "fmt ", &fmt), 40);
  ASSERT_EQ(le16(original, fmt), 0xFFFE) << "ffmpeg wrote a plain record";

  Dictation d(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(d.create_error(), c.result);
  if (c.result != FFD_NOERROR) {
    EXPECT_EQ(read_bytes(path), original);
    const ProcessResult info =
        run_process({std::string(KEL_TEST_BIN_DIR) + "/kelwav", "info", path}, "",
                    {std::string("KELWAV_DRIVER=") + KEL_TEST_LIB_DIR + "/DUVUREVI.so"});
    EXPECT_NE(info.status, 0);
    EXPECT_NE(info.err.find(c.reason), std::string::npos) << info.err;
    return;
  }
  EXPECT_EQ(KA::m_byCodtype(d.k()), c.code);
  size_t data = 0;
  const int64_t size = find_chunk_size(original, "data", &data);
  ASSERT_GT(size, 0);
  const Bytes audio(original.begin() + static_cast<std::ptrdiff_t>(data),
                    original.begin() + static_cast<std::ptrdiff_t>(data + static_cast<size_t>(size)));
  EXPECT_EQ(d.read_all(), audio);
  // The audio once more behind it, closed in place: ffmpeg decodes all.
  d.seek(d.length());
  ASSERT_EQ(d.write(audio), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  const ProcessResult decoded = run_process(
      {"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", "-c:a", "pcm_s16le", path + ".raw"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // Mono throughout: twice the samples, two bytes each.
  const size_t samples = 2 * static_cast<size_t>(size) / le16(original, fmt + 12);
  EXPECT_EQ(read_bytes(path + ".raw").size(), 2 * samples);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FfmpegExtensible,
    testing::Values(FfmpegCase{"ALaw",
                               {"-af", "aformat=channel_layouts=FL", "-c:a", "pcm_alaw"},
                               FFD_NOERROR,
                               FFD_FORMAT_ALAW,
                               ""},
                    FfmpegCase{"MuLaw",
                               {"-af", "aformat=channel_layouts=FL", "-c:a", "pcm_mulaw"},
                               FFD_NOERROR,
                               FFD_FORMAT_MULAW,
                               ""},
                    FfmpegCase{"Pcm16",
                               {"-af", "aformat=channel_layouts=FL", "-c:a", "pcm_s16le"},
                               FFD_NOERROR,
                               FFD_FORMAT_PCM,
                               ""},
                    FfmpegCase{"Pcm24",
                               {"-ac", "1", "-c:a", "pcm_s24le"},
                               FFD_INVALID_BITS_PER_SAMPLE,
                               0,
                               "24-bit PCM is not supported by the driver"},
                    FfmpegCase{"Float",
                               {"-ac", "1", "-c:a", "pcm_f32le"},
                               FFD_INVALID_BITS_PER_SAMPLE,
                               0,
                               "32-bit floating-point PCM is not supported by the driver"},
                    FfmpegCase{"ThreeChannels",
                               {"-af", "aformat=channel_layouts=3.0", "-c:a", "pcm_s16le"},
                               FFD_INVALID_CHANNELS,
                               0,
                               "3 channels are not supported by the driver"}),
    [](const auto &info) { return std::string(info.param.name); });

// MPEG layer 3 in a wave file as ffmpeg writes it: nBlockAlign 576 or 1152,
// frames of varying size. Every byte of the data chunk is audio: an opening
// for reading plays all of it, and an opening for writing closed without
// edits keeps every byte of the file.
struct Mp3Case {
  const char *name;
  const char *rate;
  const char *bitrate;
};

class FfmpegMp3 : public testing::TestWithParam<Mp3Case> {};

TEST_P(FfmpegMp3, EveryByteIsAudioAndACloseWithoutEditsKeepsTheFile) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const Mp3Case &c = GetParam();
  TempDir dir;
  const std::string path = dir.file("mp3.wav");
  const ProcessResult made =
      run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ar",
                   c.rate, "-ac", "1", "-c:a", "libmp3lame", "-b:a", c.bitrate, path});
  if (made.status != 0 && made.err.find("libmp3lame") != std::string::npos) GTEST_SKIP() << made.err;
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes original = read_bytes(path);
  size_t data = 0;
  const int64_t dataSize = find_chunk_size(original, "data", &data);
  ASSERT_GT(dataSize, 0);
  const Bytes audio(original.begin() + long(data), original.begin() + long(data + size_t(dataSize)));
  {
    Dictation d(path, FFD_ACCESS_READ);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.length(), uint32_t(dataSize));
    EXPECT_EQ(d.read_all(), audio);
  }
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.length(), uint32_t(dataSize));
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  const Bytes closed = read_bytes(path);
  EXPECT_EQ(closed, original);
  const ProcessResult decoded = run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                             "-of", "default=nokey=1:noprint_wrappers=1", path});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_GT(std::stod(decoded.out), 2.9);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FfmpegMp3,
    testing::Values(Mp3Case{"At44100And32k", "44100", "32k"}, Mp3Case{"At22050And32k", "22050", "32k"},
                    Mp3Case{"At16000And24k", "16000", "24k"}, Mp3Case{"At8000And8k", "8000", "8k"}),
    [](const auto &info) { return std::string(info.param.name); });
#endif

// PCM whose nBlockAlign is no sample frame (16-bit stereo with 65535): the
// frame is channels times bytes per sample, as sox, libsndfile and ffprobe
// read it. A-law and mu-law, which the driver takes with one-byte blocks
// only, are refused with the format code. The file is never cut.
struct OffFrameCase {
  const char *name;
  uint16_t tag, channels, bits, align;
  uint16_t frame;
  FFD_RESULT result;
};

class OffFrameAlignment : public testing::TestWithParam<OffFrameCase> {};

TEST_P(OffFrameAlignment, PlaysEveryFrameAndKeepsTheFile) {
  const OffFrameCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.file("odd.wav");
  const Bytes audio = pattern(size_t(c.frame) * 400, 7u);
  const Bytes file =
      riff("WAVE", {chunk("fmt ", fmt_body(c.tag, c.channels, 8000, 8000u * c.frame, c.align, c.bits, false)),
                    chunk("data", audio)});
  write_bytes(path, file);
  for (uint32_t access : {FFD_ACCESS_READ, FFD_ACCESS_READWRITE}) {
    Dictation d(path, access);
    ASSERT_EQ(d.create_error(), c.result) << access;
    if (c.result != FFD_NOERROR) {
      EXPECT_EQ(read_bytes(path), file) << access;
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"odd.wav"});
      continue;
    }
    EXPECT_EQ(d.length(), audio.size()) << access;
    EXPECT_EQ(d.read_all(), audio) << access;
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    EXPECT_EQ(read_bytes(path), file) << access;
  }
  if (c.result != FFD_NOERROR) return;
  // An edit rebuilds the file with the frame as its block alignment.
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(0);
    ASSERT_EQ(d.del(uint32_t(c.frame) * 100), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  const Bytes rebuilt = read_bytes(path);
  size_t fmt = 0, data = 0;
  ASSERT_GT(find_chunk_size(rebuilt, "fmt ", &fmt), 0);
  EXPECT_EQ(le16(rebuilt, fmt + 12), c.frame);
  ASSERT_EQ(find_chunk_size(rebuilt, "data", &data), int64_t(c.frame) * 300);
  EXPECT_EQ(Bytes(rebuilt.begin() + long(data), rebuilt.begin() + long(data + size_t(c.frame) * 300)),
            Bytes(audio.begin() + long(c.frame) * 100, audio.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OffFrameAlignment,
    testing::Values(OffFrameCase{"Pcm16StereoAlign65535", 1, 2, 16, 65535, 4, FFD_NOERROR},
                    OffFrameCase{"Pcm8MonoAlign3", 1, 1, 8, 3, 1, FFD_NOERROR},
                    OffFrameCase{"Pcm16MonoAlign1", 1, 1, 16, 1, 2, FFD_NOERROR},
                    OffFrameCase{"AlawAlign2", 6, 1, 8, 2, 1, FFD_INVALID_BLOCKALIGN},
                    OffFrameCase{"MulawAlign4", 7, 1, 8, 4, 1, FFD_INVALID_BLOCKALIGN}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
