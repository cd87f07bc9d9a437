// Playback: seeking with its rounding and clamping, granting a length, and
// reading in playback order across the directory, with the refusals that
// come before anything is read, short files, failing reads and the
// encrypted form.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KELWAVE/INTERNAL.h"
#include "kel_dictation.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;

// 15 GSM blocks of 65 bytes: 975 bytes of audio in one entry.
struct GsmDictation : testing::Test {
  TempDir dir;
  // Built from dir, so dir has to stay declared above it; members are destroyed in reverse order,
  // which ends the dictation before its folder.
  Dictation d{dir, gsm_8k()};
  Bytes audio = pattern(975, 1);
  void SetUp() override {
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    ASSERT_EQ(d.write(audio), FFD_NOERROR);
    ASSERT_EQ(d.length(), 975u);
    // Each test starts at position 0, whatever position the write left behind.
    d.seek(0);
  }
  void TearDown() override { kelplat_fault_clear(); }
};

// ---- Seeking ------------------------------------------------------------

struct SeekCase {
  uint32_t to;
  uint32_t reached;
};

class Seek : public GsmDictation, public testing::WithParamInterface<SeekCase> {};

// The seek to 500 first lands on 455, the seventh block boundary, so the cases that expect 0 can't
// pass on a position that simply didn't move. The position is then read back through a second
// call, because the reported value and the stored one could differ.
TEST_P(Seek, RoundsDownToWholeBlocksAndClampsToTheEnd) {
  const SeekCase &c = GetParam();
  d.seek(500);
  // A value no case expects, so that a call that returns success without filling in the result is
  // noticed.
  uint32_t reached = 0xDEADBEEF;
  ASSERT_EQ(d.k().FFDAudioSeek(c.to, &reached), FFD_NOERROR);
  EXPECT_EQ(reached, c.reached);
  uint32_t pos = 0xDEADBEEF;
  ASSERT_EQ(d.k().FFDGetCurrentPos(&pos), FFD_NOERROR);
  EXPECT_EQ(pos, c.reached);
}

// With blocks of 65 bytes, 100 goes down to 65 and 974 to 14 * 65 = 910. The end, 975, can be
// reached itself, as the place where recording continues. 5000 and the largest 32-bit value both
// stop at 975, the latter also showing that the rounding doesn't wrap around.
INSTANTIATE_TEST_SUITE_P(Gsm975, Seek,
                         testing::Values(SeekCase{0, 0}, SeekCase{64, 0}, SeekCase{65, 65}, SeekCase{100, 65},
                                         SeekCase{974, 910}, SeekCase{975, 975}, SeekCase{5000, 975},
                                         SeekCase{0xFFFFFFFFu, 975}));

TEST_F(GsmDictation, SeekWithBlockAlignmentZeroFailsAndKeepsThePosition) {
  d.seek(130);
  // Rounding to a block would divide by this value, so zero has to be refused first. It is cleared
  // after the seek to 130, which still needs it, and both the caller's variable and the position
  // must come through unchanged.
  KA::m_ffdSampinfo(d.k()).wBlockAlign = 0;
  uint32_t reached = 777;
  EXPECT_EQ(d.k().FFDAudioSeek(650, &reached), FFD_GRANULARITY_ERROR);
  EXPECT_EQ(reached, 777u);
  EXPECT_EQ(d.pos(), 130u);
}

// ---- Granting -----------------------------------------------------------

struct GrantCase {
  uint32_t pos;
  uint32_t wanted;
  FFD_RESULT result;
  uint32_t granted;  // when result is FFD_NOERROR
};

class Grant : public GsmDictation, public testing::WithParamInterface<GrantCase> {};

