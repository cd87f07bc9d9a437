// The flushing thread of an open dictation (FLUSHER.cpp): the host's calls
// never wait for its flushes, every kind of change reaches the disk about
// a period later without a further call, a flush that fails is answered by
// the next call that changes the files, and the close joins the thread and
// flushes what it must (rule (8a), rule (8b), rule (8c) and rule (8d)).
// These tests run the real thread; ./run tsan runs them under
// ThreadSanitizer.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kel_close_util.h"
#include "kel_dictation.h"
#include "kel_platform_controls.h"
#include "kel_test_util.h"

namespace {

using namespace keltest;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 320;  // 20 ms of PCM16 at 8 kHz
constexpr int kCut = 42;

// The objects made while one lives have their checkpoints on the flushing
// thread, every period_ms of wall time.
class ThreadedFlushes {
 public:
  explicit ThreadedFlushes(const char *period_ms) {
    put_env("DUVUREVI_CHECKPOINT_MS", period_ms);
    KA::flush_inline(false);
  }
  ~ThreadedFlushes() {
    KA::flush_inline(true);
    put_env("DUVUREVI_CHECKPOINT_MS", nullptr);
  }
};

// What tells one file from another behind the same name (0 for none).
uint64_t file_id_of(const std::string &path) {
#ifdef _WIN32
  // An opening for no access, which every share mode admits.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok ? (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
#else
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
#endif
}

// Under the platform a child is a thread of the test program: the
// flushing thread its dictation started outlives it and flushes through
// handles its end closed.
#ifdef _WIN32
#define KEL_NEEDS_CHILD_WITHOUT_THREADS() \
  GTEST_SKIP()                            \
      << "a child is a thread of the test program under the platform: the flushing thread its dictation started outlives it"
#else
#define KEL_NEEDS_CHILD_WITHOUT_THREADS() static_cast<void>(0)
#endif

// Waits until the object's thread has finished more checkpoints than
// `after`; false after five seconds.
bool wait_for_checkpoint(Dictation &d, DWORD after) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (KA::flush_rounds(d.k()) <= after) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// While every flush takes 200 ms, two dictations record blocks paced at
// 4x real time: no write waits for a flush (each returns far sooner than
// one), checkpoints still come, and each handle's flushes leave the other
// alone.
TEST(Flusher, ARecordingCallNeverWaitsForASlowFlush) {
  KEL_NEEDS_LAYER_CONTROLS();
  TempDir dir;
  const ThreadedFlushes threaded("50");
  Dictation a(dir, pcm16_mono_8k(), default_callback_params(), "a.wav");
  Dictation b(dir, pcm16_mono_8k(), default_callback_params(), "b.wav");
  ASSERT_EQ(a.create_error(), FFD_NOERROR);
  ASSERT_EQ(b.create_error(), FFD_NOERROR);
  ASSERT_FALSE(KA::flushes_inline(a.k()));
  ASSERT_FALSE(KA::flusher_running(a.k())) << "no thread before the first change";
  kelplat_slow_flush(200);
  Bytes recorded;
  Clock::duration slowest{};
  for (int i = 0; i < 500; ++i) {
    const Bytes block = pattern(kBlock, 10 + static_cast<uint32_t>(i));
    for (Dictation *d : {&a, &b}) {
      const auto start = Clock::now();
      ASSERT_EQ(d->write(block), FFD_NOERROR) << "block " << i;
      slowest = std::max(slowest, Clock::now() - start);
    }
    recorded.insert(recorded.end(), block.begin(), block.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kelplat_slow_flush(0);
  EXPECT_TRUE(KA::flusher_running(a.k()));
  EXPECT_GE(KA::flush_rounds(a.k()), 2u) << "checkpoints came while recording";
  EXPECT_GE(KA::flush_rounds(b.k()), 2u);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 100)
      << "a write waited for a flush";
  EXPECT_EQ(a.read_all(), recorded);
  ASSERT_EQ(a.k().FFDClose(), FFD_NOERROR);
  EXPECT_FALSE(KA::flusher_running(a.k())) << "the close joins the thread";
  ASSERT_EQ(b.k().FFDClose(), FFD_NOERROR);
  expect_opens_with(a.path(), recorded, "a");
  expect_opens_with(b.path(), recorded, "b");
}

// A change of each kind, with no call after it: the thread flushes it
// about a period later, and a power cut then keeps it. With checkpoints
// only at the recorded audio's interval, the edits without recording
// would be lost.
TEST(Flusher, EveryKindOfChangeReachesTheDiskWithoutAFurtherCall) {
  KEL_NEEDS_CHILD_WITHOUT_THREADS();
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  const Bytes a = pattern(4 * kBlock, 1), b = pattern(kBlock, 2);
  struct Row {
    const char *name;
    std::function<void(Dictation &)> before;  // flushed with the recording
    std::function<void(Dictation &)> change;  // flushed on its own
    Bytes plays;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto nothing = [](Dictation &) {};
  auto delete_first = [](Dictation &d) {
    d.seek(0);
    d.del(kBlock);
  };
  const Row rows[] = {
      {"record", nothing, [&](Dictation &d) { d.write(b); }, cat({a, b})},
      {"delete", nothing,
       [&](Dictation &d) {
         d.seek(kBlock);
         d.del(kBlock);
       },
       cat({Bytes(a.begin(), a.begin() + kBlock), Bytes(a.begin() + 2 * kBlock, a.end())})},
      {"undo", delete_first, [](Dictation &d) { d.k().FFDUndoLast(); }, a},
      {"restore",
       [&](Dictation &d) {
         d.k().FFDStoreActualFileStatus();
         delete_first(d);
       },
       [](Dictation &d) { d.k().FFDRestoreFileStatus(); }, a},
  };
  for (const Row &row : rows) {
    TempDir dir;
    const std::string path = dir.file("memo.wav");
    const int status = run_in_child([&] {
      const ThreadedFlushes threaded("50");
      kelplat_powerloss_begin();
      Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "memo.wav");
      if (d.create_error() != FFD_NOERROR || d.write(a) != FFD_NOERROR) _exit(2);
      row.before(d);
      if (!wait_for_checkpoint(d, 0)) _exit(3);
      const DWORD before = KA::flush_rounds(d.k());
      row.change(d);
      if (!wait_for_checkpoint(d, before)) _exit(4);
      kelplat_powerloss_cut(1, 0);
      _exit(kCut);
    });
    ASSERT_EQ(status, kCut) << row.name;
    Dictation r(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(r.create_error(), FFD_NOERROR) << row.name;
    EXPECT_EQ(r.read_all(), row.plays) << row.name;
    EXPECT_EQ(r.k().FFDClose(), FFD_NOERROR) << row.name;
  }
}

// A recording paced at 4x real time, cut at a moment the thread may be in
// the middle of a checkpoint: the next opening plays a prefix of what was
// recorded that lacks at most what about a period (and the flushes of one
// checkpoint) brought, as rule (8a) and rule (8b) promise with the calls
// going on beside the flushes.
TEST(Flusher, ARecordingCutWhileTheThreadFlushesLosesAtMostAboutAPeriod) {
  KEL_NEEDS_CHILD_WITHOUT_THREADS();
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  constexpr int kPeriodMs = 100, kPaceMs = 5;
  // Blocks of the period, and of twice the flushes of one checkpoint.
  constexpr size_t kAtMostLost = (kPeriodMs + 300) / kPaceMs * kBlock;
  for (const int blocks : {30, 75, 140, 230}) {
    TempDir dir;
    const std::string path = dir.file("memo.wav");
    Bytes recorded;
    for (int i = 0; i < blocks; ++i) {
      const Bytes block = pattern(kBlock, 40 + static_cast<uint32_t>(i));
      recorded.insert(recorded.end(), block.begin(), block.end());
    }
    const int status = run_in_child([&] {
      const ThreadedFlushes threaded("100");
      kelplat_powerloss_begin();
      kelplat_slow_flush(30);
      Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "memo.wav");
      if (d.create_error() != FFD_NOERROR) _exit(2);
      for (size_t at = 0; at < recorded.size(); at += kBlock) {
        if (d.write(Bytes(recorded.begin() + at, recorded.begin() + at + kBlock)) != FFD_NOERROR) _exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs));
      }
      kelplat_powerloss_cut(static_cast<unsigned>(blocks), 0);
      _exit(kCut);
    });
    const std::string what = std::to_string(blocks) + " blocks";
    ASSERT_EQ(status, kCut) << what;
    if (!file_exists(path)) {
      EXPECT_LE(recorded.size(), kAtMostLost) << what << ": the dictation is gone";
      continue;
    }
    Dictation r(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(r.create_error(), FFD_NOERROR) << what;
    const Bytes played = r.read_all();
    ASSERT_LE(played.size(), recorded.size()) << what;
    EXPECT_TRUE(std::equal(played.begin(), played.end(), recorded.begin())) << what << ": not a prefix";
    EXPECT_GE(played.size() + kAtMostLost, recorded.size()) << what << ": kept " << played.size();
    EXPECT_EQ(r.k().FFDClose(), FFD_NOERROR) << what;
  }
}

// The host's disk-space callback runs inside the write, on its thread: a
// call on the same handle from there goes under the write's hold of the
// object's lock instead of waiting for it forever.
CKelwav *g_pAsked = nullptr;
int g_nAnswered = 0;
[[maybe_unused]] void FFDCALL ask_position(void *, uint32_t, uintptr_t, uintptr_t, uintptr_t) {
  uint32_t pos = 0;
  if (g_pAsked && g_pAsked->FFDGetCurrentPos(&pos) == FFD_NOERROR) ++g_nAnswered;
}

TEST(Flusher, ACallFromTheHostsCallbackInsideAWriteGoesThrough) {
  KEL_NEEDS_CHILD_WITHOUT_THREADS();
#ifndef _WIN32  // a child with a time limit
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  TempDir dir;
  const int status = run_in_child_within(20, [&] {
    const ThreadedFlushes threaded("50");
    FFD_CALLBACK_PARAMS cb = default_callback_params();
    cb.dwCallback = reinterpret_cast<uintptr_t>(&ask_position);
    Dictation d(dir, pcm16_mono_8k(), cb, "memo.wav");
    if (d.create_error() != FFD_NOERROR || d.k().FFDSetDiskspaceWarningTime(10) != FFD_NOERROR) _exit(2);
    g_pAsked = &d.k();
    kelplat_fake_free_space(0);
    for (uint32_t i = 0; i < 3; ++i) d.write(pattern(kBlock, 50 + i));
    kelplat_fake_free_space_clear();
    _exit(g_nAnswered > 0 ? 0 : 3);
  });
  EXPECT_EQ(status, 0) << (status == kChildTimedOut ? "the call from the callback waits for ever" : "");
#endif
}

// A flush of the thread that fails is answered by the next call that
// changes the files, with the code of its error, and only by that one; a
// failed flush of the wave file makes the close write the file anew, which
// then plays what was acknowledged.
TEST(Flusher, AFailedFlushIsAnsweredByTheNextCall) {
  KEL_NEEDS_LAYER_CONTROLS();
  struct Row {
    const char *name;
    DWORD error;
    FFD_RESULT answer;
  };
  const Row rows[] = {{"io_error", ERROR_GEN_FAILURE, FFD_FILE_IO_ERROR},
                      {"disk_full", ERROR_DISK_FULL, FFD_ERR_NOT_ENOUGH_DSPACE}};
  for (const Row &row : rows) {
    TempDir dir;
    const ThreadedFlushes threaded("20");
    Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "memo.wav");
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    const Bytes first = pattern(kBlock, 3);
    kelplat_fault_clear();
    // The first flush of a new dictation is its wave file's (rule (8d)).
    kelplat_fault_arm("FlushFileBuffers", 1, row.error, 1);
    ASSERT_EQ(d.write(first), FFD_NOERROR) << row.name;
    ASSERT_TRUE(wait_for_checkpoint(d, 0)) << row.name;
    EXPECT_EQ(kelplat_fault_injected(), 1u) << row.name;
    kelplat_fault_clear();
    EXPECT_EQ(d.write(pattern(kBlock, 4)), row.answer) << row.name << ": the next write answers it";
    EXPECT_EQ(d.read_all(), first) << row.name << ": and writes nothing";
    const Bytes second = pattern(kBlock, 5);
    EXPECT_EQ(d.write(second), FFD_NOERROR) << row.name << ": answered once";
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    const uint64_t id = file_id_of(d.path());
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR) << row.name;
    EXPECT_NE(file_id_of(d.path()), id) << row.name << ": the wave file written anew";
    expect_opens_with(d.path(), both, row.name);
  }
}

