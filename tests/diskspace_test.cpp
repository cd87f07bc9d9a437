// Disk-space supervision: the size of the finished file, the free space of a
// volume, the three kinds of need, and the warning zones with their
// messages, measured with the platform's fake free space, with a failing
// measurement, and on a small real file system.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "KELWAVE/INTERNAL.h"
#include "kel_dictation.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

// This is 10 MiB, and it enters the expected need once, after the doubling, so a volume can count
// as out of space while megabytes are still really free.
constexpr uint32_t kReserve = 10485760;  // kept free beyond twice the file's need
constexpr uint32_t kDirSize = KELWAVE_DIR_IMAGE_SIZE;

// A folder's path as the volume measurement takes it: with a trailing
// separator.
std::string folder_path(const TempDir &dir) { return dir.file(""); }

// Each test gets one new, empty PCM dictation that reports to the recording callback. The fake
// figure, the armed faults and the call log outlive a test, so SetUp empties the log and TearDown
// clears the other two.
struct DiskFixture : testing::Test {
  TempDir dir;
  std::unique_ptr<Dictation> d;
  void SetUp() override {
    CallbackLog::calls().clear();
    d = std::make_unique<Dictation>(dir, pcm16_mono_8k(), recording_callback_params());
    ASSERT_EQ(d->create_error(), FFD_NOERROR);
  }
  void TearDown() override {
    // The dictation goes first, while the fake figure and faults are still in force; they are
    // cleared last so that none reaches the next test.
    d.reset();
    kelplat_fake_free_space_clear();
    kelplat_fault_clear();
  }
  // The fake figure stays in force after the return, so later writes in the same test see it too.
  // The result only tells whether the check ran: 0 for a check that was made, whatever message it
  // sent, and -2 when the volume could not be measured.
  int32_t check(uint64_t free_bytes, DWORD to_write = 0) {
    kelplat_fake_free_space(free_bytes);
    return KA::check_diskspace_send_warning(d->k(), to_write);
  }
  // Basic need of the new PCM file (58 header bytes, 62 closing bytes).
  uint32_t basic(uint32_t to_write = 0) {
    // The length is read at each call, so the result grows by two bytes for each byte recorded.
    // For the empty dictation it is 2 * (65536 + 58 + 62) + 10485760 = 10617072. The sum is plain
    // 32-bit arithmetic and wraps for huge lengths, so it suits small dictations only.
    return 2 * (kDirSize + d->length() + 58 + 62 + to_write) + kReserve;
  }
};

// ---- Size of the finished file ------------------------------------------------

TEST(DictationFileSize, HeaderChunksPlusAudioPlusClosingChunks) {
  struct Case {
    FFD_OPEN_INFO info;
    uint32_t header;
  };
  // An empty file comes to 58 + 62 = 120 bytes for PCM and 60 + 62 = 122 for GSM.
  for (const Case &c : {Case{pcm16_mono_8k(), 58}, Case{gsm_8k(), 60}}) {
    TempDir dir;
    Dictation d(dir, c.info);
    uint32_t size = 0;
    ASSERT_EQ(d.k().FFDGetDictationFileSize(&size), FFD_NOERROR);
    EXPECT_EQ(size, c.header + 62) << "empty new file";
    ASSERT_EQ(d.write(pattern(130 * 10, 1)), FFD_NOERROR);
    d.seek(0);
    // 1300 bytes were written and 130 are deleted, which leaves 1170: the PCM file comes to 1290
    // bytes and the GSM file to 1292.
    ASSERT_EQ(d.del(130), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDGetDictationFileSize(&size), FFD_NOERROR);
    EXPECT_EQ(size, c.header + 62 + 1170) << "deleted audio does not count";
    EXPECT_EQ(d.k().FFDGetDictationFileSize(nullptr), FFD_INVALID_PARAMETER);
  }
}

// ---- Free space of a volume -------------------------------------------------------

