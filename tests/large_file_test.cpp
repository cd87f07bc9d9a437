// Dictations between 2 and 4 GiB, past the signed 32-bit offsets of the
// multimedia file services: opening, playing across and behind 2 GiB, a
// close without edits, recording at the end and its close, and the limit
// of 4 GiB that 32-bit positions reach (RF64 and larger files refused with
// a format code, a recording that would cross it answered as a full disk).
// The files are sparse: only their headers and a few marked pieces are
// written, so no test writes or reads more than a few kilobytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "kel_close_util.h"
#include "kel_dictation.h"
#include "kel_wave_builder.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include "kel_peer_read.h"
#include "kel_process.h"
#endif

using namespace keltest;

namespace {

constexpr uint64_t kGiB = 1ull << 30;
// RIFF, a fmt chunk of 16 bytes, the data chunk's header: mono 16-bit PCM.
constexpr uint64_t kHeader = 44;

// The bytes at offset..offset+n of the file.
Bytes bytes_at(const std::string &path, uint64_t offset, size_t n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  Bytes b(n);
  f.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(n));
  b.resize(static_cast<size_t>(f.gcount()));
  return b;
}

void put_at(const std::string &path, uint64_t offset, const Bytes &b) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

uint64_t size_of(const std::string &path) { return std::filesystem::file_size(path); }

// A sparse PCM wave file: the header, data_size bytes of data (zeros but
// for what the test puts there), then the chunks in behind. riff_size and
// chunk_size default to what the layout holds.
struct SparseWave {
  std::string path;
  uint64_t data_size;
  Bytes behind;
  int64_t riff_size = -1;
  int64_t chunk_size = -1;
  std::string riff_id = "RIFF";

  uint64_t data_end() const { return kHeader + data_size + (data_size & 1); }
  void make() const {
    Bytes head;
    put_text(head, riff_id);
    kel_append_le32(head, static_cast<uint32_t>(riff_size >= 0 ? static_cast<uint64_t>(riff_size)
                                                               : data_end() + behind.size() - 8));
    put_text(head, "WAVE");
    const Bytes fmt = chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16, false));
    head.insert(head.end(), fmt.begin(), fmt.end());
    put_text(head, "data");
    kel_append_le32(head,
                    static_cast<uint32_t>(chunk_size >= 0 ? static_cast<uint64_t>(chunk_size) : data_size));
    ASSERT_EQ(head.size(), kHeader);
    write_bytes(path, head);
    std::filesystem::resize_file(path, data_end());
    if (!behind.empty()) {
      std::filesystem::resize_file(path, data_end() + behind.size());
      put_at(path, data_end(), behind);
    }
  }
};

// The tags behind the data: a LIST INFO with a title.
Bytes title_list() {
  Bytes info;
  put_text(info, "INFO");
  const Bytes inam = chunk("INAM", Bytes{'f', 'a', 'r', 0});
  info.insert(info.end(), inam.begin(), inam.end());
  return chunk("LIST", info);
}

// Places in the data chunk where a test puts marked bytes: the start, across
// the 2 GiB file offset, the last bytes.
std::vector<uint64_t> marks_of(uint64_t data_size) { return {0, 2 * kGiB - kHeader - 600, data_size - 1000}; }

// ---- Opening and playing --------------------------------------------------------

struct OpenCase {
  const char *name;
  uint32_t access;
};

class LargeOpen : public testing::TestWithParam<OpenCase> {
 protected:
  TempDir dir;
  SparseWave wave{dir.file("big.wav"), 3 * kGiB, title_list()};
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(wave.make());
    for (uint64_t m : marks_of(wave.data_size))
      put_at(wave.path, kHeader + m, pattern(1000, static_cast<uint32_t>(m % 251 + 1)));
  }
};

// The whole data chunk is the audio, the tags behind it are found, and
// each marked place plays back the bytes it holds, the one across 2 GiB
// included; a close without edits keeps every byte.
TEST_P(LargeOpen, PlaysAcross2GiBAndACloseWithoutEditsKeepsTheFile) {
  const Bytes before_head = bytes_at(wave.path, 0, kHeader);
  const Bytes before_tail = bytes_at(wave.path, wave.data_end(), wave.behind.size());
  {
    Dictation d(wave.path, GetParam().access);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.length(), wave.data_size);
    EXPECT_EQ(KA::m_dwLISTSize(d.k()), 12u);  // the INAM subchunk
    uint32_t download = 0;
    ASSERT_EQ(d.k().FFDGetDownloadLength(&download), FFD_NOERROR);
    EXPECT_EQ(download, wave.data_end() + wave.behind.size() - kHeader);
    for (uint64_t m : marks_of(wave.data_size)) {
      ASSERT_EQ(d.seek(static_cast<uint32_t>(m)), m);
      Bytes got;
      ASSERT_EQ(d.read(1000, &got), FFD_NOERROR);
      EXPECT_EQ(got, pattern(1000, static_cast<uint32_t>(m % 251 + 1))) << "at " << m;
    }
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  EXPECT_EQ(size_of(wave.path), wave.data_end() + wave.behind.size());
  EXPECT_EQ(bytes_at(wave.path, 0, kHeader), before_head);
  EXPECT_EQ(bytes_at(wave.path, wave.data_end(), wave.behind.size()), before_tail);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"big.wav"});
}

