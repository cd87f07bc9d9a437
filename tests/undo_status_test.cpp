// Undo of the last deletion, and snapshots of the edit state in a ".csf"
// file: store, restore, replacement, damaged files, and a randomized session
// against a model.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include "kel_close_util.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

constexpr size_t kPcmHeader = 58;

// The driver creates a new file for itself alone; under the platform, whose
// share modes hold to that, the test opens the driver's handle again before
// it reads the file, as the driver's own periodic reopen does: sharing the
// file for reading. (Not left closed for the driver to reopen: a restore
// uses the handle as it finds it.)
void share_file_for_reading(Dictation &d) {
#ifdef _WIN32
  HMMIO &h = KA::m_hMmio(d.k());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(mmioClose(h, 0), MMSYSERR_NOERROR);
  h = mmioOpenA(const_cast<char *>(d.path().c_str()), nullptr, MMIO_READWRITE | MMIO_DENYWRITE);
  ASSERT_NE(h, nullptr);
#else
  static_cast<void>(d);
#endif
}

// The stored status file's bytes, and damaged ones in its place. The driver
// holds the file for itself alone; under the platform the test closes that
// handle meanwhile and then opens the file again as the driver holds it.
class StatusFileAccess {
 public:
  explicit StatusFileAccess(Dictation &d) : d_(d), path_(KA::m_szFileStatusPath(d.k())) {
#ifdef _WIN32
    HANDLE &h = KA::m_hStatusFile(d_.k());
    if (h && CloseHandle(h)) h = nullptr;
    EXPECT_EQ(h, nullptr) << "the driver's status file handle stays open";
#endif
  }
  ~StatusFileAccess() {
#ifdef _WIN32
    HANDLE h = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    KA::m_hStatusFile(d_.k()) = h == INVALID_HANDLE_VALUE ? nullptr : h;
#endif
  }
  StatusFileAccess(const StatusFileAccess &) = delete;
  StatusFileAccess &operator=(const StatusFileAccess &) = delete;
  std::vector<uint8_t> read() const { return read_bytes(path_); }
  void write(const std::vector<uint8_t> &bytes) const { write_bytes(path_, bytes); }

 private:
  Dictation &d_;
  std::string path_;
};

// The temporary folder as the process environment names it: TMPDIR here,
// TMP and then TEMP under the platform, which asks those first.
#ifdef _WIN32
const std::vector<std::string> kTempVariables = {"TMP", "TEMP"};
#else
const std::vector<std::string> kTempVariables = {"TMPDIR"};
#endif