TEST(DiskFreeSpace, ClampsTo32BitsAndMeasuresTheFolderOfAPath) {
  KEL_NEEDS_LAYER_CONTROLS();
  TempDir dir;
  DWORD free_bytes = 1;
  kelplat_fake_free_space(12345);
  EXPECT_EQ(KELWAVE_get_disk_free_space_ex((dir.path() + "/").c_str(), &free_bytes), 0u);
  EXPECT_EQ(free_bytes, 12345u);
  // 5 GiB is 5368709120 bytes, more than a DWORD holds. Cut to its low 32 bits it would read as 1
  // GiB, so the largest DWORD is expected instead.
  kelplat_fake_free_space(5ull << 30);
  EXPECT_EQ(KELWAVE_get_disk_free_space_ex(dir.file("not-yet.wav").c_str(), &free_bytes), 0u)
      << "the file need not exist: its folder is measured";
  EXPECT_EQ(free_bytes, 0xFFFFFFFFu);
  kelplat_fake_free_space_clear();
  kelplat_fault_arm("GetDiskFreeSpaceExA", 1, ERROR_BAD_NETPATH, 1);
  // Set to a value other than 0, so that the 0 expected below proves the failing call wrote the
  // result itself.
  free_bytes = 1;
  EXPECT_EQ(KELWAVE_get_disk_free_space_ex((dir.path() + "/").c_str(), &free_bytes),
            DWORD{ERROR_BAD_NETPATH});
  EXPECT_EQ(free_bytes, 0u);
  kelplat_fault_clear();
}