// The order of the two steps shows near the end. At 910 there are 65 bytes left, so a wish for 100
// is cut to 65 and passes. At 845 there are 130 left, so 100 isn't cut, is no multiple of 65 and
// is refused.
TEST_P(Grant, ClampsToTheRestBeforeCheckingTheGranularity) {
  const GrantCase &c = GetParam();
  d.seek(c.pos);
  FFD_READ_HANDLE &info = KA::m_ReadInfo(d.k());
  // Recognisable values in the object's own handle, so that a refused grant can be shown to have
  // written nothing: the first one, RealSizeInBytes, must still be 1.
  info = FFD_READ_HANDLE{1, 2, 3, 4};
  FFD_READ_HANDLE *h = nullptr;
  ASSERT_EQ(d.k().FFDGetSizeOfData(c.wanted, &h), c.result);
  EXPECT_EQ(d.pos(), c.pos) << "granting never moves the position";
  if (c.result != FFD_NOERROR) {
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(info.RealSizeInBytes, 1u) << "a refused grant leaves the handle";
    return;
  }
  ASSERT_EQ(h, &info) << "the handle is the object's own member";
  EXPECT_EQ(h->RealSizeInBytes, c.granted);
  EXPECT_EQ(h->ValidSizeInBytes, c.granted);
  EXPECT_EQ(h->RealStartPos, c.pos);
  EXPECT_EQ(h->RealEndPos, c.pos + c.granted);
}

// A wish for 64 bytes is refused, not rounded down to nothing, while a grant at the end succeeds
// with 0 bytes even for a whole block. 5000 and the largest 32-bit value are no multiples of 65
// either, but pass because they are first cut to the 975 bytes left.
INSTANTIATE_TEST_SUITE_P(
    Gsm975, Grant,
    testing::Values(GrantCase{0, 130, FFD_NOERROR, 130}, GrantCase{0, 5000, FFD_NOERROR, 975},
                    GrantCase{910, 100, FFD_NOERROR, 65}, GrantCase{845, 100, FFD_GRANULARITY_ERROR, 0},
                    GrantCase{845, 130, FFD_NOERROR, 130}, GrantCase{975, 65, FFD_NOERROR, 0},
                    GrantCase{975, 0, FFD_NOERROR, 0}, GrantCase{0, 64, FFD_GRANULARITY_ERROR, 0},
                    GrantCase{0, 0xFFFFFFFFu, FFD_NOERROR, 975}));

TEST_F(GsmDictation, GrantWithInconsistentMembersIsAnInternalError) {
  // 1040 is 16 * 65, a whole number of blocks, so the refusal comes from the position lying past
  // 975 and not from the granularity.
  KA::m_ffdCurrentPosInBy(d.k()) = 1040;  // beyond the length
  FFD_READ_HANDLE *h = nullptr;
  EXPECT_EQ(d.k().FFDGetSizeOfData(65, &h), FFD_INTERNAL_ERROR);
  // The position is made valid again, so that the second failure can come only from the zero block
  // alignment.
  KA::m_ffdCurrentPosInBy(d.k()) = 0;
  KA::m_ffdSampinfo(d.k()).wBlockAlign = 0;
  EXPECT_EQ(d.k().FFDGetSizeOfData(65, &h), FFD_INTERNAL_ERROR);
  EXPECT_EQ(h, nullptr);
}

// ---- Refusals before anything is read ------------------------------------

TEST_F(GsmDictation, ReadAfterASeekToAnotherPositionIsRefused) {
  // A grant is bound to the position it was made at. The read compares the two before it touches
  // anything, so the buffer, the position and the handle all survive the refusal, and the same
  // handle works once the position is 0 again.
  FFD_READ_HANDLE *h = nullptr;
  ASSERT_EQ(d.k().FFDGetSizeOfData(130, &h), FFD_NOERROR);
  d.seek(65);
  Bytes buf(130, 0xCC);
  EXPECT_EQ(d.k().FFDReadData(h, 130, buf.data()), FFD_INVALID_POSITION);
  EXPECT_EQ(buf, Bytes(130, 0xCC));
  EXPECT_EQ(d.pos(), 65u);
  EXPECT_EQ(h->RealSizeInBytes, 130u);

  d.seek(0);  // back where the grant was made: the read is valid again
  EXPECT_EQ(d.k().FFDReadData(h, 130, buf.data()), FFD_NOERROR);
  EXPECT_EQ(buf, Bytes(audio.begin(), audio.begin() + 130));
}

