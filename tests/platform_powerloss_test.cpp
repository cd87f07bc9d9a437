// The power-loss mode of our platform layer: what a cut leaves of files
// written, flushed, made, deleted and renamed through the layer's services.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kel_close_util.h"
#include "kel_platform_controls.h"
#include "kel_test_util.h"
#include "kelplatform.h"

namespace {

using keltest::file_exists;
using keltest::read_bytes;
using keltest::TempDir;
using keltest::write_bytes;
using Bytes = std::vector<uint8_t>;

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Share mode 0 lets no second opening in while the handle is open, so a case must close a file
// before opening it again. The default disposition makes an absent file. The handle is not checked
// here: a failed open shows up in the assertions of put.
HANDLE open_rw(const std::string &path, DWORD disposition = OPEN_ALWAYS) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Makes exactly two platform calls, SetFilePointer and then WriteFile, and the armed tests below
// number their calls by that. A failed ASSERT returns from this helper only, so the caller's steps
// go on after it.
void put(HANDLE h, DWORD at, const Bytes &b) {
  ASSERT_EQ(SetFilePointer(h, static_cast<LONG>(at), nullptr, FILE_BEGIN), at);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &done, nullptr));
}

// A file's expected state after the cut: absent, or these bytes.
struct Expect {
  bool exists;
  // Compared only when exists is true; gone() leaves it empty.
  Bytes bytes;
};
Expect gone() { return {false, {}}; }
Expect holds(const Bytes &b) { return {true, b}; }

struct Case {
  const char *name;
  // Files "a" and "b" exist before the mode begins with these contents.
  Bytes a, b;
  // Runs in the mode, on the temporary folder.
  std::function<void(const TempDir &)> steps;
  // Only the names listed here are checked after the cut, so a case that leaves out "b" says
  // nothing about it.
  std::map<std::string, Expect> after;
};

class PowerLossMode : public ::testing::TestWithParam<Case> {};

// Both files are written before the mode begins, so they count as already on the disk and are what
// a cut falls back to. An ASSERT that fails inside the steps leaves only their lambda: the cut is
// still made and the files are still compared.
TEST_P(PowerLossMode, CutLeavesWhatWasFlushed) {
  KEL_NEEDS_LAYER_CONTROLS();
  const Case &c = GetParam();
  TempDir dir;
  write_bytes(dir.file("a"), c.a);
  write_bytes(dir.file("b"), c.b);
  kelplat_powerloss_begin();
  c.steps(dir);
  // The second argument is 0, so no unflushed write survives and each case has one exact outcome;
  // the seeded choice of pieces is tested separately below.
  kelplat_powerloss_cut(1, 0);
  for (const auto &[name, expect] : c.after) {
    ASSERT_EQ(file_exists(dir.file(name)), expect.exists) << name;
    if (expect.exists) {
      EXPECT_EQ(read_bytes(dir.file(name)), expect.bytes) << name;
    }
  }
}

// Both patterns are 100 bytes long, so writing one over the other changes the contents but not the
// size.
const Bytes kOld = filled(100, 'o');
const Bytes kNew = filled(100, 'n');

