// Closing: the kind of close, the rebuild into a ".recovery" file that
// replaces the wave file, closing chunks, side files, and the outcomes when
// space, sharing or the platform fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "KELWAVE/INTERNAL.h"
#include "kel_close_util.h"
#ifndef _WIN32
#include "kel_process.h"
#endif
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

constexpr size_t kPcmHeader = 58;

class Close : public testing::Test {
 protected:
  TempDir dir;
  void TearDown() override {
    kelplat_fault_clear();
    kelplat_fake_free_space_clear();
  }
  // A new PCM dictation holding one block of n bytes, closed and reopened
  // for reading and writing.
  std::string closed_file(size_t n, const std::string &name = "memo.wav") {
    Dictation d(dir, pcm16_mono_8k(), default_callback_params(), name);
    EXPECT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.write(pattern(n, 9)), FFD_NOERROR);
    EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
    return d.path();
  }
};

TEST_F(Close, AppendOnlyFileIsNotRebuiltAndGetsItsClosingChunks) {
  Dictation d(dir);
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  const std::vector<uint8_t> a = pattern(3000, 1), b = pattern(1000, 2);
  ASSERT_EQ(d.write(a), FFD_NOERROR);
  ASSERT_EQ(d.write(b), FFD_NOERROR);
  ASSERT_EQ(d.entries(), (Entries{dir_entry(kValid, 0, 4000)}));
  std::vector<uint8_t> audio(a);
  audio.insert(audio.end(), b.begin(), b.end());

  kelplat_fault_clear();
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  EXPECT_LAYER_CALLS("MoveFileExA", 0u) << "no rebuild";
  expect_closed_file(d.file_bytes(), kPcmHeader, audio, 2000);
  EXPECT_FALSE(file_exists(d.dir_path()));
  EXPECT_TRUE(recovery_files(dir).empty());
  EXPECT_EQ(KA::m_hMmio(d.k()), nullptr);
}

TEST_F(Close, NewEmptyFileGetsItsClosingChunks) {
  Dictation d(dir);
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  expect_closed_file(d.file_bytes(), kPcmHeader, {}, 0);
  EXPECT_FALSE(file_exists(d.dir_path()));
}

// Directories over a data chunk of 1000 bytes, and what the rebuilt data
// chunk must hold.
struct RebuildCase {
  const char *name;
  Entries entries;
  std::vector<std::pair<uint32_t, uint32_t>> live;  // ranges copied, in order
};

class Rebuild : public Close, public testing::WithParamInterface<RebuildCase> {};

