// Recording and editing: inserts and overwrites spliced into the directory,
// deletes with their undo marks, the directory file after every edit, the
// periodic reopen of the wave file, the refusals, and the failures after
// which every byte of the data chunk must still lie in exactly one entry.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kel_dictation.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;

// Through a stream: GCC 12 at -O3 (the Windows build) takes the chain of
// string additions for an overlapping copy.
std::string describe(const Entries &es) {
  std::ostringstream s;
  for (const DIR_ENTRY &e : es)
    s << "{" << static_cast<unsigned>(e.Status) << "," << e.Startpos << "," << e.Endpos << "}";
  return s.str();
}

// Both sides are compared as text, so a mismatch prints the two directories in full, for example
// {1,0,1000}{3,1000,1600} with status, start and end of each entry.
#define EXPECT_ENTRIES(d, ...) EXPECT_EQ(describe((d).entries()), describe(Entries{__VA_ARGS__}))

// Playback bytes as a plain vector: what the host should hear.
struct Model {
  // Playback order, not file order: bytes taken out by an edit are really gone here, while the
  // data chunk of the dictation keeps them under a deleted entry.
  Bytes audio;
  // Must not exceed audio.size(), because the edits below use it for iterator arithmetic without a
  // check.
  uint32_t pos = 0;
  // Leaves pos behind the new block, so that inserts in a row line up one after the other.
  void insert(const Bytes &b) {
    audio.insert(audio.begin() + pos, b.begin(), b.end());
    pos += static_cast<uint32_t>(b.size());
  }
  void overwrite(const Bytes &b) {
    // The range to replace is cut off at the end of the audio. With 1000 bytes, pos 800 and a
    // block of 400, end is 1000: 200 bytes go, 400 come in, and both the length and pos become
    // 1200.
    const size_t end = std::min(audio.size(), static_cast<size_t>(pos) + b.size());
    audio.erase(audio.begin() + pos, audio.begin() + static_cast<std::ptrdiff_t>(end));
    insert(b);
  }
  // Leaves pos where it is, so that a second erase takes the bytes which followed the first range.
  // A count beyond the end removes what is left.
  void erase(uint32_t n) {
    const size_t end = std::min(audio.size(), static_cast<size_t>(pos) + n);
    audio.erase(audio.begin() + pos, audio.begin() + static_cast<std::ptrdiff_t>(end));
  }
};

// Performs each edit twice, on the dictation and on the model, so that a test can compare the two
// after any sequence of edits.
struct EditFixture : testing::Test {
  TempDir dir;
  // Declared after dir because it is built from dir. Members are destroyed in reverse order, so
  // the dictation goes before its directory does.
  Dictation d{dir};
  Model m;
  // Raised before each block, so that no two blocks of a test are made from the same seed and a
  // misplaced block can show in the comparison.
  uint32_t seed = 100;
  // Runs even when a test ended early on a failed ASSERT, so an armed fault does not reach the
  // next test.
  void TearDown() override { kelplat_fault_clear(); }
  void insert(uint32_t n) {
    const Bytes b = pattern(n, ++seed);
    // A failed ASSERT returns from this helper, not from the test that called it. The model is
    // then left without the block that the dictation refused.
    ASSERT_EQ(d.write(b), FFD_NOERROR);
    m.insert(b);
  }
  void overwrite(uint32_t n) {
    const Bytes b = pattern(n, ++seed);
    ASSERT_EQ(d.write(b, FFD_METHOD_OVERWRITE), FFD_NOERROR);
    m.overwrite(b);
  }
  void erase(uint32_t n) {
    ASSERT_EQ(d.del(n), FFD_NOERROR);
    m.erase(n);
  }
  // The model follows the position that the dictation answers, not the one asked for.
  void seek(uint32_t p) { m.pos = d.seek(p); }
  // Position, length and audio are checked against the model. The last check covers what playback
  // cannot show: bytes of the data chunk that no entry, or more than one, accounts for.
  void expect_model() {
    let_go_of_file(d);
    EXPECT_EQ(d.pos(), m.pos);
    EXPECT_EQ(d.length(), m.audio.size());
    EXPECT_EQ(d.oracle(), m.audio);
    d.expect_every_byte_in_one_entry();
  }
};