INSTANTIATE_TEST_SUITE_P(
    Access, LargeOpen,
    testing::Values(OpenCase{"ReadOnly", FFD_ACCESS_READ}, OpenCase{"ReadWrite", FFD_ACCESS_READWRITE}),
    [](const testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.name); });

// ---- Recording at the end ---------------------------------------------------------

// Blocks recorded at the end of a dictation whose data chunk ends just below
// 2 GiB cross the offset and land behind it; the close appends the closing
// chunks there and writes every size, and the file opens again and plays
// the blocks.
TEST(LargeRecord, BlocksAcross2GiBCloseIntoAWholeFile) {
  TempDir dir;
  SparseWave wave{dir.file("grow.wav"), 2 * kGiB - kHeader - 3000, title_list()};
  ASSERT_NO_FATAL_FAILURE(wave.make());
  const std::vector<Bytes> blocks = {pattern(2000, 7u), pattern(2000, 8u), pattern(2000, 9u)};
  {
    Dictation d(wave.path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(d.length());
    for (const Bytes &b : blocks) ASSERT_EQ(d.write(b), FFD_NOERROR);
    EXPECT_EQ(d.length(), wave.data_size + 6000);
    // What was just recorded plays back before the close too.
    d.seek(static_cast<uint32_t>(wave.data_size));
    Bytes got;
    ASSERT_EQ(d.read(6000, &got), FFD_NOERROR);
    Bytes all;
    for (const Bytes &b : blocks) all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(got, all);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  const uint64_t data_size = wave.data_size + 6000;
  const uint64_t data_end = kHeader + data_size;
  ASSERT_GT(data_end, 2 * kGiB);
  const uint64_t file_size = size_of(wave.path);
  EXPECT_EQ(le32(bytes_at(wave.path, 0, 8), 4), file_size - 8);
  EXPECT_EQ(le32(bytes_at(wave.path, kHeader - 8, 8), 4), data_size);
  EXPECT_EQ(bytes_at(wave.path, data_end - 6000, 2000), blocks[0]);
  EXPECT_EQ(bytes_at(wave.path, data_end - 2000, 2000), blocks[2]);
  // The closing chunks with the file's own tags, nothing else behind them.
  const Bytes tail = bytes_at(wave.path, data_end, static_cast<size_t>(file_size - data_end));
  ASSERT_GE(tail.size(), 34u + wave.behind.size());
  EXPECT_EQ(fourcc(tail, 0), "DISP");
  EXPECT_EQ(Bytes(tail.begin() + 34, tail.end()), wave.behind);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"grow.wav"});
#ifndef _WIN32
  // Peers read the header of the file the driver wrote past 2 GiB.
  if (run_process({"sox", "--version"}).status == 0) {
    const ProcessResult soxi = run_process({"soxi", "-s", wave.path});
    ASSERT_EQ(soxi.status, 0) << soxi.err;
    EXPECT_EQ(std::stoull(soxi.out), data_size / 2) << "soxi's count of samples";
  }
  if (run_process({"ffprobe", "-version"}).status == 0) {
    const ProcessResult probe = run_process({"ffprobe", "-v", "error", "-show_entries", "format_tags=title",
                                             "-of", "default=noprint_wrappers=1:nokey=1", wave.path});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "far\n") << "ffprobe's title";
  }
#endif
  Dictation again(wave.path, FFD_ACCESS_READ);
  ASSERT_EQ(again.create_error(), FFD_NOERROR);
  EXPECT_EQ(again.length(), data_size);
  again.seek(static_cast<uint32_t>(data_size - 2000));
  Bytes last;
  ASSERT_EQ(again.read(2000, &last), FFD_NOERROR);
  EXPECT_EQ(last, blocks[2]);
}

