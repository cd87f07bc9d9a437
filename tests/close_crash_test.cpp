// Interrupted closes and sessions: a child process ends at a chosen
// platform call, and the next opening must find the dictation with all its
// audio. The rules kept are those of the notes on crash safety,
// MCI/KELWAVE/CRASHSAFETY.md.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>

#include "kel_close_util.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

constexpr int kCrashed = 42;

// A dictation edited so that its close rebuilds it, left without a close.
std::string leave_edited_dictation(const TempDir &dir, const std::string &name, std::vector<uint8_t> *audio) {
  Dictation d(dir, pcm16_mono_8k(), default_callback_params(), name);
  make_edited_dictation(d, audio);
  return d.path();
}

// Rule (5a), rule (5b) and rule (6a): the dictation with its ".DIR", or a
// complete copy that the next opening puts in its place.
TEST(CloseCrash, EndingTheProcessAtAnyCallOfACloseLosesNoAudio) {
  const char *services[] = {"CreateFileA", "WriteFile",   "ReadFile",       "SetFilePointer",   "GetFileSize",
                            "CloseHandle", "DeleteFileA", "MoveFileExA",    "FlushFileBuffers", "mmioOpenA",
                            "mmioClose",   "mmioRead",    "mmioWrite",      "mmioSeek",         "mmioFlush",
                            "mmioDescend", "mmioAscend",  "mmioCreateChunk"};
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
  EXPECT_EQ(counts["MoveFileExA"], 1u);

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
  for (const std::string &n : list_dir(dir.path())) EXPECT_EQ(n.find(".DIR"), std::string::npos) << n;
}

// Rule (4a), rule (4b) and rule (4d): a close in place ended at any call leaves the dictation with its
// ".DIR" or closed, and the next opening and close, with no edit of their
// own, leave the layout of a clean close (true fact, closing chunks, nothing
// behind them).
TEST(CloseCrash, EndingTheProcessAtAnyCallOfACloseInPlaceLeavesACleanLayoutAfterTheNextClose) {
  const char *services[] = {"CreateFileA",    "WriteFile",   "SetFilePointer",   "SetEndOfFile",
                            "CloseHandle",    "DeleteFileA", "FlushFileBuffers", "mmioOpenA",
                            "mmioClose",      "mmioWrite",   "mmioSeek",         "mmioAscend",
                            "mmioCreateChunk"};
  TempDir dir;
  const std::vector<uint8_t> first = pattern(2000, 1), more = pattern(20, 2);
  std::vector<uint8_t> audio(first);
  audio.insert(audio.end(), more.begin(), more.end());
  // A closed dictation, opened again with a block shorter than the closing
  // chunks it lands on: its close updates the fact, writes new chunks, cuts
  // the rest and flushes.
  auto leave_appended = [&](const std::string &name, const std::function<void(Dictation &)> &close) {
    std::string path;
    {
      Dictation w(dir, pcm16_mono_8k(), default_callback_params(), name);
      EXPECT_EQ(w.write(first), FFD_NOERROR);
      EXPECT_EQ(w.k().FFDClose(), FFD_NOERROR);
      path = w.path();
    }
    Dictation d(path, FFD_ACCESS_READWRITE);
    if (d.create_error() != FFD_NOERROR) _exit(3);
    d.seek(d.length());
    if (d.write(more) != FFD_NOERROR) _exit(4);
    close(d);
    return path;
  };
  std::map<std::string, unsigned> counts;
  leave_appended("probe.wav", [&](Dictation &d) {
    kelplat_fault_clear();
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    for (const char *s : services) counts[s] = kelplat_fault_calls(s);
    kelplat_fault_clear();
  });
  EXPECT_GE(counts["SetEndOfFile"], 1u) << "the close cuts";

  unsigned crashes = 0, run = 0;
  for (const char *service : services) {
    for (unsigned nth = 1; nth <= counts[service]; ++nth) {
      const std::string what = std::string(service) + " #" + std::to_string(nth);
      const std::string name = "c" + std::to_string(run++) + ".wav";
      const int status = run_in_child([&] {
        leave_appended(name, [&](Dictation &d) {
          kelplat_fault_clear();
          kelplat_fault_arm_exit(service, nth, kCrashed);
          d.k().FFDClose();
          _exit(0);
        });
      });
      ASSERT_TRUE(status == kCrashed || status == 0) << what << " ended with " << status;
      crashes += status == kCrashed;
      expect_opens_with(dir.file(name), audio, what);
    }
  }
  EXPECT_GT(crashes, 10u);
  std::printf("close in place: %u crash cases, %u ended inside the close\n", run, crashes);
}

// A session that ends without a close: the next opening plays the edits
// whose directory was written, here all of them (rule (2b) and rule (3a)).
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
#ifndef _WIN32
    ASSERT_EQ(d.oracle(), model);
#else
    // The platform lets nobody else read the file the driver holds.
    ASSERT_EQ(d.read_all(), model);
#endif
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

}  // namespace