// ---- The worked example, step by step -------------------------------------

struct ExampleStep {
  const char *what;
  std::function<void(EditFixture &)> op;
  // The directory, and below it the position and length, as they must be after op. Each step
  // starts from the result of the one before, so the order of the table matters.
  Entries entries;
  uint32_t pos;
  uint32_t length;
};

TEST_F(EditFixture, WorkedExampleHoldsStepByStepWithTheDirectoryFile) {
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  EXPECT_ENTRIES(d, dir_entry(kValid, 0, 0));
  EXPECT_TRUE(d.dir_file().empty()) << "a new directory file is empty until the first edit";

  const std::vector<ExampleStep> steps = {
      {"write 3000, insert",
       [](EditFixture &f) { f.insert(3000); },
       {dir_entry(kValid, 0, 3000)},
       3000,
       3000},
      {"write 1000, insert (entry grown)",
       [](EditFixture &f) { f.insert(1000); },
       {dir_entry(kValid, 0, 4000)},
       4000,
       4000},
      {"seek 1000, write 500, insert",
       [](EditFixture &f) {
         f.seek(1000);
         f.insert(500);
       },
       {dir_entry(kValid, 0, 1000), dir_entry(kValid, 4000, 4500), dir_entry(kValid, 1000, 4000)},
       1500,
       4500},
      {"write 500, insert",
       [](EditFixture &f) { f.insert(500); },
       {dir_entry(kValid, 0, 1000), dir_entry(kValid, 4000, 5000), dir_entry(kValid, 1000, 4000)},
       2000,
       5000},
      {"write 600, overwrite",
       [](EditFixture &f) { f.overwrite(600); },
       {dir_entry(kValid, 0, 1000), dir_entry(kValid, 4000, 5600), dir_entry(kDeleted, 1000, 1600),
        dir_entry(kValid, 1600, 4000)},
       2600,
       5000},
      {"delete 400",
       [](EditFixture &f) { f.erase(400); },
       {dir_entry(kValid, 0, 1000), dir_entry(kValid, 4000, 5600), dir_entry(kDeleted, 1000, 1600),
        dir_entry(kUndoable, 1600, 2000), dir_entry(kValid, 2000, 4000)},
       2600,
       4600},
  };
  for (const ExampleStep &s : steps) {
    SCOPED_TRACE(s.what);
    s.op(*this);
    EXPECT_EQ(describe(d.entries()), describe(s.entries));
    EXPECT_EQ(d.pos(), s.pos);
    EXPECT_EQ(d.length(), s.length);
    EXPECT_EQ(d.dir_file(), dir_file_bytes(s.entries));
    EXPECT_EQ(KA::m_bModified(d.k()), 1u);
    expect_model();
  }
  EXPECT_EQ(d.read_all(), m.audio);
}

// ---- Inserts --------------------------------------------------------------

TEST_F(EditFixture, RecordingBlockAfterBlockGrowsOneEntry) {
  // Each block starts in the file where the only entry ends, and the position is at that end too,
  // so the entry can grow: 50 blocks of 640 bytes make 32000.
  for (int i = 0; i < 50; ++i) {
    insert(640);
    // An ASSERT, so that the first block which gets an entry of its own ends the test and is the
    // one named.
    ASSERT_EQ(d.entries().size(), 1u) << "after block " << i;
  }
  EXPECT_ENTRIES(d, dir_entry(kValid, 0, 32000));
  EXPECT_EQ(KA::m_bDataWritten(d.k()), 1u);
  expect_model();
}

struct InsertCase {
  // Becomes part of the test's name, for which the test library wants letters and digits only, and
  // no name twice.
  const char *name;
  // Counted in playback bytes, not as an offset into the data chunk.
  uint32_t at;
  Entries entries;
};

class Insert : public EditFixture, public testing::WithParamInterface<InsertCase> {};

