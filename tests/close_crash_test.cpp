// Interrupted closes and sessions: a child process ends at a chosen
// platform call, and the next opening must find the dictation with all its
// audio, finishing a rebuild whose copy is complete.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include "kel_close_util.h"
#include "winlayer_test.h"

using namespace keltest;

namespace {

constexpr int kCrashed = 42;
constexpr size_t kPcmHeader = 58;

// A dictation edited so that its close rebuilds it, left without a close.
std::string leave_edited_dictation(const TempDir &dir, const std::string &name, std::vector<uint8_t> *audio) {
  Dictation d(dir, pcm16_mono_8k(), default_callback_params(), name);
  make_edited_dictation(d, audio);
  return d.path();
}

void expect_opens_with(const std::string &path, const std::vector<uint8_t> &audio, const std::string &what) {
  Dictation r(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(r.create_error(), FFD_NOERROR) << what;
  EXPECT_EQ(r.read_all(), audio) << what;
  ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR) << what;
  expect_closed_file(read_bytes(path), kPcmHeader, audio, static_cast<uint32_t>(audio.size() / 2));
}

TEST(CloseCrash, EndingTheProcessAtAnyCallOfACloseLosesNoAudio) {
  const char *services[] = {"CreateFileA", "WriteFile", "ReadFile", "SetFilePointer", "GetFileSize",
                            "CloseHandle", "DeleteFileA", "MoveFileA", "FlushFileBuffers", "mmioOpenA",
                            "mmioClose", "mmioRead", "mmioWrite", "mmioSeek", "mmioFlush", "mmioDescend",
                            "mmioAscend", "mmioCreateChunk"};
  TempDir dir;
  std::vector<uint8_t> audio;
  std::map<std::string, unsigned> counts;
  {
    const std::string path = leave_edited_dictation(dir, "probe.wav", &audio);
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    kelplat_fault_clear();
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    for (const char *s : services) counts[s] = kelplat_fault_calls(s);
    kelplat_fault_clear();
  }
  EXPECT_GE(counts["DeleteFileA"], 2u);
  EXPECT_EQ(counts["MoveFileA"], 1u);

  unsigned crashes = 0, run = 0;
  for (const char *service : services) {
    for (unsigned nth = 1; nth <= counts[service]; ++nth) {
      const std::string what = std::string(service) + " #" + std::to_string(nth);
      std::vector<uint8_t> expect;
      const std::string path = leave_edited_dictation(dir, "c" + std::to_string(run++) + ".wav", &expect);
      const int status = run_in_child([&] {
        Dictation d(path, FFD_ACCESS_READWRITE);
        if (d.create_error() != FFD_NOERROR) _exit(3);
        kelplat_fault_clear();
        kelplat_fault_arm_exit(service, nth, kCrashed);
        d.k().FFDClose();
        _exit(0);
      });
      ASSERT_TRUE(status == kCrashed || status == 0) << what << " ended with " << status;
      crashes += status == kCrashed;
      expect_opens_with(path, expect, what);
    }
  }
  EXPECT_GT(crashes, 30u);
  // Crashes before the copy was complete leave an unfinished one behind;
  // none may remain under a dictation's name.
  for (const std::string &n : list_dir(dir.path()))
    EXPECT_EQ(n.find(".DIR"), std::string::npos) << n;
}

// A session that ends without a close: the next opening plays the edits
// whose directory was written, here all of them.
TEST(CloseCrash, SessionEndedWithoutACloseIsTakenUpWithItsEdits) {
  TempDir dir;
  const std::string path = dir.file("session.wav");
  std::vector<uint8_t> model;
  auto script = [&](Dictation &d, std::vector<uint8_t> *m) {
    std::vector<uint8_t> a = pattern(2000, 11), b = pattern(600, 12), c = pattern(400, 13);
    EXPECT_EQ(d.write(a), FFD_NOERROR);
    *m = a;
    d.seek(500);
    EXPECT_EQ(d.write(b), FFD_NOERROR);
    m->insert(m->begin() + 500, b.begin(), b.end());
    d.seek(100);
    EXPECT_EQ(d.del(300), FFD_NOERROR);
    m->erase(m->begin() + 100, m->begin() + 400);
    d.seek(1000);
    EXPECT_EQ(d.write(c, FFD_METHOD_OVERWRITE), FFD_NOERROR);
    std::copy(c.begin(), c.end(), m->begin() + 1000);
  };
  {
    TempDir scratch;
    Dictation d(scratch);
    script(d, &model);
    ASSERT_EQ(d.oracle(), model);
  }
  const int status = run_in_child([&] {
    Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "session.wav");
    std::vector<uint8_t> ignored;
    script(d, &ignored);
    _exit(kCrashed);
  });
  ASSERT_EQ(status, kCrashed);
  ASSERT_TRUE(file_exists(dir.file("session.DIR")));
  expect_opens_with(path, model, "session");
}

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

TEST_F(Recovery, MissingDictationIsReplacedByItsCompleteCopyAndTheStaleDirectoryGoes) {
  const std::vector<uint8_t> audio = pattern(1200, 5);
  write_bytes(recovery("0f8fad5b-d9cb-469f-a165-70867728950e"), closed_copy(audio));
  write_bytes(dirfile, dir_file_bytes({dir_entry(1, 0, 800), dir_entry(3, 800, 2000)}));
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
  EXPECT_TRUE(file_exists(a));
  EXPECT_TRUE(file_exists(c));
  EXPECT_FALSE(file_exists(b));
}

TEST_F(Recovery, NothingHappensWhileTheDictationExistsOrNoCopyIsComplete) {
  const std::vector<uint8_t> audio = pattern(600, 7);
  write_bytes(path, closed_copy(audio));
  const std::string copy = recovery("44444444-4444-4444-8444-444444444444");
  write_bytes(copy, closed_copy(pattern(900, 8)));
  expect_opens_with(path, audio, "existing dictation");
  EXPECT_TRUE(file_exists(copy));

  std::filesystem::remove(path);
  std::vector<uint8_t> cut = read_bytes(copy);
  cut.resize(cut.size() / 2);
  write_bytes(copy, cut);
  Dictation r(path, FFD_ACCESS_READWRITE);
  EXPECT_EQ(r.create_error(), FFD_FILE_NOT_FOUND);
  EXPECT_TRUE(file_exists(copy));
  EXPECT_FALSE(file_exists(path));
}

}  // namespace