// The real volume of the temporary folder, as the platform measures it.
TEST(DiskFreeSpace, RealVolumeOfAFolderAndOfAFileInIt) {
  TempDir dir;
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(dir.path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The function reports at most 0xFFFFFFFF, so the reference figure is clamped the same way
  // before they are compared.
  const uint64_t clamped = std::min<uint64_t>(space.available, 0xFFFFFFFFu);
  if (clamped < (1u << 30)) GTEST_SKIP() << "less than 1 GiB free: the volume's figure moves too much";
  for (const std::string &path : {folder_path(dir), dir.file("not-yet.wav"), dir.path() + "/"}) {
    SCOPED_TRACE(path);
    DWORD free_bytes = 1;
    EXPECT_EQ(KELWAVE_get_disk_free_space_ex(path.c_str(), &free_bytes), 0u);
    // Others write to the volume meanwhile: near the figure, not equal.
    EXPECT_GE(free_bytes, clamped - (clamped >> 4));
    // The tolerance is a sixteenth either way, 64 MiB for a volume with 1 GiB free. The upper
    // bound is clamped again because the sum may pass 32 bits.
    EXPECT_LE(free_bytes, std::min<uint64_t>(clamped + (clamped >> 4), 0xFFFFFFFFu));
  }
}

TEST(DiskFreeSpace, MissingFolderIsAnErrorWithNothingFree) {
  TempDir dir;
  // The second path tests backslashes as separators. Where they are ordinary characters it names a
  // file directly in the existing folder, which can be measured, so no error could be expected.
  for (const std::string &path : {dir.path() + "/missing/sub/", dir.file("missing") + "\\sub\\"}) {
#ifndef _WIN32
    if (path.find('\\') != std::string::npos) continue;  // a name character here, not a separator
#endif
    SCOPED_TRACE(path);
    DWORD free_bytes = 1;
    EXPECT_NE(KELWAVE_get_disk_free_space_ex(path.c_str(), &free_bytes), 0u);
    EXPECT_EQ(free_bytes, 0u);
  }
  DWORD free_bytes = 1;
  EXPECT_EQ(KELWAVE_get_disk_free_space_ex(nullptr, &free_bytes), DWORD{ERROR_INVALID_PARAMETER});
  EXPECT_EQ(free_bytes, 0u);
}

// ---- Kinds of need ------------------------------------------------------------------

TEST_F(DiskFixture, EachKindOfNeedFitsExactlyAtItsSize) {
  KEL_NEEDS_LAYER_CONTROLS();
  ASSERT_EQ(d->write(pattern(1000, 1)), FFD_NOERROR);
  struct Case {
    int kind;
    uint32_t need;
  };
  // These needs carry neither the doubling nor the reserve of the warning check: 1120 bytes for a
  // rebuild, 62 for the closing chunks and 1120 + 65536 = 66656 for a Save As. Free space equal to
  // the need is enough; one byte less is not.
  const std::vector<Case> cases = {{KELWAVE_DISKSPACE_FOR_REBUILD, 1000 + 58 + 62},
                                   {KELWAVE_DISKSPACE_FOR_CLOSING_CHUNKS, 62},
                                   {KELWAVE_DISKSPACE_FOR_SAVE_AS, 1000 + 58 + 62 + kDirSize}};
  const std::string path = dir.path() + "/";
  for (const Case &c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    kelplat_fake_free_space(c.need);
    EXPECT_TRUE(KA::is_enough_diskspace_left(d->k(), path.c_str(), c.kind));
    kelplat_fake_free_space(c.need - 1);
    EXPECT_FALSE(KA::is_enough_diskspace_left(d->k(), path.c_str(), c.kind));
  }
  kelplat_fake_free_space(0);
  EXPECT_TRUE(KA::is_enough_diskspace_left(d->k(), path.c_str(), 0)) << "no need at all";
  // A kind that is none of the three is treated as needing nothing, so it fits even with 0 bytes
  // free.
  EXPECT_TRUE(KA::is_enough_diskspace_left(d->k(), path.c_str(), 7));
}

TEST_F(DiskFixture, UnmeasurableVolumeAnswersFalseForEveryKindAndSendsNothing) {
  KEL_NEEDS_LAYER_CONTROLS();
  kelplat_fault_arm("GetDiskFreeSpaceExA", 1, ERROR_BAD_NETPATH, 100);
  const std::string path = dir.path() + "/";
  // Kinds 0 and 7 need nothing and fit on a full volume, yet they answer false here: a failed
  // measurement decides before the need does.
  for (int kind : {0, 1, 2, 3, 7})
    EXPECT_FALSE(KA::is_enough_diskspace_left(d->k(), path.c_str(), kind)) << "kind " << kind;
  EXPECT_EQ(KA::check_diskspace_send_warning(d->k(), 0), -2);
  EXPECT_EQ(d->write(pattern(400, 1)), FFD_NOERROR) << "the write goes on";
  EXPECT_TRUE(CallbackLog::calls().empty());
}

// ---- Warning zones ---------------------------------------------------------------------

TEST_F(DiskFixture, BasicNeedOfTheExampleDictation) {
  KEL_NEEDS_LAYER_CONTROLS();
  KA::m_ffdDataLengthInBy(d->k()) = 5 * 1024 * 1024;
  KA::m_dwDiskspaceWarningBytes(d->k()) = 1000;
  const uint32_t need = 21110832;  // 2 * (65536 + 5242880 + 58 + 62 + 4000) + 10485760
  EXPECT_EQ(check(need, 4000), 0);
  EXPECT_EQ(check(need + 1, 4000), 0);
  ASSERT_EQ(CallbackLog::messages(), (std::vector<uint32_t>{FIDM_OUT_OF_DISKSPACE, FIDM_DISKSPACE_WARNING}));
  EXPECT_EQ(CallbackLog::calls()[1].p1, 0u) << "a third of the one byte above the need";
}

TEST_F(DiskFixture, FreeSpaceWalkingThroughTheZones) {
  KEL_NEEDS_LAYER_CONTROLS();
  const uint32_t w = 3000;
  KA::m_dwDiskspaceWarningBytes(d->k()) = w;
  const uint32_t b = basic();
  struct Step {
    int64_t above;  // free space minus the basic need
    uint32_t msg;   // 0: none
    uintptr_t p1;
    DWORD sent_after;
  };
  const std::vector<Step> steps = {
      {20000, 0, 0, 0},
      {3 * w - 1, FIDM_DISKSPACE_WARNING, (3 * w - 1) / 3, 1},  // falls into the band
      {6000, 0, 0, 1},                                          // once per entry
      {3 * w, 0, 0, 1},                                         // band's end: not re-armed
      {5000, 0, 0, 1},
      {3 * w + 1, 0, 0, 0},  // above the band: re-armed
      {3, FIDM_DISKSPACE_WARNING, 1, 1},
      {0, FIDM_OUT_OF_DISKSPACE, w, 1},  // at the need: out, every call
      {-1, FIDM_OUT_OF_DISKSPACE, w, 1},
      {-static_cast<int64_t>(b), FIDM_OUT_OF_DISKSPACE, w, 1},
      {20000, 0, 0, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE("free = need + " + std::to_string(s.above));
    CallbackLog::calls().clear();
    EXPECT_EQ(check(static_cast<uint64_t>(b + s.above)), 0);
    if (s.msg == 0) {
      EXPECT_TRUE(CallbackLog::calls().empty());
    } else {
      ASSERT_EQ(CallbackLog::calls().size(), 1u);
      const CallbackLog::Call &c = CallbackLog::calls()[0];
      EXPECT_EQ(c.msg, s.msg);
      EXPECT_EQ(c.p1, s.p1);
      EXPECT_EQ(c.p2, 0u);
      EXPECT_EQ(c.user, 0x5eedu);
      EXPECT_EQ(c.hDriver, default_callback_params().hDriver);
    }
    EXPECT_EQ(KA::m_bDiskspaceWarningSent(d->k()), s.sent_after);
  }
}

TEST_F(DiskFixture, WithoutWarningBytesOnlyOutOfDiskspaceIsSent) {
  KEL_NEEDS_LAYER_CONTROLS();
  const uint32_t b = basic();
  // With no warning bytes set the band has no width, so even one byte above the need is silent.
  for (uint64_t f : {uint64_t{b} + 100000, uint64_t{b} + 1}) check(f);
  EXPECT_TRUE(CallbackLog::calls().empty());
  check(b);
  ASSERT_EQ(CallbackLog::messages(), std::vector<uint32_t>{FIDM_OUT_OF_DISKSPACE});
  EXPECT_EQ(CallbackLog::calls()[0].p1, 0u);
}

TEST_F(DiskFixture, FailingCallbackStillMarksTheWarningSent) {
  KEL_NEEDS_LAYER_CONTROLS();
  KA::m_dwDiskspaceWarningBytes(d->k()) = 1000;
  // The callback fails for the first message, so the warning never reaches the log. The mark is
  // set all the same, and the second check, still 10 bytes into the band, does not try again.
  kelplat_fault_arm("DriverCallback", 1, 0, 1);
  EXPECT_EQ(check(basic() + 10), 0);
  EXPECT_EQ(KA::m_bDiskspaceWarningSent(d->k()), 1u);
  EXPECT_EQ(check(basic() + 10), 0);
  EXPECT_TRUE(CallbackLog::calls().empty()) << "not sent again while in the band";
}

// A dictation past 2 GiB needs more than 32 bits can say (twice the file),
// and a volume with more than 4 GiB free is not as full as one with 4 GiB:
// the zones are those of the exact figures. With 32-bit sums a 2.5 GiB
// file on a volume of 64 GiB free got FIDM_OUT_OF_DISKSPACE at every check.
TEST_F(DiskFixture, NeedsAndFreeSpaceBeyond32BitsAreCountedInFull) {
  KEL_NEEDS_LAYER_CONTROLS();
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    const char *name;
    uint32_t data_length;
    uint32_t warning;
    int64_t free_from_need;  // free space less the basic need
    std::vector<uint32_t> messages;
    uint64_t warning_value;  // dwParam1 of the message
  };
  const uint32_t kWarn = 0x7FFFFFFFu;
  const std::vector<Case> cases = {
      {"2.5 GiB on a volume of 64 GiB",
       static_cast<uint32_t>(5 * kGiB / 2),
       16000,
       static_cast<int64_t>(64 * kGiB) - static_cast<int64_t>(5 * kGiB + 2 * (kDirSize + 120) + kReserve),
       {},
       0},
      {"just above the need", static_cast<uint32_t>(5 * kGiB / 2), 0, 1, {}, 0},
      {"at the need", static_cast<uint32_t>(5 * kGiB / 2), 16000, 0, {FIDM_OUT_OF_DISKSPACE}, 16000},
      {"in a band wider than 4 GiB",
       0xFFFFFFC0u,
       kWarn,
       3 * int64_t{kWarn} - 3,
       {FIDM_DISKSPACE_WARNING},
       kWarn - 1},
      {"below a need beyond 8 GiB", 0xFFFFFFC0u, kWarn, -1, {FIDM_OUT_OF_DISKSPACE}, kWarn},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CallbackLog::calls().clear();
    KA::m_bDiskspaceWarningSent(d->k()) = 0;
    KA::m_ffdDataLengthInBy(d->k()) = c.data_length;
    KA::m_dwDiskspaceWarningBytes(d->k()) = c.warning;
    uint32_t size = 0;
    ASSERT_EQ(d->k().FFDGetDictationFileSize(&size), FFD_NOERROR);
    const uint64_t need = 2 * (uint64_t{kDirSize} + size) + kReserve;
    EXPECT_EQ(check(static_cast<uint64_t>(static_cast<int64_t>(need) + c.free_from_need)), 0);
    EXPECT_EQ(CallbackLog::messages(), c.messages);
    if (!c.messages.empty()) {
      EXPECT_EQ(CallbackLog::calls()[0].p1, c.warning_value);
    }
  }
  // The 32-bit measurement keeps its clamp; the needs of a rebuild and a
  // Save As past 4 GiB do not fit in 4 GiB less two bytes.
  KA::m_ffdDataLengthInBy(d->k()) = 0xFFFFFFC0u;
  kelplat_fake_free_space(0xFFFFFFFEu);
  EXPECT_FALSE(KA::is_enough_diskspace_left(d->k(), (dir.path() + "/").c_str(), 1));
  EXPECT_FALSE(KA::is_enough_diskspace_left(d->k(), (dir.path() + "/").c_str(), 3));
  kelplat_fake_free_space(64 * kGiB);
  EXPECT_TRUE(KA::is_enough_diskspace_left(d->k(), (dir.path() + "/").c_str(), 1));
}

// ---- Through FFDWriteData ----------------------------------------------------------

// The real volume: far from full, the checks around every write send nothing.
TEST_F(DiskFixture, AmpleRealVolumeSendsNothingAroundWrites) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(dir.path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  if (space.available < (1u << 30)) GTEST_SKIP() << "less than 1 GiB free on the temporary folder's volume";
  // This makes a band of 48000 bytes above a need of about 10 MiB, far below the 1 GiB the test
  // asks for.
  KA::m_dwDiskspaceWarningBytes(d->k()) = 16000;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(d->write(pattern(640, i)), FFD_NOERROR);
  EXPECT_EQ(KA::check_diskspace_send_warning(d->k(), 0), 0);
  EXPECT_TRUE(CallbackLog::calls().empty());
  EXPECT_EQ(KA::m_bDiskspaceWarningSent(d->k()), 0u);
  for (int kind :
       {KELWAVE_DISKSPACE_FOR_REBUILD, KELWAVE_DISKSPACE_FOR_CLOSING_CHUNKS, KELWAVE_DISKSPACE_FOR_SAVE_AS})
    EXPECT_TRUE(KA::is_enough_diskspace_left(d->k(), folder_path(dir).c_str(), kind)) << "kind " << kind;
}

TEST_F(DiskFixture, FullDiskWarnsBeforeAndAfterEveryWriteWhichGoesOn) {
  KEL_NEEDS_LAYER_CONTROLS();
  KA::m_dwDiskspaceWarningBytes(d->k()) = 4321;
  kelplat_fake_free_space(0);
  // Each write is checked before and after, so three writes give six messages. The out-of-space
  // message has no once-only mark, and it does not stop the write.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(d->write(pattern(640, i)), FFD_NOERROR);
  EXPECT_EQ(CallbackLog::messages(), std::vector<uint32_t>(6, FIDM_OUT_OF_DISKSPACE));
  for (const CallbackLog::Call &c : CallbackLog::calls()) EXPECT_EQ(c.p1, 4321u);
  EXPECT_EQ(d->length(), 1920u);
}

// Rule (4b): a close in place without room for its closing chunks answers
// success, as a rebuild without room does, but keeps the .DIR: the next
// close, with room, finishes the file.
TEST_F(DiskFixture, ACloseInPlaceWithoutRoomForTheClosingChunksKeepsTheDirectory) {
  KEL_NEEDS_LAYER_CONTROLS();
  const std::vector<uint8_t> audio = pattern(1280, 3);
  ASSERT_EQ(d->write(audio), FFD_NOERROR);
  const std::string path = d->path(), dirPath = d->dir_path();
  kelplat_fake_free_space(0);
  EXPECT_EQ(d->k().FFDClose(), FFD_NOERROR);
  kelplat_fake_free_space_clear();
  EXPECT_TRUE(file_exists(dirPath)) << "the close did not finish";
  {
    Dictation again(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(again.create_error(), FFD_NOERROR);
    EXPECT_EQ(again.read_all(), audio);
    EXPECT_EQ(again.k().FFDClose(), FFD_NOERROR);
  }
  EXPECT_FALSE(file_exists(dirPath));
  const std::vector<uint8_t> file = read_bytes(path);
  ASSERT_EQ(file.size(), 58u + audio.size() + KELWAVE_CLOSING_CHUNKS_SIZE) << "the closing chunks";
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 58, file.begin() + 58 + long(audio.size())), audio);
}