// Starting from {1, 0, 1000}, {1, 2000, 3000}, {3, 1000, 2000}: audio 0-1000
// then 2000-3000, with a deleted range between them in the file; a block of
// 200 bytes goes to data offset 3000, behind the data chunk (rule (1a)).
TEST_P(Insert, SplicesTheBlockAtThePosition) {
  insert(2000);
  seek(1000);
  erase(1000);   // {1,0,1000} {11,1000,2000}
  insert(1000);  // grows nothing: the first entry ends at 1000, the block starts at 2000
  ASSERT_EQ(describe(d.entries()), describe({dir_entry(kValid, 0, 1000), dir_entry(kValid, 2000, 3000),
                                             dir_entry(kUndoable, 1000, 2000)}));
  const InsertCase &c = GetParam();
  seek(c.at);
  insert(200);
  EXPECT_EQ(describe(d.entries()), describe(c.entries));
  expect_model();
}

INSTANTIATE_TEST_SUITE_P(
    Positions, Insert,
    testing::Values(
        InsertCase{"AtZeroInFrontOfEntry0",
                   0,
                   {dir_entry(kValid, 3000, 3200), dir_entry(kValid, 0, 1000), dir_entry(kValid, 2000, 3000),
                    dir_entry(kUndoable, 1000, 2000)}},
        InsertCase{"OnABorder",
                   1000,
                   {dir_entry(kValid, 0, 1000), dir_entry(kValid, 3000, 3200), dir_entry(kValid, 2000, 3000),
                    dir_entry(kUndoable, 1000, 2000)}},
        InsertCase{"OnTheBorderWhereTheBlockContinuesTheEntry",
                   2000,
                   {dir_entry(kValid, 0, 1000), dir_entry(kValid, 2000, 3200),
                    dir_entry(kUndoable, 1000, 2000)}},
        InsertCase{"InsideAnEntry",
                   400,
                   {dir_entry(kValid, 0, 400), dir_entry(kValid, 3000, 3200), dir_entry(kValid, 400, 1000),
                    dir_entry(kValid, 2000, 3000), dir_entry(kUndoable, 1000, 2000)}}),
    [](const testing::TestParamInfo<InsertCase> &i) { return std::string(i.param.name); });

// ---- Overwrites -----------------------------------------------------------

struct OverwriteCase {
  const char *name;
  uint32_t at;
  uint32_t n;
  Entries entries;
  // The playback length afterwards, which exceeds the 1000 bytes of the start only where the block
  // runs past the old end.
  uint32_t length;
};

class Overwrite : public EditFixture, public testing::WithParamInterface<OverwriteCase> {};

TEST_P(Overwrite, ReplacesAsManyBytesAsTheBlockHolds) {
  const OverwriteCase &c = GetParam();
  insert(1000);
  seek(c.at);
  overwrite(c.n);
  EXPECT_EQ(describe(d.entries()), describe(c.entries));
  EXPECT_EQ(d.length(), c.length);
  // The position moves by the whole block even where fewer old bytes were replaced: 800 + 400
  // gives 1200.
  EXPECT_EQ(d.pos(), c.at + c.n);
  expect_model();
}

INSTANTIATE_TEST_SUITE_P(
    Positions, Overwrite,
    testing::Values(OverwriteCase{"AtTheEndLikeAnInsert", 1000, 400, {dir_entry(kValid, 0, 1400)}, 1400},
                    OverwriteCase{"PastTheOldEnd",
                                  800,
                                  400,
                                  {dir_entry(kValid, 0, 800), dir_entry(kValid, 1000, 1400),
                                   dir_entry(kDeleted, 800, 1000)},
                                  1200},
                    OverwriteCase{"Inside",
                                  200,
                                  200,
                                  {dir_entry(kValid, 0, 200), dir_entry(kValid, 1000, 1200),
                                   dir_entry(kDeleted, 200, 400), dir_entry(kValid, 400, 1000)},
                                  1000},
                    OverwriteCase{"AtZero",
                                  0,
                                  1000,
                                  {dir_entry(kValid, 1000, 2000), dir_entry(kDeleted, 0, 1000)},
                                  1000}),
    [](const testing::TestParamInfo<OverwriteCase> &i) { return std::string(i.param.name); });

