// The platform layer's kernel file services: share modes between openings
// (in this process and another), deletion and renaming of open files,
// DELETE_ON_CLOSE, dispositions and their errors, and reading, writing and
// positioning through handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kel_test_util.h"
#include "winlayer.h"
#include "winlayer_test.h"

namespace {

using keltest::file_exists;
using keltest::read_bytes;
using keltest::TempDir;
using keltest::write_bytes;

// Short names keep the tables below readable: R and W are access rights, the names starting with S
// are share modes, and DOC is a flag, so each fits only its own argument.
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
constexpr DWORD DOC = FILE_FLAG_DELETE_ON_CLOSE;

HANDLE open_file(const std::string &path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                 DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Runs fn in a child process and answers the value it returned (its exit
// status), so that a call can be made from another process.
int in_child(const std::function<int()> &fn) {
  // The child starts with a copy of the parent's memory and open descriptors, and only the calling
  // thread goes on in it.
  pid_t pid = fork();
  // _exit skips exit handlers and stdio flushing, which belong to the parent's test run. Only the
  // low 8 bits of the value reach the parent, so fn has to answer something from 0 to 255;
  // ERROR_SHARING_VIOLATION, 32, fits.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal answers -1, which no exit status can be, so a crash is not taken for
  // an error code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The last error of a failed second opening (0 when it succeeded), as a
// child's exit status can carry it.
int second_open_error(const std::string &path, DWORD access, DWORD share, DWORD flags) {
  // The opening is closed again on success, so the probe holds nothing afterwards. With
  // DELETE_ON_CLOSE among the flags a successful probe would also delete the file.
  HANDLE h = open_file(path, access, share, OPEN_EXISTING, flags);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  CloseHandle(h);
  return 0;
}

// One pair of openings, the first held while the second is tried. The name becomes part of the
// test's name, so it has to be unique and made of letters, digits and underscores.
struct ShareCase {
  const char *name;
  DWORD access1, share1, flags1;
  DWORD access2, share2, flags2;
  bool allowed;
};

// Two openings get on only if each one's access is within what the other shares. In
// "writer_refused_by_second_denying_write" the first shares everything the second wants, but the
// second does not share the writing that the first already has. DELETE_ON_CLOSE counts as wanting
// deletion, so the other side then has to share that as well.
const ShareCase kShareCases[] = {
    {"readers_sharing_read", R, SR, 0, R, SR, 0, true},
    {"reader_denies_writer", R, SR, 0, W, SR | SW, 0, false},
    {"reader_sharing_write_admits_writer", R, SR | SW, 0, W, SR | SW, 0, true},
    {"writer_refused_by_second_denying_write", W, SR | SW, 0, R, SR, 0, false},
    {"writer_sharing_all_admits_reader", W, SR | SW, 0, R, SR | SW, 0, true},
    {"exclusive_reader_refuses_reader", R, 0, 0, R, SR | SW | SD, 0, false},
    {"readwrite_sharing_read_admits_reader", RW, SR, 0, R, SR | SW, 0, true},
    {"readwrite_sharing_read_refuses_readwrite", RW, SR, 0, RW, SR | SW, 0, false},
    {"second_denying_write_refused_by_writer", RW, SR | SW, 0, RW, SR, 0, false},
    {"writers_sharing_write", W, SW, 0, W, SW, 0, true},
    {"query_opening_denying_read", 0, 0, 0, R, SR | SW, 0, false},
    {"query_opening_sharing_read", 0, SR, 0, R, SR | SW, 0, true},
    {"delete_on_close_refuses_without_share_delete", RW, SR | SD, DOC, R, SR | SW, 0, false},
    {"delete_on_close_admits_share_delete", RW, SR | SD, DOC, R, SR | SW | SD, 0, true},
    {"delete_on_close_refused_without_share_delete", R, SR, 0, RW, SR | SD, DOC, false},
};
// GoogleTest finds this by argument lookup and prints the name of a case instead of its raw bytes.
void PrintTo(const ShareCase &c, std::ostream *os) { *os << c.name; }

class ShareModes : public ::testing::TestWithParam<ShareCase> {
 protected:
  // GoogleTest builds a new fixture for every test, so each row starts with its own three-byte
  // file and no openings left by another row.
  void SetUp() override { write_bytes(path, {1, 2, 3}); }
  TempDir dir;
  std::string path = dir.file("shared.bin");
};

TEST_P(ShareModes, SecondOpeningInSameProcess) {
  const ShareCase &c = GetParam();
  HANDLE first = open_file(path, c.access1, c.share1, OPEN_EXISTING, c.flags1);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  // The first handle stays open across the probe; the outcome depends on the two being open
  // together.
  int error = second_open_error(path, c.access2, c.share2, c.flags2);
  EXPECT_EQ(error, c.allowed ? 0 : ERROR_SHARING_VIOLATION);
  CloseHandle(first);
  // Once the first opening is gone nothing stands in the way.
  if (!(c.flags1 & DOC)) {
    // Tried with no flags, not flags2: a DELETE_ON_CLOSE probe would remove the file when it
    // closes. Rows whose first opening has that flag are left out, because closing it has already
    // taken the file away.
    EXPECT_EQ(second_open_error(path, c.access2, c.share2, 0), 0);
  }
}

TEST_P(ShareModes, SecondOpeningInAnotherProcess) {
  const ShareCase &c = GetParam();
  HANDLE first = open_file(path, c.access1, c.share1, OPEN_EXISTING, c.flags1);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  // in_child waits for the child, so the parent's handle is certain to be open for as long as the
  // child tries its own.
  int error = in_child([&] { return second_open_error(path, c.access2, c.share2, c.flags2); });
  EXPECT_EQ(error, c.allowed ? 0 : ERROR_SHARING_VIOLATION);
  CloseHandle(first);
}

// Each of the 15 rows goes through both tests above, so the same table has to hold within a
// process and across two.
INSTANTIATE_TEST_SUITE_P(Matrix, ShareModes, ::testing::ValuesIn(kShareCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Process-owned record locks would vanish here, when an unrelated
// descriptor of the same file is closed.
TEST(ShareModeLocks, SurviveClosingAnotherDescriptorOfTheFile) {
  TempDir dir;
  std::string path = dir.file("f.bin");
  write_bytes(path, {1});
  HANDLE exclusive = open_file(path, RW, 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  HANDLE refused = open_file(path, R, SR | SW);
  EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
  // A plain descriptor opened and closed behind the layer's back. With POSIX record locks this
  // close would drop every lock the process has on the file.
  close(open(path.c_str(), O_RDONLY));
  EXPECT_EQ(second_open_error(path, R, SR | SW, 0), ERROR_SHARING_VIOLATION);
  // Asked from a child too: a process never conflicts with its own record locks, so a lost lock
  // would show only from outside.
  EXPECT_EQ(in_child([&] { return second_open_error(path, R, SR | SW, 0); }), ERROR_SHARING_VIOLATION);
  CloseHandle(exclusive);
}

// A duplicate, as the driver's flushing thread takes one, flushes the
// file, holds the opening's share modes after the original is closed (so
// that the file is refused to an opening against them until both are
// gone), and is refused for anything but a file of this process.
TEST(DuplicateHandle, HoldsTheOpeningUntilBothAreClosed) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  write_bytes(path, {1, 2, 3});
  HANDLE h = open_file(path, RW, SR);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE copy = nullptr;
  // DUPLICATE_SAME_ACCESS takes the rights from the source handle, so the access argument is
  // ignored and may be 0.
  ASSERT_TRUE(
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, h);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
  // The byte was written through the other handle; flushing through the copy has to work on the
  // same opening.
  EXPECT_TRUE(FlushFileBuffers(copy));
  ASSERT_TRUE(CloseHandle(h));
  // The probe wants to write, and the opening shares reading only. With h closed, the copy alone
  // can be what refuses it.
  EXPECT_EQ(second_open_error(path, RW, SR | SW, 0), ERROR_SHARING_VIOLATION) << "the duplicate holds it";
  ASSERT_TRUE(CloseHandle(copy));
  EXPECT_EQ(second_open_error(path, RW, SR | SW, 0), 0);
  // One byte was written at pointer 0, so only the first of the three changes.
  EXPECT_EQ(read_bytes(path), (std::vector<uint8_t>{'x', 2, 3}));

  struct Refused {
    const char *name;
    HANDLE source, process;
    DWORD options;
    DWORD error;
  };
  HANDLE file = open_file(path, R, SR);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Opened and closed just to get a handle value that was once valid. Nothing is opened between
  // here and the loop, so the value cannot be handed out again.
  HANDLE closed = open_file(path, R, SR);
  ASSERT_TRUE(CloseHandle(closed));
  // Each row departs from a working call in one point: the source handle, the target process or
  // the options.
  const Refused refused[] = {
      {"closed handle", closed, GetCurrentProcess(), DUPLICATE_SAME_ACCESS, ERROR_INVALID_HANDLE},
      {"other process", file, reinterpret_cast<HANDLE>(uintptr_t{8}), DUPLICATE_SAME_ACCESS,
       ERROR_INVALID_PARAMETER},
      {"other options", file, GetCurrentProcess(), DUPLICATE_CLOSE_SOURCE, ERROR_INVALID_PARAMETER},
  };
  for (const Refused &r : refused) {
    // Starts as something other than null, so that the null expected below must have been written
    // by the refused call.
    HANDLE out = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), r.source, r.process, &out, 0, FALSE, r.options))
        << r.name;
    EXPECT_EQ(GetLastError(), r.error) << r.name;
    EXPECT_EQ(out, nullptr) << r.name;
  }
  CloseHandle(file);
}

// A conflicting opening is found among several that do not conflict, in
// whichever order they were opened, and the refusal ends with it.
TEST(ShareModeLocks, OneConflictAmongUnrelatedOpenings) {
  struct Opening {
    DWORD access, share;
  };
  // These four share everything, so none of them stands in the way of a later opening, whatever it
  // asks for.
  const Opening unrelated[] = {{R, SR | SW | SD}, {W, SR | SW | SD}, {RW, SR | SW | SD}, {R, SR | SW | SD}};
  const Opening denier = {R, SR | SW};  // denies delete
  // Both orders are tried so that a search which stops at the first or looks only at the last
  // opening would be caught.
  for (bool denierFirst : {true, false}) {
    SCOPED_TRACE(denierFirst ? "denier opened first" : "denier opened last");
    TempDir dir;
    std::string path = dir.file("many.bin");
    write_bytes(path, {1});
    std::vector<HANDLE> held;
    auto hold = [&](const Opening &o) {
      held.push_back(open_file(path, o.access, o.share));
      EXPECT_NE(held.back(), INVALID_HANDLE_VALUE) << GetLastError();
    };
    if (denierFirst) hold(denier);
    for (const Opening &o : unrelated) hold(o);
    if (!denierFirst) hold(denier);
    const HANDLE denierHandle = denierFirst ? held.front() : held.back();
    // DELETE_ON_CLOSE needs deletion shared by all five openings, and the denier alone withholds
    // it.
    EXPECT_EQ(second_open_error(path, R, SR | SW | SD, DOC), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(in_child([&] { return second_open_error(path, R, SR | SW | SD, DOC); }),
              ERROR_SHARING_VIOLATION);
    // The same file opens for reading and writing when deletion is not asked for, so the refusals
    // around this line come from the denier's missing delete sharing and nothing else.
    EXPECT_EQ(second_open_error(path, RW, SR | SW | SD, 0), 0);
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(denierHandle);
    // The other four are still open; since they all share deletion, the file can go as soon as the
    // denier has been closed.
    EXPECT_TRUE(DeleteFileA(path.c_str())) << GetLastError();
    // The remaining handles outlive the file's name and still have to be closed; the denier's was
    // closed above and must not be closed twice.
    for (HANDLE h : held)
      if (h != denierHandle) CloseHandle(h);
  }
}

TEST(ShareModeLocks, RefusedTruncatingOpeningKeepsTheContent) {
  TempDir dir;
  std::string path = dir.file("keep.bin");
  write_bytes(path, {1, 2, 3, 4});
  HANDLE holder = open_file(path, R, SR);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // Both dispositions cut the file to nothing on success, so the share check has to come before
  // the truncation. The holder shares no writing, so each attempt is refused and the four bytes
  // stay.
  for (DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
    EXPECT_EQ(open_file(path, RW, SR, disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(read_bytes(path).size(), 4u);
  CloseHandle(holder);
}

// Probe and take are one step: of openings racing for a file, each of
// which denies all sharing, at most one holds it at any time.
TEST(ShareModeLocks, RacingExclusiveOpeningsNeverOverlap) {
  TempDir dir;
  std::string path = dir.file("race.bin");
  write_bytes(path, {1});
  // Shared by all six threads, hence atomic; threads cannot usefully count in plain integers here.
  std::atomic<int> holders{0}, overlaps{0}, wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        HANDLE h = open_file(path, RW, 0);
        // Losing the race is the normal outcome, so a refused attempt is passed over and not
        // counted.
        if (h == INVALID_HANDLE_VALUE) continue;
        // fetch_add answers the count before the addition, so anything but 0 means that another
        // thread holds the file at this moment.
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        wins.fetch_add(1);
        // Has to come before CloseHandle. Once the file is closed another thread may win it, and
        // would then find a count not yet lowered and report an overlap that never was.
        holders.fetch_sub(1);
        CloseHandle(h);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Guards against a pass in which every opening failed and no overlap could have been seen.
  EXPECT_GT(wins.load(), 0);
}

// DeleteFileA and MoveFileA of an open file, in this process or another.
struct RemoveCase {
  const char *name;
  DWORD share;
  bool allowed;
};

// The parameter pairs a share mode with a flag that says whether the call on the open file comes
// from a child process.
class RemoveOpenFile : public ::testing::TestWithParam<std::tuple<RemoveCase, bool>> {
 protected:
  void SetUp() override { write_bytes(path, {9}); }
  // The error of fn, run here or in a child process.
  int run(const std::function<BOOL()> &fn) {
    // GetLastError is read inside the lambda, so in the child's case it is the child's own error
    // that travels back as the exit status.
    auto error_of = [&] { return fn() ? 0 : static_cast<int>(GetLastError()); };
    return std::get<1>(GetParam()) ? in_child(error_of) : error_of();
  }
  TempDir dir;
  std::string path = dir.file("open.bin");
  std::string moved = dir.file("moved.bin");
};

TEST_P(RemoveOpenFile, Delete) {
  const RemoveCase &c = std::get<0>(GetParam());
  // Opened here in the parent in every case; only the deletion itself may move to the child.
  HANDLE h = open_file(path, RW, c.share);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run([&] { return DeleteFileA(path.c_str()); }), c.allowed ? 0 : ERROR_SHARING_VIOLATION);
  // Where deletion is shared the name has to be gone at once, while h is still open, and not only
  // after the last handle closes.
  EXPECT_EQ(file_exists(path), !c.allowed);
  CloseHandle(h);
  if (!c.allowed) {
    // After a refusal the file is still there, and with its only handle closed it can be deleted.
    EXPECT_TRUE(DeleteFileA(path.c_str()));
  }
}

TEST_P(RemoveOpenFile, Move) {
  const RemoveCase &c = std::get<0>(GetParam());
  HANDLE h = open_file(path, RW, c.share);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run([&] { return MoveFileA(path.c_str(), moved.c_str()); }),
            c.allowed ? 0 : ERROR_SHARING_VIOLATION);
  // Exactly one of the two names exists afterwards: the new one after a move, the old one after a
  // refusal.
  EXPECT_EQ(file_exists(path), !c.allowed);
  EXPECT_EQ(file_exists(moved), c.allowed);
  CloseHandle(h);
}

// Sharing reading and writing is not enough; only FILE_SHARE_DELETE lets an open file be deleted
// or renamed.
const RemoveCase kRemoveCases[] = {
    {"no_sharing", 0, false},
    {"share_read_write", SR | SW, false},
    {"share_delete", SR | SD, true},
};
void PrintTo(const RemoveCase &c, std::ostream *os) { *os << c.name; }

// Three share modes times two processes make six parameters for each of the two tests, and the
// suffix keeps their names distinct.
INSTANTIATE_TEST_SUITE_P(Cases, RemoveOpenFile,
                         ::testing::Combine(::testing::ValuesIn(kRemoveCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_other_process" : "_same_process");
                         });

TEST(DeleteOnClose, FileGoesWithItsHandleUnderItsCurrentName) {
  TempDir dir;
  std::string path = dir.file("probe.tmp"), renamed = dir.file("renamed.tmp");
  // Deletion has to be shared here, or the move below would be refused while the handle is open.
  HANDLE h = open_file(path, RW, SR | SD, CREATE_NEW, DOC);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(file_exists(path));
  ASSERT_TRUE(MoveFileA(path.c_str(), renamed.c_str()));
  write_bytes(path, {7});  // an unrelated file now carries the old name
  EXPECT_TRUE(CloseHandle(h));
  // The deletion has to follow the file to its new name. Going by the name given at opening would
  // remove the unrelated file and leave this one behind.
  EXPECT_FALSE(file_exists(renamed));
  EXPECT_TRUE(file_exists(path));
}

TEST(MoveFile, Errors) {
  TempDir dir;
  std::string a = dir.file("a"), b = dir.file("b");
  write_bytes(a, {1});
  write_bytes(b, {2, 2});
  struct Case {
    std::string from, to;
    DWORD error;
  } cases[] = {
      {a, b, ERROR_ALREADY_EXISTS},
      {dir.file("missing"), dir.file("c"), ERROR_FILE_NOT_FOUND},
      {a, dir.file("nodir/c"), ERROR_PATH_NOT_FOUND},
      {dir.file("nodir/a"), dir.file("c"), ERROR_PATH_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // Clears the code left by the row before, so that two rows expecting the same error cannot
    // pass on a stale one.
    SetLastError(0);
    EXPECT_FALSE(MoveFileA(c.from.c_str(), c.to.c_str()));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The failed moves must have left both files alone; their different sizes would show one
  // replacing the other.
  EXPECT_EQ(read_bytes(a).size(), 1u);
  EXPECT_EQ(read_bytes(b).size(), 2u);
}

TEST(DeleteFile, Errors) {
  TempDir dir;
  struct Case {
    std::string path;
    // A missing file and a missing folder differ in code, a directory is refused as access denied,
    // and an empty path counts as a path that was not found.
    DWORD error;
  } cases[] = {
      {dir.file("missing"), ERROR_FILE_NOT_FOUND},
      {dir.file("nodir/missing"), ERROR_PATH_NOT_FOUND},
      {dir.path(), ERROR_ACCESS_DENIED},
      {"", ERROR_PATH_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(DeleteFileA(c.path.c_str()));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// A path of exactly MAX_PATH-1 characters and one of MAX_PATH, built from
// directory levels that each stay under the name limit.
std::string path_of_length(const TempDir &dir, size_t length) {
  std::string path = dir.path();
  // Each level adds 100 characters, a slash and 99 letters. With a 20-character folder and a
  // length of 260 the path grows to 120 and 220, then stops, as 220 + 101 is no longer below 260;
  // a slash and 39 letters complete it.
  while (path.size() + 1 + 100 < length) {
    path += "/" + std::string(99, 'd');
    // The result is not looked at: a second call with the same arguments finds the levels already
    // made and gives the same path.
    mkdir(path.c_str(), 0700);
  }
  path += "/";
  path += std::string(length - path.size(), 'f');
  return path;
}

TEST(CreateFile, DispositionErrors) {
  TempDir dir;
  std::string existing = dir.file("existing");
  write_bytes(existing, {1});
  struct Case {
    const char *name;
    std::string path;
    // The three values are the access asked for, the disposition and the error expected, in that
    // order.
    DWORD access, disposition, error;
  } cases[] = {
      {"create_new_on_existing", existing, RW, CREATE_NEW, ERROR_FILE_EXISTS},
      {"missing_file", dir.file("missing"), R, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"missing_directory", dir.file("nodir/f"), RW, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"file_used_as_directory", existing + "/f", R, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"directory_for_reading", dir.path(), R, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"directory_for_writing", dir.path(), RW, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"empty_path", "", R, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"too_long_path", path_of_length(dir, MAX_PATH), RW, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"truncate_without_write", existing, R, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
      {"unknown_disposition", existing, R, 9, ERROR_INVALID_PARAMETER},
  };
  // Counted before the loop and compared after it, so that a refused opening which keeps a handle
  // is noticed.
  unsigned handles = kelplat_open_handles();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_file(c.path, c.access, SR, c.disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(kelplat_open_handles(), handles);
  EXPECT_FALSE(file_exists(path_of_length(dir, MAX_PATH)));
  // The byte must have survived every row that names this file, among them the truncation asked
  // for without write access.
  EXPECT_EQ(read_bytes(existing).size(), 1u);
}

TEST(CreateFile, LongestPathIsAccepted) {
  TempDir dir;
  // MAX_PATH includes the terminator, so 259 characters are the longest path that fits; one more
  // is refused in the case above.
  std::string path = path_of_length(dir, MAX_PATH - 1);
  HANDLE h = open_file(path, RW, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  EXPECT_TRUE(file_exists(path));
}

TEST(CreateFile, DispositionsOnExistingAndMissingFiles) {
  struct Case {
    const char *name;
    DWORD disposition;
    bool exists;
    size_t sizeAfter;
    // CREATE_ALWAYS and OPEN_ALWAYS tell through the last error whether the file was already
    // there. TRUNCATE_EXISTING and OPEN_EXISTING leave the last error as it was, which shows as
    // the 1234 set before the call.
    DWORD lastError;  // after success
  } cases[] = {
      {"create_always_truncates", CREATE_ALWAYS, true, 0, ERROR_ALREADY_EXISTS},
      {"create_always_creates", CREATE_ALWAYS, false, 0, NO_ERROR},
      {"open_always_keeps", OPEN_ALWAYS, true, 3, ERROR_ALREADY_EXISTS},
      {"open_always_creates", OPEN_ALWAYS, false, 0, NO_ERROR},
      {"create_new_creates", CREATE_NEW, false, 0, NO_ERROR},
      {"truncate_existing", TRUNCATE_EXISTING, true, 0, 1234},
      {"open_existing_keeps", OPEN_EXISTING, true, 3, 1234},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("f");
    if (c.exists) write_bytes(path, {1, 2, 3});
    // A marker that none of the calls would set, to tell an untouched last error from one that was
    // cleared.
    SetLastError(1234);
    HANDLE h = open_file(path, RW, 0, c.disposition);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.lastError);
    // An existing file starts with three bytes, so 3 means it was kept and 0 that it was cut or
    // newly made.
    EXPECT_EQ(GetFileSize(h, nullptr), c.sizeAfter);
    CloseHandle(h);
  }
}

// FILE_FLAG_OPEN_REPARSE_POINT: a link, a FIFO or a directory where a side
// file goes is refused for every disposition, and neither the link nor its
// target changes; a regular file opens as without the flag.
TEST(CreateFile, WithoutFollowingLinksRefusesWhatIsNoRegularFile) {
  TempDir dir;
  const std::string victim = dir.file("victim.txt");
  write_bytes(victim, {1, 2, 3});
  const std::string link = dir.file("memo.DIR"), dangling = dir.file("dangling.DIR");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // The target does not exist, so a creating disposition that followed this link would make it.
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  const std::string fifo = dir.file("fifo.DIR");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const DWORD NOLINK = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  for (const std::string &path : {link, dangling, fifo, dir.path()}) {
    for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
      for (DWORD access : {R, RW}) {
        // Truncating without write access is an invalid parameter for any file, so this pair would
        // say nothing about links.
        if (disposition == TRUNCATE_EXISTING && access == R) continue;
        SCOPED_TRACE(path + " disposition " + std::to_string(disposition) + " access " +
                     std::to_string(access));
        const unsigned handles = kelplat_open_handles();
        EXPECT_EQ(open_file(path, access, SR, disposition, NOLINK), INVALID_HANDLE_VALUE);
        const DWORD error = GetLastError();
        // For CREATE_NEW the name being taken is reason enough to refuse, so that error is
        // accepted as well.
        EXPECT_TRUE(error == ERROR_ACCESS_DENIED || (disposition == CREATE_NEW && error == ERROR_FILE_EXISTS))
            << error;
        EXPECT_EQ(kelplat_open_handles(), handles);
      }
    }
  }
  EXPECT_EQ(read_bytes(victim), (std::vector<uint8_t>{1, 2, 3}));
  // Shows that no creating disposition went through the dangling link.
  EXPECT_FALSE(file_exists(dir.file("nowhere")));
  struct stat st {};
  // lstat looks at the link itself where stat would follow it, so this shows the link was not
  // replaced by a file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  HANDLE h = open_file(victim, RW, SR, OPEN_EXISTING, NOLINK);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetFileSize(h, nullptr), 3u);
  CloseHandle(h);
  // With nothing at the path the flag must not get in the way of creating a new file.
  h = open_file(dir.file("new.DIR"), RW, SR, CREATE_ALWAYS, NOLINK);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
}

TEST(GetFileAttributes, TellsLinksDirectoriesAndOtherFilesApart) {
  TempDir dir;
  const std::string file = dir.file("f"), link = dir.file("l"), fifo = dir.file("p");
  write_bytes(file, {1});
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(GetFileAttributesA(file.c_str()), FILE_ATTRIBUTE_NORMAL);
  // The link points to a regular file, yet the answer describes the link and not its target.
  EXPECT_EQ(GetFileAttributesA(link.c_str()), FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributesA(dir.path().c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA(fifo.c_str()), FILE_ATTRIBUTE_DEVICE);
  EXPECT_EQ(GetFileAttributesA(dir.file("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  // INVALID_FILE_ATTRIBUTES is the same for every failure; only the last error tells a missing
  // file from a missing folder.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA(dir.file("nodir/missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A file created with a template takes the template's permissions, whatever
// the creation mask; an existing file opened with one keeps its own.
TEST(CreateFile, NewFileTakesThePermissionsOfItsTemplate) {
  TempDir dir;
  const std::string model = dir.file("model");
  write_bytes(model, {1});
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(model.c_str(), mode), 0);
    HANDLE templ = open_file(model, R, SR | SW);
    ASSERT_NE(templ, INVALID_HANDLE_VALUE);
    // std::to_string writes the mode in decimal, so 0600 becomes "made384"; each mode gets a new
    // file, as CREATE_NEW needs.
    const std::string made = dir.file("made" + std::to_string(mode));
    // A mask of 0077 strips all rights of group and others from a plain creation, so 0664 would
    // come out as 0600 if the template's mode were left to the mask.
    const mode_t oldMask = umask(0077);
    HANDLE h = CreateFileA(made.c_str(), RW, SR, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, templ);
    // Put back before the assertion, which may leave the test early; the mask belongs to the whole
    // process and would carry over into later tests.
    umask(oldMask);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);

    // Differs from all three template modes, so a template wrongly applied to the existing file
    // would show in the check below.
    ASSERT_EQ(chmod(made.c_str(), 0604), 0);
    // CREATE_ALWAYS empties the existing file but does not make a new one, so the permissions must
    // stay.
    h = CreateFileA(made.c_str(), RW, SR, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, templ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    CloseHandle(templ);
  }
}

TEST(CreateFile, DescriptorsAreNotInherited) {
  TempDir dir;
  std::string path = dir.file("f");
  HANDLE h = open_file(path, RW, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int found = 0;
  // The layer's handle does not give away its descriptor, so the descriptor is found by comparing
  // what the links in /proc/self/fd point to with the path.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink does not terminate its result, so the string is built from the returned length.
    // Numbers that are not open descriptors fail and are passed over.
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    ++found;
    // Without close-on-exec a program started by this process would keep the file open after the
    // handle was closed.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  // One opening has one descriptor, and a count of 0 would mean that the check in the loop never
  // ran.
  EXPECT_EQ(found, 1);
  CloseHandle(h);
}

// Every case starts with the ten digits in the file, one handle that shares nothing, and the
// pointer at 10, behind what was written.
class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    h = open_file(path, RW, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &written, nullptr));
    ASSERT_EQ(written, 10u);
  }
  void TearDown() override { CloseHandle(h); }
  // A move by 0 from the current position reads the pointer without changing it.
  DWORD pos() { return SetFilePointer(h, 0, nullptr, FILE_CURRENT); }
  TempDir dir;
  std::string path = dir.file("io.bin");
  HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(FileIo, ReadStopsShortAtTheEnd) {
  ASSERT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  // Starts at 99 so that a count the call failed to store could not pass for a real one.
  DWORD got = 99;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "6789");
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  // Reading at the end succeeds with a count of 0; the end of a file is not reported as an error.
  EXPECT_EQ(got, 0u);
}

TEST_F(FileIo, SetFilePointerMoves) {
  struct Case {
    LONG distance;
    DWORD method;
    DWORD expected;
  } cases[] = {
      {3, FILE_BEGIN, 3}, {2, FILE_CURRENT, 5}, {-1, FILE_CURRENT, 4},
      {-2, FILE_END, 8},  {5, FILE_END, 15},    {0, FILE_BEGIN, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.distance);
    EXPECT_EQ(SetFilePointer(h, c.distance, nullptr, c.method), c.expected);
  }
}

TEST_F(FileIo, SetFilePointerRefusals) {
  // A known position to return to: from 4 a move by -5 would reach -1, as would -11 from the end
  // of ten bytes.
  SetFilePointer(h, 4, nullptr, FILE_BEGIN);
  struct Case {
    const char *name;
    LONG distance;
    DWORD method;
    DWORD error;
  } cases[] = {
      {"before_start", -5, FILE_CURRENT, ERROR_NEGATIVE_SEEK},
      {"before_start_from_end", -11, FILE_END, ERROR_NEGATIVE_SEEK},
      {"negative_from_begin", -1, FILE_BEGIN, ERROR_NEGATIVE_SEEK},
      {"unknown_method", 0, 7, ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetFilePointer(h, c.distance, nullptr, c.method), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), c.error);
    // A refused move must leave the pointer at 4, which the next row's distance also relies on.
    EXPECT_EQ(pos(), 4u);
  }
}

TEST_F(FileIo, HighPartsOfPointerAndSize) {
  LONG high = 1;  // 4 GiB + 2: a sparse extension, no real disk use
  // With a high part the position is 1 * 2^32 + 2; the low half is the return value and the high
  // half comes back through the pointer.
  EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), 2u);
  EXPECT_EQ(high, 1);
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 2u);
  EXPECT_EQ(sizeHigh, 1u);
  // Without a high part the new position has to fit 32 bits.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  // The file is now 2^32 + 2 bytes long, so its end cannot be given in the 32 bits that are
  // returned when no high part is passed.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A legitimate low part of 0xFFFFFFFF clears the last error.
  high = 0;
  SetLastError(1234);
  // With a high part present the distance is one 64-bit number, so -1 is only its low half:
  // 0x00000000FFFFFFFF, a valid position just below 4 GiB. The return value then equals
  // INVALID_SET_FILE_POINTER, and only the cleared last error tells success from failure.
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_EQ(high, 0);
}

TEST_F(FileIo, SetEndOfFileCutsAtThePointer) {
  SetFilePointer(h, 4, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(h));
  // The pointer stood at 4, so the last six of the ten bytes are cut off.
  EXPECT_EQ(GetFileSize(h, nullptr), 4u);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_EQ(read_bytes(path).size(), 4u);
}

TEST_F(FileIo, AccessIsCheckedPerHandle) {
  HANDLE reader = open_file(path, R, SR | SW);
  EXPECT_EQ(reader, INVALID_HANDLE_VALUE);  // h shares nothing
  // The fixture's handle has to go first, as it shares nothing and would refuse both openings
  // below.
  CloseHandle(h);
  reader = open_file(path, R, SR | SW);
  HANDLE writer = open_file(path, W, SR | SW);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char buf[4];
  DWORD n = 0;
  // The file allows both kinds of access; it is the rights asked for at opening that refuse this
  // call.
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(writer, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(WriteFile(writer, "ab", 2, &n, nullptr));
  EXPECT_TRUE(ReadFile(reader, buf, 4, &n, nullptr));
  // The refused calls moved neither pointer, so the writer put "ab" at 0 and the reader starts at
  // 0 as well, finding the two new bytes and then the old "23".
  EXPECT_EQ(std::string(buf, n), "ab23");
  CloseHandle(reader);
  CloseHandle(writer);
  // TearDown closes h again; the handle value closed above must not reach it a second time.
  h = INVALID_HANDLE_VALUE;
}

// Each opening moves its own pointer; what one writes the other reads at
// its own pointer. The pointers live in the layer, not in the descriptors.
TEST(FilePointers, OpeningsKeepTheirOwnPointers) {
  TempDir dir;
  const std::string path = dir.file("two.bin");
  HANDLE a = open_file(path, RW, SR | SW, CREATE_NEW);
  // Both openings read, write and share both, so neither refuses the other.
  HANDLE b = open_file(path, RW, SR | SW);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  char buf[8] = {};
  ASSERT_TRUE(WriteFile(a, "abcdef", 6, &n, nullptr));
  EXPECT_EQ(SetFilePointer(a, 0, nullptr, FILE_CURRENT), 6u);
  // The write through a moved only a's pointer; b still stands at the start.
  EXPECT_EQ(SetFilePointer(b, 0, nullptr, FILE_CURRENT), 0u);
  ASSERT_TRUE(ReadFile(b, buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abcd");
  ASSERT_TRUE(WriteFile(b, "XY", 2, &n, nullptr));  // at b's pointer 4
  ASSERT_TRUE(WriteFile(a, "gh", 2, &n, nullptr));  // at a's pointer 6
  // The second write through a went to 6, where a had stopped, and not behind the bytes written
  // through b, so "XY" at 4 and 5 is kept.
  EXPECT_EQ(read_bytes(path), std::vector<uint8_t>({'a', 'b', 'c', 'd', 'X', 'Y', 'g', 'h'}));
  // A read at the end moves nothing; an end-relative move sees the other's writes.
  ASSERT_TRUE(ReadFile(a, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(SetFilePointer(a, 0, nullptr, FILE_CURRENT), 8u);
  // The end is taken from the file as it is now, 8 bytes with both openings' writes: 8 - 1 = 7.
  EXPECT_EQ(SetFilePointer(b, -1, nullptr, FILE_END), 7u);
  ASSERT_TRUE(ReadFile(b, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "h");
  // A failed call leaves the pointer where it was.
  kelplat_fault_arm("ReadFile", 1, ERROR_GEN_FAILURE, 1);
  // Comes after the fault is armed, which concerns ReadFile only, and puts b at a known position
  // for the failing read.
  SetFilePointer(b, 2, nullptr, FILE_BEGIN);
  EXPECT_FALSE(ReadFile(b, buf, 2, &n, nullptr));
  kelplat_fault_clear();
  // Reads "cd" from position 2, which shows that the failed read did not advance the pointer by
  // the two bytes asked for.
  ASSERT_TRUE(ReadFile(b, buf, 2, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "cd");
  // SetEndOfFile cuts at the caller's pointer, not the other's.
  SetFilePointer(b, 3, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(b));
  // Asked through a, whose own pointer is at 8: the cut was made at b's 3, and the size belongs to
  // the file that both see.
  EXPECT_EQ(GetFileSize(a, nullptr), 3u);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(FileHandles, ForeignAndClosedValuesAreRefused) {
  TempDir dir;
  HANDLE closed = open_file(dir.file("c"), RW, 0, CREATE_NEW);
  ASSERT_TRUE(CloseHandle(closed));
  // A handle that is valid but of another kind; INVALID_HANDLE_VALUE asks for a mapping with no
  // file behind it.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(mapping, nullptr);
  int local = 0;
  // Null, the failure value, an address that was never a handle, a closed handle, and an open
  // handle that is no file. Each has to be recognised without being used as a file.
  const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, &local, closed, mapping};
  for (HANDLE b : bad) {
    char buf[4];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(b, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(b, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetFilePointer(b, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileSize(b, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The mapping was refused as a file five calls in a row... and still has to close normally.
  EXPECT_TRUE(CloseHandle(mapping));
}

TEST(FileHandles, OpenCountFollowsOpenAndClose) {
  TempDir dir;
  unsigned before = kelplat_open_handles();
  HANDLE a = open_file(dir.file("a"), RW, 0, CREATE_NEW);
  // The first handle shares nothing, so this opening fails and must not be counted.
  HANDLE b = open_file(dir.file("a"), RW, 0, OPEN_EXISTING);  // refused
  EXPECT_EQ(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(kelplat_open_handles(), before + 1);
  CloseHandle(a);
  EXPECT_EQ(kelplat_open_handles(), before);
}

TEST(WriteFile, FullDiskIsDiskFull) {
  // /dev/full is a Linux device on which every write fails for lack of space, so a full disk can
  // be had without filling one.
  HANDLE full = open_file("/dev/full", W, SR | SW);
  if (full == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no /dev/full: " << GetLastError();
  DWORD n = 99;
  EXPECT_FALSE(WriteFile(full, "abc", 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // The count was 99 before; a failed write has to set it to 0 so that a caller does not take the
  // old value for bytes written.
  EXPECT_EQ(n, 0u);
  CloseHandle(full);
}

// ---- Files that are no regular file -----------------------------------------

// Runs body in a child ended after 5 s; answers its exit status, or -1 for
// a child that hung (or died otherwise).
int in_child_within_5s(const std::function<int()> &body) {
  // Empties the stdio buffers before the fork, so that the child does not carry a copy of output
  // still waiting to be written.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // An opening that blocks is ended by SIGALRM, whose default action kills the process.
    // WIFEXITED is then false and the parent sees -1.
    alarm(5);
    _exit(body());
  }
  int status = 0;
  // -2 stands for a fork or a wait that failed, apart from the -1 of a child that was killed.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An opening of a FIFO waits for its other end in open(2); every opening
// mode of CreateFileA and mmioOpenA refuses it at once instead, with
// access denied, and leaves it as it was.
TEST(NoRegularFile, AFifoIsRefusedAtOnceInEveryMode) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Mode {
    DWORD access, disposition, flags;
  };
  const Mode modes[] = {{R, OPEN_EXISTING, 0},
                        {W, OPEN_EXISTING, 0},
                        {RW, OPEN_EXISTING, 0},
                        {0, OPEN_EXISTING, 0},
                        {RW, OPEN_ALWAYS, 0},
                        {RW, CREATE_ALWAYS, 0},
                        {W, TRUNCATE_EXISTING, 0},
                        {R, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT},
                        {RW, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT}};
  for (const Mode &m : modes) {
    // The child answers 0 for the expected refusal, 100 if the FIFO opened and 101 for another
    // error. All fit an exit status, and the message below turns them back into words.
    const int status = in_child_within_5s([&] {
      HANDLE h = CreateFileA(fifo.c_str(), m.access, SR | SW | SD, nullptr, m.disposition, m.flags, nullptr);
      if (h != INVALID_HANDLE_VALUE) return 100;
      return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 101;
    });
    EXPECT_EQ(status, 0) << "access " << m.access << ", disposition " << m.disposition << ", flags "
                         << m.flags
                         << (status == -1    ? ": hangs"
                             : status == 100 ? ": opens"
                                             : ": another error");
  }
  for (const DWORD flags :
       {DWORD(MMIO_READ), DWORD(MMIO_WRITE), DWORD(MMIO_READWRITE), DWORD(MMIO_READWRITE | MMIO_DENYWRITE)}) {
    const int status = in_child_within_5s([&] {
      // A copy inside the child, because mmioOpenA takes a writable name and fifo is const.
      std::string name = fifo;
      MMIOINFO info{};
      HMMIO h = mmioOpenA(name.data(), &info, flags);
      if (h != nullptr) return 100;
      return info.wErrorRet == MMIOERR_ACCESSDENIED ? 0 : 101;
    });
    EXPECT_EQ(status, 0) << "mmioOpenA flags " << flags
                         << (status == -1    ? ": hangs"
                             : status == 100 ? ": opens"
                                             : ": another error");
  }
  struct stat st {};
  // Creating and truncating modes were among those tried, so the name is checked to be a FIFO
  // still and not a regular file put in its place.
  EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// A character device opens as the platform's NUL does; the handle tells
// it from a regular file.
TEST(NoRegularFile, ACharacterDeviceOpensAndSaysSo) {
  HANDLE h = open_file("/dev/null", RW, SR | SW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  // The opening alone does not tell a device from a file; a caller that needs a regular file has
  // to ask for the attributes.
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DEVICE);
  CloseHandle(h);
}

// The identity of a file is its own, whatever its name: two openings of one
// file share it, a file renamed over the name has another, and a rename
// keeps it.
TEST(GetFileInformationByHandle, TellsFilesApartByIdentityNotByName) {
  TempDir dir;
  write_bytes(dir.file("a"), {1, 2, 3});
  write_bytes(dir.file("b"), {4, 5});
  auto info_of = [&](const std::string &path) {
    BY_HANDLE_FILE_INFORMATION info{};
    // No access and all sharing, so that this opening gets on with the handle held below, which
    // writes and shares reading only.
    HANDLE h = open_file(path, 0, SR | SW | SD);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    EXPECT_TRUE(GetFileInformationByHandle(h, &info)) << path;
    CloseHandle(h);
    return info;
  };
  auto same = [](const BY_HANDLE_FILE_INFORMATION &x, const BY_HANDLE_FILE_INFORMATION &y) {
    // The index is 64 bits in two halves and is unique only within its volume, so all three fields
    // have to agree.
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
  };
  HANDLE held = open_file(dir.file("a"), RW, SR);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION mine{};
  ASSERT_TRUE(GetFileInformationByHandle(held, &mine));
  EXPECT_EQ(mine.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(mine.nFileSizeLow, 3u);
  EXPECT_EQ(mine.nFileSizeHigh, 0u);
  EXPECT_EQ(mine.nNumberOfLinks, 1u);
  EXPECT_TRUE(same(mine, info_of(dir.file("a"))));
  EXPECT_FALSE(same(mine, info_of(dir.file("b"))));
  // std::rename goes past the layer: MoveFileA never replaces a file and would be refused while
  // held does not share deletion. The held file loses its name here but lives on through the open
  // handle.
  ASSERT_EQ(std::rename(dir.file("b").c_str(), dir.file("a").c_str()), 0);
  EXPECT_FALSE(same(mine, info_of(dir.file("a"))))
      << "a file renamed over the name has the held file's identity";
  ASSERT_EQ(std::rename(dir.file("a").c_str(), dir.file("c").c_str()), 0);
  // The file that was "b" keeps its identity under a third name, so it still differs from the held
  // one.
  EXPECT_FALSE(same(mine, info_of(dir.file("c"))));
  BY_HANDLE_FILE_INFORMATION still{};
  // Asked through the handle, the answer must not depend on the name the file was opened by, which
  // by now belongs to no file.
  ASSERT_TRUE(GetFileInformationByHandle(held, &still));
  EXPECT_TRUE(same(mine, still));
  EXPECT_EQ(still.nNumberOfLinks, 0u) << "the held file lost its only name";
  CloseHandle(held);

  EXPECT_FALSE(GetFileInformationByHandle(nullptr, &still));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