TEST_F(DiskFixture, TheWarningBeforeAWriteCountsTheBlock) {
  KEL_NEEDS_LAYER_CONTROLS();
  KA::m_dwDiskspaceWarningBytes(d->k()) = 1000;
  // Free space just above the need without the block, at the need with it.
  kelplat_fake_free_space(basic(640) - 1280 + 1);
  ASSERT_EQ(d->write(pattern(640, 1)), FFD_NOERROR);
  // Before: need counts 640 more bytes to write -> out of disk space. After:
  // the block is in the length, nothing more to write -> the same need.
  EXPECT_EQ(CallbackLog::messages(), (std::vector<uint32_t>{FIDM_OUT_OF_DISKSPACE, FIDM_OUT_OF_DISKSPACE}));
}

// ---- How often the free space is measured -------------------------------------------

// The messages a measurement at every check would send: free space F, need
// N, warning bytes W, the warning's mark carried from check to check.
struct Message {
  uint32_t msg;
  uintptr_t p1;
  bool operator==(const Message &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Message &m) { return os << m.msg << "(" << m.p1 << ")"; }

void measured_check(uint64_t free_bytes, uint32_t need, uint32_t w, bool &sent, std::vector<Message> &out) {
  const uint64_t f = std::min<uint64_t>(free_bytes, 0xFFFFFFFFu), band_end = uint64_t{need} + 3ull * w;
  if (f <= need) {
    out.push_back({FIDM_OUT_OF_DISKSPACE, w});
  } else if (f < band_end && !sent) {
    out.push_back({FIDM_DISKSPACE_WARNING, static_cast<uintptr_t>((f - need) / 3)});
    sent = true;
  }
  if (f > band_end) sent = false;
}

// Records `blocks` blocks of kBlock bytes, the free space before each write
// set by free_of(block, basic need of that write); answers, per write, what
// the driver sent and what a measurement at every check would have sent.
struct Schedule : DiskFixture {
  static constexpr uint32_t kBlock = 640;     // 40 ms of PCM16 at 8 kHz
  static constexpr uint32_t kSecond = 16000;  // bytes of one second of audio
  static constexpr uint32_t kW = 100000;
  std::vector<std::vector<Message>> sent, measured;
  template <class FreeOf>
  void record(int blocks, FreeOf free_of) {
    KA::m_dwDiskspaceWarningBytes(d->k()) = kW;
    bool mark = false;
    for (int i = 0; i < blocks; ++i) {
      const uint32_t need = basic(kBlock);  // before the write and after it alike
      const uint64_t f = free_of(i, need);
      kelplat_fake_free_space(f);
      CallbackLog::calls().clear();
      ASSERT_EQ(d->write(pattern(kBlock, i)), FFD_NOERROR);
      std::vector<Message> got, want;
      for (const CallbackLog::Call &c : CallbackLog::calls()) got.push_back({c.msg, c.p1});
      measured_check(f, need, kW, mark, want);
      measured_check(f, need, kW, mark, want);
      sent.push_back(got);
      measured.push_back(want);
    }
  }
  // The first write from `from` on that sent anything; -1 if none did.
  int first_sent(int from) const {
    for (size_t i = from; i < sent.size(); ++i)
      if (!sent[i].empty()) return static_cast<int>(i);
    return -1;
  }
};

// The volume loses what the recording writes: the messages are those of a
// measurement at every check, block by block (the warning with its third of
// the space, then the out-of-space message before and after every write),
// while far from the band the space is measured about once a second.
TEST_F(Schedule, FallingByTheRecordingsOwnWritesSendsWhatEveryCheckWould) {
  KEL_NEEDS_LAYER_CONTROLS();
  const uint32_t start = basic(kBlock) + 3 * kW + 1500000;
  kelplat_fault_clear();
  record(1000, [&](int i, uint32_t) { return uint64_t{start} - uint64_t{kBlock} * i; });
  ASSERT_EQ(sent.size(), measured.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], measured[i]) << "write " << i;
  ASSERT_GE(first_sent(0), 0) << "the space never reached the band";
  EXPECT_EQ(sent[first_sent(0)], (std::vector<Message>{{FIDM_DISKSPACE_WARNING, sent[first_sent(0)][0].p1}}));
  EXPECT_EQ(sent.back(), (std::vector<Message>(2, {FIDM_OUT_OF_DISKSPACE, kW}))) << "the stop at the limit";
}

