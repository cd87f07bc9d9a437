/*
 * INTERNAL.cpp - free functions of the wave driver: the mapping of
 * multimedia errors to FFD codes, and the settings a process gives the
 * driver through its environment (checkpoint interval, encrypted form).
 * Chunk navigation is in CHUNKS.cpp, file input and output in FILEIO.cpp,
 * the free space of a volume in DISKSPACE.cpp.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "INTERNAL.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FFDBASE.h"
#include "convert.h"
#include "keltrace.h"

// ==== Format checks ====

// The format checks live with the table of formats, in FORMATS.cpp.

// ==== Error mapping ====

// The FFD code of a multimedia error other than MMSYSERR_NOERROR, with the
// mapping traced.
static FFD_RESULT kelwave_map_mmio_error(UINT mmResult_p) {
  struct Mapping {
    UINT mmResult;
    FFD_RESULT ffdResult;
    const char *pszText;
  };
  static constexpr Mapping kMappings[] = {
      {MMIOERR_FILENOTFOUND, FFD_FILE_NOT_FOUND, "MMIOERR_FILENOTFOUND -> FFD_FILE_NOT_FOUND"},
      {MMIOERR_OUTOFMEMORY, FFD_ERROR_OUTOFMEMORY, "MMIOERR_OUTOFMEMORY -> FFD_ERROR_OUTOFMEMORY"},
      {MMIOERR_CANNOTOPEN, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTOPEN -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTCLOSE, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTCLOSE -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTREAD, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTREAD -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTWRITE, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTWRITE -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTSEEK, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTSEEK -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTEXPAND, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTEXPAND -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CHUNKNOTFOUND, FFD_FILE_IO_ERROR, "MMIOERR_CHUNKNOTFOUND -> FFD_FILE_IO_ERROR"},
      {MMIOERR_UNBUFFERED, FFD_FILE_IO_ERROR, "MMIOERR_UNBUFFERED -> FFD_FILE_IO_ERROR"},
      {MMIOERR_PATHNOTFOUND, FFD_INVALID_PATH, "MMIOERR_PATHNOTFOUND -> FFD_INVALID_PATH"},
      {MMIOERR_ACCESSDENIED, FFD_ERROR_ACCESS_DENIED, "MMIOERR_ACCESSDENIED -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_SHARINGVIOLATION, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_SHARINGVIOLATION -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_NETWORKERROR, FFD_ERROR_ACCESS_DENIED, "MMIOERR_NETWORKERROR -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_TOOMANYOPENFILES, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_TOOMANYOPENFILES -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_INVALIDFILE, FFD_ERROR_INVALIDFILE, "MMIOERR_INVALIDFILE -> FFD_ERROR_INVALIDFILE"},
  };

  for (const Mapping &m : kMappings) {
    if (m.mmResult == mmResult_p) {
      TRACE_ERROR(mmResult_p, m.pszText);
      return m.ffdResult;
    }
  }
  TRACE_ERROR(mmResult_p, "case default: no MMIOERR_ matched -> FFD_FILE_IO_ERROR");
  return FFD_FILE_IO_ERROR;
}

void KELWAVE_map_mmio_to_ffd_error_and_throw(UINT mmResult_p) {
  TRACE_ENTER("-----KELWAVE_map_mmio_to_ffd_error_and_throw(.)");
  if (mmResult_p == MMSYSERR_NOERROR) {
    TRACE_MSG("MMSYSERR_NOERROR -> no error will be thrown");
    return;
  }
  kel_throw(kelwave_map_mmio_error(mmResult_p));
}

FFD_RESULT KELWAVE_kernel_error(DWORD dwLastError_p) {
  return dwLastError_p == NO_ERROR ? FFD_FILE_IO_ERROR : KELFBASE_map_system_error(dwLastError_p);
}

FFD_RESULT KELWAVE_map_mmio_to_ffd_error(UINT mmResult_p) {
  return mmResult_p == MMSYSERR_NOERROR ? FFD_NOERROR : kelwave_map_mmio_error(mmResult_p);
}

// ==== Checkpoint interval ====

DWORD KELWAVE_checkpoint_interval_ms() {
  // Reads the interval as a plain decimal number from the environment. An unset or empty variable
  // gives the default silently, an unusable one gives it with a warning. A value of 0 counts as
  // valid and is returned as 0.
  TRACE_ENTER("-----KELWAVE_checkpoint_interval_ms()");
  char szValue[16] = {};
  const DWORD dwLen = GetEnvironmentVariableA(KELWAVE_CHECKPOINT_VARIABLE, szValue, sizeof szValue);
  if (dwLen == 0) return KELWAVE_CHECKPOINT_DEFAULT_MS;
  unsigned long ulValue = 0;
  // When the value does not fit, GetEnvironmentVariableA() returns the size it needs instead of
  // the length copied, so a result of 16 or more means that the buffer holds nothing usable.
  bool bValid = dwLen < sizeof szValue;
  // "250" grows as 2, 25, 250, while "25a", "-5" and " 5" are refused at the first character that
  // is no digit. The limit is tested after each digit, so the number stops growing as soon as it
  // is too large.
  for (DWORD i = 0; bValid && i < dwLen; ++i) {
    bValid = szValue[i] >= '0' && szValue[i] <= '9';
    if (bValid) ulValue = ulValue * 10 + static_cast<unsigned long>(szValue[i] - '0');
    if (ulValue > KELWAVE_CHECKPOINT_MAX_MS) bValid = false;
  }
  if (!bValid) {
    TRACE_WARN("Invalid checkpoint interval: default taken");
    return KELWAVE_CHECKPOINT_DEFAULT_MS;
  }
  TRACE_VALUE("checkpoint interval ms", "%lu", ulValue);
  return static_cast<DWORD>(ulValue);
}

bool KELWAVE_flush_thread_wanted() {
  char szValue[4] = {};
  const DWORD dwLen = GetEnvironmentVariableA(KELWAVE_FLUSH_THREAD_VARIABLE, szValue, sizeof szValue);
  if (dwLen == 1 && szValue[0] == '0') {
    TRACE_MSG("checkpoints on the caller's thread");
    return false;
  }
  return true;
}

// ==== Encryption switch ====

DWORD KELWAVE_check_encryption_enabled(BYTE *pbyEncryptionValue_p) {
  // Returns 1 and stores the value when the variable has the form "pid_value" and names this
  // process; otherwise it returns 0 and leaves *pbyEncryptionValue_p as it was. In process 1234
  // the text "1234_77" gives 77, and in another process the same text gives 0 as the result.
  TRACE_ENTER("-----KELWAVE_check_encryption_enabled(.)");
  char szValue[100] = {};
  const DWORD dwLen = GetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, szValue, sizeof szValue);
  if (dwLen == 0) {
    TRACE_MSG("No encryption enabled");
    return 0;
  }
  // A value that does not fit the buffer, or has no "_" between a process id
  // and a value, cannot be read as "pid_value".
  const char *pszUnderscore = std::strchr(szValue, '_');
  if (dwLen >= sizeof szValue || pszUnderscore == nullptr ||
      std::strspn(szValue, "_") == std::strlen(szValue)) {
    TRACE_WARN("Invalid encryption value: token");
    return 0;
  }
  // The conversion stops at the underscore. 64 bits are needed because a process id is an unsigned
  // 32-bit number and long has just 31 bits for positive values on Windows.
  const long long llProcessId = std::strtoll(szValue, nullptr, 10);
  if (llProcessId != static_cast<long long>(GetCurrentProcessId())) {
    TRACE_MSG("Not the correct process id");
    return 0;
  }
  const char *pszValue = pszUnderscore + 1;
  // Three digits are enough for any byte value. Numbers from 256 to 999 still pass and are reduced
  // to their low 8 bits below, so 300 becomes 44.
  if (std::strlen(pszValue) > 3) {
    TRACE_WARN("Invalid encryption value: value");
    return 0;
  }
  const long lValue = std::strtol(pszValue, nullptr, 10);
  *pbyEncryptionValue_p = static_cast<BYTE>(lValue & 0xFF);
  TRACE_MSG("Encryption enabled");
  return 1;
}