TEST_F(GsmDictation, BufferOneByteTooSmallIsRefusedUnread) {
  d.seek(65);
  FFD_READ_HANDLE *h = nullptr;
  ASSERT_EQ(d.k().FFDGetSizeOfData(260, &h), FFD_NOERROR);
  Bytes buf(260, 0xCC);
  // The size passed is that of the host's buffer, and it must hold the whole grant: 259 against
  // 260 is refused outright instead of delivering the three blocks that would fit. The last read
  // shows that the handle is still good after that.
  EXPECT_EQ(d.k().FFDReadData(h, 259, buf.data()), FFD_BUFFER_OVERFLOW);
  EXPECT_EQ(buf, Bytes(260, 0xCC));
  EXPECT_EQ(d.pos(), 65u);
  EXPECT_EQ(h->RealSizeInBytes, 260u);
  EXPECT_EQ(d.k().FFDReadData(h, 260, buf.data()), FFD_NOERROR);
}

TEST_F(GsmDictation, NullArgumentsAreRefused) {
  FFD_READ_HANDLE *h = nullptr;
  EXPECT_EQ(d.k().FFDGetCurrentPos(nullptr), FFD_INVALID_PARAMETER);
  EXPECT_EQ(d.k().FFDGetSizeOfData(65, nullptr), FFD_INVALID_PARAMETER);
  // A valid handle, so that of the two refused reads below the second one fails for its missing
  // buffer alone.
  ASSERT_EQ(d.k().FFDGetSizeOfData(65, &h), FFD_NOERROR);
  EXPECT_EQ(d.k().FFDReadData(nullptr, 65, nullptr), FFD_INVALID_PARAMETER);
  EXPECT_EQ(d.k().FFDReadData(h, 65, nullptr), FFD_INVALID_PARAMETER);
  EXPECT_EQ(d.pos(), 0u);
  EXPECT_EQ(d.k().FFDAudioSeek(130, nullptr), FFD_NOERROR) << "the reached position is optional";
  EXPECT_EQ(d.pos(), 130u);
}

// ---- Reading in playback order --------------------------------------------

// A data chunk of 9000 bytes under the directory {1, 0, 4000},
// {3, 4000, 6000}, {1, 6000, 9000}: 7000 bytes of audio.
struct ThreeEntries : testing::Test {
  // Playback positions and data chunk offsets part after the first entry: positions 0 to 3999 are
  // the same offsets, while 4000 to 6999 lie 2000 bytes further on, at 6000 to 8999.
  TempDir dir;
  Dictation d{dir};
  Bytes data = pattern(9000, 7);
  void SetUp() override {
    ASSERT_EQ(d.write(data), FFD_NOERROR);
    // The directory is overwritten in memory, so the length has to be worked out again from it:
    // 4000 + 3000 = 7000, without the 2000 deleted bytes. Left out, the object would go on with
    // the length of the 9000 bytes written.
    DIR_ENTRY *e = KA::m_pDirHeader(d.k());
    e[0] = dir_entry(kValid, 0, 4000);
    e[1] = dir_entry(kDeleted, 4000, 6000);
    e[2] = dir_entry(kValid, 6000, 9000);
    KA::ascertain_data_length(d.k());
    ASSERT_EQ(d.length(), 7000u);
    d.seek(0);
  }
  // A fault still armed or a call count left over would otherwise reach the tests that follow in
  // the same process.
  void TearDown() override { kelplat_fault_clear(); }
  // Takes offsets in the data chunk, not playback positions, with the end excluded.
  Bytes range(uint32_t from, uint32_t to) { return Bytes(data.begin() + from, data.begin() + to); }
};