// The close stops the thread and flushes before it answers: with a period
// far beyond the test's time the thread has flushed nothing, and a power
// cut right after the close keeps the whole recording (rule (8c)).
TEST(Flusher, TheCloseJoinsTheThreadAndFlushes) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  TempDir dir;
  const std::string path = dir.file("memo.wav");
  Bytes recorded;
  for (int i = 0; i < 20; ++i) {
    const Bytes block = pattern(kBlock, 20 + static_cast<uint32_t>(i));
    recorded.insert(recorded.end(), block.begin(), block.end());
  }
  const int status = run_in_child([&] {
    const ThreadedFlushes threaded("3600000");
    kelplat_powerloss_begin();
    Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "memo.wav");
    if (d.create_error() != FFD_NOERROR) _exit(2);
    for (size_t at = 0; at < recorded.size(); at += kBlock)
      if (d.write(Bytes(recorded.begin() + at, recorded.begin() + at + kBlock)) != FFD_NOERROR) _exit(3);
    if (!KA::flusher_running(d.k()) || KA::flush_rounds(d.k()) != 0) _exit(4);
    if (d.k().FFDClose() != FFD_NOERROR) _exit(5);
    if (KA::flusher_running(d.k())) _exit(6);
    kelplat_powerloss_cut(1, 0);
    _exit(kCut);
  });
  ASSERT_EQ(status, kCut);
  expect_opens_with(path, recorded, "closed");
}

}  // namespace