TEST_F(EditFixture, WritesLeaveTheLastDeleteUndoable) {
  insert(2000);
  seek(500);
  erase(500);  // {1,0,500} {11,500,1000} {1,1000,2000}
  // Goes in right at the deleted range, the place where the mark would most easily be disturbed.
  // The overwrite at 0 then adds a deleted entry of its own, which must not take the mark either.
  insert(100);
  seek(0);
  overwrite(100);
  // Counted because the checks inside the loop would all pass if no undoable entry were left.
  int undoable = 0;
  for (const DIR_ENTRY &e : d.entries()) {
    if (e.Status == kUndoable) {
      ++undoable;
      EXPECT_EQ(e.Startpos, 500u);
      EXPECT_EQ(e.Endpos, 1000u);
    }
    EXPECT_TRUE(e.Status == kValid || e.Status == kDeleted || e.Status == kUndoable);
  }
  EXPECT_EQ(undoable, 1) << describe(d.entries());
  expect_model();
}

// ---- Deletes ----------------------------------------------------------------

TEST_F(EditFixture, SecondDeleteInARowTakesTheUndoMarkOfTheFirst) {
  insert(3000);
  seek(500);
  erase(500);
  erase(500);
  EXPECT_ENTRIES(d, dir_entry(kValid, 0, 500), dir_entry(kDeleted, 500, 1000),
                 dir_entry(kUndoable, 1000, 1500), dir_entry(kValid, 1500, 3000));
  expect_model();
}

TEST_F(EditFixture, DeleteOfMoreThanRemainsRemovesEverythingBehind) {
  insert(1000);
  seek(0);
  insert(1000);  // {1,1000,2000} {1,0,1000}
  seek(600);
  erase(100000);
  EXPECT_ENTRIES(d, dir_entry(kValid, 1000, 1600), dir_entry(kUndoable, 1600, 2000),
                 dir_entry(kUndoable, 0, 1000));
  EXPECT_EQ(d.length(), 600u);
  EXPECT_EQ(d.pos(), 600u);
  expect_model();
}

TEST_F(EditFixture, DeletesThatRemoveNothingStillWriteTheDirectory) {
  KEL_NEEDS_LAYER_CONTROLS();
  insert(1000);
  seek(200);
  erase(200);  // undoable
  const Entries before = d.entries();
  struct Case {
    const char *what;
    uint32_t pos;
    uint32_t n;
  };
  // After the preparation the audio is 800 bytes long, so 800 is its end and nothing follows. The
  // second case stands right at the deleted range and asks for no bytes.
  for (const Case &c : {Case{"at the end", 800, 200}, Case{"of 0 bytes", 200, 0}}) {
    SCOPED_TRACE(c.what);
    seek(c.pos);
    // Cleared after the seek, so that the 1 expected below must come from this delete and not from
    // the preparation.
    KA::m_bModified(d.k()) = 0;
    kelplat_fault_clear();
    EXPECT_EQ(d.del(c.n), FFD_NOERROR);
    EXPECT_EQ(KA::m_bModified(d.k()), 1u);
    EXPECT_EQ(d.dir_file(), dir_file_bytes(before)) << "the directory file holds the directory";
    EXPECT_EQ(describe(d.entries()), describe(before)) << "the previous delete stays undoable";
    EXPECT_EQ(d.pos(), c.pos);
  }
}

// A new dictation's directory file is empty until the first edit, which
// gives it the image's size even when it removes nothing.
TEST(FirstEdit, ADeleteThatRemovesNothingGivesTheDirectoryFileItsSize) {
  TempDir dir;
  Dictation d(dir);
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  EXPECT_TRUE(d.dir_file().empty());
  EXPECT_EQ(d.del(0), FFD_NOERROR);
  EXPECT_EQ(d.dir_file(), dir_file_bytes({dir_entry(kValid, 0, 0)}));
}

// ---- Refusals -----------------------------------------------------------------

