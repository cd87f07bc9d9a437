/*
 * FFDBASE.cpp - the abstract file-format-driver object: construction, the
 * defaults of the virtual operations, the name, path, length and format
 * queries, the two setters, the file-creation probe and the mapping of
 * system error codes.
 */
#define KEL_TRACE_MODULE KEL_MODULE_BASE

#include "FFDBASE.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "INTERNAL.h"
#include "convert.h"
#include "keltrace.h"

namespace {

// Name of the trace configuration file in the system directory.
constexpr const char kTraceConfigName[] = "RADADERAZ.INI";

// Every default that this family of drivers does not offer ends the same way.
FFD_RESULT not_supported(const char *pszEnterText_p, const char *pszErrorText_p) {
  // The two texts come from the caller because the helper is shared, so the trace still names the
  // operation that was refused. Nothing else is touched: a caller's output arguments keep whatever
  // they held.
  TRACE_ENTER(pszEnterText_p);
  TRACE_ERROR(FFD_NOT_SUPPORTED, pszErrorText_p);
  return FFD_NOT_SUPPORTED;
}

// Copies a name or path with its terminating zero when the buffer has room
// for both; the buffer stays untouched otherwise.
FFD_RESULT copy_string_out(const std::string &cstr_p, char *lpffdBuffer_p, uint32_t ffdBufferSize_p) {
  const uint32_t dwLen = kel_saturate<uint32_t>(cstr_p.size());
  TRACE_VALUE("dwLen", "%ld", dwLen);
  // The strict comparison keeps one byte for the terminating zero: a name of 7 characters needs a
  // buffer size of 8, and 7 is refused. A size of 0 is refused even for an empty string, so the
  // buffer pointer is not used in that case.
  if (dwLen < ffdBufferSize_p) {
    // The count includes the terminating zero that c_str() guarantees, so no separate write ends
    // the string.
    std::memcpy(lpffdBuffer_p, cstr_p.c_str(), static_cast<size_t>(dwLen) + 1);
    TRACE_VALUE("lpffdBuffer", "%s", lpffdBuffer_p);
    return FFD_NOERROR;
  }
  TRACE_ERROR(FFD_BUFFER_OVERFLOW, "FFD_BUFFER_OVERFLOW");
  return FFD_BUFFER_OVERFLOW;
}

}  // namespace

// ==== Construction ====

FFDBaseClass::FFDBaseClass()
    : m_ffdCreateTime(0), m_ffdModTime(0), m_cstrFilename(), m_cstrFilepath(), m_ffdSampinfo{}, m_bySource(0),
      m_byCodtype(0), m_byCodver(0), m_ffdCallbackParams{}, m_ffdCurrentPosInBy(0), m_ffdDataLengthInBy(0),
      m_dwDiskspaceWarningBytes(0), m_msLength(0), m_pWfx(nullptr) {
  // The trace configuration lives in the system directory. Without a usable
  // system directory the trace starts without a configuration file rather
  // than with a wrong or cut path.
  char szSystemDir[MAX_PATH] = {};
  char szIniPath[MAX_PATH] = {};
  const UINT uLen = GetSystemDirectoryA(szSystemDir, MAX_PATH);
  const char *pszIniPath = nullptr;
  // GetSystemDirectoryA answers 0 on failure and, when the buffer is too small, the size it would
  // need. Only a value between those two means that szSystemDir holds a complete path.
  if (uLen > 0 && uLen < MAX_PATH) {
    const int n = std::snprintf(szIniPath, sizeof szIniPath, "%s%s%s", szSystemDir, KEL_PATH_SEPARATOR,
                                kTraceConfigName);
    // snprintf returns the length the whole text would have had, so a value equal to the buffer
    // size already means a cut path. In that case, as on a negative return, pszIniPath stays null.
    if (n > 0 && n < static_cast<int>(sizeof szIniPath)) pszIniPath = szIniPath;
  }
  // This runs for each object constructed, ahead of the constructor's first trace call, and passes
  // null when no usable path was built.
  TRACE_INIT(pszIniPath);
  TRACE_ENTER("-----FFDBaseClass::FFDBaseClass()");
}

FFDBaseClass::~FFDBaseClass() {
  TRACE_ENTER("-----FFDBaseClass::~FFDBaseClass()");
  // Pairs with malloc: a derived class that stores a format here must allocate it that way and
  // hand over ownership. An object that never received a format still holds null, which free()
  // accepts.
  std::free(m_pWfx);
  m_pWfx = nullptr;
}

// ==== Defaults: not supported ====

FFD_RESULT FFDBaseClass::FFDGetDSSEncrypted(int32_t * /*lpffdBool*/) {
  return not_supported("-----FFDBaseClass::FFDGetDSSEncrypted(.)", "FFD_NOT_SUPPORTED FFDGetDSSEncrypted()");
}