TEST_F(Schedule, FarAboveTheBandTheSpaceIsMeasuredAboutOnceASecondOfAudio) {
  KEL_NEEDS_LAYER_CONTROLS();
  kelplat_fault_clear();
  record(400, [](int, uint32_t) { return 1ull << 40; });  // 16 s of audio
  EXPECT_LE(kelplat_fault_calls("GetDiskFreeSpaceExA"), 17u);
  EXPECT_GE(kelplat_fault_calls("GetDiskFreeSpaceExA"), 16u);
  for (const std::vector<Message> &m : sent) EXPECT_TRUE(m.empty());
}

// Another program fills the volume at once: the host hears of it within a
// second of audio, and from then on before and after every write.
TEST_F(Schedule, AVolumeFilledAtOnceIsReportedWithinASecondOfAudio) {
  KEL_NEEDS_LAYER_CONTROLS();
  record(60, [](int i, uint32_t) { return i < 20 ? 1ull << 30 : 0; });
  const int first = first_sent(0);
  ASSERT_GE(first, 20);
  EXPECT_LE((first - 20) * kBlock, kSecond) << "reported " << first - 20 << " blocks late";
  EXPECT_EQ(sent[first].back(), (Message{FIDM_OUT_OF_DISKSPACE, kW})) << "at the latest after the write";
  for (int i = first + 1; i < 60; ++i)
    EXPECT_EQ(sent[i], (std::vector<Message>(2, {FIDM_OUT_OF_DISKSPACE, kW}))) << "write " << i;
}