TEST_F(EditFixture, RefusedEditsChangeNothing) {
  insert(1000);
  seek(400);
  KA::m_bModified(d.k()) = 0;
  KA::m_bDataWritten(d.k()) = 0;
  const Bytes odd = pattern(3, 1);
  struct Case {
    const char *what;
    std::function<FFD_RESULT()> call;
    FFD_RESULT result;
  };
  const std::vector<Case> cases = {
      {"write of an odd count", [&] { return d.write(odd); }, FFD_GRANULARITY_ERROR},
      {"overwrite of an odd count", [&] { return d.write(odd, FFD_METHOD_OVERWRITE); },
       FFD_GRANULARITY_ERROR},
      {"delete of an odd count", [&] { return d.del(3); }, FFD_GRANULARITY_ERROR},
      {"write of 0 bytes", [&] { return d.write({}); }, FFD_NOERROR},
      {"write without a buffer", [&] { return d.k().FFDWriteData(1, 2, nullptr); }, FFD_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_ENTRIES(d, dir_entry(kValid, 0, 1000));
    EXPECT_EQ(d.pos(), 400u);
    EXPECT_EQ(d.length(), 1000u);
    EXPECT_EQ(KA::m_bModified(d.k()), 0u);
    EXPECT_EQ(KA::m_bDataWritten(d.k()), 0u);
  }
  let_go_of_file(d);
  EXPECT_EQ(d.data_chunk().size(), 1000u);
}

TEST(ReadOnlyEdits, WriteAndDeleteAreRefused) {
  TempDir dir;
  std::string path;
  {
    // The writer lives in a scope of its own, so that it is gone before the file is read for
    // comparison and opened for reading. The path is copied out for that reason.
    Dictation w(dir);
    ASSERT_EQ(w.write(pattern(1000, 1)), FFD_NOERROR);
    path = w.path();
  }
  const Bytes file_before = read_bytes(path);
  Dictation r(path, FFD_ACCESS_READ);
  ASSERT_EQ(r.create_error(), FFD_NOERROR);
  EXPECT_EQ(r.write(pattern(100, 2)), FFD_ERROR_READ_ONLY);
  EXPECT_EQ(r.write(pattern(100, 2), FFD_METHOD_OVERWRITE), FFD_ERROR_READ_ONLY);
  // An empty write succeeds on a writable dictation, but here the access decides first.
  EXPECT_EQ(r.write({}), FFD_ERROR_READ_ONLY);
  EXPECT_EQ(r.del(100), FFD_ERROR_READ_ONLY);
  EXPECT_EQ(KA::m_bModified(r.k()), 0u);
  EXPECT_EQ(r.length(), 1000u);
  EXPECT_EQ(read_bytes(path), file_before);
}

// ---- Reopen of the wave file -------------------------------------------------

TEST(Reopen, GsmAt1625BytesPerSecondReopensOnEvery24thBlock) {
  KEL_NEEDS_LAYER_CONTROLS();
  TempDir dir;
  Dictation d(dir, gsm_8k());
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  // The counts start again here, so that opening the file for the new dictation is not among them.
  kelplat_fault_clear();
  // 72 blocks make three rounds of 24. After 23 blocks, 1495 bytes, no reopen has happened yet;
  // the 24th brings the count to 1560 and the reopen.
  for (unsigned block = 1; block <= 72; ++block) {
    ASSERT_EQ(d.write(pattern(65, block)), FFD_NOERROR);
    // Whole-number division: 0 up to block 23, 1 from block 24 to 47, then 2, and 3 at block 72.
    EXPECT_EQ(kelplat_fault_calls("mmioOpenA"), block / 24) << "after block " << block;
    EXPECT_EQ(kelplat_fault_calls("mmioClose"), block / 24) << "after block " << block;
    // The block that causes the reopen is not counted toward the next one: 0 after block 24, 65
    // after block 25.
    EXPECT_EQ(KA::m_dwBytesSinceReopen(d.k()), (block % 24) * 65u);
  }
  // A reopen does not interrupt the growing of the entry.
  EXPECT_ENTRIES(d, dir_entry(kValid, 0, 72 * 65));
  kelplat_fault_clear();
}

// ---- Failures after the block reached the data chunk ---------------------------
// Rule (2d): the block gets a deleted entry of its own, and the directory
// file says so.

// 23 GSM blocks of 65 bytes at 1625 bytes per second, then a 24th whose
// reopen of the wave file fails: the write answers 29 and the handle is
// lost. *audio is the playback of the 23 blocks.
void write_until_the_reopen_fails(Dictation &d, Bytes *audio, bool store_first = false) {
  for (unsigned block = 1; block <= 23; ++block) {
    const Bytes b = pattern(65, block);
    ASSERT_EQ(d.write(b), FFD_NOERROR);
    audio->insert(audio->end(), b.begin(), b.end());
  }
  // Stored before the failing write, so that a later restore has to give the audio of the 23
  // blocks.
  if (store_first) {
    ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  }
  kelplat_fault_clear();
  // With the counts just cleared, the first mmioOpenA from here on is the reopen that the 24th
  // block causes.
  kelplat_fault_arm("mmioOpenA", 1, MMIOERR_CANNOTOPEN, 1);
  EXPECT_EQ(d.write(pattern(65, 24)), FFD_FILE_IO_ERROR);
  EXPECT_EQ(KA::m_hMmio(d.k()), nullptr);
}

TEST(FailedWrite, FailedReopenCoversTheBlockAndLaterCallsReopenFirst) {
  KEL_NEEDS_LAYER_CONTROLS();
  TempDir dir;
  Dictation d(dir, gsm_8k());
  Bytes audio;
  write_until_the_reopen_fails(d, &audio);
  EXPECT_EQ(d.pos(), 23u * 65);
  EXPECT_EQ(d.length(), 23u * 65);
  // The 65 bytes at 1495-1560 are in the file although the write failed. As a deleted entry they
  // are accounted for but do not play, and position and length stay at 1495.
  EXPECT_ENTRIES(d, dir_entry(kValid, 0, 23 * 65), dir_entry(kDeleted, 23 * 65, 24 * 65));
  EXPECT_EQ(d.dir_file(), dir_file_bytes(d.entries())) << "the cover is on disk";
  d.expect_every_byte_in_one_entry();
  kelplat_fault_clear();

  EXPECT_EQ(d.read_all(), audio) << "a read opens the file again";
  ASSERT_NE(KA::m_hMmio(d.k()), nullptr);
  // Loses the handle a second time, now without a fault. The comma makes mmioClose run on the old
  // handle before the null is stored.
  KA::m_hMmio(d.k()) = (mmioClose(KA::m_hMmio(d.k()), 0), nullptr);
  const Bytes next = pattern(65, 25);
  EXPECT_EQ(d.write(next), FFD_NOERROR) << "a write opens the file again";
  audio.insert(audio.end(), next.begin(), next.end());
  EXPECT_EQ(d.read_all(), audio);
  d.expect_every_byte_in_one_entry();
}

// A close, a restore and a Save As after a failed reopen open the file
// again, as reads and writes do, instead of failing on the lost handle.
TEST(FailedWrite, LostHandleIsHadAgainByCloseRestoreAndSaveAs) {
  KEL_NEEDS_LAYER_CONTROLS();
  enum class Then { Close, Restore, SaveAs };
  for (const Then then : {Then::Close, Then::Restore, Then::SaveAs}) {
    SCOPED_TRACE(then == Then::Close ? "close" : then == Then::Restore ? "restore" : "save as");
    TempDir dir;
    Dictation d(dir, gsm_8k());
    Bytes audio;
    write_until_the_reopen_fails(d, &audio, true);
    ASSERT_EQ(KA::m_hMmio(d.k()), nullptr);
    kelplat_fault_clear();

    std::string finished = d.path();
    switch (then) {
      case Then::Close: break;
      case Then::Restore:
        EXPECT_EQ(d.k().FFDRestoreFileStatus(), FFD_NOERROR);
        EXPECT_EQ(d.read_all(), audio);
        break;
      case Then::SaveAs:
        finished = dir.file("copy.wav");
        EXPECT_EQ(d.k().FFDSaveAs(&d.k(), finished.c_str()), FFD_NOERROR);
        break;
    }
    EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
    Dictation r(finished, FFD_ACCESS_READ);
    ASSERT_EQ(r.create_error(), FFD_NOERROR);
    EXPECT_EQ(r.read_all(), audio);
  }
}

TEST(FailedWrite, PositionWithoutAnEntryCoversTheBlock) {
  TempDir dir;
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(1000, 1)), FFD_NOERROR);
  // Set directly to a place no entry covers. The write notices this only after the block is in the
  // data chunk, hence the deleted entry 1000-1200.
  KA::m_ffdCurrentPosInBy(d.k()) = 1200;  // beyond the audio
  EXPECT_EQ(d.write(pattern(200, 2)), FFD_INTERNAL_ERROR);
  EXPECT_ENTRIES(d, dir_entry(kValid, 0, 1000), dir_entry(kDeleted, 1000, 1200));
  // This is the position set above. Had the failed write moved it, it would be 1400.
  EXPECT_EQ(d.pos(), 1200u);
  EXPECT_EQ(d.length(), 1000u);
  EXPECT_EQ(d.dir_file(), dir_file_bytes(d.entries()));
  let_go_of_file(d);
  d.expect_every_byte_in_one_entry();
}