// The base keeps a position member, yet this default does not answer from it; a driver that tracks
// its position has to override the operation.
FFD_RESULT FFDBaseClass::FFDGetCurrentPos(uint32_t * /*lpffdPos*/) {
  return not_supported("-----FFDBaseClass::FFDGetCurrentPos(.)", "FFD_NOT_SUPPORTED FFDGetCurrentPos()");
}

FFD_RESULT FFDBaseClass::FFDGetDictationFileSize(uint32_t * /*lpffdSize*/) {
  return not_supported("-----FFDBaseClass::FFDGetDictationFileSize(.)",
                       "FFD_NOT_SUPPORTED FFDGetDictationFileSize()");
}

FFD_RESULT FFDBaseClass::FFDGetGranularitySize(void * /*lpffdGranuInfo*/) {
  return not_supported("-----FFDBaseClass::FFDGetGranularitySize(.)",
                       "FFDGetGranularitySize() FFD_NOT_SUPPORTED");
}

FFD_RESULT FFDBaseClass::FFDGetAudioInfo(void * /*lpAudioInfo*/, uint32_t /*ffdBufferSize*/) {
  return not_supported("-----FFDBaseClass::FFDGetAudioInfo(..)", "FFD_NOT_SUPPORTED FFDGetAudioInfo()");
}

// No read handle is produced here and the caller's handle pointer is not written, so it must not
// be used after this result.
FFD_RESULT FFDBaseClass::FFDGetSizeOfData(uint32_t /*ffdLength*/, FFD_READ_HANDLE ** /*lplpReadHandle*/) {
  return not_supported("-----FFDBaseClass::FFDGetSizeOfData(..)", "FFD_NOT_SUPPORTED FFDGetSizeOfData()");
}

FFD_RESULT FFDBaseClass::FFDAudioSeek(uint32_t /*ffdSeekPos*/, uint32_t * /*lpffdPosReached*/) {
  return not_supported("-----FFDBaseClass::FFDAudioSeek(..)", "FFD_NOT_SUPPORTED FFDAudioSeek()");
}

FFD_RESULT FFDBaseClass::FFDReadData(FFD_READ_HANDLE * /*lpcffdReadHandle*/, uint32_t /*ffdBufferSize*/,
                                     void * /*lpffdBuffer*/) {
  return not_supported("-----FFDBaseClass::FFDReadData(.)", "FFD_NOT_SUPPORTED FFDReadData()");
}

// Refuses without looking at the method, the size or the buffer; no byte is consumed and the
// stored data length stays as it is.
FFD_RESULT FFDBaseClass::FFDWriteData(uint32_t /*ffdMethod*/, uint32_t /*ffdBufferSize*/,
                                      const void * /*lpffdBuffer*/) {
  return not_supported("-----FFDBaseClass::FFDWriteData(.)", "FFD_NOT_SUPPORTED FFDWriteData()");
}

FFD_RESULT FFDBaseClass::FFDDeleteData(uint32_t /*ffdLength*/) {
  return not_supported("-----FFDBaseClass::FFDDeleteData(.)", "FFD_NOT_SUPPORTED FFDDeleteData()");
}

FFD_RESULT FFDBaseClass::FFDUndoLast() {
  return not_supported("-----FFDBaseClass::FFDUndoLast()", "FFD_NOT_SUPPORTED FFDUndoLast()");
}

// Saves nothing, and the restoring counterpart below refuses as well, so a caller cannot count on
// rolling back unless the driver overrides both.
FFD_RESULT FFDBaseClass::FFDStoreActualFileStatus() {
  return not_supported("-----FFDBaseClass::FFDStoreActualFileStatus()",
                       "FFD_NOT_SUPPORTED FFDStoreActualFileStatus()");
}

FFD_RESULT FFDBaseClass::FFDRestoreFileStatus() {
  return not_supported("-----FFDBaseClass::FFDRestoreFileStatus()",
                       "FFD_NOT_SUPPORTED FFDRestoreFileStatus()");
}

FFD_RESULT FFDBaseClass::FFDGetDownloadLength(uint32_t * /*lpffdDownloadLen*/) {
  return not_supported("-----FFDBaseClass::FFDGetDownloadLength(.)",
                       "FFD_NOT_SUPPORTED FFDGetDownloadLength()");
}

// ==== Name, path and length queries ====

FFD_RESULT FFDBaseClass::FFDGetFileName(char *lpffdBuffer, uint32_t ffdBufferSize) {
  TRACE_ENTER("-----FFDBaseClass::FFDGetFileName(..)");
  TRACE_PARAM("lpffdBuffer", "%p", lpffdBuffer);
  TRACE_PARAM("ffdBufferSize", "%d", ffdBufferSize);
  // Until a name has been stored the member is an empty string; the call then succeeds with a
  // single zero byte if the size is at least 1.
  return copy_string_out(m_cstrFilename, lpffdBuffer, ffdBufferSize);
}