TEST_P(Rebuild, DataChunkHoldsExactlyTheLiveRangesInDirectoryOrder) {
  const RebuildCase &c = GetParam();
  Dictation d(dir);
  const std::vector<uint8_t> data = pattern(1000, 4);
  ASSERT_EQ(d.write(data), FFD_NOERROR);
  DIR_ENTRY *image = KA::m_pDirHeader(d.k());
  std::memset(image, 0, KA::m_dwDirSize(d.k()));
  if (!c.entries.empty()) std::memcpy(image, c.entries.data(), c.entries.size() * sizeof(DIR_ENTRY));
  KA::ascertain_data_length(d.k());
  ASSERT_EQ(KA::flush_dir_file(d.k()), FFD_NOERROR);
  std::vector<uint8_t> audio;
  for (const auto &[from, to] : c.live) audio.insert(audio.end(), data.begin() + from, data.begin() + to);
#ifndef _WIN32
  ASSERT_EQ(d.oracle(), audio);
#else
  ASSERT_EQ(d.read_all(), audio);  // the new file is held exclusively
#endif

  kelplat_fault_clear();
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  EXPECT_LAYER_CALLS("MoveFileExA", 1u) << "rebuilt";
  EXPECT_LAYER_CALLS("Sleep", 0u);
  expect_closed_file(d.file_bytes(), kPcmHeader, audio, static_cast<uint32_t>(audio.size() / 2));
  EXPECT_FALSE(file_exists(d.dir_path()));
  EXPECT_TRUE(recovery_files(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rebuild,
    testing::Values(
        RebuildCase{"DeletedEntry",
                    {dir_entry(kValid, 0, 200), dir_entry(kDeleted, 200, 500), dir_entry(kValid, 500, 1000)},
                    {{0, 200}, {500, 1000}}},
        RebuildCase{"UndoableDeletionAtTheStart",
                    {dir_entry(kUndoable, 0, 300), dir_entry(kValid, 300, 1000)},
                    {{300, 1000}}},
        RebuildCase{"OutOfOrder",
                    {dir_entry(kValid, 600, 1000), dir_entry(kValid, 0, 600)},
                    {{600, 1000}, {0, 600}}},
        RebuildCase{"LastEntryShortOfTheChunkEnd",
                    {dir_entry(kValid, 0, 400), dir_entry(kValid, 400, 700)},
                    {{0, 700}}},
        RebuildCase{"EverythingDeleted", {dir_entry(kDeleted, 0, 1000)}, {}},
        RebuildCase{"EmptyDirectoryOverData", {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Close, LastEntryEndingAtTheChunkEndNeedsNoRebuild) {
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(1000, 4)), FFD_NOERROR);
  int kind = 0;
  ASSERT_EQ(KA::get_kind_of_close(d.k(), &kind), FFD_NOERROR);
  EXPECT_EQ(kind, KELWAVE_CLOSE_NO_REBUILD);
  KA::m_pDirHeader(d.k())[0].Endpos = 998;  // two bytes of the chunk in no entry
  ASSERT_EQ(KA::get_kind_of_close(d.k(), &kind), FFD_NOERROR);
  EXPECT_EQ(kind, KELWAVE_CLOSE_REBUILD);
}

TEST_F(Close, FileOpenedAgainAndClosedUnchangedStaysByteForByte) {
  const std::string path = closed_file(1000);
  const std::vector<uint8_t> before = read_bytes(path);
  Dictation d(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  ASSERT_TRUE(file_exists(d.dir_path()));
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_FALSE(file_exists(d.dir_path()));
}

// Rule (1a): new audio goes over the closing chunks of the earlier close.
// Fewer bytes appended than the old closing chunks took: their remains must
// not stay between the data chunk and the new closing chunks.
TEST_F(Close, AudioAppendedAfterAnEarlierCloseIsFollowedDirectlyByTheClosingChunks) {
  for (const size_t added : {size_t{10}, size_t{62}, size_t{200}}) {
    SCOPED_TRACE(added);
    const std::string path = closed_file(1000, std::string("a").append(std::to_string(added)).append(".wav"));
    std::vector<uint8_t> audio = pattern(1000, 9);
    {
      Dictation d(path, FFD_ACCESS_READWRITE);
      ASSERT_EQ(d.create_error(), FFD_NOERROR);
      d.seek(1000);
      const std::vector<uint8_t> more = pattern(added, 5);
      ASSERT_EQ(d.write(more), FFD_NOERROR);
      audio.insert(audio.end(), more.begin(), more.end());
      ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    }
    expect_closed_file(read_bytes(path), kPcmHeader, audio, static_cast<uint32_t>(audio.size() / 2));
  }
}

// Rule (3j): an opening for reading plays a pending session in the order of
// its ".DIR" (repaired in memory when a kill left an announcement behind),
// and the data chunk in file order when the ".DIR" does not match; it never
// changes the ".DIR" or anything else beside the dictation, and neither
// does its close.
struct ReadOnlyDirCase {
  const char *name;
  enum { kAsWritten, kAnnouncedBlockNeverCame, kNoMatch, kImpossibleSize, kOtherDictationWithTheStem } dir;
  bool plays_edits;
  bool encrypted = false;  // the dictation's encrypted form, the switch on for both openings
};

class ReadOnlyPending : public Close, public testing::WithParamInterface<ReadOnlyDirCase> {};

TEST_P(ReadOnlyPending, PlaysAMatchingDirectoryAndTouchesNothing) {
  std::unique_ptr<EncryptionOn> encryption;
  if (GetParam().encrypted) encryption = std::make_unique<EncryptionOn>();
  std::string path, dirpath;
  std::vector<uint8_t> audio;
  {
    Dictation w(dir);  // left without a close: the directory file stays
    if (GetParam().encrypted) {
      // The same edits; the playback is read through the driver, which
      // undoes the encrypted form.
      ASSERT_EQ(w.write(pattern(3000, 1)), FFD_NOERROR);
      w.seek(1000);
      ASSERT_EQ(w.del(600), FFD_NOERROR);
      w.seek(0);
      ASSERT_EQ(w.write(pattern(400, 3)), FFD_NOERROR);
      audio = w.read_all();
      ASSERT_EQ(audio.size(), 2800u);
    } else {
      make_edited_dictation(w, &audio);
    }
    path = w.path();
    dirpath = w.dir_path();
  }
  const std::vector<uint8_t> wave = read_bytes(path);
  ASSERT_GT(wave.size(), kPcmHeader + audio.size()) << "the deleted bytes are in the data chunk";
  const std::vector<uint8_t> file_order(wave.begin() + kPcmHeader, wave.end());
  const DWORD chunk = static_cast<DWORD>(file_order.size());
  std::vector<uint8_t> dirfile = read_bytes(dirpath);
  switch (GetParam().dir) {
    case ReadOnlyDirCase::kAsWritten: break;
    case ReadOnlyDirCase::kAnnouncedBlockNeverCame: {
      // The entry an append announces before its block (rule (3b)).
      const DIR_ENTRY announced = dir_entry(kDeleted, chunk, chunk + 200);
      size_t end = 0;
      while (end + sizeof(DIR_ENTRY) <= dirfile.size() && dirfile[end] != 0) end += sizeof(DIR_ENTRY);
      ASSERT_LT(end + 2 * sizeof(DIR_ENTRY), dirfile.size());
      std::memcpy(dirfile.data() + end, &announced, sizeof announced);
      break;
    }
    case ReadOnlyDirCase::kNoMatch:
      // Ranges that overlap: no repair makes them tile the chunk.
      dirfile = dir_file_bytes({dir_entry(kValid, 0, 100), dir_entry(kValid, 50, chunk)});
      break;
    case ReadOnlyDirCase::kImpossibleSize: dirfile.resize(5); break;
    case ReadOnlyDirCase::kOtherDictationWithTheStem:
      // "<stem>" beside "<stem>.wav" may own the ".DIR" (rule (3i)).
      write_bytes(path.substr(0, path.rfind('.')), wave);
      break;
  }
  write_bytes(dirpath, dirfile);
  std::map<std::string, std::vector<uint8_t>> beside;
  for (const std::string &name : list_dir(dir.path())) beside[name] = read_bytes(dir.path() + "/" + name);

  Dictation r(path, FFD_ACCESS_READ);
  ASSERT_EQ(r.create_error(), FFD_NOERROR);
  EXPECT_EQ(r.read_all(), GetParam().plays_edits ? audio : file_order);
  EXPECT_EQ(r.k().FFDStoreActualFileStatus(), FFD_ERROR_READ_ONLY);
  // Save As from the reader writes what it plays, elsewhere.
  TempDir elsewhere;
  const std::string saved = elsewhere.file("saved.wav");
  if (!GetParam().encrypted) {
    ASSERT_EQ(r.k().FFDSaveAs(nullptr, saved.c_str()), FFD_NOERROR);
    expect_opens_with(saved, GetParam().plays_edits ? audio : file_order, "saved from the reader");
  }
  ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR);
  std::map<std::string, std::vector<uint8_t>> after;
  for (const std::string &name : list_dir(dir.path())) after[name] = read_bytes(dir.path() + "/" + name);
  EXPECT_EQ(after, beside) << "the folder is as the opening found it";

  // The session goes on from the same ".DIR".
  if (GetParam().dir == ReadOnlyDirCase::kAsWritten && !GetParam().encrypted)
    expect_opens_with(path, audio, "after the reader");
}

INSTANTIATE_TEST_SUITE_P(
    Directories, ReadOnlyPending,
    testing::Values(
        ReadOnlyDirCase{"AsWritten", ReadOnlyDirCase::kAsWritten, true},
        ReadOnlyDirCase{"AnnouncedBlockNeverCame", ReadOnlyDirCase::kAnnouncedBlockNeverCame, true},
        ReadOnlyDirCase{"NoMatch", ReadOnlyDirCase::kNoMatch, false},
        ReadOnlyDirCase{"ImpossibleSize", ReadOnlyDirCase::kImpossibleSize, false},
        ReadOnlyDirCase{"OtherDictationWithTheStem", ReadOnlyDirCase::kOtherDictationWithTheStem, false},
        ReadOnlyDirCase{"Encrypted", ReadOnlyDirCase::kAsWritten, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A supervisor listens while the author edits: an opening for reading beside
// the open session plays the session's edits as far as they were written.
TEST_F(Close, ReadOnlyOpeningBesideAnOpenSessionPlaysItsEdits) {
  const std::string path = closed_file(4000);
  Dictation w(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(w.create_error(), FFD_NOERROR);
  w.seek(1000);
  ASSERT_EQ(w.del(1000), FFD_NOERROR);
  w.seek(0);
  ASSERT_EQ(w.write(pattern(600, 4)), FFD_NOERROR);
  const std::vector<uint8_t> audio = w.read_all();
  ASSERT_EQ(audio.size(), 3600u);
  const std::vector<uint8_t> dirfile = read_bytes(w.dir_path());
  {
    Dictation r(path, FFD_ACCESS_READ);
    ASSERT_EQ(r.create_error(), FFD_NOERROR);
    EXPECT_EQ(r.read_all(), audio);
    ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR);
  }
  EXPECT_EQ(read_bytes(w.dir_path()), dirfile);
  w.seek(static_cast<uint32_t>(audio.size()));
  ASSERT_EQ(w.write(pattern(200, 5)), FFD_NOERROR) << "the session goes on";
  ASSERT_EQ(w.k().FFDClose(), FFD_NOERROR);
}

// A directory image whose release fails is dropped, not released again by
// the destruction (a second free, or a view freed as a heap block, would
// corrupt the host's heap; the sanitizers see it).
struct ReleaseFault {
  const char *service;
  uint32_t access;
};

class ImageReleaseFault : public Close, public testing::WithParamInterface<ReleaseFault> {};

TEST_P(ImageReleaseFault, IsReportedAndTheImageIsFreedOnce) {
  KEL_NEEDS_LAYER_CONTROLS();
  const std::string path = closed_file(400);
  {
    Dictation d(path, GetParam().access);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    kelplat_fault_clear();
    kelplat_fault_arm(GetParam().service, 1, ERROR_INVALID_PARAMETER, 1000);
    d.k().FFDClose();
    EXPECT_GE(kelplat_fault_injected(), 1u);
    EXPECT_EQ(KA::m_pDirHeader(d.k()), nullptr);
  }  // the destruction runs here with the fault still armed
  kelplat_fault_clear();
}

INSTANTIATE_TEST_SUITE_P(Services, ImageReleaseFault,
                         testing::Values(ReleaseFault{"HeapFree", FFD_ACCESS_READWRITE},
                                         ReleaseFault{"UnmapViewOfFile", FFD_ACCESS_READ}),
                         [](const auto &info) { return std::string(info.param.service); });

TEST_F(Close, TooLittleSpaceForTheRebuildKeepsFileAndDirectoryAndAnswersSuccess) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_HELD_FILE_ACCESS();  // takes the file's bytes while the driver holds it
#ifndef _WIN32
  // The status file goes to a folder of this test's own: status files are
  // named by the second, and another test running beside this one may make
  // one of the same name in the machine's folder once this one is gone.
  struct OwnTemporaryFolder {
    TempDir tmp;
    std::string saved;
    bool had = false;
    OwnTemporaryFolder() {
      const char *t = std::getenv("TMPDIR");
      had = t != nullptr;
      if (t) saved = t;
      setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    ~OwnTemporaryFolder() {
      if (had) setenv("TMPDIR", saved.c_str(), 1);
      else unsetenv("TMPDIR");
    }
  } own_tmp;
#endif
  Dictation d(dir);
  std::vector<uint8_t> audio;
  make_edited_dictation(d, &audio);
  ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  const std::string csf = KA::m_szFileStatusPath(d.k());
  const std::vector<uint8_t> wave = d.file_bytes();
  const std::vector<uint8_t> dirfile = read_bytes(d.dir_path());
  kelplat_fake_free_space(audio.size());  // less than audio + header + 62

  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  kelplat_fake_free_space_clear();
  EXPECT_EQ(read_bytes(d.path()), wave);
  EXPECT_EQ(read_bytes(d.dir_path()), dirfile);
  EXPECT_TRUE(recovery_files(dir).empty());
  EXPECT_FALSE(file_exists(csf)) << "the status file goes as after a success";

  Dictation again(d.path(), FFD_ACCESS_READWRITE);
  ASSERT_EQ(again.create_error(), FFD_NOERROR);
  EXPECT_EQ(again.read_all(), audio) << "the edits survive for the next opening";
}

// Rule (5b) and rule (5c): the delete is retried, and a complete copy stays
// beside a dictation that could not be deleted.
TEST_F(Close, WaveFileHeldOpenElsewhereGivesUpAfterTenTriesWithTheCopyComplete) {
  std::vector<uint8_t> audio;
  std::string path;
  {
    Dictation w(dir);  // a new file is held exclusively: open it again
    make_edited_dictation(w, &audio);
    path = w.path();
  }
  Dictation d(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  const std::vector<uint8_t> wave = d.file_bytes();
  HANDLE other = CreateFileA(d.path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);

  kelplat_fault_clear();
  EXPECT_EQ(d.k().FFDClose(), FFD_FILE_IO_ERROR);
  EXPECT_LAYER_CALLS("DeleteFileA", 10u);
  EXPECT_LAYER_CALLS("Sleep", 10u);
  CloseHandle(other);
  EXPECT_EQ(read_bytes(d.path()), wave);
  EXPECT_TRUE(file_exists(d.dir_path()));
  const std::vector<std::string> copies = recovery_files(dir);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].size(), std::string("memo.wav_").size() + 36 + 9);
  EXPECT_EQ(copies[0].rfind("memo.wav_", 0), 0u);
  expect_closed_file(read_bytes(dir.file(copies[0])), kPcmHeader, audio,
                     static_cast<uint32_t>(audio.size() / 2));

  Dictation again(d.path(), FFD_ACCESS_READWRITE);
  ASSERT_EQ(again.create_error(), FFD_NOERROR);
  EXPECT_EQ(again.read_all(), audio);
}

// Rule (5b): a ".DIR" already gone counts as deleted.
TEST_F(Close, MissingDirectoryFileDoesNotKeepTheRebuiltFileFromItsName) {
  Dictation d(dir);
  std::vector<uint8_t> audio;
  make_edited_dictation(d, &audio);
  // The directory file vanishes while the image stays in memory.
  ASSERT_TRUE(CloseHandle(KA::m_hDirFile(d.k())));
  KA::m_hDirFile(d.k()) = nullptr;
  std::filesystem::remove(d.dir_path());
  kelplat_fault_clear();
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  EXPECT_LAYER_CALLS("Sleep", 0u);
  expect_closed_file(d.file_bytes(), kPcmHeader, audio, static_cast<uint32_t>(audio.size() / 2));
}

// A dictation whose close could never name the rebuild's copy is refused
// for writing at its creation, before anything is edited; nothing stays.
TEST_F(Close, RebuildPathThatWouldNotFitIsRefusedAtTheCreation) {
  // 260 characters with the terminator: the wave path plus 46 must stay below.
  const std::string name = std::string(250 - dir.path().size() - 1, 'n') + ".wav";
  Dictation d(dir, pcm16_mono_8k(), default_callback_params(), name);
  EXPECT_EQ(d.create_error(), FFD_INVALID_PATH);
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

// Failures of the copy before the original is touched: the original and its
// directory stay, and the unfinished copy goes.
struct CopyFault {
  const char *name;
  const char *service;
  unsigned nth;
  DWORD error;
  FFD_RESULT result;
};

class RebuildFault : public Close, public testing::WithParamInterface<CopyFault> {};

// Rule (5a) and rule (5c): a failure before the copy is complete and on the
// disk deletes it, and the dictation is not touched.
TEST_P(RebuildFault, LeavesOriginalAndDirectoryAndNoCopy) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_HELD_FILE_ACCESS();  // takes the file's bytes while the driver holds it
  const CopyFault &c = GetParam();
  Dictation d(dir);
  std::vector<uint8_t> audio;
  make_edited_dictation(d, &audio);
  const std::vector<uint8_t> wave = d.file_bytes();
  const std::vector<uint8_t> dirfile = read_bytes(d.dir_path());
  kelplat_fault_clear();
  kelplat_fault_arm(c.service, c.nth, c.error, 1);
  EXPECT_EQ(d.k().FFDClose(), c.result);
  EXPECT_EQ(kelplat_fault_injected(), 1u);
  kelplat_fault_clear();
  EXPECT_EQ(read_bytes(d.path()), wave);
  EXPECT_EQ(read_bytes(d.dir_path()), dirfile);
  EXPECT_TRUE(recovery_files(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RebuildFault,
    testing::Values(CopyFault{"ReadOfTheSource", "mmioRead", 2, MMIOERR_CANNOTREAD, FFD_FILE_IO_ERROR},
                    CopyFault{"WriteOfTheCopy", "mmioWrite", 4, MMIOERR_CANNOTWRITE, FFD_FILE_IO_ERROR},
                    CopyFault{"SeekInTheSource", "mmioSeek", 7, MMIOERR_CANNOTSEEK, FFD_FILE_IO_ERROR},
                    CopyFault{"FlushToTheDisk", "FlushFileBuffers", 1, ERROR_GEN_FAILURE, FFD_FILE_IO_ERROR},
                    CopyFault{"NoUuid", "UuidCreate", 1, RPC_S_OUT_OF_MEMORY, FFD_FILE_IO_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

// A close in place that cannot finish (a write, an opening or a flush the
// system refuses) answers an error and keeps the ".DIR": the next opening
// and close finish the file as a clean close would have.
struct InPlaceFault {
  const char *name;
  const char *service;
  unsigned nth;
  DWORD error;
};

class InPlaceCloseFault : public Close, public testing::WithParamInterface<InPlaceFault> {};

TEST_P(InPlaceCloseFault, AnswersAnErrorAndKeepsTheDirectoryForTheNextClose) {
  KEL_NEEDS_LAYER_CONTROLS();
  const InPlaceFault &c = GetParam();
  // Audio appended to a closed file, shorter than the closing chunks it
  // lands on: the close updates the fact, cuts the rest of the old chunks,
  // appends new ones and flushes.
  const std::string path = closed_file(2000);
  std::vector<uint8_t> audio = pattern(2000, 9);
  const std::vector<uint8_t> more = pattern(20, 10);
  audio.insert(audio.end(), more.begin(), more.end());
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(d.length());
    ASSERT_EQ(d.write(more), FFD_NOERROR);
    kelplat_fault_clear();
    kelplat_fault_arm(c.service, c.nth, c.error, 1);
    EXPECT_NE(d.k().FFDClose(), FFD_NOERROR);
    EXPECT_EQ(kelplat_fault_injected(), 1u);
    kelplat_fault_clear();
    EXPECT_TRUE(file_exists(d.dir_path())) << "the next opening finishes the file";
  }
  expect_opens_with(path, audio, "finished by the next close");
  EXPECT_FALSE(file_exists(kel_dir_file_path(path)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InPlaceCloseFault,
    testing::Values(InPlaceFault{"WriteOfTheFact", "mmioWrite", 1, MMIOERR_CANNOTWRITE},
                    InPlaceFault{"OpeningToCut", "CreateFileA", 1, ERROR_TOO_MANY_OPEN_FILES},
                    InPlaceFault{"ReopeningAfterTheCut", "mmioOpenA", 1, MMIOERR_TOOMANYOPENFILES},
                    InPlaceFault{"WriteOfTheClosingChunks", "mmioWrite", 2, MMIOERR_CANNOTWRITE},
                    InPlaceFault{"FlushOfTheDirectory", "FlushFileBuffers", 1, ERROR_GEN_FAILURE},
                    InPlaceFault{"OpeningToFlushTheWaveFile", "CreateFileA", 2, ERROR_TOO_MANY_OPEN_FILES},
                    InPlaceFault{"FlushOfTheWaveFile", "FlushFileBuffers", 2, ERROR_GEN_FAILURE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Transfer, CopiesInBufferSizedPiecesAndRefusesAShortSource) {
  TempDir dir;
  const std::vector<uint8_t> src = pattern(10000, 7);
  write_bytes(dir.file("src"), src);
  MMIOINFO info{};
  HMMIO in = mmioOpenA(const_cast<char *>(dir.file("src").c_str()), &info, MMIO_READ);
  HMMIO out = mmioOpenA(const_cast<char *>(dir.file("dst").c_str()), &info, MMIO_CREATE | MMIO_READWRITE);
  ASSERT_TRUE(in && out);
  char buffer[4096];
  kelplat_fault_clear();
  EXPECT_EQ(KELWAVE_transfer_wave_data(in, out, 9000, buffer, sizeof buffer), FFD_NOERROR);
  EXPECT_LAYER_CALLS("mmioRead", 3u);
  EXPECT_EQ(KELWAVE_transfer_wave_data(in, out, 0, buffer, sizeof buffer), FFD_NOERROR);
  EXPECT_EQ(KELWAVE_transfer_wave_data(in, out, -5, buffer, sizeof buffer), FFD_NOERROR);
  // 1000 bytes are left; 2000 promised.
  EXPECT_EQ(KELWAVE_transfer_wave_data(in, out, 2000, buffer, sizeof buffer), FFD_FILE_IO_ERROR);
  mmioClose(in, 0);
  mmioClose(out, 0);
  const std::vector<uint8_t> dst = read_bytes(dir.file("dst"));
  ASSERT_GE(dst.size(), 9000u);
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + 9000, dst.begin()));
}

TEST(CompleteWaveFile, OnlyAWholeClosedRiffFileCounts) {
  TempDir dir;
  std::string path;
  {
    Dictation d(dir, FFD_OPEN_INFO{FFD_FORMAT_ALAW, 1, 8000, 8000, 1, 8});
    ASSERT_EQ(d.write(pattern(501, 3)), FFD_NOERROR);  // odd: a pad byte
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    path = d.path();
  }
  const std::vector<uint8_t> whole = read_bytes(path);
  EXPECT_TRUE(KELWAVE_is_complete_wave_file(path.c_str()));
  std::map<std::string, std::vector<uint8_t>> broken;
  broken["cut"] = std::vector<uint8_t>(whole.begin(), whole.end() - 1);
  broken["longer"] = whole;
  broken["longer"].push_back(0);
  broken["riff size"] = whole;
  broken["riff size"][4] ^= 2;
  broken["no closing chunks"] = std::vector<uint8_t>(whole.begin(), whole.end() - 62);
  broken["no closing chunks"][4] = static_cast<uint8_t>(broken["no closing chunks"].size() - 8);
  broken["no closing chunks"][5] = static_cast<uint8_t>((broken["no closing chunks"].size() - 8) >> 8);
  broken["form"] = whole;
  broken["form"][8] = 'X';
  for (const auto &[what, bytes] : broken) {
    write_bytes(dir.file("x.recovery"), bytes);
    EXPECT_FALSE(KELWAVE_is_complete_wave_file(dir.file("x.recovery").c_str())) << what;
  }
  EXPECT_FALSE(KELWAVE_is_complete_wave_file(dir.file("missing").c_str()));
}

// After every single failing platform call during a close with a rebuild,
// the dictation opens again with all its audio (rule (4c), rule (5c) and
// rule (6a)).
TEST_F(Close, FaultSweepOverARebuildLosesNoAudio) {
  KEL_NEEDS_LAYER_CONTROLS();
  const char *services[] = {"CreateFileA",      "WriteFile",           "ReadFile",    "SetFilePointer",
                            "GetFileSize",      "CloseHandle",         "DeleteFileA", "MoveFileExA",
                            "FlushFileBuffers", "GetDiskFreeSpaceExA", "UuidCreate",  "UuidToStringA",
                            "mmioOpenA",        "mmioClose",           "mmioRead",    "mmioWrite",
                            "mmioSeek",         "mmioFlush",           "mmioDescend", "mmioAscend",
                            "mmioCreateChunk"};
  std::vector<uint8_t> audio;
  std::map<std::string, unsigned> counts;
  {
    Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "probe.wav");
    make_edited_dictation(d, &audio);
    kelplat_fault_clear();
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    for (const char *s : services) counts[s] = kelplat_fault_calls(s);
  }
  size_t runs = 0;
  for (const char *service : services) {
    for (unsigned nth = 1; nth <= counts[service]; ++nth) {
      const std::string what = std::string(service) + " #" + std::to_string(nth);
      const std::string name = std::string("s").append(std::to_string(runs++)).append(".wav");
      std::string path;
      {
        Dictation d(dir, pcm16_mono_8k(), default_callback_params(), name);
        std::vector<uint8_t> again;
        make_edited_dictation(d, &again);
        path = d.path();
        kelplat_fault_clear();
        const bool mmio = std::strncmp(service, "mmio", 4) == 0;
        kelplat_fault_arm(service, nth, mmio ? MMIOERR_CANNOTWRITE : ERROR_ACCESS_DENIED, 1);
        d.k().FFDClose();
        kelplat_fault_clear();
      }
      Dictation r(path, FFD_ACCESS_READWRITE);
      ASSERT_EQ(r.create_error(), FFD_NOERROR) << what;
      EXPECT_EQ(r.read_all(), audio) << what;
      ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR) << what;
      EXPECT_EQ(read_bytes(path).size(), kPcmHeader + audio.size() + 62) << what;
    }
  }
  EXPECT_GT(runs, 20u);
}

// Another reader decodes rebuilt files of the speech codings to the length
// their blocks promise.
struct SoxCase {
  const char *name;
  FFD_OPEN_INFO info;
  uint32_t block_bytes;
  uint32_t block_samples;
};

class RebuiltBySox : public Close, public testing::WithParamInterface<SoxCase> {};

TEST_P(RebuiltBySox, DecodesToTheExpectedLength) {
#ifdef _WIN32
  GTEST_SKIP() << "sox is not available to Windows programs";
#else
  if (run_process({"sox", "--version"}).status != 0) GTEST_SKIP() << "sox is not installed";
  const SoxCase &c = GetParam();
  Dictation d(dir, c.info);
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  std::vector<uint8_t> blocks = pattern(6 * c.block_bytes, 21);
  if (c.info.wFormatTag == FFD_FORMAT_IMA_ADPCM) {
    // Each block starts with a sample, a valid step index and a zero byte.
    for (uint32_t b = 0; b < 6; ++b) {
      blocks[b * c.block_bytes + 2] = static_cast<uint8_t>(b * 10);
      blocks[b * c.block_bytes + 3] = 0;
    }
  }
  ASSERT_EQ(d.write(blocks), FFD_NOERROR);
  d.seek(2 * c.block_bytes);
  ASSERT_EQ(d.del(2 * c.block_bytes), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  ASSERT_TRUE(recovery_files(dir).empty());

  const std::string raw = dir.file("out.raw");
  const ProcessResult r = run_process({"sox", "-V1", d.path(), "-t", "s16", "-c", "1", raw});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(raw).size(), 4u * c.block_samples * 2) << r.err;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, RebuiltBySox,
    testing::Values(
        SoxCase{"Pcm", FFD_OPEN_INFO{FFD_FORMAT_PCM, 1, 8000, 16000, 2, 16}, 200, 100},
        SoxCase{"ALaw", FFD_OPEN_INFO{FFD_FORMAT_ALAW, 1, 8000, 8000, 1, 8}, 100, 100},
        SoxCase{"Gsm610", FFD_OPEN_INFO{FFD_FORMAT_GSM610, 1, 8000, 1625, 65, 0}, 65, 320},
        SoxCase{"ImaAdpcm", FFD_OPEN_INFO{FFD_FORMAT_IMA_ADPCM, 1, 8000, 4055, 256, 4}, 256, 505}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
