// sink_win.cpp - the trace file on Windows. The file is opened for appending
// only (FILE_APPEND_DATA), so every WriteFile (one line, or the whole lines
// held) lands at the end of the file in one piece, also when several
// processes share it; it is shared for
// deletion and renaming, so a rotated-away file is noticed and reopened. A
// file that cannot be written drops the line and never disturbs the caller.
#ifdef _WIN32

#include <windows.h>

#include "vazuriv_internal.h"

namespace vazuriv::detail {
namespace {

bool is_stderr_path(const std::string &p) { return p == "stderr" || p == "-"; }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool identity_of(HANDLE h, unsigned long &volume, uint64_t &index) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  volume = info.dwVolumeSerialNumber;
  index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

void Sink::choose(const std::string &path) {
  if (path != path_) {
    close();
    path_ = path;
    return;
  }
  failed_ = false;
  if (handle_ && owned_ && vanished()) close();
}

bool Sink::is_open() const { return handle_ != nullptr; }

bool Sink::line_by_line() const { return false; }

void Sink::close() {
  flush();
  if (handle_ && owned_) CloseHandle(handle_);
  handle_ = nullptr;
  owned_ = false;
  failed_ = false;
}

bool Sink::vanished() const {
  if (volume_ == 0 && index_ == 0) return false;
  HANDLE h = CreateFileA(path_.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  unsigned long volume = 0;
  uint64_t index = 0;
  const bool same = identity_of(h, volume, index) && volume == volume_ && index == index_;
  CloseHandle(h);
  return !same;
}

bool Sink::open() {
  HANDLE h;
  if (is_stderr_path(path_)) {
    h = GetStdHandle(STD_ERROR_HANDLE);
    owned_ = false;
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
      failed_ = true;
      return false;
    }
    handle_ = h;
    volume_ = 0;
    index_ = 0;
    return true;
  }
  h = CreateFileA(path_.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                  nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failed_ = true;
    return false;
  }
  handle_ = h;
  owned_ = true;
  // A pipe or device has no identity; it then never counts as vanished.
  if (!identity_of(h, volume_, index_)) volume_ = 0, index_ = 0;
  return true;
}

void Sink::write_out(const char *buf, size_t len) {
  DWORD written = 0;
  (void)WriteFile(handle_, buf, static_cast<DWORD>(len), &written, nullptr);  // a failure drops the lines
}

}  // namespace vazuriv::detail

#endif  // _WIN32
