// A host killed inside the write of a large edit directory. The dictation
// holds thousands of entries out of file order (every block of one sample,
// played backwards), so that an edit rewrites tens of KiB of the ".DIR" or
// grows its image past 5,461 entries. A child takes the dictation over and
// makes the edit, and ends at the Nth platform call of it, or inside the
// directory's write with only the pages before a boundary written (what a
// kill leaves of a large write, which Linux stops at a page boundary), or
// gets a SIGKILL from a thread of its own some microseconds into it. The next opening must play the
// state before the edit or after it, never the data chunk in file order
// (rule (2c)), and leave no new directory file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "kel_close_util.h"
#include "kel_kelwav_access.h"
#include "kel_platform_controls.h"
#include "sidefiles.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kCrashed = 42;      // the child ended at the armed call
constexpr int kReturned = 43;     // the edit returned
constexpr int kSetupFailed = 44;  // the opening failed

const char *const kServices[] = {
    "CreateFileA",         "WriteFile",   "ReadFile",  "SetFilePointer", "GetFileSize",
    "CloseHandle",         "DeleteFileA", "MoveFileA", "MoveFileExA",    "FlushFileBuffers",
    "GetDiskFreeSpaceExA", "HeapAlloc",   "mmioOpenA", "mmioClose",      "mmioRead",
    "mmioWrite",           "mmioSeek",    "mmioFlush", "mmioDescend",    "mmioAscend",
    "mmioCreateChunk"};