// A Save As writes a copy of the audio, perhaps on the same volume: the
// next write measures again instead of trusting the space measured before.
TEST_F(Schedule, AfterASaveAsTheNextWriteMeasuresAgain) {
  KEL_NEEDS_LAYER_CONTROLS();
  record(5, [](int, uint32_t) { return 1ull << 30; });
  ASSERT_EQ(d->k().FFDSaveAs(nullptr, dir.file("copy.wav").c_str()), FFD_NOERROR);
  record(1, [](int, uint32_t) { return 0; });
  EXPECT_EQ(sent.back(), (std::vector<Message>(2, {FIDM_OUT_OF_DISKSPACE, kW})));
}

// In the band the warning is sent once; space freed elsewhere re-arms it,
// and the next fall into the band warns again, within a second of audio.
TEST_F(Schedule, SpaceThatRisesAgainWarnsAgainAtTheNextFall) {
  KEL_NEEDS_LAYER_CONTROLS();
  const auto in_band = [](uint32_t need) { return uint64_t{need} + 150000; };
  record(110, [&](int i, uint32_t need) {
    return i < 10 || i >= 70 ? in_band(need) : uint64_t{need} + 3 * kW + 4000000;
  });
  EXPECT_EQ(sent[0], (std::vector<Message>{{FIDM_DISKSPACE_WARNING, 50000}}));
  for (int i = 1; i < 70; ++i) EXPECT_TRUE(sent[i].empty()) << "write " << i;
  const int again = first_sent(70);
  ASSERT_GE(again, 70) << "no warning at the second fall";
  EXPECT_LE((again - 70) * kBlock, kSecond) << "warned " << again - 70 << " blocks late";
  EXPECT_EQ(sent[again], (std::vector<Message>{{FIDM_DISKSPACE_WARNING, 50000}}));
  for (int i = again + 1; i < 110; ++i) EXPECT_TRUE(sent[i].empty()) << "write " << i;
}

