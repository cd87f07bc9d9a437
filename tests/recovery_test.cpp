// Finishing an interrupted close at the next opening (rule (6a)): a
// dictation that is missing while a complete rebuilt copy lies beside it
// gets that copy under its name; nothing happens while it exists or no copy
// is complete.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "kel_close_util.h"

using namespace keltest;

namespace {

class Recovery : public testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("memo.wav");
  std::string dirfile = dir.file("memo.DIR");
  // A complete rebuilt copy of audio, as a close leaves it.
  std::vector<uint8_t> closed_copy(const std::vector<uint8_t> &audio) {
    TempDir scratch;
    Dictation d(scratch);
    EXPECT_EQ(d.write(audio), FFD_NOERROR);
    EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
    return d.file_bytes();
  }
  std::string recovery(const char *uuid) { return path + "_" + uuid + ".recovery"; }
};

// Rule (6b): the stale ".DIR" of the original does not stay beside the copy.
TEST_F(Recovery, MissingDictationIsReplacedByItsCompleteCopyAndTheStaleDirectoryGoes) {
  const std::vector<uint8_t> audio = pattern(1200, 5);
  write_bytes(recovery("0f8fad5b-d9cb-469f-a165-70867728950e"), closed_copy(audio));
  write_bytes(dirfile, dir_file_bytes({dir_entry(kValid, 0, 800), dir_entry(kDeleted, 800, 2000)}));
  expect_opens_with(path, audio, "recovered");
  EXPECT_TRUE(recovery_files(dir).empty());
}

TEST_F(Recovery, OfSeveralCandidatesTheNewestCompleteOneWins) {
  const std::vector<uint8_t> older = pattern(800, 1), newer = pattern(1000, 2);
  const std::string a = recovery("11111111-1111-4111-8111-111111111111");
  const std::string b = recovery("22222222-2222-4222-8222-222222222222");
  const std::string c = recovery("33333333-3333-4333-8333-333333333333");
  write_bytes(a, closed_copy(older));
  write_bytes(b, closed_copy(newer));
  std::vector<uint8_t> cut = closed_copy(pattern(1400, 3));
  cut.resize(cut.size() - 40);  // interrupted while its closing chunks were written
  write_bytes(c, cut);
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(a, now - std::chrono::seconds(20));
  std::filesystem::last_write_time(b, now - std::chrono::seconds(10));
  std::filesystem::last_write_time(c, now);
  write_bytes(dir.file("memo.wav_not-a-uuid.recovery"), closed_copy(pattern(600, 4)));

  expect_opens_with(path, newer, "newest complete copy");
  EXPECT_FALSE(file_exists(a)) << "an older complete copy goes with the first successful close";
  EXPECT_FALSE(file_exists(c)) << "an incomplete copy beside the intact dictation goes at its next opening";
  EXPECT_FALSE(file_exists(b));
}

TEST_F(Recovery, NothingHappensWhileTheDictationExistsOrNoCopyIsComplete) {
  const std::vector<uint8_t> audio = pattern(600, 7);
  write_bytes(path, closed_copy(audio));
  const std::string copy = recovery("44444444-4444-4444-8444-444444444444");
  const std::vector<uint8_t> complete = closed_copy(pattern(900, 8));
  write_bytes(copy, complete);
  {
    Dictation r(path, FFD_ACCESS_READ);
    ASSERT_EQ(r.create_error(), FFD_NOERROR);
    EXPECT_EQ(r.read_all(), audio) << "the existing dictation, not its copy";
    ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR);
  }
  EXPECT_TRUE(file_exists(copy)) << "a reading opening and close leave the copy";

  std::filesystem::remove(path);
  std::vector<uint8_t> cut = complete;
  cut.resize(cut.size() / 2);
  write_bytes(copy, cut);
  Dictation r(path, FFD_ACCESS_READWRITE);
  EXPECT_EQ(r.create_error(), FFD_FILE_NOT_FOUND);
  EXPECT_TRUE(file_exists(copy));
  EXPECT_FALSE(file_exists(path));
}

// Creating a dictation under the name of one whose close was interrupted
// finishes that close first and then refuses, as for any existing file;
// the copy is never lost, and an incomplete one does not stand in the way
// and stays (rule (6c)).
TEST_F(Recovery, CreatingOverAnInterruptedCloseFinishesItAndAnswersThatTheFileExists) {
  const std::vector<uint8_t> audio = pattern(1400, 9);
  const std::string copy = recovery("55555555-5555-4555-8555-555555555555");
  write_bytes(copy, closed_copy(audio));
  write_bytes(dirfile, dir_file_bytes({dir_entry(kValid, 0, 800), dir_entry(kDeleted, 800, 2000)}));
  {
    Dictation created(dir, pcm16_mono_8k(), default_callback_params(), "memo.wav");
    EXPECT_EQ(created.create_error(), FFD_FILE_ALREADY_EXISTS);
  }
  EXPECT_FALSE(file_exists(copy));
  EXPECT_FALSE(file_exists(dirfile));
  expect_opens_with(path, audio, "finished by the creation");

  std::filesystem::remove(path);
  std::vector<uint8_t> cut = closed_copy(pattern(900, 10));
  cut.resize(cut.size() - 30);
  write_bytes(copy, cut);
  {
    Dictation created(dir, pcm16_mono_8k(), default_callback_params(), "memo.wav");
    EXPECT_EQ(created.create_error(), FFD_NOERROR);
    ASSERT_EQ(created.k().FFDClose(), FFD_NOERROR);
  }
  EXPECT_EQ(read_bytes(copy), cut) << "an incomplete copy stays as it was";
}

// Rule (6d): a close whose original is held by a reader leaves a complete copy beside
// the intact dictation and its ".DIR". The next successful close removes
// it: it never comes back under the name once the dictation is gone and a
// new one is created there.
TEST_F(Recovery, ACompleteCopyBesideTheIntactDictationGoesWithTheNextSuccessfulClose) {
  std::vector<uint8_t> audio;
  {
    Dictation w(dir);  // a new file is held exclusively: open it again
    make_edited_dictation(w, &audio);
  }
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d.k().FFDClose(), FFD_FILE_IO_ERROR);
    CloseHandle(reader);
  }
  ASSERT_EQ(recovery_files(dir).size(), 1u) << "the complete copy of the failed close";

  expect_opens_with(path, audio, "the intact dictation with its edits");
  EXPECT_TRUE(recovery_files(dir).empty()) << "the successful close takes the stale copy away";

  std::filesystem::remove(path);
  Dictation created(dir);
  ASSERT_EQ(created.create_error(), FFD_NOERROR) << "the name is free; no old dictation comes back";
  EXPECT_EQ(created.length(), 0u);
  ASSERT_EQ(created.k().FFDClose(), FFD_NOERROR);
}

}  // namespace
