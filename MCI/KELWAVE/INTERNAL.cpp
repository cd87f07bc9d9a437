/*
 * INTERNAL.cpp - free functions of the wave driver.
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

void KELWAVE_map_mmio_to_ffd_error_and_throw(UINT mmResult_p) {
  TRACE_ENTER("-----KELWAVE_map_mmio_to_ffd_error_and_throw(.)");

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
      {MMIOERR_ACCESSDENIED, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_ACCESSDENIED -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_SHARINGVIOLATION, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_SHARINGVIOLATION -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_NETWORKERROR, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_NETWORKERROR -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_TOOMANYOPENFILES, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_TOOMANYOPENFILES -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_INVALIDFILE, FFD_ERROR_INVALIDFILE, "MMIOERR_INVALIDFILE -> FFD_ERROR_INVALIDFILE"},
  };

  if (mmResult_p == MMSYSERR_NOERROR) {
    TRACE_MSG("MMSYSERR_NOERROR -> no error will be thrown");
    return;
  }
  for (const Mapping &m : kMappings) {
    if (m.mmResult == mmResult_p) {
      TRACE_ERROR(mmResult_p, m.pszText);
      kel_throw(m.ffdResult);
    }
  }
  TRACE_ERROR(mmResult_p, "case default: no MMIOERR_ matched -> FFD_FILE_IO_ERROR");
  kel_throw(FFD_FILE_IO_ERROR);
}

// ==== Chunk navigation ====

MMRESULT KELWAVE_fit_chunk_to_file(HMMIO hMmio_p, MMCKINFO *pMmck_p) {
  // A descent leaves the position at the chunk's data, behind the list type
  // of a RIFF or LIST chunk.
  const bool bList = pMmck_p->ckid == FOURCC_RIFF || pMmck_p->ckid == FOURCC_LIST;
  const LONG lHere = static_cast<LONG>(pMmck_p->dwDataOffset + (bList ? 4u : 0u));
  const LONG lEnd = mmioSeek(hMmio_p, 0, SEEK_END);
  if (lEnd < 0 || mmioSeek(hMmio_p, lHere, SEEK_SET) != lHere) {
    TRACE_ERROR(MMIOERR_CANNOTSEEK, "by mmioSeek() to the end of the file and back");
    return MMIOERR_CANNOTSEEK;
  }
  const uint64_t qwFileEnd = static_cast<uint64_t>(lEnd);
  if (static_cast<uint64_t>(pMmck_p->dwDataOffset) + pMmck_p->cksize <= qwFileEnd) return MMSYSERR_NOERROR;
  TRACE_VALUE("chunk size runs past the end of the file", "%lu", pMmck_p->cksize);
  pMmck_p->cksize = pMmck_p->dwDataOffset < qwFileEnd ? static_cast<DWORD>(qwFileEnd - pMmck_p->dwDataOffset) : 0;
  TRACE_VALUE("chunk size taken as the bytes there", "%lu", pMmck_p->cksize);
  return MMSYSERR_NOERROR;
}

MMRESULT KELWAVE_descend_into_wanted_chunk(HMMIO hMmio_p, int nWantedChunk_p,
                                           MMCKINFO *pMmckRiff_p, MMCKINFO *pMmckWanted_p,
                                           DWORD bEncryption_p, DWORD bFitToFile_p) {
  TRACE_ENTER("-----KELWAVE_descend_into_wanted_chunk(.....)");
  TRACE_PARAM("nWantedChunk_p", "%d", nWantedChunk_p);
  TRACE_PARAM("bEncryption_p", "%lu", bEncryption_p);
  if (mmioSeek(hMmio_p, 0, SEEK_SET) == -1)
    TRACE_MSG("by mmioSeek() SEEK_SET, 0; no error, if before already on 0)");

  *pMmckRiff_p = MMCKINFO{};
  pMmckRiff_p->fccType = bEncryption_p == 1 ? mmioFOURCC('Z', 'O', 'V', 'U') : mmioFOURCC('W', 'A', 'V', 'E');
  MMRESULT mmResult = mmioDescend(hMmio_p, pMmckRiff_p, nullptr, MMIO_FINDRIFF);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by mmioDescend() MMIO_FINDRIFF");
    return mmResult;
  }
  if (bFitToFile_p) {
    mmResult = KELWAVE_fit_chunk_to_file(hMmio_p, pMmckRiff_p);
    if (mmResult != MMSYSERR_NOERROR) return mmResult;
  }
  if (pMmckWanted_p) *pMmckWanted_p = MMCKINFO{};

  switch (nWantedChunk_p) {
    case KELWAVE_CHUNK_RIFF:
      return MMSYSERR_NOERROR;
    case KELWAVE_CHUNK_DATA:
    case KELWAVE_CHUNK_FACT:
      if (pMmckWanted_p == nullptr) break;
      pMmckWanted_p->ckid = nWantedChunk_p == KELWAVE_CHUNK_DATA ? mmioFOURCC('d', 'a', 't', 'a')
                                                                 : mmioFOURCC('f', 'a', 'c', 't');
      mmResult = mmioDescend(hMmio_p, pMmckWanted_p, pMmckRiff_p, MMIO_FINDCHUNK);
      if (mmResult != MMSYSERR_NOERROR) {
        TRACE_ERROR(mmResult, "by mmioDescend() into wanted chunk");
        return mmResult;
      }
      return bFitToFile_p ? KELWAVE_fit_chunk_to_file(hMmio_p, pMmckWanted_p) : MMSYSERR_NOERROR;
    default:
      break;
  }
  TRACE_ERROR(MMIOERR_CHUNKNOTFOUND, "case default: MMIOERR_CHUNKNOTFOUND");
  return MMIOERR_CHUNKNOTFOUND;
}

static void kelwave_fit_riff_or_throw(HMMIO hMmio_p, MMCKINFO *pMmckRiff_p) {
  const MMRESULT mmResult = KELWAVE_fit_chunk_to_file(hMmio_p, pMmckRiff_p);
  if (mmResult != MMSYSERR_NOERROR) KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
}

// Finds the RIFF chunk of an existing file: form "WAVE", or "ZOVU" when this
// process asked for the encrypted form (which also sets *pbEncrypted_p and
// the value). Throws the FFD code when the file has neither.
void KELWAVE_settle_form_type(HMMIO hMmio_p, MMCKINFO *pMmckRiff_p, DWORD *pbEncrypted_p,
                              BYTE *pbyEncryptionValue_p) {
  if (mmioSeek(hMmio_p, 0, SEEK_SET) == -1) TRACE_MSG("by mmioSeek() SEEK_SET 0");
  *pMmckRiff_p = MMCKINFO{};
  pMmckRiff_p->fccType = mmioFOURCC('W', 'A', 'V', 'E');
  const MMRESULT mmResultWave = mmioDescend(hMmio_p, pMmckRiff_p, nullptr, MMIO_FINDRIFF);
  if (mmResultWave == MMSYSERR_NOERROR) {
    kelwave_fit_riff_or_throw(hMmio_p, pMmckRiff_p);
    return;
  }
  if (!KELWAVE_check_encryption_enabled(pbyEncryptionValue_p)) {
    TRACE_ERROR(mmResultWave, "by mmioDescend() MMIO_FINDRIFF (no riff wave file)");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResultWave);
  }
  if (mmioSeek(hMmio_p, 0, SEEK_SET) == -1) TRACE_MSG("by mmioSeek() SEEK_SET 0");
  *pMmckRiff_p = MMCKINFO{};
  pMmckRiff_p->fccType = mmioFOURCC('Z', 'O', 'V', 'U');
  const MMRESULT mmResultZovu = mmioDescend(hMmio_p, pMmckRiff_p, nullptr, MMIO_FINDRIFF);
  if (mmResultZovu != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResultZovu, "by mmioDescend() MMIO_FINDRIFF (no riff wave file)");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResultZovu);
  }
  kelwave_fit_riff_or_throw(hMmio_p, pMmckRiff_p);
  *pbEncrypted_p = 1;
}

// ==== Checkpoint interval ====

DWORD KELWAVE_checkpoint_interval_ms() {
  TRACE_ENTER("-----KELWAVE_checkpoint_interval_ms()");
  char szValue[16] = {};
  const DWORD dwLen = GetEnvironmentVariableA(KELWAVE_CHECKPOINT_VARIABLE, szValue, sizeof szValue);
  if (dwLen == 0) return KELWAVE_CHECKPOINT_DEFAULT_MS;
  unsigned long ulValue = 0;
  bool bValid = dwLen < sizeof szValue;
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

// ==== Encryption switch ====

DWORD KELWAVE_check_encryption_enabled(BYTE *pbyEncryptionValue_p) {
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
  const long long llProcessId = std::strtoll(szValue, nullptr, 10);
  if (llProcessId != static_cast<long long>(GetCurrentProcessId())) {
    TRACE_MSG("Not the correct process id");
    return 0;
  }
  const char *pszValue = pszUnderscore + 1;
  if (std::strlen(pszValue) > 3) {
    TRACE_WARN("Invalid encryption value: value");
    return 0;
  }
  const long lValue = std::strtol(pszValue, nullptr, 10);
  *pbyEncryptionValue_p = static_cast<BYTE>(lValue & 0xFF);
  TRACE_MSG("Encryption enabled");
  return 1;
}

// ==== File input and output ====

FFD_RESULT KELWAVE_transfer_wave_data(HMMIO hMmioSource_p, HMMIO hMmioDest_p,
                                      LONG lBytesToTransfer_p, char *pcBuffer_p,
                                      LONG lBufferSize_p) {
  TRACE_ENTER("-----KELWAVE_transfer_wave_data(.....)");
  TRACE_PARAM("hMmioSource_p", "%p", hMmioSource_p);
  TRACE_PARAM("hMmioDest_p", "%p", hMmioDest_p);
  TRACE_PARAM("lBytesToTransfer_p", "%ld", lBytesToTransfer_p);
  TRACE_PARAM("pcBuffer_p", "%p", pcBuffer_p);
  TRACE_PARAM("lBufferSize_p", "%ld", lBufferSize_p);
  LONG lRemaining = lBytesToTransfer_p;
  if (lRemaining > 0 && (pcBuffer_p == nullptr || lBufferSize_p <= 0)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "no transfer buffer -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  while (lRemaining > 0) {
    const LONG lPiece = lRemaining < lBufferSize_p ? lRemaining : lBufferSize_p;
    const LONG lRead = mmioRead(hMmioSource_p, pcBuffer_p, lPiece);
    if (lRead == -1) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioRead() from source wave file -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    // The directory promised these bytes: a copy that comes up short would
    // replace the dictation by less audio than it has.
    if (lRead != lPiece) {
      TRACE_VALUE("lRead", "%ld", lRead);
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioRead() short read from source wave file -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    if (mmioWrite(hMmioDest_p, pcBuffer_p, lPiece) != lPiece) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioWrite() into dest wave file -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    lRemaining -= lPiece;
  }
  return FFD_NOERROR;
}

// Tries, then waits 1, 2, 4 ... 512 ms after each failure: at most 1023 ms
// for a file another process holds for a moment.
static constexpr int KELWAVE_FILE_OPERATION_TRIES = 10;
static constexpr DWORD KELWAVE_FILE_OPERATION_FIRST_SLEEP_MS = 1;

FFD_RESULT KELWAVE_retry_file_operation(BOOL (*pfnTry_p)(const char *, const char *),
                                        const char *pszPath_p, const char *pszNewPath_p,
                                        const char *pszTryFailedText_p,
                                        const char *pszFailedText_p) {
  TRACE_ENTER("-----KELWAVE_retry_file_operation(.....)");
  DWORD dwSleepMs = KELWAVE_FILE_OPERATION_FIRST_SLEEP_MS;
  for (int nTry = 0; nTry < KELWAVE_FILE_OPERATION_TRIES; ++nTry) {
    if (pfnTry_p(pszPath_p, pszNewPath_p)) return FFD_NOERROR;
    TRACE_ERROR(GetLastError(), pszTryFailedText_p);
    Sleep(dwSleepMs);
    dwSleepMs *= 2;
  }
  TRACE_WARN(pszFailedText_p);
  return FFD_FILE_IO_ERROR;
}

BOOL KELWAVE_write_file(HANDLE hFile_p, const void *pBuffer_p, DWORD dwBytesToWrite_p,
                        DWORD *pdwBytesWritten_p) {
  TRACE_ENTER("-----KELWAVE_write_file(....)");
  TRACE_PARAM("dwBytesToWrite_p", "%lu", dwBytesToWrite_p);
  if (!WriteFile(hFile_p, pBuffer_p, dwBytesToWrite_p, pdwBytesWritten_p, nullptr)) {
    TRACE_ERROR(GetLastError(), "GetLastError() after WriteFile()");
    return FALSE;
  }
  return TRUE;
}

BOOL KELWAVE_read_file(HANDLE hFile_p, void *pBuffer_p, DWORD dwBytesToRead_p,
                       DWORD *pdwBytesRead_p) {
  TRACE_ENTER("-----KELWAVE_read_file(....)");
  TRACE_PARAM("dwBytesToRead_p", "%lu", dwBytesToRead_p);
  if (!ReadFile(hFile_p, pBuffer_p, dwBytesToRead_p, pdwBytesRead_p, nullptr)) {
    TRACE_ERROR(GetLastError(), "GetLastError() after ReadFile()");
    return FALSE;
  }
  return TRUE;
}

// The length of the path, 0 on failure; a path that would not fit the
// buffer is a failure too, never a truncated path.
DWORD KELWAVE_get_system_temp_path(char *pszPath_p, DWORD dwSizeBuf_p) {
  TRACE_ENTER("-----KELWAVE_get_system_temp_path(..)");
  TRACE_PARAM("dwSizeBuf_p", "%lu", dwSizeBuf_p);
  const DWORD dwLength = GetTempPathA(dwSizeBuf_p, pszPath_p);
  if (dwLength == 0) {
    TRACE_ERROR(GetLastError(), "GetLastError() after GetTempPath()");
    return 0;
  }
  if (dwLength >= dwSizeBuf_p) {
    if (dwSizeBuf_p > 0) pszPath_p[0] = '\0';
    TRACE_ERROR(ERROR_INSUFFICIENT_BUFFER, "GetLastError() after GetTempPath()");
    return 0;
  }
  TRACE_VALUE("pszPath_p", "%s", pszPath_p);
  return dwLength;
}

bool KELWAVE_make_unique_name(const char *pszPrefix_p, const char *pszSuffix_p, char *pszName_p, size_t nSize_p) {
  UUID uuid{};
  RPC_CSTR pszUuid = nullptr;
  if (UuidCreate(&uuid) != RPC_S_OK || UuidToStringA(&uuid, &pszUuid) != RPC_S_OK || pszUuid == nullptr) {
    TRACE_MSG("no UUID for a unique name");
    return false;
  }
  const int nLen = std::snprintf(pszName_p, nSize_p, "%s_%s%s", pszPrefix_p, reinterpret_cast<const char *>(pszUuid),
                                 pszSuffix_p);
  RpcStringFreeA(&pszUuid);
  if (nLen < 0 || static_cast<size_t>(nLen) >= nSize_p) {
    pszName_p[0] = '\0';
    return false;
  }
  return true;
}

HANDLE KELWAVE_open_template(const char *pszPath_p) {
  HANDLE hFile = CreateFileA(pszPath_p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile() template");
    return nullptr;
  }
  return hFile;
}

BOOL KELWAVE_make_file_durable(const char *pszPath_p) {
  TRACE_ENTER("-----KELWAVE_make_file_durable(.)");
  TRACE_PARAM("pszPath_p", "%s", pszPath_p);
  HANDLE hFile = CreateFileA(pszPath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile() to flush");
    return FALSE;
  }
  const BOOL bFlushed = FlushFileBuffers(hFile);
  const DWORD dwError = GetLastError();
  if (!bFlushed) TRACE_ERROR(dwError, "GetLastError() after FlushFileBuffers()");
  if (!CloseHandle(hFile)) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() flushed file");
    return FALSE;
  }
  if (!bFlushed) SetLastError(dwError);
  return bFlushed;
}

// Reads exactly dwSize_p bytes at dwOffset_p.
static bool kelwave_read_at(HANDLE hFile_p, DWORD dwOffset_p, void *pBuffer_p, DWORD dwSize_p) {
  DWORD dwRead = 0;
  return SetFilePointer(hFile_p, static_cast<LONG>(dwOffset_p), nullptr, FILE_BEGIN) ==
             dwOffset_p &&
         ReadFile(hFile_p, pBuffer_p, dwSize_p, &dwRead, nullptr) && dwRead == dwSize_p;
}

static DWORD kelwave_le32(const BYTE *p_p) {
  return static_cast<DWORD>(p_p[0]) | (static_cast<DWORD>(p_p[1]) << 8) |
         (static_cast<DWORD>(p_p[2]) << 16) | (static_cast<DWORD>(p_p[3]) << 24);
}

BOOL KELWAVE_is_complete_wave_file(const char *pszPath_p) {
  TRACE_ENTER("-----KELWAVE_is_complete_wave_file(.)");
  TRACE_PARAM("pszPath_p", "%s", pszPath_p);
  HANDLE hFile = CreateFileA(pszPath_p, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile() to check");
    return FALSE;
  }
  bool bComplete = false;
  const DWORD dwLength = GetFileSize(hFile, nullptr);
  BYTE abyHeader[12];
  if (dwLength != INVALID_FILE_SIZE && dwLength >= 12 &&
      kelwave_read_at(hFile, 0, abyHeader, sizeof abyHeader) &&
      kelwave_le32(abyHeader) == FOURCC_RIFF &&
      kelwave_le32(abyHeader + 4) == dwLength - 8 &&
      (kelwave_le32(abyHeader + 8) == mmioFOURCC('W', 'A', 'V', 'E') ||
       kelwave_le32(abyHeader + 8) == mmioFOURCC('Z', 'O', 'V', 'U'))) {
    bool bFmt = false, bData = false, bList = false;
    uint64_t qwPos = 12;
    bool bSound = true;
    while (bSound && qwPos < dwLength) {
      BYTE abyChunk[8];
      if (qwPos + 8 > dwLength ||
          !kelwave_read_at(hFile, static_cast<DWORD>(qwPos), abyChunk, sizeof abyChunk)) {
        bSound = false;
        break;
      }
      const DWORD dwId = kelwave_le32(abyChunk);
      const DWORD dwSize = kelwave_le32(abyChunk + 4);
      if (dwId == mmioFOURCC('f', 'm', 't', ' ')) bFmt = true;
      if (dwId == mmioFOURCC('d', 'a', 't', 'a')) bData = true;
      if (dwId == FOURCC_LIST) bList = true;
      qwPos += 8 + static_cast<uint64_t>(dwSize) + (dwSize & 1u);
    }
    bComplete = bSound && qwPos == dwLength && bFmt && bData && bList;
  }
  if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() checked file");
  TRACE_VALUE("bComplete", "%d", bComplete ? 1 : 0);
  return bComplete ? TRUE : FALSE;
}

// Asks the multimedia services whether a file exists. The existence test
// writes the fully qualified name back into the buffer it is given, so it
// gets a copy, never the host's own (constant, possibly shorter) string. A
// name too long for a path does not exist.
bool KELWAVE_mmio_file_exists(const char *pszFileName_p, MMIOINFO *pMmioInfo_p) {
  char szName[MAX_PATH + 1] = {};
  const size_t nLength = std::strlen(pszFileName_p);
  if (nLength >= MAX_PATH) {
    if (pMmioInfo_p) pMmioInfo_p->wErrorRet = MMIOERR_PATHNOTFOUND;
    return false;
  }
  std::memcpy(szName, pszFileName_p, nLength + 1);
  return mmioOpenA(szName, pMmioInfo_p, MMIO_EXIST) != nullptr;
}

// One delete attempt for the retry loop; a file that is already gone counts
// as deleted.
BOOL KELWAVE_delete_dir_file_try(const char *pszPath_p, const char *) {
  TRACE_VALUE("deleting file", "%s", pszPath_p);
  if (DeleteFileA(pszPath_p)) return TRUE;
  if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    TRACE_MSG("ignoring file not found while deleting DIR file");
    return TRUE;
  }
  return FALSE;
}

// ==== Disk space ====

DWORD KELWAVE_get_disk_free_space_ex(const char *pszName_p, DWORD *pdwFreeBytes_p) {
  TRACE_ENTER("-----KELWAVE_get_disk_free_space_ex(..)");
  TRACE_PARAM("pszName_p", "%s", pszName_p);
  *pdwFreeBytes_p = 0;
  if (pszName_p == nullptr) return ERROR_INVALID_PARAMETER;

  // The volume is that of the path's drive and folder; the file name and
  // extension are dropped.
  char szDrive[_MAX_DRIVE] = {};
  char szDir[_MAX_DIR] = {};
  char szDirectoryName[_MAX_DIR] = {};
  if (_splitpath_s(pszName_p, szDrive, sizeof szDrive, szDir, sizeof szDir, nullptr, 0, nullptr, 0) !=
      0) {
    TRACE_ERROR(ERROR_BAD_PATHNAME, "by _splitpath_s() path of the volume");
    return ERROR_BAD_PATHNAME;
  }
  const int nLen = std::snprintf(szDirectoryName, sizeof szDirectoryName, "%s%s", szDrive, szDir);
  if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof szDirectoryName) {
    TRACE_ERROR(ERROR_BAD_PATHNAME, "directory name of the volume too long");
    return ERROR_BAD_PATHNAME;
  }
  TRACE_VALUE("szDirectoryName", "%s", szDirectoryName);

  ULARGE_INTEGER uliFreeBytesAvailable{};
  const UINT uPreviousMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  const BOOL bOk = GetDiskFreeSpaceExA(szDirectoryName, &uliFreeBytesAvailable, nullptr, nullptr);
  const DWORD dwResult = bOk ? 0 : GetLastError();
  SetErrorMode(uPreviousMode);
  if (!bOk) {
    TRACE_ERROR(dwResult, "GetLastError() after GetDiskFreeSpaceEx()");
  } else {
    *pdwFreeBytes_p = kel_saturate<DWORD>(uliFreeBytesAvailable.QuadPart);
  }
  TRACE_VALUE("*pdwFreeBytes_p", "%lu", *pdwFreeBytes_p);
  return dwResult;
}