// The variable's value, or nullopt when it is not set.
std::optional<std::string> get_variable(const std::string &name) {
#ifdef _WIN32
  char buf[32768];
  const DWORD n = GetEnvironmentVariableA(name.c_str(), buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return std::nullopt;
  return std::string(buf, n);
#else
  const char *v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

void set_variable(const std::string &name, const std::optional<std::string> &value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
#else
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
#endif
}

void set_temp_folder(const std::string &path) {
  for (const std::string &v : kTempVariables) set_variable(v, path);
}

// The status file is made for its owner only: its one entry grants all
// access to the owner's rights (S-1-3-4). Wine's DeleteFileA then fails with
// ERROR_ACCESS_DENIED, where the platform grants the owner that entry's
// access and deletes a file also by the folder's right to delete children.
#define OWNER_ONLY_DELETE \
  "DeleteFileA refuses the owner-only status file (access for OWNER RIGHTS only), so it is never removed"

// Points the temporary directory (and so the ".csf" files) at a directory of
// the test's own.
class StatusTest : public testing::Test {
 protected:
  TempDir dir;
  TempDir tmp;
  std::vector<std::optional<std::string>> old_temp;
  void SetUp() override {
    for (const std::string &v : kTempVariables) old_temp.push_back(get_variable(v));
    set_temp_folder(tmp.path());
  }
  void TearDown() override {
    for (size_t i = 0; i < kTempVariables.size(); ++i) set_variable(kTempVariables[i], old_temp[i]);
    kelplat_fault_clear();
  }
  std::vector<std::string> csf_files() { return list_dir(tmp.path()); }
};

// ---- Undo

TEST_F(StatusTest, UndoBringsBackOnlyTheLastDeletionOnce) {
  Dictation d(dir);
  const std::vector<uint8_t> a = pattern(2000, 1);
  ASSERT_EQ(d.write(a), FFD_NOERROR);
  EXPECT_EQ(d.k().FFDUndoLast(), FFD_NOTHING_TO_UNDO);

  d.seek(200);
  ASSERT_EQ(d.del(100), FFD_NOERROR);
  d.seek(1000);
  ASSERT_EQ(d.del(300), FFD_NOERROR);
  std::vector<uint8_t> expect(a);
  expect.erase(expect.begin() + 200, expect.begin() + 300);  // the first stays deleted
  ASSERT_EQ(d.k().FFDUndoLast(), FFD_NOERROR);
  EXPECT_EQ(d.read_all(), expect);
  EXPECT_EQ(d.length(), expect.size());
  EXPECT_EQ(d.k().FFDUndoLast(), FFD_NOTHING_TO_UNDO);
  EXPECT_EQ(KA::m_bModified(d.k()), 1u);
  EXPECT_EQ(read_bytes(d.dir_path()), dir_file_bytes(d.entries())) << "directory written";
}

TEST_F(StatusTest, DeletionStaysUndoableAcrossWritesAndOverwrites) {
  Dictation d(dir);
  const std::vector<uint8_t> a = pattern(2000, 1), b = pattern(200, 2), c = pattern(100, 3);
  ASSERT_EQ(d.write(a), FFD_NOERROR);
  d.seek(1500);
  ASSERT_EQ(d.del(400), FFD_NOERROR);
  d.seek(200);
  ASSERT_EQ(d.write(b, FFD_METHOD_OVERWRITE), FFD_NOERROR);
  d.seek(0);
  ASSERT_EQ(d.write(c), FFD_NOERROR);
  std::vector<uint8_t> expect(c);
  expect.insert(expect.end(), a.begin(), a.end());
  std::copy(b.begin(), b.end(), expect.begin() + 100 + 200);
  ASSERT_EQ(d.k().FFDUndoLast(), FFD_NOERROR);
  EXPECT_EQ(d.read_all(), expect);
  EXPECT_EQ(d.k().FFDUndoLast(), FFD_NOTHING_TO_UNDO) << "the overwrite's removal is not undoable";
}

// Whichever step of the write-back fails, the undo is refused and the
// marks are back in memory and in the directory file (which the failing
// close or reopen came too late to spare). The write-back of a file of the
// image's size is one write (rule (2c)); the original design's, which also
// closed and reopened the file, fails at each of its three steps.
TEST_F(StatusTest, UndoThatCannotWriteTheDirectoryKeepsTheMarks) {
  KEL_NEEDS_LAYER_CONTROLS();
  struct Case {
    const char *service;
    DWORD original_io;
  };
  for (const Case &c :
       {Case{"WriteFile", 0}, Case{"WriteFile", 1}, Case{"CloseHandle", 1}, Case{"CreateFileA", 1}}) {
    const char *service = c.service;
    SCOPED_TRACE(std::string(service) + (c.original_io ? " (original I/O)" : ""));
    TempDir own;
    Dictation d(own);
    KA::m_ioPolicy(d.k()) = c.original_io ? KELWAVE_IO_ORIGINAL : KELWAVE_IO_DRIVER;
    ASSERT_EQ(d.write(pattern(1000, 1)), FFD_NOERROR);
    d.seek(100);
    ASSERT_EQ(d.del(200), FFD_NOERROR);
    const Entries before = d.entries();
    const uint32_t length = d.length();
    kelplat_fault_clear();
    kelplat_fault_arm(service, 1, ERROR_DISK_FULL, 1);
    EXPECT_EQ(d.k().FFDUndoLast(), FFD_NOT_UNDOABLE);
    kelplat_fault_clear();
    EXPECT_EQ(d.entries(), before);
    EXPECT_EQ(d.length(), length);
    EXPECT_EQ(d.dir_file(), dir_file_bytes(before)) << "the file holds the marks too";
    ASSERT_EQ(d.k().FFDUndoLast(), FFD_NOERROR);
    EXPECT_EQ(d.length(), 1000u);
  }
}

TEST_F(StatusTest, ReadOnlyFileRefusesAllThree) {
  std::string path;
  {
    Dictation w(dir);
    ASSERT_EQ(w.write(pattern(400, 1)), FFD_NOERROR);
    ASSERT_EQ(w.k().FFDClose(), FFD_NOERROR);
    path = w.path();
  }
  Dictation r(path, FFD_ACCESS_READ);
  ASSERT_EQ(r.create_error(), FFD_NOERROR);
  EXPECT_EQ(r.k().FFDUndoLast(), FFD_ERROR_READ_ONLY);
  EXPECT_EQ(r.k().FFDStoreActualFileStatus(), FFD_ERROR_READ_ONLY);
  EXPECT_EQ(r.k().FFDRestoreFileStatus(), FFD_ERROR_READ_ONLY);
  EXPECT_TRUE(csf_files().empty());
}

// ---- Store and restore

TEST_F(StatusTest, StoredFileHoldsTheEntriesPositionAndLength) {
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(2000, 1)), FFD_NOERROR);
  d.seek(600);
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  const Entries stored = d.entries();
  ASSERT_EQ(csf_files().size(), 1u);
  ASSERT_EQ(tmp.file(csf_files()[0]), KA::m_szFileStatusPath(d.k()));
  const std::vector<uint8_t> csf = StatusFileAccess(d).read();
  ASSERT_EQ(csf.size(), 24u + 12u * stored.size());
  EXPECT_EQ(le32(csf, 0), stored.size());
  EXPECT_EQ(le32(csf, 4 + 12 * stored.size() + 8), 600u);
  EXPECT_EQ(le32(csf, 4 + 12 * stored.size() + 12), 2000u);
}

