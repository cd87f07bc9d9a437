// Power cuts under the layer's power-loss mode (the notes on crash safety,
// MCI/KELWAVE/CRASHSAFETY.md): a close that returned survives one, and a
// recording cut short keeps all but the audio since its last checkpoint;
// each on the driver's static copy and through the library's function table
// as a host loads it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kel_close_util.h"
#include "kel_dictation.h"
#include "kel_platform_controls.h"
#include "kel_session.h"
#include "kel_test_util.h"

namespace {

using namespace keltest;
using Bytes = std::vector<uint8_t>;

// The static copy, and the library through its table.
std::vector<const Driver *> both_ways(const Driver &library) { return {nullptr, &library}; }
std::string way(const Driver *driver) { return driver ? " through the table" : ""; }

// The edits of make_edited_dictation (kel_close_util.h), whose close
// rebuilds the dictation; answers its playback.
Bytes edit_for_a_rebuild(Session &d) {
  const Bytes a = pattern(3000, 1), b = pattern(1000, 2), c = pattern(400, 3);
  EXPECT_EQ(d.write(a), FFD_NOERROR);
  EXPECT_EQ(d.write(b), FFD_NOERROR);
  d.seek(1000);
  EXPECT_EQ(d.del(600), FFD_NOERROR);
  d.seek(0);
  EXPECT_EQ(d.write(c), FFD_NOERROR);
  Bytes expect(c);
  expect.insert(expect.end(), a.begin(), a.begin() + 1000);
  expect.insert(expect.end(), a.begin() + 1600, a.end());
  expect.insert(expect.end(), b.begin(), b.end());
  return expect;
}

// Rule (7) and rule (8c): after a close with a rebuild, and after one in
// place, the cut leaves the closed file and nothing beside it.
TEST(PowerCut, AClosedDictationSurvivesIt) {
  KEL_NEEDS_LAYER_CONTROLS();
  const Driver library;
  for (const Driver *driver : both_ways(library)) {
    for (const bool rebuild : {true, false}) {
      const std::string what = (rebuild ? "rebuilt" : "closed in place") + way(driver);
      TempDir dir;
      std::vector<uint8_t> audio;
      std::string path;
      kelplat_powerloss_begin();
      {
        const std::unique_ptr<Session> d = new_session(driver, dir);
        ASSERT_EQ(d->create_error(), FFD_NOERROR);
        path = d->path();
        if (rebuild) {
          audio = edit_for_a_rebuild(*d);
        } else {
          audio = pattern(5000, 7);
          ASSERT_EQ(d->write(audio), FFD_NOERROR);
        }
        ASSERT_EQ(d->close(), FFD_NOERROR);
      }
      kelplat_powerloss_cut(1, 0);
      // In place, the delete of the ".DIR" is not flushed: it may come back,
      // matching the closed file (rule (8c)).
      std::vector<std::string> names = list_dir(dir.path());
      if (!rebuild) names.erase(std::remove(names.begin(), names.end(), "memo.DIR"), names.end());
      EXPECT_EQ(names, std::vector<std::string>{"memo.wav"}) << what;
      expect_opens_with(path, audio, what);
    }
  }
}

// Rule (7): a Save As that answered success leaves its whole copy under the
// new name through a power cut, and nothing beside it; a flush of the copy
// that fails answers the failure and leaves no copy.
TEST(PowerCut, ASavedCopySurvivesIt) {
  KEL_NEEDS_LAYER_CONTROLS();
  const Driver library;
  for (const Driver *driver : both_ways(library)) {
    for (const bool flushFails : {false, true}) {
      const std::string what = (flushFails ? "flush fails" : "saved") + way(driver);
      TempDir dir;
      const Bytes audio = pattern(5000, 9);
      kelplat_powerloss_begin();
      {
        const std::unique_ptr<Session> d = new_session(driver, dir);
        ASSERT_EQ(d->create_error(), FFD_NOERROR);
        ASSERT_EQ(d->write(audio), FFD_NOERROR);
        if (flushFails) kelplat_fault_arm("FlushFileBuffers", 1, ERROR_GEN_FAILURE, 1);
        EXPECT_EQ(d->save_as("copy.wav"), flushFails ? FFD_FILE_IO_ERROR : FFD_NOERROR) << what;
        kelplat_fault_clear();
        ASSERT_EQ(d->close(), FFD_NOERROR);
      }
      kelplat_powerloss_cut(1, 0);
      std::vector<std::string> names = list_dir(dir.path());
      names.erase(std::remove(names.begin(), names.end(), "memo.DIR"), names.end());
      names.erase(std::remove(names.begin(), names.end(), "memo.wav"), names.end());
      if (flushFails) {
        EXPECT_TRUE(names.empty()) << what << ": " << (names.empty() ? "" : names[0]);
      } else {
        EXPECT_EQ(names, std::vector<std::string>{"copy.wav"}) << what;
        expect_opens_with(dir.file("copy.wav"), audio, what);
      }
    }
  }
}

// Rule (8a): a recording cut at a platform call keeps a prefix of what was
// recorded that lacks at most the checkpoint interval's audio; with
// checkpoints off nothing of it need survive.
TEST(PowerCut, ARecordingLosesAtMostTheAudioSinceItsLastCheckpoint) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  constexpr size_t kBlock = 1600;  // 0.1 s
  constexpr int kBlocks = 30;
  struct Row {
    const char *setting;  // DUVUREVI_CHECKPOINT_MS, or null for the default
    size_t at_most_lost;  // bytes
  };
  const Row rows[] = {{nullptr, 16000}, {"500", 8000}, {"0", kBlock * kBlocks}};
  Bytes all;
  for (int i = 0; i < kBlocks; ++i) {
    const Bytes b = pattern(kBlock, 100 + static_cast<uint32_t>(i));
    all.insert(all.end(), b.begin(), b.end());
  }
  const Driver library;
  for (const Driver *driver : both_ways(library)) {
    for (const Row &row : rows) {
      TempDir dir;
      const std::string path = dir.file("memo.wav");
      const int status = run_in_child([&] {
        if (row.setting) put_env("DUVUREVI_CHECKPOINT_MS", row.setting);
        kelplat_powerloss_begin();
        const std::unique_ptr<Session> d = new_session(driver, dir);
        if (d->create_error() != FFD_NOERROR) _exit(2);
        for (int i = 0; i < kBlocks; ++i)
          if (d->write(Bytes(all.begin() + i * kBlock, all.begin() + (i + 1) * kBlock)) != FFD_NOERROR)
            _exit(3);
        // At the first call of the close: the power goes before it.
        kelplat_powerloss_arm(1, 1, 0, 42);
        d->close();
        _exit(4);
      });
      // Under the platform the child is a thread: the setting is this
      // program's too.
      put_env("DUVUREVI_CHECKPOINT_MS", nullptr);
      const std::string what = (row.setting ? row.setting : "default") + way(driver);
      ASSERT_EQ(status, 42) << what;
      if (!file_exists(path)) {
        EXPECT_EQ(row.at_most_lost, all.size()) << what << ": the dictation is gone";
        continue;
      }
      Dictation r(path, FFD_ACCESS_READWRITE);
      if (r.create_error() != FFD_NOERROR) {
        EXPECT_EQ(row.at_most_lost, all.size()) << what << ": opening answers " << r.create_error();
        continue;
      }
      const Bytes played = r.read_all();
      ASSERT_LE(played.size(), all.size()) << what;
      EXPECT_TRUE(std::equal(played.begin(), played.end(), all.begin())) << what << ": not a prefix";
      EXPECT_GE(played.size() + row.at_most_lost, all.size()) << what << ": kept " << played.size();
      ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR) << what;
    }
  }
}