FFD_RESULT FFDBaseClass::FFDGetFilePath(char *lpffdBuffer, uint32_t ffdBufferSize) {
  TRACE_ENTER("-----FFDBaseClass::FFDGetFilePath(..)");
  TRACE_PARAM("lpffdBuffer", "%p", lpffdBuffer);
  TRACE_PARAM("ffdBufferSize", "%ld", ffdBufferSize);
  return copy_string_out(m_cstrFilepath, lpffdBuffer, ffdBufferSize);
}

// Answers from the stored byte count without touching the file, so the value is only as current as
// the driver's last update of the member; it starts at 0. The pointer is written unconditionally
// and must be valid.
FFD_RESULT FFDBaseClass::FFDGetSoundDataLength(uint32_t *lpffdSoundDataLength) {
  TRACE_ENTER("-----FFDBaseClass::FFDGetSoundDataLength(.)");
  TRACE_PARAM("lpffdSoundDataLength", "%p", lpffdSoundDataLength);
  *lpffdSoundDataLength = m_ffdDataLengthInBy;
  TRACE_VALUE("*lpffdSoundDataLength", "%u", *lpffdSoundDataLength);
  return FFD_NOERROR;
}

// ==== Setters ====

FFD_RESULT FFDBaseClass::FFDSetDiskspaceWarningTime(uint32_t ffdWarningUnit) {
  TRACE_ENTER("-----FFDBaseClass::FFDSetDiskspaceWarningTime(.)");
  TRACE_PARAM("ffdWarningUnit", "%lu", ffdWarningUnit);
  // Taken as bytes, whatever the name says: the disk-space supervision
  // compares it with free bytes.
  m_dwDiskspaceWarningBytes = ffdWarningUnit;
  TRACE_VALUE("m_dwDiskspaceWarningBytes", "%lu", m_dwDiskspaceWarningBytes);
  return FFD_NOERROR;
}

FFD_RESULT FFDBaseClass::FFDSetCallbackAddress(uint32_t ffdCallbackAddress) {
  TRACE_ENTER("-----FFDBaseClass::FFDSetCallbackAddress(.)");
  // The host passes 32 bits but the target is pointer-sized. A widened value
  // is in general not the host's function on a 64-bit host, so a value that
  // names the target already stored (its low 32 bits) keeps the full target.
  const uintptr_t dwStored = m_ffdCallbackParams.dwCallback;
  // With 0x00007FF612345678 stored, a host passing 0x12345678 matches the low half and the full
  // target stays. The test for a nonzero argument keeps 0 out of this branch, so that passing 0
  // clears the target even if the stored low half happens to be 0.
  if (ffdCallbackAddress != 0 && dwStored != 0 && static_cast<uint32_t>(dwStored) == ffdCallbackAddress) {
    TRACE_MSG("-Low 32 bits name the stored callback target: full target kept.");
  } else {
    // Reached for 0, for a first target and for a different one; the upper half of a 64-bit target
    // becomes 0 here.
    m_ffdCallbackParams.dwCallback = static_cast<uintptr_t>(ffdCallbackAddress);
  }
  TRACE_VALUE("m_ffdCallbackParams.dwCallback", "%u", m_ffdCallbackParams.dwCallback);
  return FFD_NOERROR;
}

// ==== Stored format ====

FFD_RESULT FFDBaseClass::FFDGetWfx(void *lpWfx, uint32_t ffdBufferSize) {
  TRACE_ENTER("-----FFDBaseClass::FFDGetWfx(..)");
  TRACE_PARAM("lpWfx", "%p", lpWfx);
  TRACE_PARAM("ffdBufferSize", "%ld", ffdBufferSize);
  // The constructor leaves the format null, so asking before the driver has stored one ends here,
  // whatever the buffer size.
  if (m_pWfx == nullptr) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "FFD_INTERNAL_ERROR");
    return FFD_INTERNAL_ERROR;
  }
  // The size follows the stored format: with the 18-byte WAVEFORMATEX, a cbSize of 0 gives 18
  // bytes and a cbSize of 2 gives 20. cbSize must therefore match the extra bytes really allocated
  // behind the structure, or the copy reads past them.
  const uint32_t dwSize = static_cast<uint32_t>(sizeof(WAVEFORMATEX)) + m_pWfx->cbSize;
  // An exact fit is enough, as no terminator follows. A buffer for the bare structure is refused
  // when extra bytes exist, and nothing is copied in part.
  if (ffdBufferSize >= dwSize) {
    std::memcpy(lpWfx, m_pWfx, dwSize);
    TRACE_VALUE("lpWfx -> wFormatTag", "%u", m_pWfx->wFormatTag);
    return FFD_NOERROR;
  }
  TRACE_ERROR(FFD_BUFFER_OVERFLOW, "FFD_BUFFER_OVERFLOW");
  return FFD_BUFFER_OVERFLOW;
}