struct AppendFault {
  const char *service;
  unsigned nth;
  DWORD error;
  FFD_RESULT result;
  bool chunks_known;      // the earlier append left the chunks known: no descent
  const char *what = "";  // told apart from another case of the same service
};

class FailedAppend : public testing::TestWithParam<AppendFault> {
 protected:
  void TearDown() override { kelplat_fault_clear(); }
};

TEST_P(FailedAppend, LeavesDirectoryPositionLengthAndFlagsAsTheyWere) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_HELD_FILE_ACCESS();  // reads the data chunk while the driver holds the file
  const AppendFault &c = GetParam();
  TempDir dir;
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(1000, 1)), FFD_NOERROR);
  d.seek(400);
  const Bytes dir_before = d.dir_file();
  KA::m_bModified(d.k()) = 0;
  KA::m_bDataWritten(d.k()) = 0;
  if (c.chunks_known) ASSERT_NE(KA::m_dataChunk(d.k()).hMmio, nullptr);
  else KA::m_dataChunk(d.k()).hMmio = nullptr;  // the write descends to the data chunk
  kelplat_fault_clear();
  kelplat_fault_arm(c.service, c.nth, c.error, 1);
  EXPECT_EQ(d.write(pattern(200, 2), FFD_METHOD_OVERWRITE), c.result);
  kelplat_fault_clear();
  EXPECT_ENTRIES(d, dir_entry(kValid, 0, 1000));
  EXPECT_EQ(d.pos(), 400u);
  EXPECT_EQ(d.length(), 1000u);
  EXPECT_EQ(KA::m_bModified(d.k()), 0u);
  EXPECT_EQ(KA::m_bDataWritten(d.k()), 0u);
  EXPECT_EQ(d.dir_file(), dir_before);
  EXPECT_EQ(d.data_chunk().size(), 1000u);
  d.expect_every_byte_in_one_entry();
  EXPECT_EQ(d.write(pattern(200, 3)), FFD_NOERROR) << "the next write works";
  d.expect_every_byte_in_one_entry();
}

