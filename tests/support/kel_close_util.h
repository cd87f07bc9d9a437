// Helpers for tests of closing, Save As and stored status: the bytes a
// closed file must hold, the side files beside a dictation, an edited
// dictation with a known playback, and a child process for crash tests.
#ifndef KEL_CLOSE_UTIL_H
#define KEL_CLOSE_UTIL_H

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "kel_dictation.h"
#include "kel_test_util.h"

namespace keltest {

// DISP and LIST as a close writes them for a file without stored LIST data.
inline std::vector<uint8_t> default_closing_chunks() {
  std::vector<uint8_t> b;
  // Byte by byte: GCC 12 at -O3 takes a range insert here for an overflow.
  auto text = [&b](const std::string &s) {
    for (char c : s) b.push_back(static_cast<uint8_t>(c));
  };
  auto u32 = [&b](uint32_t v) { kel_append_le32(b, v); };
  text("DISP");
  u32(25);
  u32(1);
  text("Tervalo Speech File ");
  b.push_back(0);
  b.push_back(0);  // pad
  text("LIST");
  u32(20);
  text("INFO");
  text("ISBJ");
  u32(8);
  text("Tervalo");
  b.push_back(0);
  return b;
}

// A closed file: header of header_size bytes whose fact chunk says
// sample_length, the data chunk holding exactly audio, then the default
// closing chunks, and a RIFF size of the file's length - 8.
inline void expect_closed_file(const std::vector<uint8_t> &file, size_t header_size,
                               const std::vector<uint8_t> &audio, uint32_t sample_length) {
  ASSERT_EQ(file.size(), header_size + audio.size() + (audio.size() & 1) + 62);
  EXPECT_EQ(fourcc(file, 0), "RIFF");
  EXPECT_EQ(le32(file, 4), file.size() - 8);
  size_t off = 0;
  uint32_t size = 0;
  find_data_chunk(file, &off, &size);
  ASSERT_EQ(off, header_size);
  ASSERT_EQ(size, audio.size());
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), file.begin() + static_cast<std::ptrdiff_t>(off)))
      << "data chunk differs from the playback";
  EXPECT_EQ(fourcc(file, header_size - 20), "fact");
  EXPECT_EQ(le32(file, header_size - 12), sample_length);
  const std::vector<uint8_t> tail(file.end() - 62, file.end());
  EXPECT_EQ(tail, default_closing_chunks());
}

// Names in dir that end in ".recovery".
inline std::vector<std::string> recovery_files(const TempDir &dir) {
  std::vector<std::string> out;
  for (const std::string &n : list_dir(dir.path()))
    if (n.size() > 9 && n.compare(n.size() - 9, 9, ".recovery") == 0) out.push_back(n);
  return out;
}

// A PCM dictation written in three blocks and edited so that it needs a
// rebuild: a deletion inside the first block, an insert at the start. Its
// playback is *audio.
inline void make_edited_dictation(Dictation &d, std::vector<uint8_t> *audio) {
  const std::vector<uint8_t> a = pattern(3000, 1), b = pattern(1000, 2), c = pattern(400, 3);
  ASSERT_EQ(d.write(a), FFD_NOERROR);
  ASSERT_EQ(d.write(b), FFD_NOERROR);
  d.seek(1000);
  ASSERT_EQ(d.del(600), FFD_NOERROR);
  d.seek(0);
  ASSERT_EQ(d.write(c), FFD_NOERROR);
  std::vector<uint8_t> expect(c);
  expect.insert(expect.end(), a.begin(), a.begin() + 1000);
  expect.insert(expect.end(), a.begin() + 1600, a.end());
  expect.insert(expect.end(), b.begin(), b.end());
  *audio = expect;
#ifndef _WIN32
  ASSERT_EQ(d.oracle(), expect);
#else
  // The platform lets nobody else read the new file while the driver holds
  // it: the playback is checked through the driver, and the position goes
  // back behind the insert.
  ASSERT_EQ(d.read_all(), expect);
  ASSERT_EQ(d.seek(static_cast<uint32_t>(c.size())), c.size());
#endif
}

// A closed dictation opens again, plays exactly audio and closes into a
// plain 16-bit PCM file holding it.
inline void expect_opens_with(const std::string &path, const std::vector<uint8_t> &audio,
                              const std::string &what) {
  constexpr size_t kPcmHeader = 58;
  Dictation r(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(r.create_error(), FFD_NOERROR) << what;
  EXPECT_EQ(r.read_all(), audio) << what;
  ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR) << what;
  expect_closed_file(read_bytes(path), kPcmHeader, audio, static_cast<uint32_t>(audio.size() / 2));
}

#ifndef _WIN32
// Runs body in a child process and answers its exit status (-1 when it was
// killed by a signal).
inline int run_in_child(const std::function<void()> &body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What run_in_child_within answers for a body that did not end in time.
constexpr int kChildTimedOut = -3;
// run_in_child for a body that might hang: the child is ended after the
// given seconds, and the answer is kChildTimedOut then, so that a hang fails
// the test instead of blocking the run.
inline int run_in_child_within(unsigned seconds, const std::function<void()> &body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return kChildTimedOut;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#elif defined(KEL_PLATFORM_TEST_SEAM)
// No fork under the platform: the child is a thread of this program that
// ends as a killed process ends (winseam.h: kelseam_child_end), at its
// _exit or at a fault armed to end the process; then this program's counts
// and armed faults are those of before. Answers its exit status.
inline DWORD WINAPI child_thread(LPVOID body) {
  kelseam_child_begin();
  (*static_cast<const std::function<void()> *>(body))();
  kelseam_child_end(0);
  return 0;
}
inline int run_in_child(const std::function<void()> &body) {
  fflush(nullptr);
  const HANDLE thread =
      CreateThread(nullptr, 0, child_thread, const_cast<std::function<void()> *>(&body), 0, nullptr);
  if (thread == nullptr) return -2;
  DWORD status = 0;
  const bool ended = WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0 &&
                     GetExitCodeThread(thread, &status);
  CloseHandle(thread);
  kelseam_child_restore();
  return ended ? static_cast<int>(status) : -2;
}
// A child's _exit ends its thread alone; elsewhere it is the process's.
inline void child_exit(int code) {
  if (kelseam_in_child()) kelseam_child_end(code);
  (_exit)(code);
}
#define _exit(code) ::keltest::child_exit(code)
#else
// No fork under the platform: tests that need a child start with
// KEL_NEEDS_CHILD_PROCESSES() (kel_platform_controls.h) and never get here.
inline int run_in_child(const std::function<void()> &) {
  ADD_FAILURE() << "run_in_child reached under the platform: the test lacks its KEL_NEEDS_CHILD_PROCESSES()";
  return -2;
}
inline int run_in_child_within(unsigned, const std::function<void()> &body) { return run_in_child(body); }
#endif

}  // namespace keltest

#endif
