/*
 * INTERNAL.cpp - free functions of the base class library: the probe that
 * finds out whether a file can be opened or created.
 */
#define KEL_TRACE_MODULE KEL_MODULE_BASE

#include "INTERNAL.h"

#include "keltrace.h"

namespace {

// One CreateFileA with the error mode that keeps the system from asking for
// a missing medium; the handle is closed at once. Returns the system error.
DWORD try_create_file(const char *lpszFilepath_p, DWORD dwDesiredAccess_p, DWORD dwShareMode_p,
                      DWORD dwCreationDistribution_p, DWORD dwFlagsAndAttributes_p) {
  const UINT uPrevErrorMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  DWORD dwLastError = NO_ERROR;
  HANDLE hFile = CreateFileA(lpszFilepath_p, dwDesiredAccess_p, dwShareMode_p, nullptr,
                             dwCreationDistribution_p, dwFlagsAndAttributes_p, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    dwLastError = GetLastError();
  } else if (!CloseHandle(hFile)) {
    // The probe itself succeeded; a failing close does not change that.
    TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(hFile)");
  }
  SetErrorMode(uPrevErrorMode);
  return dwLastError;
}

}  // namespace

DWORD KELFBASE_test_create_file(const char *lpszFilepath_p, DWORD dwDesiredAccess_p, DWORD dwShareMode_p,
                                DWORD dwCreationDistribution_p, DWORD dwFlagsAndAttributes_p) {
  TRACE_ENTER("-----KELFBASE_test_create_file(...)");
  TRACE_PARAM("lpszFilepath_p", "%s", lpszFilepath_p);
  TRACE_PARAM("dwDesiredAccess_p", "%lu", dwDesiredAccess_p);
  TRACE_PARAM("dwShareMode_p", "%lu", dwShareMode_p);
  TRACE_PARAM("dwCreationDistribution_p", "%lu", dwCreationDistribution_p);
  TRACE_PARAM("dwFlagsAndAttributes_p", "%lu", dwFlagsAndAttributes_p);

  // A probe must neither change an existing file nor leave a new one
  // behind. A file it creates is deleted when its handle closes. The
  // dispositions that would truncate an existing file (and then, with the
  // delete flag, remove it) or leave a created file behind are probed as an
  // opening of the existing file, or else as a creation that vanishes.
  switch (dwCreationDistribution_p) {
    case CREATE_NEW:
      return try_create_file(lpszFilepath_p, dwDesiredAccess_p, dwShareMode_p, CREATE_NEW,
                             dwFlagsAndAttributes_p | FILE_FLAG_DELETE_ON_CLOSE);
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: {
      const DWORD dwLastError = try_create_file(lpszFilepath_p, dwDesiredAccess_p, dwShareMode_p,
                                                OPEN_EXISTING, dwFlagsAndAttributes_p);
      if (dwLastError != ERROR_FILE_NOT_FOUND) return dwLastError;
      TRACE_MSG("-No file yet: probe a creation that leaves nothing behind.");
      return try_create_file(lpszFilepath_p, dwDesiredAccess_p, dwShareMode_p, CREATE_NEW,
                             dwFlagsAndAttributes_p | FILE_FLAG_DELETE_ON_CLOSE);
    }
    case TRUNCATE_EXISTING:
      return try_create_file(lpszFilepath_p, dwDesiredAccess_p, dwShareMode_p, OPEN_EXISTING,
                             dwFlagsAndAttributes_p);
    default:
      return try_create_file(lpszFilepath_p, dwDesiredAccess_p, dwShareMode_p, dwCreationDistribution_p,
                             dwFlagsAndAttributes_p);
  }
}
