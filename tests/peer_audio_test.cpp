// Audio of wave files other programs made: a partial last block, a data
// chunk cut short, the sizes a streaming writer leaves in its header, and
// the sample count of the fact chunk as other decoders count it. Crafted
// files that copy the peers' headers run everywhere; files made by sox and
// ffmpeg, and their decodings, on Linux.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kel_close_util.h"
#include "kel_platform_controls.h"
#include "kel_wave_builder.h"
#ifndef _WIN32
#include <unistd.h>

#include "kel_peer_read.h"
#include "kel_process.h"
#endif

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;

void put_text(Bytes &b, const std::string &s) {
  for (char c : s) b.push_back(static_cast<uint8_t>(c));
}
Bytes cat(const Bytes &a, const Bytes &b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes head(const Bytes &b, size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

// The fmt bodies the peers write.
Bytes pcm16_fmt(uint32_t rate = 8000) {
  Bytes b;
  kel_append_le16(b, 1), kel_append_le16(b, 1), kel_append_le32(b, rate), kel_append_le32(b, rate * 2),
      kel_append_le16(b, 2), kel_append_le16(b, 16);
  return b;  // 16 bytes, no cbSize, as sox and ffmpeg write PCM
}
Bytes gsm_fmt(uint32_t rate = 8000, uint32_t avg = 1625) {
  Bytes b;
  kel_append_le16(b, 0x31), kel_append_le16(b, 1), kel_append_le32(b, rate), kel_append_le32(b, avg),
      kel_append_le16(b, 65), kel_append_le16(b, 0);
  kel_append_le16(b, 2), kel_append_le16(b, 320);
  return b;
}
Bytes ima_fmt() {
  Bytes b;
  kel_append_le16(b, 0x11), kel_append_le16(b, 1), kel_append_le32(b, 8000), kel_append_le32(b, 4055),
      kel_append_le16(b, 256), kel_append_le16(b, 4);
  kel_append_le16(b, 2), kel_append_le16(b, 505);
  return b;
}

// A wave file: fmt, the chunks given, then a data chunk whose size field
// says data_size (the bytes given when 0xFFFFFFFF is not meant) and whose
// body holds the bytes given, with the pad byte of an odd body when
// complete. riff_size 0 writes the true one.
struct WaveLayout {
  Bytes fmt;
  std::vector<Bytes> before;  // whole chunks between fmt and data
  Bytes data;
  int64_t data_size = -1;  // -1: data.size()
  int64_t riff_size = -1;  // -1: the file's length - 8
  bool pad = true;
};
Bytes chunk(const std::string &id, const Bytes &body) {
  Bytes b;
  put_text(b, id);
  kel_append_le32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() & 1) b.push_back(0);
  return b;
}
Bytes build(const WaveLayout &s, size_t *data_offset = nullptr) {
  Bytes b;
  put_text(b, "RIFF");
  kel_append_le32(b, 0);
  put_text(b, "WAVE");
  const Bytes fmt = chunk("fmt ", s.fmt);
  b.insert(b.end(), fmt.begin(), fmt.end());
  for (const Bytes &c : s.before) b.insert(b.end(), c.begin(), c.end());
  put_text(b, "data");
  kel_append_le32(b, s.data_size < 0 ? static_cast<uint32_t>(s.data.size())
                                     : static_cast<uint32_t>(s.data_size));
  if (data_offset) *data_offset = b.size();
  b.insert(b.end(), s.data.begin(), s.data.end());
  if (s.pad && (s.data.size() & 1)) b.push_back(0);
  const uint32_t riff = s.riff_size < 0 ? static_cast<uint32_t>(b.size() - 8)
                                        : static_cast<uint32_t>(s.riff_size);
  kel_put_le32(&b[4], riff);
  return b;
}

Bytes fact_chunk(uint32_t samples) {
  Bytes body;
  kel_append_le32(body, samples);
  return chunk("fact", body);
}
// ffmpeg writes its encoder's name into a LIST INFO before the data.
Bytes ffmpeg_list() {
  Bytes body;
  put_text(body, "INFO");
  put_text(body, "ISFT");
  kel_append_le32(body, 14);
  put_text(body, "Lavf59.27.100");
  body.push_back(0);
  return chunk("LIST", body);
}

// Blocks of IMA ADPCM need a valid step index in their header to decode.
Bytes ima_blocks(size_t n, uint32_t seed) {
  Bytes b = pattern(n * 256, seed);
  for (size_t i = 0; i < n; ++i) {
    b[i * 256 + 2] = static_cast<uint8_t>(i % 80);
    b[i * 256 + 3] = 0;
  }
  return b;
}

// The data chunk of a closed file, read from its bytes.
Bytes data_of(const Bytes &file) {
  size_t off = 0;
  uint32_t size = 0;
  find_data_chunk(file, &off, &size);
  if (off == 0 || off + size > file.size()) return {};
  return Bytes(file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off + size));
}