struct ReadCase {
  uint32_t pos;
  uint32_t len;
  // Where the expected bytes lie in the data chunk, in the order they are played; pos and len
  // count in playback order.
  std::vector<std::pair<uint32_t, uint32_t>> data_ranges;
};

class ReadOrder : public ThreeEntries, public testing::WithParamInterface<ReadCase> {};

// The position moves by what was delivered, not by what was asked for: a read of 100 at 6998 gives
// 2 bytes and ends at 7000.
TEST_P(ReadOrder, SkipsDeletedRangesAndAdvancesByTheBytesDelivered) {
  const ReadCase &c = GetParam();
  d.seek(c.pos);
  Bytes got;
  ASSERT_EQ(d.read(c.len, &got), FFD_NOERROR);
  Bytes want;
  for (auto [from, to] : c.data_ranges) {
    Bytes r = range(from, to);
    want.insert(want.end(), r.begin(), r.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(d.pos(), c.pos + want.size());
}

// In the first case 1000 bytes come from the first entry and the other 3000 from the third.
// Position 4000 already belongs to the third entry, since an entry's end is excluded, so reading
// there starts at offset 6000.
INSTANTIATE_TEST_SUITE_P(
    Directory, ReadOrder,
    testing::Values(ReadCase{3000, 4000, {{3000, 4000}, {6000, 9000}}},  // across the deleted range
                    ReadCase{4000, 1000, {{6000, 7000}}},                // from the first entry's end
                    ReadCase{0, 4000, {{0, 4000}}},                      // exactly the first entry
                    ReadCase{0, 7000, {{0, 4000}, {6000, 9000}}},
                    ReadCase{6998, 100, {{8998, 9000}}},  // clamped at the end
                    ReadCase{7000, 100, {}}));            // at the end: nothing

TEST_F(ThreeEntries, FilePositionIsSoughtOnlyWhereRangesDoNotFollowEachOther) {
  KEL_NEEDS_LAYER_CONTROLS();
  // Ranges 0-4000 and 6000-9000, then split the last one so that two
  // ranges follow each other in the file.
  DIR_ENTRY *e = KA::m_pDirHeader(d.k());
  // The split leaves the length at 4000 + 1000 + 2000 = 7000, so it needn't be worked out again.
  e[2] = dir_entry(kValid, 6000, 7000);
  e[3] = dir_entry(kValid, 7000, 9000);
  Bytes got;
  ASSERT_EQ(d.read(100, &got), FFD_NOERROR);  // finds the data chunk once
  d.seek(0);
  // Starts the call counts afresh, so that the first read and its search for the chunk don't count
  // below.
  kelplat_fault_clear();
  ASSERT_EQ(d.read(7000, &got), FFD_NOERROR);
  EXPECT_EQ(got.size(), 7000u);
  // One absolute seek to the first range, one relative seek over the
  // deleted range, none into the range that follows directly.
  EXPECT_EQ(kelplat_fault_calls("mmioSeek"), 2u);
  // One read for each valid range, the two adjoining ones included: they save a seek but aren't
  // merged.
  EXPECT_EQ(kelplat_fault_calls("mmioRead"), 3u);
}

TEST_F(ThreeEntries, FailingReadDeliversWhatCameBefore) {
  KEL_NEEDS_LAYER_CONTROLS();
  d.seek(3000);
  FFD_READ_HANDLE *h = nullptr;
  ASSERT_EQ(d.k().FFDGetSizeOfData(4000, &h), FFD_NOERROR);
  // From 3000 the first mmioRead fetches the 1000 bytes up to the first entry's end, and the
  // second, for the range at 6000, fails. The error is reported, yet the handle's sizes and the
  // position account for those 1000 bytes, so the host can keep them.
  kelplat_fault_arm("mmioRead", 2, MMIOERR_CANNOTREAD, 1);
  Bytes buf(4000, 0);
  EXPECT_EQ(d.k().FFDReadData(h, 4000, buf.data()), FFD_FILE_IO_ERROR);
  EXPECT_EQ(h->RealSizeInBytes, 1000u);
  EXPECT_EQ(h->ValidSizeInBytes, 1000u);
  EXPECT_EQ(d.pos(), 4000u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1000), range(3000, 4000));
}

TEST_F(ThreeEntries, FailingSeekIsAFileError) {
  KEL_NEEDS_LAYER_CONTROLS();
  FFD_READ_HANDLE *h = nullptr;
  ASSERT_EQ(d.k().FFDGetSizeOfData(100, &h), FFD_NOERROR);
  KA::m_dataChunk(d.k()).lDataOffset = 58;
  // The failure comes before any audio is read, so the handle must say 0 bytes and the position
  // stay where it was.
  kelplat_fault_arm("mmioSeek", 1, MMIOERR_CANNOTSEEK, 1);
  Bytes buf(100, 0);
  EXPECT_EQ(d.k().FFDReadData(h, 100, buf.data()), FFD_FILE_IO_ERROR);
  EXPECT_EQ(h->RealSizeInBytes, 0u);
  EXPECT_EQ(d.pos(), 0u);
}

TEST_F(ThreeEntries, PositionOutsideEveryEntryIsAnInternalError) {
  // The handle and the position agree, but no entry holds the position.
  KA::m_ffdCurrentPosInBy(d.k()) = 8000;
  // Made by hand, because a grant at a position past the length is itself refused. Its start
  // equals the position and the buffer is large enough, so the read gets past both checks and
  // fails in the directory. 8000 would be a valid offset in the data chunk, but playback ends at
  // 7000.
  FFD_READ_HANDLE h{100, 100, 8000, 8100};
  Bytes buf(100, 0);
  EXPECT_EQ(d.k().FFDReadData(&h, 100, buf.data()), FFD_INTERNAL_ERROR);
  EXPECT_EQ(d.pos(), 8000u);
}

// ---- Empty dictations -----------------------------------------------------

TEST(ReadEmpty, NewAndAllDeletedDictationsBothReadZeroBytes) {
  TempDir dir;
  Dictation d(dir);
  // Filled beforehand, so that an empty result shows that the read replaced it.
  Bytes got{1};
  EXPECT_EQ(d.read(100, &got), FFD_NOERROR) << "new dictation";
  EXPECT_TRUE(got.empty());

  ASSERT_EQ(d.write(pattern(400, 3)), FFD_NOERROR);
  d.seek(0);
  ASSERT_EQ(d.del(400), FFD_NOERROR);
  ASSERT_EQ(d.length(), 0u);
  got = {1};
  EXPECT_EQ(d.read(100, &got), FFD_NOERROR) << "all audio deleted";
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(d.pos(), 0u);
}

// ---- Short files ------------------------------------------------------------

// Fewer bytes than granted are an error, or a play loop that waits for the
// rest would never end; the whole blocks that are there are delivered.
TEST(ReadShortFile, DeliversTheLastWholeBlockAndReportsTheShortRead) {
  TempDir dir;
  Dictation d(dir, gsm_8k());
  const Bytes audio = pattern(650, 5);
  ASSERT_EQ(d.write(audio), FFD_NOERROR);
  // The file is let go of before it is examined and cut behind the driver's back.
  let_go_of_file(d);
  const Bytes file = d.file_bytes();
  size_t data_offset = 0;
  uint32_t data_size = 0;
  find_data_chunk(file, &data_offset, &data_size);
  ASSERT_EQ(data_size, 650u);
  // Cut the file on disk in the middle of the fifth block.
#ifdef _WIN32
  std::error_code ec;
  // 300 bytes are four whole blocks, 260 bytes, and 40 bytes of the fifth. Those 40 can't be
  // decoded as a block, so 260 is what the read must deliver and where the position must stop.
  std::filesystem::resize_file(d.path(), data_offset + 300, ec);
  ASSERT_FALSE(ec) << ec.message();
#else
  ASSERT_EQ(truncate(d.path().c_str(), static_cast<off_t>(data_offset + 300)), 0);
#endif

  d.seek(0);
  FFD_READ_HANDLE *h = nullptr;
  // The grant goes by the length the object holds, so it still succeeds on the cut file; the
  // shortage shows in the read.
  ASSERT_EQ(d.k().FFDGetSizeOfData(650, &h), FFD_NOERROR);
  Bytes buf(650, 0);
  EXPECT_EQ(d.k().FFDReadData(h, 650, buf.data()), FFD_FILE_IO_ERROR);
  EXPECT_EQ(h->RealSizeInBytes, 260u);
  EXPECT_EQ(h->ValidSizeInBytes, 260u);
  EXPECT_EQ(d.pos(), 260u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 260), Bytes(audio.begin(), audio.begin() + 260));
}