// ==== File-creation probe ====

FFD_RESULT FFDBaseClass::test_create_file(const char *lpszFilepath_p, DWORD *pdwLastError_p,
                                          DWORD dwDesiredAccess_p, DWORD dwShareMode_p,
                                          DWORD dwCreationDistribution_p, DWORD dwFlagsAndAttributes_p) {
  TRACE_ENTER("-----FFDBaseClass::test_create_file(...)");
  // The probe closes its handle before returning, so success reserves nothing: the real open comes
  // later and can still fail.
  const DWORD dwLastError = KELFBASE_test_create_file(lpszFilepath_p, dwDesiredAccess_p, dwShareMode_p,
                                                      dwCreationDistribution_p, dwFlagsAndAttributes_p);
  *pdwLastError_p = dwLastError;
  // The raw code has been handed out before this step because the mapping loses detail; a sharing
  // violation and a denied access, for example, give the same FFD code. The call is virtual, so a
  // driver that overrides the mapping changes the probe's result too.
  return map_last_error_to_FFDError(dwLastError);
}

// ==== Error mapping ====

FFD_RESULT KELFBASE_map_system_error(DWORD dwLastError_p) {
  struct Mapping {
    DWORD dwLastError;
    FFD_RESULT ffdResult;
    const char *pszText;
  };
  // Several system codes may share one FFD code, but each system code should stand here once,
  // since the search stops at the first match.
  static constexpr Mapping kMappings[] = {
      {ERROR_FILE_NOT_FOUND, FFD_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND -> FFD_FILE_NOT_FOUND"},
      {ERROR_INVALID_DRIVE, FFD_INVALID_PATH, "ERROR_INVALID_DRIVE -> FFD_INVALID_PATH"},
      {ERROR_PATH_NOT_FOUND, FFD_INVALID_PATH, "ERROR_PATH_NOT_FOUND -> FFD_INVALID_PATH"},
      {ERROR_BAD_PATHNAME, FFD_INVALID_PATH, "ERROR_BAD_PATHNAME -> FFD_INVALID_PATH"},
      {ERROR_BAD_NETPATH, FFD_INVALID_PATH, "ERROR_BAD_NETPATH -> FFD_INVALID_PATH"},
      {ERROR_FILE_EXISTS, FFD_FILE_ALREADY_EXISTS, "ERROR_FILE_EXISTS -> FFD_FILE_ALREADY_EXISTS"},
      {ERROR_ACCESS_DENIED, FFD_ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED -> FFD_ERROR_ACCESS_DENIED"},
      {ERROR_NETWORK_ACCESS_DENIED, FFD_ERROR_ACCESS_DENIED,
       "ERROR_NETWORK_ACCESS_DENIED -> FFD_ERROR_ACCESS_DENIED"},
      {ERROR_SHARING_VIOLATION, FFD_ERROR_ACCESS_DENIED,
       "ERROR_SHARING_VIOLATION -> FFD_ERROR_ACCESS_DENIED"},
      {ERROR_WRITE_PROTECT, FFD_ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT -> FFD_ERROR_WRITE_PROTECT"},
  };

  // Success is settled before the search because it has no row in the table and would otherwise
  // fall through to FFD_FILE_IO_ERROR.
  if (dwLastError_p == NO_ERROR) {
    TRACE_MSG("NO_ERROR - > FFD_NOERROR");
    return FFD_NOERROR;
  }
  for (const Mapping &m : kMappings) {
    if (m.dwLastError == dwLastError_p) {
      TRACE_ERROR(dwLastError_p, m.pszText);
      return m.ffdResult;
    }
  }
  // Any code without a row ends here. ERROR_DISK_FULL is one of them, so a caller that wants to
  // report a full disk as such must test for it before mapping, as CKelwav::write_wave_file_far
  // does.
  TRACE_ERROR(dwLastError_p, "default GetLastError() -> FFD_FILE_IO_ERROR");
  return FFD_FILE_IO_ERROR;
}

// Gives the shared table a virtual entry point that a driver can override, while code without a
// file object calls the free function directly.
FFD_RESULT FFDBaseClass::map_last_error_to_FFDError(DWORD dwLastError_p) {
  TRACE_ENTER("-----FFDBaseClass::map_last_error_to_FFDError(.)");
  return KELFBASE_map_system_error(dwLastError_p);
}
