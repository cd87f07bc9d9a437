// System services: free disk space, error mode, sleeping, the environment
// and the process id.
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"
#include "winlayer_test.h"

namespace {
std::atomic<UINT> g_errorMode{0};
std::atomic<bool> g_fakeFree{false};
std::atomic<ULONGLONG> g_fakeFreeBytes{0};
}  // namespace

using namespace kelplat;

// Measures the file system holding the directory (an empty name means the
// current directory). Every output may be null. A fake set by
// kelplat_fake_free_space replaces the bytes available to the caller.
extern "C" BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                    PULARGE_INTEGER lpTotalNumberOfBytes,
                                    PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  DWORD error = 0;
  if (fault_hit("GetDiskFreeSpaceExA", &error)) {
    SetLastError(error);
    return FALSE;
  }
  const char *dir = lpDirectoryName && *lpDirectoryName ? lpDirectoryName : ".";
  struct statvfs fs {};
  if (statvfs(dir, &fs) != 0) {
    SetLastError(errno == ENOENT ? error_from_errno(ENOTDIR) : error_from_errno(errno));
    return FALSE;
  }
  const ULONGLONG unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  ULONGLONG available = unit * fs.f_bavail;
  if (g_fakeFree.load(std::memory_order_acquire)) available = g_fakeFreeBytes.load();
  if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = available;
  if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = unit * fs.f_blocks;
  if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = unit * fs.f_bfree;
  return TRUE;
}

extern "C" void kelplat_fake_free_space(ULONGLONG bytes) {
  g_fakeFreeBytes.store(bytes);
  g_fakeFree.store(true, std::memory_order_release);
}

extern "C" void kelplat_fake_free_space_clear(void) { g_fakeFree.store(false, std::memory_order_release); }

// Keeps the mode (there are no dialogs to suppress here) and answers the
// previous one.
extern "C" UINT SetErrorMode(UINT uMode) { return g_errorMode.exchange(uMode); }

// Counted like the other services (tests count the retry loops' sleeps);
// it cannot fail, but an exit fault ends the process here.
extern "C" void Sleep(DWORD dwMilliseconds) {
  DWORD ignored = 0;
  fault_hit("Sleep", &ignored);
  struct timespec left {};
  left.tv_sec = dwMilliseconds / 1000;
  left.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// An empty value answers 0 with the last error cleared: it is set, but has
// no characters.
extern "C" DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  DWORD error = 0;
  if (fault_hit("GetEnvironmentVariableA", &error)) {
    SetLastError(error);
    return 0;
  }
  const char *value = lpName ? getenv(lpName) : nullptr;
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  size_t len = strlen(value);
  if (lpBuffer == nullptr || len >= nSize) return static_cast<DWORD>(len + 1);
  memcpy(lpBuffer, value, len + 1);
  if (len == 0) SetLastError(NO_ERROR);
  return static_cast<DWORD>(len);
}

extern "C" DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