// ---- Read-only files and the encrypted form ------------------------------------

TEST(ReadOnly, ReadsAnExistingFileInFileOrder) {
  TempDir dir;
  const Bytes audio = pattern(3000, 9);
  std::string path;
  {
    // The inner scope ends the writer before the reader opens the same file, which is why the path
    // is copied out.
    Dictation w(dir);
    ASSERT_EQ(w.write(audio), FFD_NOERROR);
    path = w.path();
  }
  Dictation r(path, FFD_ACCESS_READ);
  ASSERT_EQ(r.create_error(), FFD_NOERROR);
  EXPECT_EQ(r.read_all(), audio);
  EXPECT_EQ(r.pos(), 3000u);
}

class EncryptedForm : public testing::Test {
 protected:
#ifdef _WIN32
  // The driver asks the process environment, not the C library's copy.
  void SetUp() override {
    const std::string value = std::to_string(GetCurrentProcessId()) + "_77";
    ASSERT_TRUE(SetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, value.c_str()));
  }
  void TearDown() override { SetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, nullptr); }
#else
  void SetUp() override {
    // The process id, an underscore and the number that each stored byte is xored with. It is set
    // before the test body creates its dictation, and removed afterwards so that later tests in
    // this process store plain audio.
    const std::string value = std::to_string(getpid()) + "_77";
    ASSERT_EQ(setenv(KELWAVE_ENCRYPTION_VARIABLE, value.c_str(), 1), 0);
  }
  void TearDown() override { unsetenv(KELWAVE_ENCRYPTION_VARIABLE); }