TEST_F(StatusTest, StoreEditRestoreTwiceGivesTheStoredStateEachTime) {
  Dictation d(dir);
  EXPECT_EQ(d.k().FFDRestoreFileStatus(), FFD_NO_STORED_FILE_STATUS);
  const std::vector<uint8_t> a = pattern(2000, 1);
  ASSERT_EQ(d.write(a), FFD_NOERROR);
  d.seek(600);
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  const Entries stored = d.entries();
  ASSERT_EQ(csf_files().size(), 1u);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    d.seek(100);
    ASSERT_EQ(d.del(900), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDRestoreFileStatus(), FFD_NOERROR);
    EXPECT_EQ(d.entries(), stored);
    EXPECT_EQ(d.pos(), 600u);
    EXPECT_EQ(d.length(), 2000u);
    EXPECT_EQ(d.read_all(), a);
  }
  ASSERT_EQ(d.k().FFDRestoreFileStatus(), FFD_NOERROR);
  EXPECT_EQ(d.entries(), stored);
}

TEST_F(StatusTest, SecondStoreReplacesTheFirst) {
  KEL_WINE_DEVIATES(OWNER_ONLY_DELETE);
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(1000, 1)), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  const std::string first = KA::m_szFileStatusPath(d.k());
  d.seek(0);
  ASSERT_EQ(d.del(500), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  const Entries second = d.entries();
  EXPECT_EQ(csf_files().size(), 1u);
  if (first != std::string(KA::m_szFileStatusPath(d.k()))) {
    EXPECT_FALSE(file_exists(first));
  }
  ASSERT_EQ(d.write(pattern(300, 2)), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDRestoreFileStatus(), FFD_NOERROR);
  EXPECT_EQ(d.entries().size(), second.size() + 1) << "the appended block is covered";
  EXPECT_EQ(d.length(), 500u);
}