INSTANTIATE_TEST_SUITE_P(
    Services, FailedAppend,
    testing::Values(AppendFault{"mmioDescend", 1, MMIOERR_CHUNKNOTFOUND, FFD_FILE_IO_ERROR, false},
                    // The descent's seek and the read of the chunks in front of the data first.
                    AppendFault{"mmioSeek", 3, MMIOERR_CANNOTSEEK, FFD_FILE_IO_ERROR, false},
                    AppendFault{"mmioWrite", 1, MMIOERR_CANNOTWRITE, FFD_FILE_IO_ERROR, false},
                    // The block is written, both sizes are not (one write).
                    AppendFault{"mmioWrite", 2, MMIOERR_CANNOTWRITE, FFD_FILE_IO_ERROR, false, "OfTheSizes"},
                    AppendFault{"mmioSeek", 1, MMIOERR_CANNOTSEEK, FFD_FILE_IO_ERROR, true},
                    AppendFault{"mmioWrite", 1, MMIOERR_CANNOTWRITE, FFD_FILE_IO_ERROR, true},
                    AppendFault{"mmioWrite", 2, MMIOERR_CANNOTWRITE, FFD_FILE_IO_ERROR, true, "OfTheSizes"}),
    [](const testing::TestParamInfo<AppendFault> &i) {
      return std::string(i.param.service) + i.param.what + (i.param.chunks_known ? "WithTheChunksKnown" : "");
    });