// Rule (9a): a ".DIR" naming bytes the data chunk lost keeps every entry
// whose bytes are there, trims the one running past the end and drops those
// past it, instead of being reset to the chunk in file order; rule (9b): a
// stray byte behind the last whole block does not play.
TEST(PowerCut, ADirectoryNamingLostBytesIsTrimmedNotReset) {
  KEL_NEEDS_CHILD_PROCESSES();
  constexpr size_t kPcmHeader = 58;
  const Bytes a = pattern(3200, 1), b = pattern(1600, 2), c = pattern(3200, 3);
  // Data chunk: a [0,3200) b [3200,4800) c [4800,8000); playback a0 b a1 c
  // with a0 = a[0,1600), a1 = a[1600,3200).
  auto part = [](const Bytes &x, size_t from, size_t to) { return Bytes(x.begin() + from, x.begin() + to); };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    const char *name;
    size_t data_left;  // bytes of the data chunk the cut leaves
    Bytes plays;
  };
  const Row rows[] = {
      {"nothing lost", 8000, cat({part(a, 0, 1600), b, part(a, 1600, 3200), c})},
      {"half the last block", 6400, cat({part(a, 0, 1600), b, part(a, 1600, 3200), part(c, 0, 1600)})},
      {"inside an insert", 4000, cat({part(a, 0, 1600), part(b, 0, 800), part(a, 1600, 3200)})},
      {"a stray byte behind", 4001, cat({part(a, 0, 1600), part(b, 0, 800), part(a, 1600, 3200)})},
      {"inside the first entry", 1000, part(a, 0, 1000)},
  };
  for (const Row &row : rows) {
    TempDir dir;
    const std::string path = dir.file("memo.wav");
    const int status = run_in_child([&] {
      Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "memo.wav");
      if (d.create_error() != FFD_NOERROR || d.write(a) != FFD_NOERROR) _exit(2);
      d.seek(1600);
      if (d.write(b) != FFD_NOERROR) _exit(3);
      d.seek(4800);
      if (d.write(c) != FFD_NOERROR) _exit(4);
      _exit(0);  // the session stays open: its ".DIR" is left
    });
    ASSERT_EQ(status, 0) << row.name;
    std::filesystem::resize_file(path, kPcmHeader + row.data_left);
    {
      Dictation r(path, FFD_ACCESS_READWRITE);
      ASSERT_EQ(r.create_error(), FFD_NOERROR) << row.name;
      EXPECT_EQ(r.read_all(), row.plays) << row.name;
      ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR) << row.name;
    }
    Dictation again(path, FFD_ACCESS_READ);
    ASSERT_EQ(again.create_error(), FFD_NOERROR) << row.name;
    EXPECT_EQ(again.read_all(), row.plays) << row.name << " after the close";
  }
}

}  // namespace