// Sizes of a finished file: the RIFF chunk ends at the file's end and the
// data chunk holds the audio given.
void expect_true_sizes(const Bytes &file, const Bytes &audio) {
  ASSERT_GE(file.size(), 12u);
  EXPECT_EQ(le32(file, 4), file.size() - 8) << "RIFF size";
  EXPECT_EQ(data_of(file), audio) << "data chunk";
}

class PeerAudio : public testing::Test {
 protected:
  TempDir dir;
  std::string wav = dir.file("peer.wav");

  // A file that its writer left unfinished, closed without edits after an
  // opening for writing: true sizes, whole blocks only, the closing chunks
  // behind the data, and libsndfile reads it; a second such close changes
  // nothing more.
  static void expect_finished(const std::string &path, const Bytes &audio, const std::string &what) {
    const Bytes closed = read_bytes(path);
    expect_true_sizes(closed, audio);
    EXPECT_GT(find_chunk_size(closed, "DISP"), 0) << what << ": no closing chunks";
#ifndef _WIN32
    const keltest::PeerAudio peer = read_with_libsndfile(path);
    EXPECT_TRUE(peer.opened) << what << ": libsndfile: " << peer.error;
    if (!peer.pcm16.empty()) {
      EXPECT_EQ(peer.pcm16, audio) << what << ": libsndfile's samples";
    }
#endif
    Dictation again(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(again.create_error(), FFD_NOERROR) << what;
    EXPECT_EQ(again.read_all(), audio) << what;
    ASSERT_EQ(again.k().FFDClose(), FFD_NOERROR) << what;
    EXPECT_EQ(read_bytes(path), closed) << what << ": a finished file is closed without a change";
  }
};

// ---- Partial last block ------------------------------------------------------------

struct PartialCase {
  const char *name;
  Bytes fmt;
  std::vector<Bytes> before;
  Bytes data;
  uint32_t block;
};

class PartialLastBlock : public PeerAudio, public testing::WithParamInterface<PartialCase> {};

TEST_P(PartialLastBlock, PlaysWholeBlocksAndAppendsOnTheGrid) {
  const PartialCase &c = GetParam();
  const Bytes file = build(WaveLayout{c.fmt, c.before, c.data});
  write_bytes(wav, file);
  const uint32_t whole = static_cast<uint32_t>(c.data.size() / c.block * c.block);
  const uint32_t size = static_cast<uint32_t>(c.data.size());
  const Bytes audio = head(c.data, whole);

  {
    Dictation ro(wav, FFD_ACCESS_READ);
    ASSERT_EQ(ro.create_error(), FFD_NOERROR);
    EXPECT_EQ(ro.length(), whole);
    EXPECT_EQ(ro.read_all(), audio);
  }
  {
    Dictation rw(wav, FFD_ACCESS_READWRITE);
    ASSERT_EQ(rw.create_error(), FFD_NOERROR);
    EXPECT_EQ(rw.length(), whole);
    EXPECT_EQ(rw.entries(), (Entries{dir_entry(1, 0, whole), dir_entry(3, whole, size)}))
        << "the stray bytes are kept out of the audio, in an entry of their own";
    rw.expect_every_byte_in_one_entry();
    EXPECT_EQ(rw.read_all(), audio);
    ASSERT_EQ(rw.k().FFDClose(), FFD_NOERROR);
  }
  expect_finished(wav, audio, "a close without edits");

  Dictation d(wav, FFD_ACCESS_READWRITE);
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  d.seek(whole);
  const Bytes more = pattern(3 * c.block, 77u);
  ASSERT_EQ(d.write(more), FFD_NOERROR);
  EXPECT_EQ(d.pos() % c.block, 0u);
  EXPECT_EQ(d.length(), whole + more.size());
  d.expect_every_byte_in_one_entry();
  EXPECT_EQ(d.read_all(), cat(audio, more));
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  const Bytes closed = read_bytes(wav);
  expect_true_sizes(closed, cat(audio, more));
  EXPECT_FALSE(file_exists(d.dir_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartialLastBlock,
    testing::Values(
        // sox pads the GSM data chunk of an odd number of blocks to an even size.
        PartialCase{"SoxGsm", gsm_fmt(), {fact_chunk(4000)}, pattern(13 * 65 + 1, 3u), 65},
        PartialCase{"Pcm16OddByte", pcm16_fmt(), {}, pattern(401, 4u), 2},
        PartialCase{"ImaAdpcmTail",
                    ima_fmt(),
                    {fact_chunk(1515)},
                    cat(ima_blocks(3, 5), pattern(100, 6u)),
                    256}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Short files and streamed headers --------------------------------------------------

struct ShortCase {
  const char *name;
  Bytes fmt;
  std::vector<Bytes> before;
  Bytes present;      // the data bytes that are in the file
  int64_t data_size;  // what the header says
  int64_t riff_size;  // -1: true for the data that is there
  uint32_t block;
};

class ShortOrStreamed : public PeerAudio, public testing::WithParamInterface<ShortCase> {};

TEST_P(ShortOrStreamed, IsTheDataThatIsThereAndCloseWritesTrueSizes) {
  const ShortCase &c = GetParam();
  WaveLayout s{c.fmt, c.before, c.present, c.data_size, c.riff_size, false};
  const Bytes file = build(s);
  write_bytes(wav, file);
  const uint32_t whole = static_cast<uint32_t>(c.present.size() / c.block * c.block);
  const Bytes audio = head(c.present, whole);

  for (uint32_t access : {FFD_ACCESS_READ, FFD_ACCESS_READWRITE}) {
    Dictation d(wav, access);
    ASSERT_EQ(d.create_error(), FFD_NOERROR) << access;
    EXPECT_EQ(d.length(), whole) << access;
    uint32_t length = 0;
    EXPECT_EQ(d.k().FFDGetSoundDataLength(&length), FFD_NOERROR);
    EXPECT_EQ(length, whole);
    EXPECT_EQ(d.read_all(), audio) << access;
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    if (access == FFD_ACCESS_READ) {
      EXPECT_EQ(read_bytes(wav), file) << "a read-only opening changes nothing";
    }
  }
  expect_finished(wav, audio, "a close without edits");

  Dictation d(wav, FFD_ACCESS_READWRITE);
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  d.seek(d.length());
  const Bytes more = pattern(4 * c.block, 91u);
  ASSERT_EQ(d.write(more), FFD_NOERROR);
  EXPECT_EQ(d.read_all(), cat(audio, more)) << "the new audio follows the old directly";
  d.expect_every_byte_in_one_entry();
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  const Bytes closed = read_bytes(wav);
  expect_true_sizes(closed, cat(audio, more));
  EXPECT_LT(closed.size(), file.size() + more.size() + 200) << "nothing grows towards the sizes claimed";

  Dictation again(wav, FFD_ACCESS_READ);
  ASSERT_EQ(again.create_error(), FFD_NOERROR);
  EXPECT_EQ(again.read_all(), cat(audio, more));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortOrStreamed,
    testing::Values(
        // A copy cut short: 3 s claimed, 29956 bytes there.
        ShortCase{"PcmCutShort", pcm16_fmt(), {}, pattern(29956, 7u), 48000, 48036, 2},
        ShortCase{"PcmCutInsideASample", pcm16_fmt(), {}, pattern(2001, 8u), 48000, 48036, 2},
        ShortCase{"GsmCutInsideABlock",
                  gsm_fmt(),
                  {fact_chunk(16000)},
                  pattern(20 * 65 + 30, 9u),
                  3250,
                  3302,
                  65},
        // ffmpeg writing to a pipe leaves both sizes at 0xFFFFFFFF.
        ShortCase{"FfmpegStreamed",
                  pcm16_fmt(),
                  {ffmpeg_list()},
                  pattern(8000, 10u),
                  0xFFFFFFFF,
                  0xFFFFFFFF,
                  2},
        // sox writing to a pipe leaves them near 2 GiB.
        ShortCase{"SoxStreamed", pcm16_fmt(), {}, pattern(8000, 11u), 0x7FFFF000, 0x7FFFF024, 2},
        ShortCase{"SoxStreamedGsm",
                  gsm_fmt(),
                  {fact_chunk(0x76271280)},
                  pattern(13 * 65 + 1, 12u),
                  0x7FFFEFC2,
                  0x7FFFEFF6,
                  65}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The fact chunk ---------------------------------------------------------------------

struct FactCase {
  const char *name;
  FFD_OPEN_INFO info;
  uint32_t blocks;
  uint32_t block;
  uint32_t samples_per_block;
};

class FactCount : public PeerAudio, public testing::WithParamInterface<FactCase> {
 protected:
  // A dictation of the case's blocks, closed in place.
  Bytes closed_dictation(const FactCase &c) {
    Dictation d(dir, c.info);
    EXPECT_EQ(d.create_error(), FFD_NOERROR);
    const Bytes blocks = c.info.wFormatTag == FFD_FORMAT_IMA_ADPCM ? ima_blocks(c.blocks, 3)
                                                                   : pattern(c.blocks * c.block, 13u);
    EXPECT_EQ(d.write(blocks), FFD_NOERROR);
    EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
    wav = d.path();
    return read_bytes(wav);
  }
  static int64_t fact_of(const Bytes &file) {
    size_t off = 0;
    if (find_chunk_size(file, "fact", &off) != 4) return -1;
    return le32(file, off);
  }
  static int64_t find_chunk_size(const Bytes &file, const std::string &id, size_t *offset) {
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
      const uint32_t n = le32(file, pos + 4);
      if (fourcc(file, pos) == id) {
        *offset = pos + 8;
        return n;
      }
      pos += 8 + n + (n & 1);
    }
    return -1;
  }
};

TEST_P(FactCount, IsTheNumberOfSamplesTheBlocksDecodeTo) {
  const FactCase &c = GetParam();
  const Bytes file = closed_dictation(c);
  EXPECT_EQ(fact_of(file), int64_t(c.blocks) * c.samples_per_block);
}

TEST_P(FactCount, AgreesWithWhatSoxAndFfmpegDecode) {
#ifdef _WIN32
  GTEST_SKIP() << "sox and ffmpeg are not available to Windows programs";
#else
  const FactCase &c = GetParam();
  if (run_process({"sox", "--version"}).status != 0) GTEST_SKIP() << "sox is not installed";
  if (run_process({"ffmpeg", "-version"}).status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const Bytes file = closed_dictation(c);
  const std::string sox_raw = dir.file("sox.raw"), ff_raw = dir.file("ffmpeg.raw");
  const ProcessResult sox = run_process({"sox", "-V1", wav, "-t", "s16", "-c", "1", sox_raw});
  ASSERT_EQ(sox.status, 0) << sox.err;
  const ProcessResult ff =
      run_process({"ffmpeg", "-v", "error", "-i", wav, "-f", "s16le", "-ac", "1", "-y", ff_raw});
  ASSERT_EQ(ff.status, 0) << ff.err;
  const ProcessResult probe =
      run_process({"ffprobe", "-v", "error", "-show_entries", "stream=duration_ts", "-of", "csv=p=0", wav});
  ASSERT_EQ(probe.status, 0) << probe.err;
  const int64_t decoded = static_cast<int64_t>(read_bytes(sox_raw).size() / 2);
  EXPECT_EQ(static_cast<int64_t>(read_bytes(ff_raw).size() / 2), decoded) << "the peers agree";
  EXPECT_EQ(fact_of(file), decoded);
  EXPECT_EQ(std::stoll(probe.out), decoded) << "ffprobe takes the count from the fact chunk";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, FactCount,
    testing::Values(FactCase{"Gsm8000", FFD_OPEN_INFO{FFD_FORMAT_GSM610, 1, 8000, 0, 0, 0}, 88, 65, 320},
                    FactCase{"Gsm11025", FFD_OPEN_INFO{FFD_FORMAT_GSM610, 1, 11025, 0, 0, 0}, 88, 65, 320},
                    FactCase{"Gsm16000", FFD_OPEN_INFO{FFD_FORMAT_GSM610, 1, 16000, 0, 0, 0}, 57, 65, 320},
                    FactCase{"ImaAdpcm", FFD_OPEN_INFO{FFD_FORMAT_IMA_ADPCM, 1, 8000, 0, 0, 0}, 38, 256, 505},
                    FactCase{"Pcm16", FFD_OPEN_INFO{FFD_FORMAT_PCM, 1, 22050, 0, 2, 16}, 1001, 2, 1},
                    FactCase{"PcmStereo", FFD_OPEN_INFO{FFD_FORMAT_PCM, 2, 44100, 0, 4, 16}, 999, 4, 1},
                    FactCase{"ALaw", FFD_OPEN_INFO{FFD_FORMAT_ALAW, 1, 8000, 0, 0, 0}, 777, 1, 1},
                    FactCase{"MuLaw", FFD_OPEN_INFO{FFD_FORMAT_MULAW, 1, 8000, 0, 0, 0}, 555, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A close that finishes a file killed half way ---------------------------------------

#ifndef _WIN32
// The host ends at any call of the close that finishes an unfinished file:
// the next opening plays the same audio, and after its close the data
// chunk holds exactly that audio (rule (4a) and rule (4d)).
TEST(FinishingCloseKilled, LosesNoAudio) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  const char *const services[] = {"CreateFileA", "WriteFile",  "ReadFile",    "SetFilePointer", "CloseHandle",
                                  "DeleteFileA", "mmioOpenA",  "mmioClose",   "mmioRead",       "mmioWrite",
                                  "mmioSeek",    "mmioAscend", "mmioDescend", "mmioCreateChunk"};
  struct Unfinished {
    const char *name;
    WaveLayout layout;
    uint32_t block;
  };
  const Unfinished files[] = {
      {"SoxGsmPartialBlock", WaveLayout{gsm_fmt(), {fact_chunk(4000)}, pattern(13 * 65 + 1, 3u)}, 65},
      {"FfmpegStreamed",
       WaveLayout{pcm16_fmt(), {ffmpeg_list()}, pattern(8001, 10u), 0xFFFFFFFF, 0xFFFFFFFF, false}, 2}};
  TempDir dir;
  const std::string wav = dir.file("k.wav");
  unsigned trials = 0;
  for (const Unfinished &f : files) {
    const Bytes file = build(f.layout);
    const Bytes audio = head(f.layout.data, f.layout.data.size() / f.block * f.block);
    std::map<std::string, unsigned> counts;
    {
      write_bytes(wav, file);
      Dictation d(wav, FFD_ACCESS_READWRITE);
      ASSERT_EQ(d.create_error(), FFD_NOERROR);
      kelplat_fault_clear();
      ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
      for (const char *s : services) counts[s] = kelplat_fault_calls(s);
      kelplat_fault_clear();
    }
    for (const char *service : services) {
      for (unsigned nth = 1; nth <= counts[service]; ++nth, ++trials) {
        const std::string what = std::string(f.name) + " ended at " + service + " #" + std::to_string(nth);
        SCOPED_TRACE(what);
        std::remove((dir.file("k.DIR")).c_str());
        write_bytes(wav, file);
        const int status = run_in_child([&] {
          Dictation d(wav, FFD_ACCESS_READWRITE);
          if (d.create_error() != FFD_NOERROR) _exit(2);
          kelplat_fault_clear();
          kelplat_fault_arm_exit(service, nth, 3);
          d.k().FFDClose();
          _exit(0);
        });
        ASSERT_TRUE(status == 0 || status == 3) << what << ": the child ended with " << status;
        Dictation again(wav, FFD_ACCESS_READWRITE);
        ASSERT_EQ(again.create_error(), FFD_NOERROR) << what;
        EXPECT_EQ(again.read_all(), audio) << what;
        ASSERT_EQ(again.k().FFDClose(), FFD_NOERROR) << what;
        // The data chunk is the audio. A close ended among its closing
        // chunks leaves them behind a RIFF chunk that ends with the data
        // chunk, as it does for the driver's own files (peers read the
        // RIFF chunk only).
        const Bytes closed = read_bytes(wav);
        size_t off = 0;
        uint32_t size = 0;
        find_data_chunk(closed, &off, &size);
        EXPECT_EQ(data_of(closed), audio) << what;
        const uint64_t riff_end = uint64_t{le32(closed, 4)} + 8;
        EXPECT_TRUE(riff_end == closed.size() || riff_end == off + size + (size & 1))
            << what << ": RIFF size";
      }
    }
  }
  EXPECT_GT(trials, 20u);
}
#endif

// ---- Files made by sox and ffmpeg themselves ---------------------------------------------

#ifndef _WIN32
class MadeByPeers : public PeerAudio {
 protected:
  void SetUp() override {
    if (run_process({"sox", "--version"}).status != 0) GTEST_SKIP() << "sox is not installed";
    if (run_process({"ffmpeg", "-version"}).status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // Runs a shell command line (the peers write to a pipe only through one).
  static void shell(const std::string &cmd) {
    const ProcessResult r = run_process({"sh", "-c", cmd});
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
  }
  // The bytes behind the data chunk's header, whatever its size says.
  static Bytes data_bytes_in(const Bytes &file) {
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
      const uint32_t n = le32(file, pos + 4);
      if (fourcc(file, pos) == "data") return Bytes(file.begin() + static_cast<long>(pos + 8), file.end());
      pos += 8 + n + (n & 1);
    }
    return {};
  }
  // Samples sox and ffmpeg decode the file to, which must agree.
  int64_t decoded_samples(const std::string &path) {
    const std::string sox_raw = dir.file("sox.raw"), ff_raw = dir.file("ffmpeg.raw");
    const ProcessResult sox = run_process({"sox", "-V1", path, "-t", "s16", "-c", "1", sox_raw});
    EXPECT_EQ(sox.status, 0) << sox.err;
    const ProcessResult ff =
        run_process({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-y", ff_raw});
    EXPECT_EQ(ff.status, 0) << ff.err;
    const int64_t n = static_cast<int64_t>(read_bytes(sox_raw).size() / 2);
    EXPECT_EQ(static_cast<int64_t>(read_bytes(ff_raw).size() / 2), n);
    return n;
  }
  // Opens the peer's file, appends more, closes; checks the audio against
  // the bytes in the file and the peers' decoding of the result.
  void append_and_check(const Bytes &present, uint32_t block, const Bytes &more, int64_t samples_per_block) {
    const uint32_t whole = static_cast<uint32_t>(present.size() / block * block);
    {
      Dictation d(wav, FFD_ACCESS_READWRITE);
      ASSERT_EQ(d.create_error(), FFD_NOERROR);
      EXPECT_EQ(d.read_all(), head(present, whole));
      d.seek(d.length());
      ASSERT_EQ(d.write(more), FFD_NOERROR);
      ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    }
    const Bytes closed = read_bytes(wav);
    expect_true_sizes(closed, cat(head(present, whole), more));
    EXPECT_EQ(decoded_samples(wav), int64_t((whole + more.size()) / block) * samples_per_block);
  }
};

// Opened for writing and closed without edits, the files the peers left
// unfinished (a partial last block, sizes left unset by a writer to a
// pipe, a copy cut short) come out finished (rule (4d)): sox and ffmpeg
// decode their whole blocks, soxi counts them.
TEST_F(MadeByPeers, UnfinishedFilesAreFinishedByACloseWithoutEdits) {
  struct Made {
    const char *name;
    std::string cmd;
    bool whole_chunk;  // the data chunk's size is true (else: the bytes to the end)
    uint32_t block;
    int64_t samples_per_block;
  };
  const std::string full = dir.file("full.wav");
  const Made made[] = {
      {"sox GSM", "sox -q -n -r 8000 -c 1 -e gsm-full-rate '" + wav + "' synth 0.5 sine 440", true, 65, 320},
      {"ffmpeg to a pipe",
       "ffmpeg -v error -f lavfi -i 'sine=frequency=440:sample_rate=8000:duration=0.5' -ac 1 -c:a pcm_s16le "
       "-f wav - | cat > '" +
           wav + "'",
       false, 2, 1},
      {"sox to a pipe",
       "sox -q -n -r 8000 -c 1 -b 16 -e signed-integer -t wav - synth 0.5 sine 440 2>/dev/null | cat > '" +
           wav + "'",
       false, 2, 1},
      {"a copy cut short",
       "sox -q -n -r 8000 -c 1 -b 16 -e signed-integer '" + full + "' synth 1.0 sine 440 && head -c 9001 '" +
           full + "' > '" + wav + "'",
       false, 2, 1},
  };
  for (const Made &m : made) {
    SCOPED_TRACE(m.name);
    std::remove(wav.c_str());
    shell(m.cmd);
    const Bytes file = read_bytes(wav);
    const Bytes present = m.whole_chunk ? data_of(file) : data_bytes_in(file);
    const Bytes audio = head(present, present.size() / m.block * m.block);
    {
      Dictation d(wav, FFD_ACCESS_READWRITE);
      ASSERT_EQ(d.create_error(), FFD_NOERROR);
      EXPECT_EQ(d.read_all(), audio);
      ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    }
    expect_finished(wav, audio, m.name);
    const int64_t samples = static_cast<int64_t>(audio.size() / m.block) * m.samples_per_block;
    EXPECT_EQ(decoded_samples(wav), samples);
    const ProcessResult soxi = run_process({"soxi", "-s", wav});
    ASSERT_EQ(soxi.status, 0) << soxi.err;
    EXPECT_EQ(std::stoll(soxi.out), samples) << "soxi";
  }
}

TEST_F(MadeByPeers, SoxGsmGetsAppendsOnTheBlockGrid) {
  shell("sox -q -n -r 8000 -c 1 -e gsm-full-rate '" + wav + "' synth 0.5 sine 440");
  const std::string add = dir.file("add.wav");
  shell("sox -q -n -r 8000 -c 1 -e gsm-full-rate '" + add + "' synth 0.4 sine 300");
  const Bytes present = data_of(read_bytes(wav));
  ASSERT_EQ(present.size() % 65, 1u) << "sox pads its odd number of GSM blocks";
  Bytes more = data_of(read_bytes(add));
  more.resize(more.size() / 65 * 65);
  append_and_check(present, 65, more, 320);
}

TEST_F(MadeByPeers, FfmpegStreamedToAPipeOpensAndClosesWithTrueSizes) {
  shell(
      "ffmpeg -v error -f lavfi -i 'sine=frequency=440:sample_rate=8000:duration=0.5' -ac 1 -c:a pcm_s16le "
      "-f wav - | cat > '" +
      wav + "'");
  const Bytes file = read_bytes(wav);
  ASSERT_EQ(le32(file, 4), 0xFFFFFFFFu) << "ffmpeg left its sizes unset";
  append_and_check(data_bytes_in(file), 2, pattern(3200, 5u), 1);
}

TEST_F(MadeByPeers, SoxStreamedToAPipeOpensAndClosesWithTrueSizes) {
  shell("sox -q -n -r 8000 -c 1 -b 16 -e signed-integer -t wav - synth 0.5 sine 440 2>/dev/null | cat > '" +
        wav + "'");
  const Bytes file = read_bytes(wav);
  ASSERT_GT(le32(file, 4), 0x7FFF0000u) << "sox left its sizes near 2 GiB";
  append_and_check(data_bytes_in(file), 2, pattern(3200, 6u), 1);
}

TEST_F(MadeByPeers, ACopyCutShortIsTheAudioThatIsThere) {
  const std::string full = dir.file("full.wav");
  shell("sox -q -n -r 8000 -c 1 -b 16 -e signed-integer '" + full + "' synth 3.0 sine 440");
  write_bytes(wav, head(read_bytes(full), 30001));
  const Bytes present = data_bytes_in(read_bytes(wav));
  {
    Dictation d(wav, FFD_ACCESS_READ);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.length(), present.size() / 2 * 2);
    EXPECT_EQ(KA::m_msLength(d.k()), present.size() / 2 * 2 * 1000 / 16000);
  }
  append_and_check(present, 2, pattern(1600, 7u), 1);
}
#endif

}  // namespace