// Audio recorded after the store is no longer played after the restore,
// still lies in one (deleted) entry, and the close leaves it out.
TEST_F(StatusTest, AudioAppendedAfterTheStoreIsCoveredByADeletedEntry) {
  std::string path;
  const std::vector<uint8_t> a = pattern(1000, 1);
  {
    Dictation d(dir);
    ASSERT_EQ(d.write(a), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
    ASSERT_EQ(d.write(pattern(600, 2)), FFD_NOERROR);
    d.seek(200);
    ASSERT_EQ(d.write(pattern(400, 3)), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDRestoreFileStatus(), FFD_NOERROR);
    EXPECT_EQ(d.entries(), (Entries{dir_entry(kValid, 0, 1000), dir_entry(kDeleted, 1000, 2000)}));
    share_file_for_reading(d);
    d.expect_every_byte_in_one_entry();
    EXPECT_EQ(d.read_all(), a);
    // An edit writes the restored directory; the session then ends without
    // a close.
    d.seek(1000);
    ASSERT_EQ(d.del(0), FFD_NOERROR);
    path = d.path();
  }
  Dictation again(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(again.create_error(), FFD_NOERROR);
  EXPECT_EQ(again.read_all(), a) << "the reverted audio must not come back";
  ASSERT_EQ(again.k().FFDClose(), FFD_NOERROR);
  expect_closed_file(read_bytes(path), kPcmHeader, a, 500);
}

TEST_F(StatusTest, EmptyDirectoryIsStoredInTwentyFourBytes) {
  Dictation d(dir);
  std::memset(KA::m_pDirHeader(d.k()), 0, KA::m_dwDirSize(d.k()));
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  ASSERT_EQ(csf_files().size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(tmp.file(csf_files()[0])), 24u);
  KA::m_pDirHeader(d.k())[0] = dir_entry(kValid, 0, 0);
  ASSERT_EQ(d.k().FFDRestoreFileStatus(), FFD_NOERROR);
  EXPECT_TRUE(d.entries().empty());
}

TEST_F(StatusTest, CloseDeletesTheStatusFile) {
  KEL_WINE_DEVIATES(OWNER_ONLY_DELETE);
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(400, 1)), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  ASSERT_EQ(csf_files().size(), 1u);
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  EXPECT_TRUE(csf_files().empty());
  EXPECT_EQ(std::string(KA::m_szFileStatusPath(d.k())), "");
}

TEST_F(StatusTest, ObjectsStoringInTheSameSecondGetTheirOwnFiles) {
  Dictation d1(dir, pcm16_mono_8k(), default_callback_params(), "one.wav");
  Dictation d2(dir, pcm16_mono_8k(), default_callback_params(), "two.wav");
  Dictation d3(dir, pcm16_mono_8k(), default_callback_params(), "three.wav");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(d1.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  ASSERT_EQ(d2.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  ASSERT_EQ(d3.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "no waiting";
  EXPECT_EQ(csf_files().size(), 3u);
  EXPECT_NE(std::string(KA::m_szFileStatusPath(d1.k())), KA::m_szFileStatusPath(d2.k()));
  EXPECT_NE(std::string(KA::m_szFileStatusPath(d2.k())), KA::m_szFileStatusPath(d3.k()));
}

#ifndef _WIN32
TEST_F(StatusTest, StatusFileIsNeverTakenOverNorReachedThroughALink) {
  // Every name of this second and the next is taken by someone else's link.
  const std::string target = dir.file("precious");
  write_bytes(target, {9, 9, 9});
  const time_t now = time(nullptr);
  for (time_t t = now; t <= now + 1; ++t) {
    const std::string base = tmp.file(std::to_string(t));
    ASSERT_EQ(symlink(target.c_str(), (base + ".csf").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (base + "_1.csf").c_str()), 0);
  }
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(400, 1)), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  EXPECT_EQ(read_bytes(target), (std::vector<uint8_t>{9, 9, 9}));
  struct stat st {};
  ASSERT_EQ(lstat(KA::m_szFileStatusPath(d.k()), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#else
// Links need a privilege under the platform: files of someone else's take
// the names instead.
TEST_F(StatusTest, StatusFileIsNeverTakenOver) {
  // Every name of this second and the next is taken.
  const time_t now = time(nullptr);
  std::vector<std::string> taken;
  for (time_t t = now; t <= now + 1; ++t) {
    const std::string base = tmp.file(std::to_string(t));
    for (const std::string &name : {base + ".csf", base + "_1.csf"}) {
      write_bytes(name, {9, 9, 9});
      taken.push_back(name);
    }
  }
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(400, 1)), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  for (const std::string &name : taken) {
    EXPECT_EQ(read_bytes(name), (std::vector<uint8_t>{9, 9, 9})) << name;
    EXPECT_NE(std::string(KA::m_szFileStatusPath(d.k())), name);
  }
  EXPECT_EQ(csf_files().size(), taken.size() + 1);
}
#endif

// The status file holds the user's edit state: nobody else may read it, not
// even when the process runs with a permissive umask.
class StatusFileMode : public StatusTest, public testing::WithParamInterface<mode_t> {};

TEST_P(StatusFileMode, IsReadableByItsOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes and the umask are POSIX; the platform's file has an owner-only "
                  "security descriptor";
#else
  const mode_t old_umask = umask(GetParam());
  Dictation d(dir);
  const FFD_RESULT stored = d.k().FFDStoreActualFileStatus();
  umask(old_umask);
  ASSERT_EQ(stored, FFD_NOERROR);
  struct stat st {};
  ASSERT_EQ(lstat(KA::m_szFileStatusPath(d.k()), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
}

INSTANTIATE_TEST_SUITE_P(Umasks, StatusFileMode, testing::Values(mode_t{0}, mode_t{022}, mode_t{077}));

TEST_F(StatusTest, StoreWithoutAnOwnerOnlyDescriptorCreatesNoFile) {
  KEL_NEEDS_LAYER_CONTROLS();
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(400, 1)), FFD_NOERROR);
  kelplat_fault_arm("ConvertStringSecurityDescriptorToSecurityDescriptorA", 1, ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(d.k().FFDStoreActualFileStatus(), FFD_FILE_IO_ERROR);
  kelplat_fault_clear();
  EXPECT_TRUE(csf_files().empty());
  EXPECT_EQ(d.k().FFDRestoreFileStatus(), FFD_NO_STORED_FILE_STATUS);
  EXPECT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
}

TEST_F(StatusTest, UnwritableTemporaryDirectoryFailsAtOnce) {
  set_temp_folder(dir.file("missing"));
  Dictation d(dir);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.k().FFDStoreActualFileStatus(), FFD_FILE_IO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(std::string(KA::m_szFileStatusPath(d.k())), "");
  EXPECT_EQ(d.k().FFDRestoreFileStatus(), FFD_NO_STORED_FILE_STATUS);
}

TEST_F(StatusTest, StoreThatFailsHalfWayLeavesNoSnapshot) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_WINE_DEVIATES(OWNER_ONLY_DELETE);  // the half-made status file cannot go
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(400, 1)), FFD_NOERROR);
  kelplat_fault_clear();
  kelplat_fault_arm("WriteFile", 2, ERROR_DISK_FULL, 1);
  EXPECT_EQ(d.k().FFDStoreActualFileStatus(), FFD_FILE_IO_ERROR);
  kelplat_fault_clear();
  EXPECT_TRUE(csf_files().empty());
  EXPECT_EQ(d.k().FFDRestoreFileStatus(), FFD_NO_STORED_FILE_STATUS);
  EXPECT_EQ(d.length(), 400u);
}

// Damaged status files: the restore answers FFD_FILE_IO_ERROR and leaves
// directory, position and length as they were.
struct Damage {
  const char *name;
  void (*apply)(std::vector<uint8_t> &csf);
};

void put32_at(std::vector<uint8_t> &b, size_t off, uint32_t v) { kel_put_le32(&b[off], v); }

class DamagedStatus : public StatusTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedStatus, IsRefusedBeforeAnythingChanges) {
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(1000, 1)), FFD_NOERROR);
  d.seek(200);
  ASSERT_EQ(d.del(200), FFD_NOERROR);  // entries {1,0,200} {11,200,400} {1,400,1000}
  d.seek(300);
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  d.seek(0);
  ASSERT_EQ(d.write(pattern(100, 2)), FFD_NOERROR);
  const Entries entries = d.entries();
  const uint32_t pos = d.pos(), length = d.length();

  {
    const StatusFileAccess csf(d);
    std::vector<uint8_t> bytes = csf.read();
    ASSERT_EQ(bytes.size(), 24u + 36u);
    GetParam().apply(bytes);
    csf.write(bytes);
  }
  EXPECT_EQ(d.k().FFDRestoreFileStatus(), FFD_FILE_IO_ERROR);
  EXPECT_EQ(d.entries(), entries);
  EXPECT_EQ(d.pos(), pos);
  EXPECT_EQ(d.length(), length);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedStatus,
    testing::Values(
        Damage{"Short", [](std::vector<uint8_t> &b) { b.resize(b.size() - 3); }},
        Damage{"OnlyTheCount", [](std::vector<uint8_t> &b) { b.resize(4); }},
        Damage{"Empty", [](std::vector<uint8_t> &b) { b.clear(); }},
        Damage{"Longer", [](std::vector<uint8_t> &b) { b.push_back(0); }},
        Damage{"MoreEntriesThanTheImage", [](std::vector<uint8_t> &b) { put32_at(b, 0, 6000); }},
        Damage{"HugeCount", [](std::vector<uint8_t> &b) { put32_at(b, 0, 0xFFFFFFFFu); }},
        Damage{"EntryBeyondTheDataChunk", [](std::vector<uint8_t> &b) { put32_at(b, 4 + 24 + 8, 5000); }},
        Damage{"TerminatorInside", [](std::vector<uint8_t> &b) { b[4 + 12] = 0; }},
        Damage{"UnknownStatusBits", [](std::vector<uint8_t> &b) { b[4] = 0x41; }},
        Damage{"OverlappingRanges", [](std::vector<uint8_t> &b) { put32_at(b, 4 + 12 + 4, 100); }},
        Damage{"LengthNotTheLiveSum", [](std::vector<uint8_t> &b) { put32_at(b, 4 + 36 + 12, 999); }},
        Damage{"PositionBeyondTheLength", [](std::vector<uint8_t> &b) { put32_at(b, 4 + 36 + 8, 900); }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Randomized session against a model

struct Model {
  std::vector<uint8_t> audio;
  uint32_t pos = 0;
  bool undoable = false;  // the last edit was a deletion
  std::vector<uint8_t> before_delete;
};

TEST_F(StatusTest, RandomSessionWithUndoStoreAndRestoreMatchesAModel) {
  std::mt19937 rng(20240611);
  std::string path;
  Model m;
  {
    Dictation d(dir);
    Model snapshot;
    bool stored = false;
    auto even = [&](uint32_t limit) {
      return limit == 0 ? 0u : static_cast<uint32_t>(rng() % (limit / 2 + 1)) * 2;
    };
    for (int step = 0; step < 400; ++step) {
      const unsigned op = rng() % 10;
      const std::string what = "step " + std::to_string(step) + " op " + std::to_string(op);
      if (op <= 2) {  // insert
        const std::vector<uint8_t> b = pattern(2 + even(200), static_cast<uint32_t>(step));
        ASSERT_EQ(d.write(b), FFD_NOERROR) << what;
        m.audio.insert(m.audio.begin() + m.pos, b.begin(), b.end());
        m.pos += static_cast<uint32_t>(b.size());
        m.undoable = false;
      } else if (op == 3) {  // overwrite
        const std::vector<uint8_t> b = pattern(2 + even(100), static_cast<uint32_t>(step));
        ASSERT_EQ(d.write(b, FFD_METHOD_OVERWRITE), FFD_NOERROR) << what;
        const size_t keep = std::min(b.size(), m.audio.size() - m.pos);
        std::copy(b.begin(), b.begin() + keep, m.audio.begin() + m.pos);
        m.audio.insert(m.audio.begin() + m.pos + keep, b.begin() + keep, b.end());
        m.pos += static_cast<uint32_t>(b.size());
        m.undoable = false;
      } else if (op == 4) {  // delete
        const uint32_t n = even(300);
        ASSERT_EQ(d.del(n), FFD_NOERROR) << what;
        const uint32_t gone = std::min<uint32_t>(n, static_cast<uint32_t>(m.audio.size()) - m.pos);
        if (gone > 0) {
          m.before_delete = m.audio;
          m.audio.erase(m.audio.begin() + m.pos, m.audio.begin() + m.pos + gone);
          m.undoable = true;
        }
      } else if (op == 5) {  // seek
        m.pos = even(static_cast<uint32_t>(m.audio.size()));
        ASSERT_EQ(d.seek(m.pos), m.pos) << what;
      } else if (op == 6 && m.undoable) {
        ASSERT_EQ(d.k().FFDUndoLast(), FFD_NOERROR) << what;
        m.audio = m.before_delete;
        m.undoable = false;
      } else if (op == 7) {
        ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR) << what;
        snapshot = m;
        stored = true;
      } else if (op == 8) {
        ASSERT_EQ(d.k().FFDRestoreFileStatus(), stored ? FFD_NOERROR : FFD_NO_STORED_FILE_STATUS) << what;
        if (stored) m = snapshot;
      }
      ASSERT_EQ(d.pos(), m.pos) << what;
      ASSERT_EQ(d.length(), m.audio.size()) << what;
      if (step % 20 == 0 || op >= 6) {
        share_file_for_reading(d);
        ASSERT_EQ(d.oracle(), m.audio) << what;
        d.expect_every_byte_in_one_entry();
        ASSERT_EQ(d.seek(m.pos), m.pos);
      }
    }
    ASSERT_EQ(d.read_all(), m.audio);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    path = d.path();
  }
  expect_closed_file(read_bytes(path), kPcmHeader, m.audio, static_cast<uint32_t>(m.audio.size() / 2));
  Dictation again(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(again.create_error(), FFD_NOERROR);
  EXPECT_EQ(again.read_all(), m.audio);
}

}  // namespace