// Rule (1b): after every append the file holds both sizes. They go in one
// write of the bytes from the RIFF size to the data, those between them
// as they were; one by one (the ascents out of the chunks) when the chunks
// in front of the data take too many bytes or cannot be read. A block that
// leaves the data chunk odd has its pad byte behind it, in the block's own
// write, which the next block writes over.
struct SizesCase {
  const char *name;
  FFD_OPEN_INFO info;
  size_t junk;  // bytes of a chunk in front of the data; 0: a new file
  bool read_fails;
  uint32_t block;
  unsigned writes;  // per append: the block (with a pad byte), the sizes
};

// A PCM file with a JUNK chunk of `junk` bytes between fmt and an empty data
// chunk.
Bytes wave_with_junk(size_t junk) {
  Bytes b;
  auto text = [&](const char *t) { b.insert(b.end(), t, t + 4); };
  text("RIFF");
  kel_append_le32(b, static_cast<uint32_t>(4 + 26 + 8 + junk + 8));
  text("WAVE");
  text("fmt ");
  kel_append_le32(b, 18);
  for (uint32_t v : {0x00010001u, 8000u, 16000u, 0x00100002u}) kel_append_le32(b, v);
  kel_append_le16(b, 0);
  text("JUNK");
  kel_append_le32(b, static_cast<uint32_t>(junk));
  const Bytes body = pattern(junk, 9);
  b.insert(b.end(), body.begin(), body.end());
  text("data");
  kel_append_le32(b, 0);
  return b;
}

// The offset of the data chunk's first byte.
size_t data_offset(const Bytes &file) {
  size_t pos = 12;
  while (pos + 8 <= file.size() && fourcc(file, pos) != "data")
    pos += 8 + le32(file, pos + 4) + le32(file, pos + 4) % 2;
  return pos + 8;
}

class AppendSizes : public testing::TestWithParam<SizesCase> {
 protected:
  void TearDown() override { kelplat_fault_clear(); }
};

TEST_P(AppendSizes, BothSizesAreOnTheFileAfterEveryAppend) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_HELD_FILE_ACCESS();
  const SizesCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.file("memo.wav");
  if (c.junk) write_bytes(path, wave_with_junk(c.junk));
  std::unique_ptr<Dictation> made = c.junk ? std::make_unique<Dictation>(path, FFD_ACCESS_READWRITE)
                                           : std::make_unique<Dictation>(dir, c.info);
  Dictation &d = *made;
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  const Bytes before = read_bytes(path);
  const size_t data = data_offset(before);
  ASSERT_LE(data, before.size());
  Bytes audio;
  for (uint8_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("append " + std::to_string(i));
    kelplat_fault_clear();
    if (c.read_fails && i == 0) kelplat_fault_arm("mmioRead", 1, MMIOERR_CANNOTREAD, 1);
    const Bytes block = pattern(c.block, i);
    ASSERT_EQ(d.write(block), FFD_NOERROR);
    audio.insert(audio.end(), block.begin(), block.end());
    EXPECT_LAYER_CALLS("mmioWrite", c.writes);
    const Bytes file = read_bytes(path);
    ASSERT_EQ(file.size(), data + audio.size() + audio.size() % 2);
    EXPECT_EQ(le32(file, 4), file.size() - 8) << "RIFF size";
    EXPECT_EQ(le32(file, data - 4), audio.size()) << "data size";
    EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + long(data) - 4),
              Bytes(before.begin() + 8, before.begin() + long(data) - 4))
        << "the chunks in front of the data";
    EXPECT_EQ(Bytes(file.begin() + long(data), file.begin() + long(data + audio.size())), audio);
    if (audio.size() % 2) {
      EXPECT_EQ(file.back(), 0) << "pad byte";
    }
  }
  EXPECT_EQ(d.read_all(), audio);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendSizes,
    testing::Values(SizesCase{"NewPcmFile", pcm16_mono_8k(), 0, false, 320, 2},
                    SizesCase{"OddBlocksOfGsm", gsm_8k(), 0, false, 65, 2},
                    SizesCase{"ChunkInFrontThatFits", {}, 400, false, 320, 2},
                    SizesCase{"ChunkInFrontTooLong", {}, 600, false, 320, 1},
                    SizesCase{"ChunksInFrontNotRead", pcm16_mono_8k(), 0, true, 320, 1}),
    [](const testing::TestParamInfo<SizesCase> &i) { return std::string(i.param.name); });

}  // namespace