Bytes cat(const Bytes &a, const Bytes &b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

constexpr DWORD kBlock = 2;  // one sample of 16-bit mono PCM
const Bytes kInsert = pattern(2000, 7);

struct LargeCase {
  const char *name;
  DWORD entries;  // blocks of the data chunk, one entry each
  DWORD pos;      // where the edit is made, in blocks
  DWORD deleted;  // blocks deleted there; 0: kInsert is inserted
  DWORD dir_size_after;
};

void PrintTo(const LargeCase &c, std::ostream *os) { *os << c.name; }

const LargeCase kCases[] = {
    // 5,460 entries: the insert's room grows the image to 128 KiB.
    {"GrowthPast5461Entries", 5460, 2730, 0, 2 * KELWAVE_DIR_IMAGE_SIZE},
    {"InsertAtTheStartOf4001Entries", 4001, 0, 0, KELWAVE_DIR_IMAGE_SIZE},
    {"InsertInTheMiddleOf6001Entries", 6001, 3000, 0, 2 * KELWAVE_DIR_IMAGE_SIZE},
    {"InsertAtTheStartOf10001Entries", 10001, 0, 0, 2 * KELWAVE_DIR_IMAGE_SIZE},
    {"DeleteHalfOf12000Entries", 12000, 3000, 6000, 4 * KELWAVE_DIR_IMAGE_SIZE},
};

DWORD image_size_for(DWORD entries) {
  DWORD size = KELWAVE_DIR_IMAGE_SIZE;
  while (KELWAVE_dir_capacity(size) < entries) size *= 2;
  return size;
}

class LargeDirCrash : public ::testing::TestWithParam<LargeCase> {
 protected:
  void SetUp() override {
    KEL_NEEDS_LAYER_CONTROLS();
    KEL_NEEDS_CHILD_PROCESSES();
    const LargeCase &c = GetParam();
    if (const char *n = std::getenv("KEL_DIR_KILLS")) kills_ = static_cast<unsigned>(std::atoi(n));
    // The dictation: a plain file of one data chunk, then a directory that
    // plays its blocks backwards.
    {
      Dictation d(dir_, pcm16_mono_8k(), default_callback_params(), "base.wav");
      ASSERT_EQ(d.create_error(), FFD_NOERROR);
      file_order_ = pattern(size_t{c.entries} * kBlock, 3);
      ASSERT_EQ(d.write(file_order_), FFD_NOERROR);
      ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    }
    wave_ = read_bytes(dir_.file("base.wav"));
    std::vector<DIR_ENTRY> entries;
    for (DWORD i = 0; i < c.entries; ++i) {
      const DWORD block = c.entries - 1 - i;
      entries.push_back(dir_entry(DIR_ENTRY_VALID, block * kBlock, (block + 1) * kBlock));
      before_.insert(before_.end(), file_order_.begin() + block * kBlock,
                     file_order_.begin() + (block + 1) * kBlock);
    }
    dir_bytes_ = dir_file_bytes(entries, image_size_for(c.entries));
    const auto at = before_.begin() + static_cast<std::ptrdiff_t>(c.pos * kBlock);
    done_.assign(before_.begin(), at);
    if (c.deleted) {
      done_.insert(done_.end(), at + static_cast<std::ptrdiff_t>(c.deleted * kBlock), before_.end());
    } else {
      done_.insert(done_.end(), kInsert.begin(), kInsert.end());
      done_.insert(done_.end(), at, before_.end());
    }
  }

  // A fresh copy of the dictation with its directory, named name.
  std::string place(const std::string &name) {
    const std::string path = dir_.file(name);
    write_bytes(path, wave_);
    write_bytes(kel_dir_file_path(path), dir_bytes_);
    return path;
  }

  static FFD_RESULT edit(Dictation &d) {
    const LargeCase &c = GetParam();
    return c.deleted ? d.del(c.deleted * kBlock) : d.write(kInsert);
  }

  // Opens the copy at path, seeks to the edit's place; false when it fails.
  static bool take_over(Dictation &d) {
    return d.create_error() == FFD_NOERROR && d.seek(GetParam().pos * kBlock) == GetParam().pos * kBlock;
  }

  // Runs the edit once without faults: the calls of each service and the
  // time it takes; checks the model of the two playbacks.
  void dry_run(std::map<std::string, unsigned> *counts, double *micros, double *dir_micros = nullptr) {
    const std::string path = place("dry.wav");
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_TRUE(take_over(d));
    ASSERT_EQ(d.read_all(), before_) << "the directory as written";
    d.seek(GetParam().pos * kBlock);
    kelplat_fault_clear();
    const auto t0 = Clock::now();
    ASSERT_EQ(edit(d), FFD_NOERROR);
    *micros = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    for (const char *s : kServices) (*counts)[s] = kelplat_fault_calls(s);
    kelplat_fault_clear();
    if (dir_micros) {
      // Once more on a fresh copy: from the start of the last WriteFile,
      // seen as a killer thread would see it, to the edit's return.
      const std::string again = place("dry2.wav");
      Dictation d2(again, FFD_ACCESS_READWRITE);
      ASSERT_TRUE(take_over(d2));
      const unsigned writes = (*counts)["WriteFile"];
      std::atomic<bool> go{false}, stop{false};
      Clock::time_point seen{};
      kelplat_fault_clear();
      std::thread watcher([&] {
        while (!go.load(std::memory_order_acquire)) {
        }
        while (kelplat_fault_calls("WriteFile") < writes && !stop.load(std::memory_order_acquire)) {
        }
        seen = Clock::now();
      });
      go.store(true, std::memory_order_release);
      ASSERT_EQ(edit(d2), FFD_NOERROR);
      const auto end = Clock::now();
      stop.store(true, std::memory_order_release);
      watcher.join();
      kelplat_fault_clear();
      *dir_micros = std::max(5.0, std::chrono::duration<double, std::micro>(end - seen).count());
      ASSERT_EQ(d2.k().FFDClose(), FFD_NOERROR);
    }
    EXPECT_EQ(KA::m_dwDirSize(d.k()), GetParam().dir_size_after) << "the case's directory size";
    ASSERT_EQ(d.read_all(), done_) << "the model of the edit";
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }

  // What a child left at path: the opening plays the state before or after
  // the edit (only after it when the edit returned), no new directory file
  // stays, and the close succeeds. Counts wrong outcomes and those that
  // play the data chunk in file order.
  void check_left(const std::string &path, bool returned, const std::string &what) {
    const bool left_new = file_exists(kel_dir_new_file_path(path));
    left_new_ += left_new;
    Dictation r(path, FFD_ACCESS_READWRITE);
    EXPECT_EQ(r.create_error(), FFD_NOERROR) << what;
    if (r.create_error() != FFD_NOERROR) {
      ++bad_;
      return;
    }
    EXPECT_FALSE(file_exists(kel_dir_new_file_path(path))) << what << ": the opening leaves the new file";
    const Bytes got = r.read_all();
    const bool ok = got == done_ || (!returned && got == before_);
    bad_ += !ok;
    const bool in_file_order = got == file_order_ || got == cat(file_order_, kInsert);
    file_order_seen_ += in_file_order;
    EXPECT_TRUE(ok) << what << ": plays " << got.size() << " bytes"
                    << (in_file_order ? ", the data chunk in file order" : "")
                    << (got == before_ ? ", the state before the returned edit" : "");
    EXPECT_EQ(r.k().FFDClose(), FFD_NOERROR) << what;
    std::remove(path.c_str());
  }

  void report(const char *how) {
    std::printf(
        "%s, %s: %u runs, %u ended inside the edit, %u of them with the new directory file left, "
        "%u wrong outcomes (%u in file order)\n",
        GetParam().name, how, runs_, crashed_, left_new_, bad_, file_order_seen_);
  }

  TempDir dir_;
  Bytes wave_, dir_bytes_, file_order_, before_, done_;
  unsigned kills_ = 60;  // KEL_DIR_KILLS sets another number (long runs: 400)
  unsigned runs_ = 0, crashed_ = 0, left_new_ = 0, bad_ = 0, file_order_seen_ = 0;
};

// The child ends at every platform call the edit makes.
TEST_P(LargeDirCrash, EndingAtEachCallOfTheEditKeepsTheDirectoryWholeOrAbsent) {
  std::map<std::string, unsigned> counts;
  double micros = 0;
  ASSERT_NO_FATAL_FAILURE(dry_run(&counts, &micros));
  for (const char *service : kServices) {
    for (unsigned nth = 1; nth <= counts[service]; ++nth) {
      const std::string what = std::string(GetParam().name) + " ended at " + service + " #" +
                               std::to_string(nth);
      const std::string path = place("n" + std::to_string(runs_++) + ".wav");
      const int status = run_in_child([&] {
        Dictation d(path, FFD_ACCESS_READWRITE);
        if (!take_over(d)) _exit(kSetupFailed);
        kelplat_fault_clear();
        kelplat_fault_arm_exit(service, nth, kCrashed);
        edit(d);
        _exit(kReturned);
      });
      ASSERT_TRUE(status == kCrashed || status == kReturned) << what << ": the child ended with " << status;
      crashed_ += status == kCrashed;
      check_left(path, status == kReturned, what);
    }
  }
  report("an exit at each call");
  EXPECT_GT(crashed_, 0u);
  EXPECT_EQ(bad_, 0u);
}

// The edit's last WriteFile, the directory's, stopped at each page
// boundary of its bytes, as a kill stops a large write, and the process
// ended there; a WriteFile of the edit that is not one page or more keeps
// none of its bytes.
TEST_P(LargeDirCrash, AWriteTornAtEachPageBoundaryKeepsTheDirectoryWholeOrAbsent) {
  std::map<std::string, unsigned> counts;
  double micros = 0;
  ASSERT_NO_FATAL_FAILURE(dry_run(&counts, &micros));
  const unsigned writes = counts["WriteFile"];
  ASSERT_GT(writes, 0u);
  for (DWORD keep = 0; keep < GetParam().dir_size_after; keep += 4096) {
    const std::string what = std::string(GetParam().name) + " torn after " + std::to_string(keep) + " bytes";
    const std::string path = place("t" + std::to_string(runs_++) + ".wav");
    const int status = run_in_child([&] {
      Dictation d(path, FFD_ACCESS_READWRITE);
      if (!take_over(d)) _exit(kSetupFailed);
      kelplat_fault_clear();
      kelplat_fault_arm_torn(writes, keep, kCrashed);
      edit(d);
      _exit(kReturned);
    });
    ASSERT_TRUE(status == kCrashed || status == kReturned) << what << ": the child ended with " << status;
    crashed_ += status == kCrashed;
    check_left(path, status == kReturned, what);
  }
  report("the directory write torn at each page");
  EXPECT_GT(crashed_, 0u);
  EXPECT_EQ(bad_, 0u);
}

// A thread of the child sends it SIGKILL some microseconds into the edit:
// every other run counted from the edit's start, over its whole duration,
// and the others from the start of its last WriteFile, which writes the
// directory, over the time from there to the edit's return: a kill lands
// inside the large write itself, which Linux stops at a page boundary.
TEST_P(LargeDirCrash, AKillAtAnyMicrosecondOfTheEditKeepsTheDirectoryWholeOrAbsent) {
  std::map<std::string, unsigned> counts;
  double micros = 0, dir_micros = 0;
  ASSERT_NO_FATAL_FAILURE(dry_run(&counts, &micros, &dir_micros));
  std::printf("%s: the edit takes %.0f us, %.0f us from its last WriteFile on\n", GetParam().name, micros,
              dir_micros);
  const unsigned dir_write = counts["WriteFile"];
  ASSERT_GT(dir_write, 0u);
  for (unsigned i = 0; i < kills_; ++i) {
    const bool aimed = i % 2 == 1;
    const double delay = (aimed ? dir_micros : micros) * 1.2 * (i / 2) / (kills_ / 2);
    const std::string what = std::string(GetParam().name) + " killed " + std::to_string(delay) + " us into " +
                             (aimed ? "the directory write" : "the edit");
    const std::string path = place("k" + std::to_string(runs_++) + ".wav");
    const int status = run_in_child([&] {
      Dictation d(path, FFD_ACCESS_READWRITE);
      if (!take_over(d)) _exit(kSetupFailed);
      kelplat_fault_clear();
      std::atomic<bool> go{false};
      Clock::time_point start;
      std::thread killer([&] {
        while (!go.load(std::memory_order_acquire)) {
        }
        if (aimed) {
          while (kelplat_fault_calls("WriteFile") < dir_write) {
          }
          start = Clock::now();
        }
        while (std::chrono::duration<double, std::micro>(Clock::now() - start).count() < delay) {
        }
        kill(getpid(), SIGKILL);
      });
      start = Clock::now();
      go.store(true, std::memory_order_release);
      edit(d);
      _exit(kReturned);  // the killer may still come first
    });
    ASSERT_TRUE(status == -1 || status == kReturned) << what << ": the child ended with " << status;
    crashed_ += status == -1;
    check_left(path, status == kReturned, what);
  }
  report("SIGKILL timed into the edit");
  EXPECT_GT(crashed_, 0u);
  EXPECT_EQ(bad_, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeDirCrash, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