// A block that would take the file past 4 GiB, its closing chunks counted,
// finds the file full: the disk-full code, nothing of it written, the file
// as the blocks before it left it; the close finishes it below 4 GiB.
TEST(LargeRecord, ABlockPastTheLimitIsAnsweredAsAFullDiskAndTheFileStaysWhole) {
  TempDir dir;
  SparseWave wave{dir.file("full.wav"), (4 * kGiB) - kHeader - 2000, {}};
  ASSERT_NO_FATAL_FAILURE(wave.make());
  {
    Dictation d(wave.path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(d.length());
    ASSERT_EQ(d.write(pattern(1000, 3u)), FFD_NOERROR);
    const uint64_t size_before = size_of(wave.path);
    const Bytes head_before = bytes_at(wave.path, 0, kHeader);
    EXPECT_EQ(d.write(pattern(1000, 4u)), FFD_ERR_NOT_ENOUGH_DSPACE);
    EXPECT_EQ(size_of(wave.path), size_before);
    EXPECT_EQ(bytes_at(wave.path, 0, kHeader), head_before);
    EXPECT_EQ(d.length(), wave.data_size + 1000);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  const uint64_t file_size = size_of(wave.path);
  EXPECT_LE(file_size, 4 * kGiB);
  EXPECT_EQ(le32(bytes_at(wave.path, 0, 8), 4), file_size - 8);
  EXPECT_EQ(le32(bytes_at(wave.path, kHeader - 8, 8), 4), wave.data_size + 1000);
  EXPECT_EQ(bytes_at(wave.path, kHeader + wave.data_size, 1000), pattern(1000, 3u));
  EXPECT_EQ(fourcc(bytes_at(wave.path, kHeader + wave.data_size + 1000, 4), 0), "DISP");
  Dictation again(wave.path, FFD_ACCESS_READ);
  ASSERT_EQ(again.create_error(), FFD_NOERROR);
  EXPECT_EQ(again.length(), wave.data_size + 1000);
  again.seek(static_cast<uint32_t>(wave.data_size));
  Bytes last;
  ASSERT_EQ(again.read(1000, &last), FFD_NOERROR);
  EXPECT_EQ(last, pattern(1000, 3u));
}

// ---- What 32-bit positions cannot address -----------------------------------------

struct RefusedCase {
  const char *name;
  std::string riff_id;
  uint64_t data_size;  // bytes of the sparse data chunk
  int64_t riff_size;   // -1: as the layout holds
  int64_t chunk_size;  // -1: as the layout holds
};

class LargeRefused : public testing::TestWithParam<RefusedCase> {};

// Refused with a format code in both access modes, the file untouched and
// no side file left.
TEST_P(LargeRefused, WithAFormatCodeAndLeavesTheFileAlone) {
  const RefusedCase &c = GetParam();
  TempDir dir;
  SparseWave wave{dir.file("refused.wav"), c.data_size, {}, c.riff_size, c.chunk_size, c.riff_id};
  ASSERT_NO_FATAL_FAILURE(wave.make());
  const uint64_t size = size_of(wave.path);
  const Bytes head = bytes_at(wave.path, 0, kHeader);
  for (uint32_t access : {FFD_ACCESS_READ, FFD_ACCESS_READWRITE}) {
    Dictation d(wave.path, access);
    EXPECT_EQ(d.create_error(), FFD_INVALID_FORMAT) << "access " << access;
  }
  EXPECT_EQ(size_of(wave.path), size);
  EXPECT_EQ(bytes_at(wave.path, 0, kHeader), head);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"refused.wav"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, LargeRefused,
    testing::Values(
        // 64-bit sizes in a ds64 chunk, the 32-bit ones -1.
        RefusedCase{"Rf64", "RF64", 4000, 0xFFFFFFFF, 0xFFFFFFFF},
        RefusedCase{"Bw64", "BW64", 4000, 0xFFFFFFFF, 0xFFFFFFFF},
        // The placeholder sizes of a writer to a pipe on a file past 4 GiB.
        RefusedCase{"RiffPast4GiB", "RIFF", 4 * kGiB + 1000, 0xFFFFFFFF, 0xFFFFFFFF},
        // A RIFF size that says little, a data chunk that runs past 4 GiB.
        RefusedCase{"DataPast4GiB", "RIFF", 4 * kGiB - 20, 36, 4 * kGiB - 20}),
    [](const testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

// ---- The way past the services' reach, on small files -------------------------------

// The reach of the multimedia services lowered to a few bytes takes every
// read, append, close, rebuild and Save As of a small dictation the way of
// the bytes past 2 GiB: each session must leave the same files, byte for
// byte, and play the same audio as with the services' own reach.
constexpr uint64_t kLowReach = 100;

// An opened dictation with chunks of its own behind the data: tags, a cue
// point at sample 400, an odd-sized chunk of another program.
Bytes wave_with_own_chunks() {
  Bytes cue;
  kel_append_le32(cue, 1);
  for (uint32_t f : {1u, 400u, 0x61746164u, 0u, 0u, 400u}) kel_append_le32(cue, f);
  return riff("WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16)), chunk("data", pattern(3000, 5u)),
                       title_list(), chunk("cue ", cue), chunk("xyz1", Bytes{1, 2, 3})});
}

struct ReachCase {
  const char *name;
  bool opened;  // an existing file (wave_with_own_chunks) rather than a new one
  FFD_OPEN_INFO info;
  bool encrypted;
  std::function<void(Dictation &)> edit;  // the session before the close
};

class LowReach : public testing::TestWithParam<ReachCase> {
 protected:
  // The files the session leaves, and what it played before the close.
  struct Outcome {
    std::vector<std::pair<std::string, Bytes>> files;
    Bytes played;
  };
  Outcome run(uint64_t reach) {
    const ReachCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("memo.wav");
    Outcome out;
    {
      std::unique_ptr<Dictation> d;
      if (c.opened) {
        write_bytes(path, wave_with_own_chunks());
        d = std::make_unique<Dictation>(path, FFD_ACCESS_READWRITE);
      } else {
        d = std::make_unique<Dictation>(path, c.info);
      }
      EXPECT_EQ(d->create_error(), FFD_NOERROR);
      if (d->create_error() != FFD_NOERROR) return out;
      KA::m_ioPolicy(d->k()).qwMmioReach = reach;
      c.edit(*d);
      out.played = d->read_all();
      EXPECT_EQ(d->k().FFDClose(), FFD_NOERROR);
    }
    for (const std::string &name : list_dir(dir.path()))
      out.files.emplace_back(name, read_bytes(dir.file(name)));
    return out;
  }
};

TEST_P(LowReach, LeavesTheFilesAndPlaysTheAudioOfTheServicesOwnWay) {
  std::unique_ptr<EncryptionOn> encryption;
  if (GetParam().encrypted) encryption = std::make_unique<EncryptionOn>();
  const Outcome own = run(KELWAVE_MMIO_MAX_OFFSET);
  const Outcome low = run(kLowReach);
  ASSERT_FALSE(own.files.empty());
  EXPECT_EQ(low.played, own.played);
  ASSERT_EQ(low.files.size(), own.files.size());
  for (size_t i = 0; i < own.files.size(); ++i) {
    EXPECT_EQ(low.files[i].first, own.files[i].first);
    EXPECT_EQ(low.files[i].second, own.files[i].second) << own.files[i].first;
  }
}

void record_three(Dictation &d) {
  d.seek(d.length());
  for (uint32_t seed : {11u, 12u, 13u}) ASSERT_EQ(d.write(pattern(390, seed)), FFD_NOERROR);
}

void edit_for_rebuild(Dictation &d) {
  record_three(d);
  d.seek(130);
  ASSERT_EQ(d.del(260), FFD_NOERROR);
  d.seek(0);
  ASSERT_EQ(d.write(pattern(130, 14u)), FFD_NOERROR);
}

void save_as_after_edits(Dictation &d) {
  edit_for_rebuild(d);
  ASSERT_EQ(d.k().FFDSaveAs(nullptr, "copy.wav"), FFD_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, LowReach,
    testing::Values(ReachCase{"RecordIntoANewFile", false, pcm16_mono_8k(), false, record_three},
                    // Blocks of 65 bytes: odd sizes and their pad bytes.
                    ReachCase{"RecordGsm", false, gsm_8k(), false, record_three},
                    ReachCase{"RecordEncrypted", false, pcm16_mono_8k(), true, record_three},
                    ReachCase{"RebuildAfterEdits", false, gsm_8k(), false, edit_for_rebuild},
                    ReachCase{"RebuildEncrypted", false, pcm16_mono_8k(), true, edit_for_rebuild},
                    ReachCase{"SaveAs", false, pcm16_mono_8k(), false, save_as_after_edits},
                    // The tags, the cue point and the other chunk behind the
                    // data: the room kept for them, their place at the close,
                    // the cue point moved by a rebuild.
                    ReachCase{"RecordOverOwnChunks", true, {}, false, record_three},
                    ReachCase{"RebuildWithOwnChunks", true, {}, false, edit_for_rebuild},
                    ReachCase{"PlayOnly", true, {}, false, [](Dictation &) {}}),
    [](const testing::TestParamInfo<ReachCase> &i) { return std::string(i.param.name); });

}  // namespace