TEST(NoCallback, NothingIsMeasuredOrSentAndWritingWorks) {
  KEL_NEEDS_LAYER_CONTROLS();
  TempDir dir;
  CallbackLog::calls().clear();
  Dictation d(dir);  // dwCallback 0
  kelplat_fault_clear();
  kelplat_fake_free_space(0);
  // The answer is -1 and comes before any measurement: with nobody to tell, even 0 bytes free is
  // not looked at, as the call counts below confirm.
  EXPECT_EQ(KA::check_diskspace_send_warning(d.k(), 0), -1);
  EXPECT_EQ(d.write(pattern(640, 1)), FFD_NOERROR);
  EXPECT_EQ(kelplat_fault_calls("GetDiskFreeSpaceExA"), 0u);
  EXPECT_EQ(kelplat_fault_calls("DriverCallback"), 0u);
  EXPECT_TRUE(CallbackLog::calls().empty());
  kelplat_fake_free_space_clear();
}

// ---- A small real file system ------------------------------------------------------------

// A 12 MiB tmpfs mounted for the test; needs root and a kernel that allows
// it. Under the platform a folder the counting layer keeps that small
// (kelseam_small_volume).
class SmallVolume : public testing::Test {
 protected:
  TempDir dir;
  std::string mnt;
  bool mounted = false;
#ifdef _WIN32
  void SetUp() override {
    mnt = dir.file("vol");
    ASSERT_TRUE(CreateDirectoryA(mnt.c_str(), nullptr));
    kelseam_small_volume(mnt.c_str(), 12u << 20);
  }
  void TearDown() override { kelseam_small_volume(nullptr, 0); }
#else
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    mnt = dir.file("vol");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=12m") != 0)
      GTEST_SKIP() << "mount -t tmpfs is not allowed here";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount(mnt.c_str());
  }
