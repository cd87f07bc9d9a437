// Save As: the name rules, the creation probe, the space check, the copy in
// playback order while the open file stays as it is; and the download
// length measured on a second handle.
#include <gtest/gtest.h>

#include <filesystem>

#include "kel_close_util.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

constexpr size_t kPcmHeader = 58;

class SaveAs : public testing::Test {
 protected:
  TempDir dir;
  void TearDown() override {
    kelplat_fault_clear();
    kelplat_fake_free_space_clear();
  }
};

// Names that are refused, and what must then not exist.
struct NameCase {
  const char *name;
  std::string input;  // relative to the dictation's directory when it starts with '@'
  FFD_RESULT result;
};

class SaveAsName : public SaveAs, public testing::WithParamInterface<NameCase> {};

TEST_P(SaveAsName, IsRefusedAndNothingIsMade) {
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(1000, 1)), FFD_NOERROR);
  write_bytes(dir.file("taken.wav"), {1, 2, 3});
  std::string input = GetParam().input;
  if (!input.empty() && input[0] == '@') input = dir.file(input.substr(1));
  const auto before = list_dir(dir.path());
  EXPECT_EQ(d.k().FFDSaveAs(nullptr, input.c_str()), GetParam().result);
  EXPECT_EQ(list_dir(dir.path()).size(), before.size());
  EXPECT_EQ(read_bytes(dir.file("taken.wav")), (std::vector<uint8_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveAsName,
    testing::Values(NameCase{"NoExtension", "copy", FFD_INVALID_PATH},
                    NameCase{"NoExtensionWithDirectory", "@copy", FFD_INVALID_PATH},
                    NameCase{"Empty", "", FFD_INVALID_PATH},
                    NameCase{"ExistingBareName", "taken.wav", FFD_FILE_ALREADY_EXISTS},
                    NameCase{"ExistingPath", "@taken.wav", FFD_FILE_ALREADY_EXISTS},
                    NameCase{"OwnName", "memo.wav", FFD_FILE_ALREADY_EXISTS},
                    NameCase{"MissingDirectory", "@no/such/dir/copy.wav", FFD_INVALID_PATH}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SaveAs, BareNameLandsBesideTheOpenFileAndAPathIsTakenAsItIs) {
  Dictation d(dir);
  const std::vector<uint8_t> audio = pattern(1000, 1);
  ASSERT_EQ(d.write(audio), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDSaveAs(nullptr, "bare.wav"), FFD_NOERROR);
  expect_closed_file(read_bytes(dir.file("bare.wav")), kPcmHeader, audio, 500);

  TempDir other;
  ASSERT_EQ(d.k().FFDSaveAs(nullptr, other.file("far.wav").c_str()), FFD_NOERROR);
  expect_closed_file(read_bytes(other.file("far.wav")), kPcmHeader, audio, 500);
  EXPECT_EQ(d.k().FFDSaveAs(nullptr, other.file("far.wav").c_str()), FFD_FILE_ALREADY_EXISTS);
}

TEST_F(SaveAs, EditedFileIsSavedInPlaybackOrderAndStaysEditable) {
  Dictation d(dir);
  std::vector<uint8_t> audio;
  make_edited_dictation(d, &audio);
  const Entries entries = d.entries();
  const std::vector<uint8_t> dirfile = read_bytes(d.dir_path());
  d.seek(1234);
  const uint32_t pos = d.pos();

  ASSERT_EQ(d.k().FFDSaveAs(nullptr, "copy.wav"), FFD_NOERROR);
  expect_closed_file(read_bytes(dir.file("copy.wav")), kPcmHeader, audio,
                     static_cast<uint32_t>(audio.size() / 2));
  EXPECT_EQ(d.entries(), entries);
  EXPECT_EQ(read_bytes(d.dir_path()), dirfile);
  EXPECT_EQ(d.pos(), pos);

  // Editing goes on in the open file, not in the copy.
  std::vector<uint8_t> more = pattern(200, 9);
  ASSERT_EQ(d.write(more), FFD_NOERROR);
  audio.insert(audio.begin() + pos, more.begin(), more.end());
  EXPECT_EQ(d.read_all(), audio);
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  expect_closed_file(d.file_bytes(), kPcmHeader, audio, static_cast<uint32_t>(audio.size() / 2));
}

TEST_F(SaveAs, ReadOnlyFileIsSaved) {
  std::string path;
  std::vector<uint8_t> audio;
  {
    Dictation w(dir);
    make_edited_dictation(w, &audio);
    ASSERT_EQ(w.k().FFDClose(), FFD_NOERROR);
    path = w.path();
  }
  Dictation r(path, FFD_ACCESS_READ);
  ASSERT_EQ(r.create_error(), FFD_NOERROR);
  ASSERT_EQ(r.k().FFDSaveAs(nullptr, "ro-copy.wav"), FFD_NOERROR);
  expect_closed_file(read_bytes(dir.file("ro-copy.wav")), kPcmHeader, audio,
                     static_cast<uint32_t>(audio.size() / 2));
}

TEST_F(SaveAs, TooLittleSpaceMakesNothing) {
  KEL_NEEDS_LAYER_CONTROLS();
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(1000, 1)), FFD_NOERROR);
  // The need is the finished size plus the directory image.
  kelplat_fake_free_space(1000 + kPcmHeader + 62 + KELWAVE_DIR_IMAGE_SIZE - 1);
  EXPECT_EQ(d.k().FFDSaveAs(nullptr, "full.wav"), FFD_ERR_NOT_ENOUGH_DSPACE);
  EXPECT_FALSE(file_exists(dir.file("full.wav")));
  kelplat_fake_free_space(1000 + kPcmHeader + 62 + KELWAVE_DIR_IMAGE_SIZE);
  EXPECT_EQ(d.k().FFDSaveAs(nullptr, "full.wav"), FFD_NOERROR);
}