// The last argument makes each case's name part of its test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, PowerLossMode,
    ::testing::Values(
        Case{"UnflushedWriteIsLost",
             kOld,
             kOld,
             [](const TempDir &d) {
               HANDLE h = open_rw(d.file("a"));
               put(h, 0, kNew);
               CloseHandle(h);
             },
             {{"a", holds(kOld)}}},
        Case{"FlushedWriteStaysLaterOneIsLost",
             kOld,
             kOld,
             [](const TempDir &d) {
               HANDLE h = open_rw(d.file("a"));
               put(h, 0, filled(10, 'f'));
               ASSERT_TRUE(FlushFileBuffers(h));
               // Covers bytes 10 to 209: it overwrites 90 old bytes and grows the file to 210. The
               // cut must undo both, leaving 10 'f' and 90 'o'.
               put(h, 10, filled(200, 'l'));
               CloseHandle(h);
             },
             {{"a", holds([] {
                 Bytes b = kOld;
                 std::fill(b.begin(), b.begin() + 10, 'f');
                 return b;
               }())}}},
        Case{"FlushOfOneFileLeavesTheOther",
             kOld,
             kOld,
             [](const TempDir &d) {
               HANDLE a = open_rw(d.file("a")), b = open_rw(d.file("b"));
               put(a, 0, kNew);
               put(b, 0, kNew);
               // Both files hold unflushed bytes at this point, so the case fails if a flush
               // reaches further than its own file.
               ASSERT_TRUE(FlushFileBuffers(b));
               CloseHandle(a);
               CloseHandle(b);
             },
             {{"a", holds(kOld)}, {"b", holds(kNew)}}},
        Case{"CutOfTheSizeIsLostUnlessFlushed",
             kOld,
             kOld,
             [](const TempDir &d) {
               HANDLE a = open_rw(d.file("a")), b = open_rw(d.file("b"));
               // SetEndOfFile cuts at the file pointer, so the move to 10 decides the new size.
               // Unflushed, "a" gets back all 100 bytes; flushed, "b" stays at 10.
               SetFilePointer(a, 10, nullptr, FILE_BEGIN);
               ASSERT_TRUE(SetEndOfFile(a));
               SetFilePointer(b, 10, nullptr, FILE_BEGIN);
               ASSERT_TRUE(SetEndOfFile(b));
               ASSERT_TRUE(FlushFileBuffers(b));
               CloseHandle(a);
               CloseHandle(b);
             },
             {{"a", holds(kOld)}, {"b", holds(filled(10, 'o'))}}},
        Case{"NewFileNeverFlushedIsGone",
             kOld,
             kOld,
             [](const TempDir &d) {
               HANDLE h = open_rw(d.file("c"), CREATE_NEW);
               put(h, 0, kNew);
               CloseHandle(h);
             },
             {{"c", gone()}}},
        Case{"NewFileFlushedHasItsNameAndFlushedBytes",
             kOld,
             kOld,
             [](const TempDir &d) {
               HANDLE h = open_rw(d.file("c"), CREATE_NEW);
               put(h, 0, kNew);
               CloseHandle(h);
               // Flushed through another opening, as the driver does.
               h = open_rw(d.file("c"), OPEN_EXISTING);
               ASSERT_TRUE(FlushFileBuffers(h));
               // Appends bytes 100 to 199 after the flush, so the cut takes the file back to its
               // first 100.
               put(h, 100, kOld);
               CloseHandle(h);
             },
             {{"c", holds(kNew)}}},
        Case{"TruncatingOpeningIsUndone",
             kOld,
             kOld,
             [](const TempDir &d) {
               // CREATE_ALWAYS empties the existing file at once. That truncation is as unflushed
               // as the write after it, so the 100 old bytes return rather than three 'x'.
               HANDLE h = open_rw(d.file("a"), CREATE_ALWAYS);
               put(h, 0, filled(3, 'x'));
               CloseHandle(h);
             },
             {{"a", holds(kOld)}}},
        Case{"DeleteWithoutFolderFlushIsUndone",
             kOld,
             kNew,
             [](const TempDir &d) { ASSERT_TRUE(DeleteFileA(d.file("a").c_str())); },
             {{"a", holds(kOld)}, {"b", holds(kNew)}}},
        Case{"PlainRenameIsUndone",
             kOld,
             kNew,
             [](const TempDir &d) {
               // MoveFileA does not replace an existing file, so "a" has to be deleted first. The
               // cut then has two name changes to undo, and both files return under their first
               // names.
               ASSERT_TRUE(DeleteFileA(d.file("a").c_str()));
               ASSERT_TRUE(MoveFileA(d.file("b").c_str(), d.file("a").c_str()));
             },
             {{"a", holds(kOld)}, {"b", holds(kNew)}}},
        Case{"WriteThroughRenameKeepsEveryNameOfItsFolder",
             kOld,
             kNew,
             [](const TempDir &d) {
               ASSERT_TRUE(DeleteFileA(d.file("a").c_str()));
               // The delete before it had no flush of its own; the write-through rename makes it
               // last as well, since both names are in one folder.
               ASSERT_TRUE(MoveFileExA(d.file("b").c_str(), d.file("a").c_str(), MOVEFILE_WRITE_THROUGH));
             },
             {{"a", holds(kNew)}, {"b", gone()}}},
        Case{"WriteThroughRenameKeepsNoUnflushedBytes",
             kOld,
             kOld,
             [](const TempDir &d) {
               HANDLE h = open_rw(d.file("c"), CREATE_NEW);
               put(h, 0, kNew);
               ASSERT_TRUE(FlushFileBuffers(h));
               // Overwrites the flushed bytes without a flush. The rename makes the name "d" last,
               // but these 'u' bytes must not come along with it.
               put(h, 0, filled(100, 'u'));
               CloseHandle(h);
               ASSERT_TRUE(MoveFileExA(d.file("c").c_str(), d.file("d").c_str(), MOVEFILE_WRITE_THROUGH));
             },
             {{"c", gone()}, {"d", holds(kNew)}}},
        Case{"ReplacingRenameWritesThrough",
             kOld,
             kNew,
             [](const TempDir &d) {
               ASSERT_TRUE(MoveFileExA(d.file("b").c_str(), d.file("a").c_str(),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
             },
             {{"a", holds(kNew)}, {"b", gone()}}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// With keep_unflushed, each page-sized piece of an unflushed write either
// got to the disk or not, and which ones do depends on the seed only.
TEST(PowerLossModeKeep, PagesOfUnflushedWritesSurviveBySeed) {
  KEL_NEEDS_LAYER_CONTROLS();
  constexpr size_t kPage = 4096, kPages = 6;
  std::set<std::string> outcomes;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // Each seed is run twice, each time in a fresh folder, and both runs must keep the same
    // pieces.
    std::string twice[2];
    for (std::string &outcome : twice) {
      TempDir dir;
      write_bytes(dir.file("a"), filled(kPage * kPages, 'o'));
      kelplat_powerloss_begin();
      HANDLE h = open_rw(dir.file("a"));
      // Ten bytes more than the six old pages, so there is also a growth of the file that may or
      // may not survive.
      put(h, 0, filled(kPage * kPages + 10, 'n'));
      CloseHandle(h);
      kelplat_powerloss_cut(seed, 1);
      const Bytes b = read_bytes(dir.file("a"));
      // The write never shrinks the file, so the old size is the least that can remain; the page
      // loop below indexes up to it.
      ASSERT_GE(b.size(), kPage * kPages);
      for (size_t p = 0; p < kPages; ++p) {
        const uint8_t first = b[p * kPage];
        ASSERT_TRUE(first == 'o' || first == 'n') << "page " << p;
        for (size_t i = 0; i < kPage; ++i) ASSERT_EQ(b[p * kPage + i], first) << "page " << p << " torn";
        outcome += static_cast<char>(first);
      }
      // An outcome has seven characters, one for each page and one for the size: "onnoon+" would
      // mean pages 1, 2 and 5 are new and the file grew.
      outcome += b.size() == kPage * kPages ? "-" : "+";
    }
    EXPECT_EQ(twice[0], twice[1]) << "seed " << seed;
    outcomes.insert(twice[0]);
  }
  // Twelve seeds must give at least four different outcomes; a mode that ignored its seed would
  // give one.
  EXPECT_GT(outcomes.size(), 3u) << "the seeds keep different pieces";
}

// An armed cut ends the process at the nth platform call, before that call
// does anything, with the files as the cut leaves them.
TEST(PowerLossModeArmed, CutAtTheNthCallEndsTheProcess) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  struct Row {
    // Counted from the arming, starting at 1. A cut at 4 falls before the flush and leaves the old
    // bytes; at 5 the flush is done, and at 7 the second write is made but unflushed, so both
    // leave the new ones.
    unsigned nth;
    Bytes expect;
  };
  // Calls: CreateFileA 1, SetFilePointer 2, WriteFile 3, FlushFileBuffers 4,
  // SetFilePointer 5, WriteFile 6, CloseHandle 7.
  const Row rows[] = {{1, kOld}, {4, kOld}, {5, kNew}, {7, kNew}};
  for (const Row &row : rows) {
    TempDir dir;
    write_bytes(dir.file("a"), kOld);
    const int status = keltest::run_in_child([&] {
      kelplat_fault_clear();
      kelplat_powerloss_begin();
      // The last argument is the exit status of the cut, which the test tells apart from the 0 of
      // a run that reached its end.
      kelplat_powerloss_arm(row.nth, 1, 0, 42);
      HANDLE h = open_rw(dir.file("a"));
      put(h, 0, kNew);
      FlushFileBuffers(h);
      put(h, 0, filled(100, 'l'));
      CloseHandle(h);
      _exit(0);
    });
    EXPECT_EQ(status, 42) << "cut at call " << row.nth;
    EXPECT_EQ(read_bytes(dir.file("a")), row.expect) << "cut at call " << row.nth;
  }
}

// A cut that falls in another thread of the process (as a flushing thread
// of the driver's would meet it) ends the process just the same, with the
// files as the cut leaves them.
TEST(PowerLossModeArmed, CutInAnotherThreadEndsTheProcess) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  TempDir dir;
  write_bytes(dir.file("a"), kOld);
  const int status = keltest::run_in_child([&] {
    kelplat_fault_clear();
    kelplat_powerloss_begin();
    HANDLE h = open_rw(dir.file("a"));
    put(h, 0, kNew);
    // Armed only after the open and the write, so call 1 is the thread's flush. The join keeps
    // CloseHandle from being counted first.
    kelplat_powerloss_arm(1, 1, 0, 42);
    std::thread([h] { FlushFileBuffers(h); }).join();  // the cut, before the flush
    CloseHandle(h);
    _exit(0);
  });
  EXPECT_EQ(status, 42);
  EXPECT_EQ(read_bytes(dir.file("a")), kOld);
}

TEST(PowerLossModeArmed, CountsEveryCall) {
  KEL_NEEDS_LAYER_CONTROLS();
  TempDir dir;
  kelplat_fault_clear();
  HANDLE h = open_rw(dir.file("a"));
  put(h, 0, kNew);
  CloseHandle(h);
  // One CreateFileA, the two calls of put and one CloseHandle make 4.
  EXPECT_EQ(kelplat_platform_calls(), 4u);
}

}  // namespace