#endif
};

TEST_F(SmallVolume, RecordingIntoAFillingDiskWarnsOnceThenReportsOutOfSpace) {
  CallbackLog::calls().clear();
  {
    const std::string path = mnt + "/memo.wav";
    auto k = std::make_unique<CKelwav>();
    FFD_OPEN_INFO info = pcm16_mono_8k();
    FFD_RESULT err = 0;
    k->FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info, recording_callback_params(),
                     &err, nullptr);
    ASSERT_EQ(err, FFD_NOERROR);
    k->FFDSetDiskspaceWarningTime(300000);
    size_t writes_after_out = 0;
    for (int i = 0; i < 120 && writes_after_out < 3; ++i) {
      const std::vector<uint8_t> block = pattern(16000, i);
      ASSERT_EQ(k->FFDWriteData(FFD_METHOD_INSERT, 16000, block.data()), FFD_NOERROR) << i;
      if (!CallbackLog::calls().empty() && CallbackLog::calls().back().msg == FIDM_OUT_OF_DISKSPACE)
        ++writes_after_out;
    }
    release(k);
  }
  const std::vector<uint32_t> msgs = CallbackLog::messages();
  ASSERT_FALSE(msgs.empty()) << "the disk never came near full";
  EXPECT_EQ(msgs.front(), FIDM_DISKSPACE_WARNING) << "the warning comes first";
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), FIDM_DISKSPACE_WARNING), 1);
  EXPECT_EQ(msgs.back(), FIDM_OUT_OF_DISKSPACE);
  EXPECT_GE(std::count(msgs.begin(), msgs.end(), FIDM_OUT_OF_DISKSPACE), 4);
  EXPECT_LT(CallbackLog::calls().front().p1, 300000u) << "a third of the space left in the band";
  for (const CallbackLog::Call &c : CallbackLog::calls()) {
    if (c.msg == FIDM_OUT_OF_DISKSPACE) {
      EXPECT_EQ(c.p1, 300000u);
    }
  }
}

}  // namespace