TEST_F(SaveAs, CopyThatFailsHalfWayIsRemoved) {
  KEL_NEEDS_LAYER_CONTROLS();
  Dictation d(dir);
  // Three entries, so that the copy reads three ranges and fails at the
  // second.
  ASSERT_EQ(d.write(pattern(10000, 1)), FFD_NOERROR);
  d.seek(5000);
  ASSERT_EQ(d.write(pattern(1000, 2)), FFD_NOERROR);
  kelplat_fault_clear();
  kelplat_fault_arm("mmioRead", 2, MMIOERR_CANNOTREAD, 1);
  EXPECT_EQ(d.k().FFDSaveAs(nullptr, "half.wav"), FFD_FILE_IO_ERROR);
  kelplat_fault_clear();
  EXPECT_FALSE(file_exists(dir.file("half.wav")));
  EXPECT_EQ(d.k().FFDSaveAs(nullptr, "half.wav"), FFD_NOERROR);
}

// Whichever write of the copy fails, even one that shows only later
// through the copy's buffer: Save As either reports success with a copy
// that plays the whole dictation, or reports a failure and leaves no copy.
TEST_F(SaveAs, AFailedWriteOfTheCopyIsNeverReportedAsSaved) {
  KEL_NEEDS_LAYER_CONTROLS();
  Dictation d(dir);
  std::vector<uint8_t> audio;
  make_edited_dictation(d, &audio);
  for (const char *service : {"WriteFile", "mmioWrite", "mmioAscend", "mmioCreateChunk", "mmioClose"}) {
    for (unsigned nth = 1; nth <= 12; ++nth) {
      SCOPED_TRACE(std::string(service) + " #" + std::to_string(nth));
      const std::string name = dir.file("copy.wav");
      kelplat_fault_clear();
      kelplat_fault_arm(service, nth, service[0] == 'm' ? DWORD(MMIOERR_CANNOTWRITE) : DWORD(ERROR_DISK_FULL),
                        1);
      const FFD_RESULT result = d.k().FFDSaveAs(nullptr, name.c_str());
      kelplat_fault_clear();
      if (result != FFD_NOERROR) {
        EXPECT_FALSE(file_exists(name)) << "result " << result;
        continue;
      }
      {
        Dictation copy(name, FFD_ACCESS_READ);
        ASSERT_EQ(copy.create_error(), FFD_NOERROR);
        EXPECT_EQ(copy.read_all(), audio);
      }
      std::filesystem::remove(name);
    }
  }
}

