// sink.cpp - the trace file. Lines are appended (O_APPEND) one write each,
// or while held several whole lines in one write, so lines of several
// processes sharing the file never mix; a file that cannot be written drops
// the lines and never disturbs the caller. The Windows file sink is in
// sink_win.cpp; holding is the same on both.
#include <cstring>

#include "vazuriv_internal.h"

namespace vazuriv::detail {

void Sink::write_line(const char *buf, size_t len) {
  if (path_.empty() || failed_) return;
  if (!is_open() && !open()) return;
  if (!held_ || line_by_line()) {
    write_out(buf, len);
    return;
  }
  if (heldLen_ + len > sizeof heldLines_) flush();
  std::memcpy(heldLines_ + heldLen_, buf, len);
  heldLen_ += len;
}

void Sink::hold(bool on) {
  held_ = on;
  if (!on) flush();
}

void Sink::flush() {
  const size_t len = heldLen_;
  heldLen_ = 0;
  if (len > 0 && is_open()) write_out(heldLines_, len);
}

}  // namespace vazuriv::detail

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vazuriv::detail {
namespace {

bool is_stderr_path(const std::string &p) { return p == "stderr" || p == "-"; }

}  // namespace

void Sink::choose(const std::string &path) {
  if (path != path_) {
    close();
    path_ = path;
    return;
  }
  // Same file again: try a failed open once more, follow a file that was
  // removed or replaced (rotated away) since it was opened.
  failed_ = false;
  if (fd_ >= 0 && owned_ && vanished()) close();
}

bool Sink::is_open() const { return fd_ >= 0; }

bool Sink::line_by_line() const { return type_ == Type::Socket; }

void Sink::close() {
  flush();
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  owned_ = false;
  failed_ = false;
}

bool Sink::vanished() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_;
}

bool Sink::open() {
  if (is_stderr_path(path_)) {
    fd_ = STDERR_FILENO;
    owned_ = false;
  } else {
    // O_NONBLOCK: opening a FIFO without a reader must not hang the caller,
    // and a full pipe drops lines rather than stalling the driver.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    owned_ = fd_ >= 0;
  }
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    close();
    failed_ = true;
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  type_ = S_ISFIFO(st.st_mode) ? Type::Pipe : S_ISSOCK(st.st_mode) ? Type::Socket : Type::Regular;
  return true;
}

void Sink::write_out(const char *buf, size_t len) {
  ssize_t r;
  switch (type_) {
    case Type::Regular:
      do r = ::write(fd_, buf, len);
      while (r < 0 && errno == EINTR);
      break;
    case Type::Socket:
      do r = ::send(fd_, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (r < 0 && errno == EINTR);
      break;
    case Type::Pipe: {
      // A pipe whose reader has gone raises SIGPIPE, which would end the
      // host: block it for this write and take back the one we caused.
      sigset_t pipeSet, pending, old;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      sigpending(&pending);
      const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
      pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
      do r = ::write(fd_, buf, len);
      while (r < 0 && errno == EINTR);
      if (r < 0 && errno == EPIPE && !wasPending) {
        const struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      break;
    }
  }
  (void)r;  // a failed or short write drops the lines
}

}  // namespace vazuriv::detail

#endif  // !_WIN32
