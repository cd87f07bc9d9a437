// The edit directory: entry search, insert and split, the audio length, the
// capacity of the image, and the directory file made, taken over, repaired,
// reset, written back, closed and deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kel_kelwav_access.h"
#include "kel_platform_controls.h"
#include "kel_test_util.h"
#include "kel_trace_util.h"
#include "kel_wave_builder.h"
#include "sidefiles.h"

using namespace keltest;

namespace {

using Entries = std::vector<DIR_ENTRY>;

// An object holding only a heap image: enough for the entry operations.
struct ImageOnly {
  // The object is held by pointer so that its state lives exactly as long as one test case, and
  // each table row starts from a fresh one.
  std::unique_ptr<CKelwav> k = std::make_unique<CKelwav>();
  // The read-only flag is cleared before the image is set, because a read-only object refuses to
  // grow its image with FFD_ERROR_READ_ONLY. The size defaults to the ordinary 64 KiB; the test of
  // the largest image passes its own.
  explicit ImageOnly(const Entries &entries, DWORD size = KELWAVE_DIR_IMAGE_SIZE) {
    KA::m_bReadOnly(*k) = 0;
    set_dir_image(*k, entries, size);
  }
  Entries entries() { return dir_entries(*k); }
};

// Mono, 16 bits, 8000 samples per second: a block is 1 * 2 = 2 bytes, so positions in the tests
// that create files count 2-byte samples. The average byte rate stays zero from the
// initialisation.
FFD_OPEN_INFO pcm_open_info() {
  FFD_OPEN_INFO oi{};
  oi.wFormatTag = FFD_FORMAT_PCM;
  oi.nChannels = 1;
  oi.nSamplesPerSec = 8000;
  oi.nBlockAlign = 2;
  oi.wBitsPerSample = 16;
  return oi;
}

// The object comes back even when the opening failed, and the outcome is only in *err. A caller
// therefore has to assert on err before it looks into the object.
std::unique_ptr<CKelwav> create_file(const std::string &path, uint32_t access, uint32_t creation,
                                     FFD_RESULT *err) {
  auto k = std::make_unique<CKelwav>();
  FFD_OPEN_INFO oi = pcm_open_info();
  k->FFDCreateFile(path.c_str(), access, creation, &oi, default_callback_params(), err, nullptr);
  return k;
}

// ---- Entry search -----------------------------------------------------------

struct SearchCase {
  const char *name;
  Entries entries;
  // Counted in playback bytes, that is through the live entries one after another, not in bytes of
  // the data chunk.
  DWORD pos;
  int expected_index;  // -1: nothing found
  // The playback position at which the found entry begins: the summed lengths of the live entries
  // in front of it. It is compared only when an entry is expected.
  DWORD expected_start;
};

class DirEntrySearch : public testing::TestWithParam<SearchCase> {};

TEST_P(DirEntrySearch, FindsTheEntryOfAPlaybackPosition) {
  const SearchCase &c = GetParam();
  ImageOnly img(c.entries);
  // A value that no row expects, so a search that finds the entry but forgets to store its start
  // fails the comparison, even in the rows that expect 0.
  DWORD start = 12345;
  DIR_ENTRY *found = KA::get_dir_entry(*img.k, c.pos, &start);
  if (c.expected_index < 0) {
    EXPECT_EQ(found, nullptr);
  } else {
    ASSERT_NE(found, nullptr);
    // The pointer difference is an index into the whole image, so skipped entries count in it.
    EXPECT_EQ(found - KA::m_pDirHeader(*img.k), c.expected_index);
    EXPECT_EQ(start, c.expected_start);
  }
}

// The live lengths are 2000 and 3000, which makes 5000 playback bytes, although the second range
// lies at 5000 to 8000 in the data chunk.
const Entries kTwoLive = {dir_entry(kValid, 0, 2000), dir_entry(kValid, 5000, 8000)};
// Entries 1 and 2 contribute nothing to playback, so entry 3 starts at playback position 2000 and
// ends at 5000. An undoable deletion is skipped like a final one.
const Entries kWithDeleted = {dir_entry(kValid, 0, 2000), dir_entry(kDeleted, 2000, 4000),
                              dir_entry(kUndoable, 9000, 9500), dir_entry(kValid, 4000, 7000)};

INSTANTIATE_TEST_SUITE_P(
    Table, DirEntrySearch,
    testing::Values(
        SearchCase{"Zero", kTwoLive, 0, 0, 0}, SearchCase{"EndOfFirstBelongsToFirst", kTwoLive, 2000, 0, 0},
        SearchCase{"JustBehindFirst", kTwoLive, 2001, 1, 2000},
        SearchCase{"EndOfAudio", kTwoLive, 5000, 1, 2000}, SearchCase{"BeyondAudio", kTwoLive, 5001, -1, 0},
        SearchCase{"EmptyFirstEntry", {dir_entry(kValid, 0, 0)}, 0, 0, 0},
        SearchCase{"EmptyImage", {}, 0, -1, 0}, SearchCase{"DeletedSkipped", kWithDeleted, 2001, 3, 2000},
        SearchCase{"DeletedSkippedAtEnd", kWithDeleted, 5000, 3, 2000},
        SearchCase{"NearFourGiB",
                   {dir_entry(kValid, 0, 0xFFFFFFF0u), dir_entry(kValid, 0, 0x20)},
                   0xFFFFFFFFu,
                   1,
                   0xFFFFFFF0u}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Insert and split -------------------------------------------------------

struct InsertCase {
  const char *name;
  Entries before;
  // Index of the reference entry; it may equal the number of entries, which is the slot of the
  // terminator.
  int at;
  // Exactly 1 puts the new entry behind the reference entry, and the other values tested put it in
  // the place of that entry, which moves up.
  DWORD after;
  Entries expected;
  int expected_index;
};

class DirEntryInsert : public testing::TestWithParam<InsertCase> {};

TEST_P(DirEntryInsert, MovesTheRestUpAndCopiesTheEntry) {
  const InsertCase &c = GetParam();
  ImageOnly img(c.before);
  const DIR_ENTRY n = dir_entry(kValid, 700, 800);
  // The returned pointer must address the slot the new entry landed in, so at = 0 with after = 1
  // gives index 1.
  DIR_ENTRY *got = KA::insert_dir_entry(*img.k, n, KA::m_pDirHeader(*img.k) + c.at, c.after);
  EXPECT_EQ(got - KA::m_pDirHeader(*img.k), c.expected_index);
  EXPECT_EQ(img.entries(), c.expected);
  // The entry list ends at the first zero Status, so the terminator has to move up with the rest.
  // Without it a walk through the image would run into whatever lies behind the last entry.
  EXPECT_EQ(KA::m_pDirHeader(*img.k)[c.expected.size()].Status, 0) << "terminator behind";
}

const DIR_ENTRY A = dir_entry(kValid, 0, 100), B = dir_entry(kDeleted, 100, 200),
                C = dir_entry(kValid, 200, 300), N = dir_entry(kValid, 700, 800);

// The middle entry is a deleted one to show that the insert moves entries whatever their status.
// In AfterLastIntoTerminatorSlot the new entry takes slot 3, where the terminator stood, and the
// terminator goes to slot 4.
INSTANTIATE_TEST_SUITE_P(
    Table, DirEntryInsert,
    testing::Values(InsertCase{"InFrontOfEntry0", {A, B, C}, 0, 0, {N, A, B, C}, 0},
                    InsertCase{"AfterEntry0", {A, B, C}, 0, 1, {A, N, B, C}, 1},
                    InsertCase{"AfterLastIntoTerminatorSlot", {A, B, C}, 2, 1, {A, B, C, N}, 3},
                    InsertCase{"AtTerminator", {A, B}, 2, 0, {A, B, N}, 2},
                    // Any value other than exactly 1 means "at the entry".
                    InsertCase{"AfterFlagTwoMeansAt", {A, B}, 1, 2, {A, N, B}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

struct SplitCase {
  const char *name;
  DIR_ENTRY entry;
  // Both are playback positions: where the entry starts, and where to cut. Their difference is the
  // length of the first part.
  DWORD block_start, split_pos;
  DIR_ENTRY first, second;
};

class DirEntrySplit : public testing::TestWithParam<SplitCase> {};

TEST_P(DirEntrySplit, SecondPartFollowsWithTheSameStatus) {
  const SplitCase &c = GetParam();
  // The entry stands between two neighbours, so the test also sees that A stays and C moves up by
  // one slot. The block start is taken as the caller passes it: A is 100 bytes long, yet a row may
  // pass 2000.
  ImageOnly img({A, c.entry, C});
  DIR_ENTRY *second = KA::split_dir_entry(*img.k, KA::m_pDirHeader(*img.k) + 1, c.block_start, c.split_pos);
  EXPECT_EQ(second - KA::m_pDirHeader(*img.k), 2);
  EXPECT_EQ(img.entries(), (Entries{A, c.first, c.second, C}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirEntrySplit,
    testing::Values(SplitCase{"Middle", dir_entry(kValid, 1000, 5000), 2000, 3000,
                              dir_entry(kValid, 1000, 2000), dir_entry(kValid, 2000, 5000)},
                    SplitCase{"UndoableStatusCarried", dir_entry(kUndoable, 1000, 5000), 0, 2,
                              dir_entry(kUndoable, 1000, 1002), dir_entry(kUndoable, 1002, 5000)},
                    SplitCase{"LastBlock", dir_entry(kValid, 0, 4), 100, 102, dir_entry(kValid, 0, 2),
                              dir_entry(kValid, 2, 4)}),
    [](const auto &info) { return std::string(info.param.name); });

// The read cursor stays on its entry through inserts and splits in front of
// it or behind it, with the playback position where that entry now begins,
// so that the next search starts there instead of at the first entry.
struct CursorCase {
  const char *name;
  bool split;  // else an insert of `entry`
  int at;
  DWORD after;
  DIR_ENTRY entry;
  int cursor_index;  // where the cursor's entry lies afterwards
  DWORD cursor_start;
  DIR_ENTRY cursor_entry;  // what it holds then
};

const DIR_ENTRY kD = dir_entry(kValid, 300, 500), kE = dir_entry(kValid, 500, 600);

class DirCursor : public testing::TestWithParam<CursorCase> {};

TEST_P(DirCursor, StaysOnItsEntryThroughInsertsAndSplits) {
  const CursorCase &c = GetParam();
  // Playback: A 0-100, C 100-200, D 200-400, E 400-500 (B deleted).
  ImageOnly img({A, B, C, kD, kE});
  DWORD start = 0;
  ASSERT_EQ(KA::get_dir_entry(*img.k, 250, &start), KA::m_pDirHeader(*img.k) + 3);
  ASSERT_EQ(start, 200u);
  DIR_ENTRY *at = KA::m_pDirHeader(*img.k) + c.at;
  if (c.split) {
    DWORD entry_start = 0;
    for (DIR_ENTRY *e = KA::m_pDirHeader(*img.k); e < at; ++e)
      if (!(e->Status & DIR_ENTRY_DELETED)) entry_start += e->Endpos - e->Startpos;
    KA::split_dir_entry(*img.k, at, entry_start, entry_start + 40);
  } else {
    KA::insert_dir_entry(*img.k, c.entry, at, c.after);
  }
  EXPECT_EQ(KA::m_dwCursorEntry(*img.k), DWORD(c.cursor_index));
  EXPECT_EQ(KA::m_dwCursorStartPos(*img.k), c.cursor_start);
  EXPECT_EQ(KA::m_pDirHeader(*img.k)[c.cursor_index], c.cursor_entry);
  // Every position is found where a walk from the first entry finds it.
  const Entries now = img.entries();
  DWORD walk = 0;
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i].Status & DIR_ENTRY_DELETED) continue;
    const DWORD len = now[i].Endpos - now[i].Startpos;
    for (DWORD pos : {walk + 1, walk + len}) {
      if (len == 0) continue;
      DWORD found_start = 0;
      EXPECT_EQ(KA::get_dir_entry(*img.k, pos, &found_start), KA::m_pDirHeader(*img.k) + i) << pos;
      EXPECT_EQ(found_start, walk) << pos;
    }
    walk += len;
  }
}

const DIR_ENTRY kLive60 = dir_entry(kValid, 600, 660), kDeleted60 = dir_entry(kDeleted, 600, 660);

INSTANTIATE_TEST_SUITE_P(
    Table, DirCursor,
    testing::Values(
        CursorCase{"LiveInsertInFront", false, 0, 0, kLive60, 4, 260, kD},
        CursorCase{"DeletedInsertInFront", false, 1, 1, kDeleted60, 4, 200, kD},
        CursorCase{"InsertIntoTheCursorsSlot", false, 3, 0, kLive60, 4, 260, kD},
        CursorCase{"InsertBehind", false, 3, 1, kLive60, 3, 200, kD},
        CursorCase{"SplitInFront", true, 2, 1, {}, 4, 200, kD},
        CursorCase{"SplitOfTheCursorsEntry", true, 3, 1, {}, 3, 200, dir_entry(kValid, 300, 340)}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Audio length -------------------------------------------------------------

struct LengthCase {
  const char *name;
  Entries entries;
  // Average bytes per second, the divisor for the length in milliseconds; zero stands for an
  // unknown rate and has to give 0 ms instead of a division by zero.
  DWORD avg;
  DWORD bytes, ms;
};

class DataLength : public testing::TestWithParam<LengthCase> {};

TEST_P(DataLength, SumsTheLiveEntries) {
  const LengthCase &c = GetParam();
  ImageOnly img(c.entries);
  // The rate has to be in place before the call, which computes bytes and milliseconds together.
  KA::m_ffdSampinfo(*img.k).nAvgBytesPerSec = c.avg;
  KA::ascertain_data_length(*img.k);
  EXPECT_EQ(KA::m_ffdDataLengthInBy(*img.k), c.bytes);
  EXPECT_EQ(KA::m_msLength(*img.k), c.ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DataLength,
    testing::Values(LengthCase{"Gsm16000Bytes", {dir_entry(kValid, 0, 16000)}, 1625, 16000, 9846},
                    LengthCase{"NoRate", {dir_entry(kValid, 0, 16000)}, 0, 16000, 0},
                    LengthCase{"DeletedNotCounted",
                               {dir_entry(kValid, 0, 8000), dir_entry(kDeleted, 8000, 9000),
                                dir_entry(kUndoable, 9000, 9500), dir_entry(kValid, 9500, 17500)},
                               16000,
                               16000,
                               1000},
                    LengthCase{"Empty", {dir_entry(kValid, 0, 0)}, 8000, 0, 0},
                    LengthCase{"MoreMillisecondsThan32Bits",
                               {dir_entry(kValid, 0, 0xF0000000u)},
                               1,
                               0xF0000000u,
                               0xFFFFFFFFu}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Capacity -------------------------------------------------------------------

Entries run_of(size_t n) {
  // Entry i covers bytes 2i to 2i + 2, so the ranges adjoin and each entry can be told from its
  // neighbours by its position. With n = 5461 the last one covers 10920 to 10922.
  Entries e;
  for (size_t i = 0; i < n; ++i) e.push_back(dir_entry(kValid, DWORD(i * 2), DWORD(i * 2 + 2)));
  return e;
}

TEST(DirCapacity, A64KiBImageHolds5461EntriesWithoutGrowing) {
  ImageOnly img(run_of(5460));
  // An entry takes 12 bytes, and 5461 * 12 = 65532, which leaves 4 of the 65536 bytes. The
  // terminator needs just its Status byte, so the image must not grow yet.
  KA::ensure_dir_room(*img.k, 1);
  EXPECT_EQ(KA::m_dwDirSize(*img.k), KELWAVE_DIR_IMAGE_SIZE);
  // Index 5459 is the last of the 5460 entries, so the new one goes into slot 5460, the last that
  // fits as a whole.
  KA::insert_dir_entry(*img.k, N, KA::m_pDirHeader(*img.k) + 5459, 1);
  EXPECT_EQ(KA::count_dir_entries(*img.k), 5461u);
  // The terminator's Status byte is the first of the last four bytes.
  EXPECT_EQ(reinterpret_cast<BYTE *>(KA::m_pDirHeader(*img.k))[65532], 0);
}

TEST(DirCapacity, OneMoreEntryDoublesTheImageAndKeepsItsContent) {
  const Entries full = run_of(5461);
  ImageOnly img(full);
  // 5461 + 2 entries need 5463 * 12 = 65556 bytes, more than the 65536 at hand. Room is reserved
  // for both edits below at once, since the split and the insert take one slot each and do not
  // grow the image themselves.
  KA::ensure_dir_room(*img.k, 2);
  EXPECT_EQ(KA::m_dwDirSize(*img.k), 2 * KELWAVE_DIR_IMAGE_SIZE);
  EXPECT_EQ(img.entries(), full);
  // The 2-byte entry at playback position 10920 is cut into 10920 to 10921 and 10921 to 10922. The
  // insert at the front then moves every entry across the old 64 KiB border, and the second half
  // must still be the last one.
  KA::split_dir_entry(*img.k, KA::m_pDirHeader(*img.k) + 5460, 10920, 10921);
  KA::insert_dir_entry(*img.k, N, KA::m_pDirHeader(*img.k), 0);
  EXPECT_EQ(KA::count_dir_entries(*img.k), 5463u);
  EXPECT_EQ(img.entries().back(), dir_entry(kValid, 10921, 10922));
}

TEST(DirCapacity, AnInsertWithoutReservedRoomIsRefusedAndChangesNothing) {
  const Entries full = run_of(5461);
  ImageOnly img(full);
  // The image is full, so moving the terminator up by one slot would write past its end. Both
  // operations have to notice this before they move anything; callers reserve with ensure_dir_room
  // first.
  EXPECT_THROW(KA::insert_dir_entry(*img.k, N, KA::m_pDirHeader(*img.k), 0), FFD_RESULT);
  EXPECT_THROW(KA::split_dir_entry(*img.k, KA::m_pDirHeader(*img.k), 0, 1), FFD_RESULT);
  EXPECT_EQ(img.entries(), full);
  EXPECT_EQ(KA::m_dwDirSize(*img.k), KELWAVE_DIR_IMAGE_SIZE);
}

// Rule (2a): the room an edit needs is had, or refused, before anything
// changed.
TEST(DirCapacity, FailedGrowthThrowsOutOfMemoryBeforeAnythingChanged) {
  KEL_NEEDS_LAYER_CONTROLS();
  const Entries full = run_of(5461);
  ImageOnly img(full);
  // Kept to show that after the failure the object still points to the same block, neither freed
  // nor exchanged.
  DIR_ENTRY *before = KA::m_pDirHeader(*img.k);
  kelplat_fault_arm("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY, 1);
  // Caught by hand because the value of the thrown code matters; EXPECT_THROW would check its type
  // alone.
  try {
    KA::ensure_dir_room(*img.k, 1);
    ADD_FAILURE() << "no throw";
  } catch (FFD_RESULT r) {
    EXPECT_EQ(r, FFD_ERROR_OUTOFMEMORY);
  }
  // This test has no fixture that would clear the fault, so it does so itself before it goes on.
  kelplat_fault_clear();
  EXPECT_EQ(KA::m_pDirHeader(*img.k), before);
  EXPECT_EQ(KA::m_dwDirSize(*img.k), KELWAVE_DIR_IMAGE_SIZE);
  EXPECT_EQ(img.entries(), full);
}

TEST(DirCapacity, TheLargestImageDoesNotGrowFurther) {
  const DWORD max_size = 16u * 1024u * 1024u;
  // The 1 taken off keeps a byte for the Status of the terminator: 16777215 / 12 gives 1398101
  // entries, which fill 16777212 of the 16777216 bytes. The image is thus full at the maximum
  // size, and one entry more would need a larger one.
  ImageOnly img(run_of((max_size - 1) / 12), max_size);
  try {
    KA::ensure_dir_room(*img.k, 1);
    ADD_FAILURE() << "no throw";
  } catch (FFD_RESULT r) {
    EXPECT_EQ(r, FFD_ERROR_OUTOFMEMORY);
  }
  EXPECT_EQ(KA::m_dwDirSize(*img.k), max_size);
}

// ---- Directory file -------------------------------------------------------------

class DirFile : public testing::Test {
 protected:
  // Declared first: the two paths below are built from it, and members are destroyed in reverse
  // order, so the directory outlives the object that holds files open in it.
  TempDir dir;
  std::string wav = dir.file("memo12.wav");
  std::string dirfile = dir.file("memo12.DIR");
  std::unique_ptr<CKelwav> k;
  // Preset to something other than FFD_NOERROR, so an opening that never stores its result fails
  // the assertion.
  FFD_RESULT err = 99;

  void TearDown() override {
    release(k);
    kelplat_fault_clear();
  }
  void open_rw() { k = create_file(wav, FFD_ACCESS_READWRITE, FFD_OPEN_EXISTING, &err); }
  // The .DIR files kept aside beside the dictation, by their bytes.
  std::vector<std::vector<uint8_t>> kept_aside() const {
    std::vector<std::vector<uint8_t>> out;
    for (const std::string &n : list_dir(dir.path()))
      if (n.rfind("memo12.DIR_", 0) == 0) out.push_back(read_bytes(dir.file(n)));
    return out;
  }
};

TEST_F(DirFile, ANewWaveFileGetsAnEmptyDirectoryFileThatTheFirstFlushFills) {
  k = create_file(wav, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &err);
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(std::string(KA::m_szDirFilePath(*k)), dirfile);
  EXPECT_EQ(read_bytes(dirfile).size(), 0u);
  EXPECT_EQ(KA::m_dwDirSize(*k), KELWAVE_DIR_IMAGE_SIZE);
  // A new file starts with one live entry of length zero, not with an empty list. The comparison
  // covers the whole image, the zeros behind the terminator included.
  const auto image = dir_file_bytes({dir_entry(kValid, 0, 0)});
  EXPECT_EQ(std::memcmp(KA::m_pDirHeader(*k), image.data(), image.size()), 0);

  // The second pass shows that a repeated flush leaves the same file, neither appended to nor cut.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(KA::flush_dir_file(*k), FFD_NOERROR);
    EXPECT_EQ(read_bytes(dirfile), image);
  }
}

TEST_F(DirFile, TheDirectoryFileTakesTheGrownSize) {
  k = create_file(wav, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &err);
  ASSERT_EQ(err, FFD_NOERROR);
  // The new file already has its one empty entry, so 1 + 5461 = 5462 entries need 65544 bytes and
  // the image doubles. The flush has to write the size of the image, not a fixed 64 KiB.
  KA::ensure_dir_room(*k, 5461);
  ASSERT_EQ(KA::flush_dir_file(*k), FFD_NOERROR);
  EXPECT_EQ(read_bytes(dirfile).size(), 2 * KELWAVE_DIR_IMAGE_SIZE);
}

TEST_F(DirFile, OnlyTheLastExtensionIsDropped) {
  wav = dir.file("a.b.wav");
  k = create_file(wav, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &err);
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(std::string(KA::m_szDirFilePath(*k)), dir.file("a.b.DIR"));
  EXPECT_TRUE(file_exists(dir.file("a.b.DIR")));
}

TEST_F(DirFile, APathWithoutFileNameIsRefused) {
  k = std::make_unique<CKelwav>();
  KA::m_bReadOnly(*k) = 0;
  try {
    // The path ends in a separator, so there is no name from which that of the directory file
    // could be made. The refusal has to come before a file is created, which the empty listing
    // below confirms.
    KA::create_directory_file(*k, (dir.path() + KEL_PATH_SEPARATOR).c_str(), FFD_CREATE_NEW);
    ADD_FAILURE() << "no throw";
  } catch (FFD_RESULT r) {
    EXPECT_EQ(r, FFD_FILE_IO_ERROR);
  }
  EXPECT_EQ(list_dir(dir.path()).size(), 0u);
}

struct TakeOverCase {
  const char *name;
  Entries on_disk;
  // Bytes of audio in the data chunk, against which the ranges on disk are checked.
  size_t data_size;
  Entries expected;
  bool taken_over;  // false: reset and seeded with the whole data chunk
};

class DirTakeOver : public DirFile, public testing::WithParamInterface<TakeOverCase> {};

// Rule (3a), rule (3c), rule (3d) and rule (3e): taken over when whole,
// repaired at the last live entry or behind a deleted range, else kept aside.
TEST_P(DirTakeOver, ChecksRepairsOrResets) {
  const TakeOverCase &c = GetParam();
  // Both files have to exist before the opening, because the check of the directory against the
  // data chunk is part of it.
  write_bytes(wav, pcm_wave(c.data_size));
  write_bytes(dirfile, dir_file_bytes(c.on_disk));
  open_rw();
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(dir_entries(*k), c.expected);
  // Deleted entries cover bytes of the data chunk but are not played, so the reported length
  // leaves them out: 4000 + 3000 = 7000 of 9000 for the row Matches.
  DWORD live = 0;
  for (const auto &e : c.expected)
    if (!(e.Status & DIR_ENTRY_DELETED)) live += e.Endpos - e.Startpos;
  EXPECT_EQ(KA::m_ffdDataLengthInBy(*k), live);
  if (c.taken_over) {
    EXPECT_EQ(KA::m_bNewDirFile(*k), 0u) << "the file beside the wave file stays in use";
  } else {
    // Guards the table itself: a row marked as reset has to expect one live entry over the whole
    // data chunk.
    EXPECT_EQ(c.expected, (Entries{dir_entry(kValid, 0, DWORD(c.data_size))}));
    // The one that did not match is kept aside, unchanged, for whoever
    // wants its edits; a new one takes its place.
    EXPECT_EQ(KA::m_bNewDirFile(*k), 1u);
    unsigned aside = 0;
    for (const std::string &n : list_dir(dir.path())) {
      // rfind with start position 0 compares the beginning of the name only, so this skips names
      // without the prefix, such as the wave file and the new directory file.
      if (n.rfind("memo12.DIR_", 0) != 0) continue;
      EXPECT_EQ(read_bytes(dir.file(n)), dir_file_bytes(c.on_disk)) << n;
      ++aside;
    }
    EXPECT_EQ(aside, 1u);
  }
}

const Entries kThree = {dir_entry(kValid, 0, 4000), dir_entry(kDeleted, 4000, 6000),
                        dir_entry(kValid, 6000, 9000)};

INSTANTIATE_TEST_SUITE_P(
    Table, DirTakeOver,
    testing::Values(
        TakeOverCase{"Matches", kThree, 9000, kThree, true},
        TakeOverCase{"DataGrew",
                     kThree,
                     9600,
                     {dir_entry(kValid, 0, 4000), dir_entry(kDeleted, 4000, 6000),
                      dir_entry(kValid, 6000, 9600)},
                     true},
        TakeOverCase{"DataShrank",
                     kThree,
                     8000,
                     {dir_entry(kValid, 0, 4000), dir_entry(kDeleted, 4000, 6000),
                      dir_entry(kValid, 6000, 8000)},
                     true},
        TakeOverCase{"LastRangeGone",
                     kThree,
                     6000,
                     {dir_entry(kValid, 0, 4000), dir_entry(kDeleted, 4000, 6000), dir_entry(kDeleted, 0, 0)},
                     true},
        // A session that ended between an append and its directory write,
        // behind a deleted tail: the block is covered as deleted, the edits
        // stay.
        TakeOverCase{"LastEntryDeleted",
                     {dir_entry(kValid, 0, 4000), dir_entry(kDeleted, 4000, 9000)},
                     9600,
                     {dir_entry(kValid, 0, 4000), dir_entry(kDeleted, 4000, 9000),
                      dir_entry(kDeleted, 9000, 9600)},
                     true},
        // Totals that add up to the data chunk, but some audio twice and
        // other audio never.
        TakeOverCase{"OverlapAddsUp",
                     {dir_entry(kValid, 0, 500), dir_entry(kValid, 0, 500)},
                     1000,
                     {dir_entry(kValid, 0, 1000)},
                     false},
        TakeOverCase{"GapAndOverlap",
                     {dir_entry(kValid, 0, 400), dir_entry(kDeleted, 300, 900)},
                     1000,
                     {dir_entry(kValid, 0, 1000)},
                     false},
        TakeOverCase{"SumWrapsAt32Bits",
                     Entries(4097, dir_entry(kValid, 0, 1u << 20)),
                     1u << 20,
                     {dir_entry(kValid, 0, 1u << 20)},
                     false},
        // Bytes the directory names are gone from the data chunk (a power
        // cut, rule (9a)): the entries are trimmed at its end, not reset.
        TakeOverCase{"LastStartsBeyondData",
                     kThree,
                     5000,
                     {dir_entry(kValid, 0, 4000), dir_entry(kDeleted, 4000, 5000)},
                     true},
        TakeOverCase{"CutInsideTheFirstEntry", kThree, 3000, {dir_entry(kValid, 0, 3000)}, true},
        // A first write behind the empty first range of a new file leaves it in
        // front; it must not be seeded with the data chunk a second time.
        TakeOverCase{"EmptyFirstRangeKept",
                     {dir_entry(kValid, 0, 0), dir_entry(kValid, 0, 100)},
                     100,
                     {dir_entry(kValid, 0, 0), dir_entry(kValid, 0, 100)},
                     true},
        TakeOverCase{"TerminatorOnlyEmptyData", {}, 0, {dir_entry(kValid, 0, 0)}, true},
        TakeOverCase{"TerminatorOnlyWithData", {}, 100, {dir_entry(kValid, 0, 100)}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DirFile, AGrownDirectoryFileIsTakenOverWithItsSize) {
  write_bytes(wav, pcm_wave(9000));
  // The image takes its size from the file; were it cut to 64 KiB, entries written after an
  // earlier growth would be lost.
  write_bytes(dirfile, dir_file_bytes(kThree, 2 * KELWAVE_DIR_IMAGE_SIZE));
  open_rw();
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(KA::m_dwDirSize(*k), 2 * KELWAVE_DIR_IMAGE_SIZE);
  EXPECT_EQ(dir_entries(*k), kThree);
}

// Rule (3g): a ".DIR" of a size no directory has is replaced, here an empty
// one.
TEST_F(DirFile, AnEmptyDirectoryFileIsReplacedAndTheAudioTakenInFileOrder) {
  write_bytes(wav, pcm_wave(3000));
  write_bytes(dirfile, {});
  open_rw();
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(dir_entries(*k), (Entries{dir_entry(kValid, 0, 3000)}));
  EXPECT_EQ(KA::m_bNewDirFile(*k), 1u);
  EXPECT_EQ(read_bytes(dirfile).size(), 0u);
  EXPECT_TRUE(kept_aside().empty()) << "an empty file holds no edits";
}

// A new directory file beside the .DIR is what a write-back killed before
// its rename left: the opening for writing removes it, the .DIR is the
// directory. The close removes one a failed removal left.
TEST_F(DirFile, ALeftoverNewDirectoryFileIsRemovedAtTheOpeningAndTheClose) {
  const std::string newfile = kel_dir_new_file_path(wav);
  EXPECT_EQ(newfile, dirfile + ".new");
  write_bytes(wav, pcm_wave(9000));
  write_bytes(dirfile, dir_file_bytes(kThree));
  write_bytes(newfile, dir_file_bytes({dir_entry(kValid, 0, 9000)}, 100));
  open_rw();
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(dir_entries(*k), kThree);
  EXPECT_FALSE(file_exists(newfile));
  write_bytes(newfile, {1, 2, 3});
  EXPECT_EQ(KA::close_dir_memory_mapping(*k), FFD_NOERROR);
  EXPECT_EQ(KA::delete_directory_file(*k), FFD_NOERROR);
  EXPECT_FALSE(file_exists(newfile));
  EXPECT_FALSE(file_exists(dirfile));
}

// The new file is made by the write-back itself: a link put where it goes
// is removed, never written through.
TEST_F(DirFile, TheNewDirectoryFileIsNeverWrittenThroughALink) {
#ifdef _WIN32
  GTEST_SKIP() << "not under the platform itself: Wine makes no symbolic links";
#endif
  KEL_NEEDS_LAYER_CONTROLS();
  k = create_file(wav, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &err);
  ASSERT_EQ(err, FFD_NOERROR);
  const std::string victim = dir.file("victim");
  write_bytes(victim, {7, 7, 7});
  ASSERT_EQ(KA::flush_dir_file(*k), FFD_NOERROR);  // the first image, in place
  std::filesystem::create_symlink(victim, kel_dir_new_file_path(wav));
  // A change over several pages: written through the new file.
  for (DWORD i = 0; i < 1000; ++i) KA::m_pDirHeader(*k)[i] = dir_entry(kValid, 0, 0);
  KA::mark_dir_changed(*k, KA::m_pDirHeader(*k), 1000);
  ASSERT_EQ(KA::flush_dir_file(*k), FFD_NOERROR);
  EXPECT_EQ(read_bytes(victim), (std::vector<uint8_t>{7, 7, 7}));
  EXPECT_EQ(read_bytes(dirfile), dir_file_bytes(Entries(1000, dir_entry(kValid, 0, 0))));
  EXPECT_FALSE(std::filesystem::is_symlink(dirfile));
  EXPECT_FALSE(file_exists(kel_dir_new_file_path(wav)));
}

// Which write-backs go through a new file: a change inside one page of the
// file is written at its place (the bytes that differ, the handle kept), a
// change over several pages or a grown image replaces the .DIR whole. A
// failed replacement leaves the .DIR as it was and answers the cause.
struct WriteBackCase {
  const char *name;
  DWORD first, count;  // entries changed (given Startpos 1)
  DWORD grow;          // entries ensure_dir_room is asked for
  bool replaced;
};

class DirWriteBack : public DirFile, public testing::WithParamInterface<WriteBackCase> {};

TEST_P(DirWriteBack, OnePageInPlaceElseANewFileRenamedOver) {
  KEL_NEEDS_LAYER_CONTROLS();
  const WriteBackCase &c = GetParam();
  Entries many;
  for (DWORD i = 0; i < 5000; ++i) many.push_back(dir_entry(kValid, 2 * i, 2 * i + 2));
  write_bytes(wav, pcm_wave(10000));
  write_bytes(dirfile, dir_file_bytes(many));
  open_rw();
  ASSERT_EQ(err, FFD_NOERROR);
  ASSERT_EQ(KA::flush_dir_file(*k), FFD_NOERROR) << "the image as read needs no write";
  if (c.grow) KA::ensure_dir_room(*k, c.grow);
  for (DWORD i = c.first; i < c.first + c.count; ++i) KA::m_pDirHeader(*k)[i].Startpos = 1;
  if (c.count) KA::mark_dir_changed(*k, &KA::m_pDirHeader(*k)[c.first], c.count);
  const auto before = read_bytes(dirfile);
  auto after = std::vector<uint8_t>(KA::m_dwDirSize(*k));
  std::memcpy(after.data(), KA::m_pDirHeader(*k), after.size());
  for (const FFD_RESULT expected : {FFD_ERR_NOT_ENOUGH_DSPACE, FFD_FILE_IO_ERROR}) {
    if (!c.replaced) break;
    // The new file's write fails: the .DIR keeps the last directory.
    const DWORD error = expected == FFD_ERR_NOT_ENOUGH_DSPACE ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
    kelplat_fault_arm("WriteFile", 1, error, 1);
    EXPECT_EQ(KA::flush_dir_file(*k), expected);
    kelplat_fault_clear();
    EXPECT_EQ(read_bytes(dirfile), before);
    EXPECT_FALSE(file_exists(kel_dir_new_file_path(wav)));
  }
  kelplat_fault_clear();
  ASSERT_EQ(KA::flush_dir_file(*k), FFD_NOERROR);
  EXPECT_EQ(kelplat_fault_calls("MoveFileExA"), c.replaced ? 1u : 0u);
  EXPECT_EQ(kelplat_fault_calls("CloseHandle") > 0, c.replaced)
      << "the handle stays open for a write in place";
  EXPECT_EQ(read_bytes(dirfile), after);
  EXPECT_FALSE(file_exists(kel_dir_new_file_path(wav)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirWriteBack,
    testing::Values(WriteBackCase{"OneEntry", 3, 1, 0, false},
                    // Entry 341 spans bytes 4092 to 4104; only its Startpos,
                    // past the page boundary, differs.
                    WriteBackCase{"OneEntryOverAPageBoundaryOneFieldChanged", 341, 1, 0, false},
                    WriteBackCase{"EntriesOfOnePage", 342, 340, 0, false},
                    WriteBackCase{"EntriesOverTwoPages", 300, 100, 0, true},
                    WriteBackCase{"AllEntries", 0, 5000, 0, true},
                    // Room for 500 more entries: the file takes the new size.
                    WriteBackCase{"GrownImage", 3, 1, 500, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A damaged directory file must never be read or written outside its image;
// it is reset like one that does not match.
struct DamagedCase {
  const char *name;
  std::vector<uint8_t> bytes;
};

class DirDamaged : public DirFile, public testing::WithParamInterface<DamagedCase> {};

TEST_P(DirDamaged, IsResetAndTheAudioTakenInFileOrder) {
  write_bytes(wav, pcm_wave(1000));
  write_bytes(dirfile, GetParam().bytes);
  TraceCapture trace;
  open_rw();
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(dir_entries(*k), (Entries{dir_entry(kValid, 0, 1000)}));
  EXPECT_EQ(KA::m_ffdDataLengthInBy(*k), 1000u);
  EXPECT_GE(KA::m_dwDirSize(*k), 12u);
  // It may hold somebody's edits: kept aside unchanged, whatever its size.
  EXPECT_EQ(kept_aside(), (std::vector<std::vector<uint8_t>>{GetParam().bytes}));
}

std::vector<uint8_t> no_terminator() {
  std::vector<uint8_t> b(KELWAVE_DIR_IMAGE_SIZE);
  // Sets the Status byte of each 12-byte slot, including the one at 65532 where the terminator of
  // a full image stands, so a search for a zero Status finds none within the image.
  for (size_t i = 0; i < b.size(); i += 12) b[i] = 1;
  return b;
}
std::vector<uint8_t> garbage_behind_terminator() {
  auto b = dir_file_bytes({dir_entry(kValid, 0, 1000)});
  // Starts behind the first entry. Each further slot gets a zero Status, which makes a valid
  // terminator at offset 12, but 0xEE in its other bytes.
  for (size_t i = 12; i < b.size(); ++i) b[i] = (i % 12 == 0) ? 0 : 0xEE;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirDamaged,
    testing::Values(
        DamagedCase{"OneByte", {1}}, DamagedCase{"SmallerThanAnEntry", {1, 0, 0, 0, 0}},  // rule (3g)
        DamagedCase{"OneEntryNoTerminator", dir_file_bytes({dir_entry(kValid, 0, 1000)}, 12)},
        DamagedCase{"NoTerminatorInImage", no_terminator()},
        DamagedCase{"StartAfterEnd",
                    dir_file_bytes({dir_entry(kValid, 500, 400), dir_entry(kValid, 0, 1100)})},
        DamagedCase{"EndBeyondDataChunk",
                    dir_file_bytes({dir_entry(kValid, 1500, 2000), dir_entry(kValid, 0, 500)})},
        DamagedCase{"SumWrapsAround",
                    dir_file_bytes({dir_entry(kValid, 0, 0xFFFFFFFFu), dir_entry(kValid, 0, 1001)})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DirFile, BytesBehindTheTerminatorAreClearedSoInsertsFindAZeroSlot) {
  write_bytes(wav, pcm_wave(1000));
  write_bytes(dirfile, garbage_behind_terminator());
  open_rw();
  ASSERT_EQ(err, FFD_NOERROR);
  const BYTE *p = reinterpret_cast<const BYTE *>(KA::m_pDirHeader(*k));
  // ASSERT stops at the first byte that is not zero; otherwise a failure could print more than
  // 65000 messages.
  for (size_t i = 12; i < KELWAVE_DIR_IMAGE_SIZE; ++i) ASSERT_EQ(p[i], 0) << i;
}

// Rule (3g), for a size over 16 MiB.
TEST_F(DirFile, AnOversizedDirectoryFileIsKeptAsideAndReplaced) {
  write_bytes(wav, pcm_wave(1000));
  write_bytes(dirfile, dir_file_bytes({dir_entry(kValid, 0, 1000)}));
  std::filesystem::resize_file(dirfile, 16u * 1024u * 1024u + 1);
  open_rw();
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(KA::m_dwDirSize(*k), KELWAVE_DIR_IMAGE_SIZE);
  EXPECT_EQ(read_bytes(dirfile).size(), 0u);
  EXPECT_EQ(dir_entries(*k), (Entries{dir_entry(kValid, 0, 1000)}));
  const auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].size(), 16u * 1024u * 1024u + 1);
}

// Rule (3j).
TEST_F(DirFile, ReadOnlyOpeningUsesAnonymousMemoryAndLeavesADirectoryFileAlone) {
  write_bytes(wav, pcm_wave(9000));
  const auto on_disk = dir_file_bytes({dir_entry(kValid, 0, 100)});
  write_bytes(dirfile, on_disk);
  // Taken before the opening and compared after the release, so a handle left over from the
  // anonymous memory would be noticed.
  const HandleWatch handles;
  k = create_file(wav, FFD_ACCESS_READ, FFD_OPEN_EXISTING, &err);
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(KA::m_bDirMapped(*k), 1u);
  EXPECT_EQ(std::string(KA::m_szDirFilePath(*k)), "");
  EXPECT_EQ(KA::m_dwDirSize(*k), KELWAVE_DIR_IMAGE_SIZE);
  // The file on disk names only bytes 0 to 100, so the full 9000 prove that it was not read.
  EXPECT_EQ(dir_entries(*k), (Entries{dir_entry(kValid, 0, 9000)}));
  // With an empty path there is nothing to delete, and this counts as success. The directory file
  // beside the wave file must survive the call, as the comparison after the release shows.
  EXPECT_EQ(KA::delete_directory_file(*k), FFD_NOERROR);
  try {
    KA::ensure_dir_room(*k, 5461);
    ADD_FAILURE() << "no throw";
  } catch (FFD_RESULT r) {
    EXPECT_EQ(r, FFD_ERROR_READ_ONLY);
  }
  release(k);
  EXPECT_EQ(read_bytes(dirfile), on_disk);
  handles.expect_unchanged();
}

TEST_F(DirFile, AFailedWriteBackKeepsTheImageAndReportsTheFailure) {
  KEL_NEEDS_LAYER_CONTROLS();
  k = create_file(wav, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &err);
  ASSERT_EQ(err, FFD_NOERROR);
  KA::m_pDirHeader(*k)[0].Endpos = 2;
  kelplat_fault_arm("WriteFile", 1, ERROR_DISK_FULL, 1);
  EXPECT_EQ(KA::flush_dir_file(*k), FFD_ERR_NOT_ENOUGH_DSPACE);
  EXPECT_EQ(KA::m_pDirHeader(*k)[0].Endpos, 2u);
  kelplat_fault_clear();
  // The file's size is not known now: the image goes whole through a new
  // file (the template, the new file, the .DIR opened again after the
  // rename).
  kelplat_fault_arm("CreateFileA", 3, ERROR_SHARING_VIOLATION, 1);
  EXPECT_EQ(KA::flush_dir_file(*k), FFD_FILE_IO_ERROR);
  EXPECT_EQ(KA::m_hDirFile(*k), nullptr);
  kelplat_fault_clear();
  EXPECT_EQ(read_bytes(dirfile).size(), KELWAVE_DIR_IMAGE_SIZE) << "written before the reopen failed";
}

// One failed close or reopen of the directory file must not leave every
// later edit unwritten: the next write-back opens the file again.
TEST_F(DirFile, AWriteBackAfterALostHandleOpensTheFileAgain) {
  KEL_NEEDS_LAYER_CONTROLS();
  // The two steps behind the write at which the handle can be lost: the closing and the opening
  // again.
  for (const char *service : {"CloseHandle", "CreateFileA"}) {
    SCOPED_TRACE(service);
    k = create_file(wav, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &err);
    ASSERT_EQ(err, FFD_NOERROR);
    kelplat_fault_arm(service, 1, ERROR_SHARING_VIOLATION, 1);
    EXPECT_EQ(KA::flush_dir_file(*k), FFD_FILE_IO_ERROR);
    kelplat_fault_clear();
    EXPECT_EQ(KA::m_hDirFile(*k), nullptr) << "the lost handle is not kept";
    KA::m_pDirHeader(*k)[0].Endpos = 7;  // an edit after the failure
    // The entry was changed through the raw pointer, so the image has to be marked as changed for
    // the write-back to take it up.
    KA::mark_dir_changed_all(*k);
    EXPECT_EQ(KA::flush_dir_file(*k), FFD_NOERROR);
    EXPECT_NE(KA::m_hDirFile(*k), nullptr);
    EXPECT_EQ(read_bytes(dirfile), dir_file_bytes({dir_entry(kValid, 0, 7)})) << "the edit reached the file";
    // The next pass creates the wave file anew with FFD_CREATE_NEW, so the object has to let go of
    // both files and both have to be removed first.
    release(k);
    std::filesystem::remove(wav);
    std::filesystem::remove(dirfile);
  }
}

TEST_F(DirFile, ClosingTriesEveryStepAndClearsWhatItReleased) {
  KEL_NEEDS_LAYER_CONTROLS();
  k = create_file(wav, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &err);
  ASSERT_EQ(err, FFD_NOERROR);
  kelplat_fault_arm("CloseHandle", 1, ERROR_INVALID_HANDLE, 1);
  // The first failure is reported, yet the remaining steps still run: the image is released
  // although the handle could not be closed.
  EXPECT_EQ(KA::close_dir_memory_mapping(*k), FFD_FILE_IO_ERROR);
  EXPECT_EQ(KA::m_pDirHeader(*k), nullptr) << "the image went although the close failed";
  EXPECT_NE(KA::m_hDirFile(*k), nullptr) << "the failed step keeps its member";
  // Without this the release in TearDown would try to close the same handle value a second time.
  KA::m_hDirFile(*k) = nullptr;  // the platform let the handle go all the same
}

TEST_F(DirFile, DeletingAMissingDirectoryFileSucceedsAtOnce) {
  k = create_file(wav, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &err);
  ASSERT_EQ(err, FFD_NOERROR);
  // The object holds the directory file open without delete sharing, so it has to let go before
  // the file can be removed behind its back.
  ASSERT_EQ(KA::close_dir_memory_mapping(*k), FFD_NOERROR);
  std::filesystem::remove(dirfile);
  kelplat_fault_clear();
  EXPECT_EQ(KA::delete_directory_file(*k), FFD_NOERROR);
  // A missing file is the wanted state already, so there is no retry and no pause; the stored path
  // is cleared as after a real deletion.
  EXPECT_LAYER_CALLS("Sleep", 0u);
  EXPECT_EQ(std::string(KA::m_szDirFilePath(*k)), "");
}

TEST_F(DirFile, DeletingADirectoryFileHeldOpenGivesUpAfterTenTries) {
  k = create_file(wav, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &err);
  ASSERT_EQ(err, FFD_NOERROR);
  kelplat_fault_clear();
  // The object still holds the file without delete sharing.
  EXPECT_EQ(KA::delete_directory_file(*k), FFD_FILE_IO_ERROR);
  EXPECT_LAYER_CALLS("DeleteFileA", 10u);
  // The pause doubles from try to try and also follows the last one, hence ten pauses for ten
  // tries.
  EXPECT_LAYER_CALLS("Sleep", 10u) << "1 + 2 + ... + 512 = 1023 ms of pauses";
  EXPECT_TRUE(file_exists(dirfile));
  ASSERT_EQ(KA::close_dir_memory_mapping(*k), FFD_NOERROR);
  // The failed call kept the stored path, so the same call succeeds once the handle is closed.
  EXPECT_EQ(KA::delete_directory_file(*k), FFD_NOERROR);
  EXPECT_FALSE(file_exists(dirfile));
}

}  // namespace