#endif
};

TEST_F(EncryptedForm, StoresXoredBytesLeavesTheHostBufferAndReadsBackPlain) {
  TempDir dir;
  Dictation d(dir, gsm_8k());
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  ASSERT_EQ(KA::m_bEncrypted(d.k()), 1u);
  const Bytes first = pattern(650, 11);
  const Bytes second = pattern(130, 12);
  // A separate copy goes to the driver, so that xoring in place would show up against first.
  Bytes host = first;
  ASSERT_EQ(d.write(host), FFD_NOERROR);
  EXPECT_EQ(host, first) << "the host's block is never changed";
  // 325 is 5 * 65, a block boundary inside the first recording, so the insert splits it there.
  d.seek(325);
  ASSERT_EQ(d.write(second), FFD_NOERROR);

  let_go_of_file(d);
  const Bytes stored = d.data_chunk();
  ASSERT_EQ(stored.size(), 780u);
  for (size_t i = 0; i < 650; ++i) ASSERT_EQ(stored[i], first[i] ^ 77) << i;
  // The insert is stored behind the first recording, at offset 650, although it plays at 325; only
  // the directory puts it in its place.
  for (size_t i = 0; i < 130; ++i) ASSERT_EQ(stored[650 + i], second[i] ^ 77) << i;

  Bytes want(first.begin(), first.begin() + 325);
  want.insert(want.end(), second.begin(), second.end());
  want.insert(want.end(), first.begin() + 325, first.end());
  EXPECT_EQ(d.read_all(), want);
  // The same playback worked out from the directory and the data chunk, as a check that doesn't
  // rest on the driver's own reading.
  EXPECT_EQ(d.oracle(77), want);
}

}  // namespace