TEST_F(SaveAs, FormatThatCannotBeWrittenAgainMakesNothing) {
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(1000, 1)), FFD_NOERROR);
  // A coding written again only as a stored record, and no record stored.
  KA::m_byCodtype(d.k()) = FFD_FORMAT_TRUESPEECH;
  std::free(KA::m_pWfx(d.k()));
  KA::m_pWfx(d.k()) = nullptr;
  EXPECT_EQ(d.k().FFDSaveAs(nullptr, "ts.wav"), FFD_INVALID_FORMATTAG);
  EXPECT_FALSE(file_exists(dir.file("ts.wav")));
  KA::m_byCodtype(d.k()) = FFD_FORMAT_PCM;
}

TEST(DownloadLength, CountsEveryByteFromTheFirstAudioByteToTheEnd) {
  TempDir dir;
  std::string path;
  {
    std::vector<uint8_t> audio;
    {
      Dictation w(dir);  // a new file is held exclusively until reopened
      make_edited_dictation(w, &audio);
      path = w.path();
    }
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    const uint32_t chunk = static_cast<uint32_t>(d.data_chunk().size());
    EXPECT_GT(chunk, audio.size()) << "deleted bytes still in the chunk";
    uint32_t len = 0;
    d.seek(700);
    ASSERT_EQ(d.k().FFDGetDownloadLength(&len), FFD_NOERROR);
    EXPECT_EQ(len, chunk);
    EXPECT_EQ(d.pos(), 700u);
    std::vector<uint8_t> out;
    ASSERT_EQ(d.read(100, &out), FFD_NOERROR);
    EXPECT_EQ(out, std::vector<uint8_t>(audio.begin() + 700, audio.begin() + 800));
    EXPECT_EQ(d.k().FFDGetDownloadLength(nullptr), FFD_INVALID_PARAMETER);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  Dictation r(path, FFD_ACCESS_READ);
  ASSERT_EQ(r.create_error(), FFD_NOERROR);
  uint32_t len = 0;
  ASSERT_EQ(r.k().FFDGetDownloadLength(&len), FFD_NOERROR);
  EXPECT_EQ(len, read_bytes(path).size() - kPcmHeader) << "data and closing chunks";
}

// The file gone from under the object: the mapped open error, the value
// left alone. (Renaming the file the object holds is refused by the
// platform.)
TEST(DownloadLength, FileGoneFromUnderTheObjectAnswersTheOpenErrorAndLeavesTheValue) {
  KEL_NEEDS_HELD_FILE_ACCESS();
  TempDir dir;
  std::string path;
  {
    Dictation w(dir);
    ASSERT_EQ(w.write(pattern(1000, 1)), FFD_NOERROR);
    ASSERT_EQ(w.k().FFDClose(), FFD_NOERROR);
    path = w.path();
  }
  Dictation r(path, FFD_ACCESS_READ);
  ASSERT_EQ(r.create_error(), FFD_NOERROR);
  std::filesystem::rename(path, path + ".moved");
  uint32_t len = 77;
  EXPECT_EQ(r.k().FFDGetDownloadLength(&len), FFD_FILE_NOT_FOUND);
  EXPECT_EQ(len, 77u);
  std::filesystem::rename(path + ".moved", path);
}

}  // namespace
