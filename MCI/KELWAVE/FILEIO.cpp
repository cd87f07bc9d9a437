/*
 * FILEIO.cpp - file input and output helpers of the wave driver: the copy
 * of audio between two wave files, the retried delete and rename, whole
 * reads and writes, the temporary folder and unique names, flushing a file
 * to the disk, the check that a rebuilt copy is complete, and the existence
 * test.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "INTERNAL.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FFDBASE.h"
#include "KELWAVE.h"
#include "byteorder.h"
#include "convert.h"
#include "keltrace.h"

// ==== File input and output ====

FFD_RESULT KELWAVE_transfer_wave_data(HMMIO hMmioSource_p, HMMIO hMmioDest_p, LONG lBytesToTransfer_p,
                                      char *pcBuffer_p, LONG lBufferSize_p) {
  TRACE_ENTER("-----KELWAVE_transfer_wave_data(.....)");
  TRACE_PARAM("hMmioSource_p", "%p", hMmioSource_p);
  TRACE_PARAM("hMmioDest_p", "%p", hMmioDest_p);
  TRACE_PARAM("lBytesToTransfer_p", "%ld", lBytesToTransfer_p);
  TRACE_PARAM("pcBuffer_p", "%p", pcBuffer_p);
  TRACE_PARAM("lBufferSize_p", "%ld", lBufferSize_p);
  LONG lRemaining = lBytesToTransfer_p;
  // A count of zero or less copies nothing and succeeds, even without a buffer. With bytes to
  // copy, a buffer size of 0 would make every piece 0 bytes long and the loop would never end, so
  // it is refused here.
  if (lRemaining > 0 && (pcBuffer_p == nullptr || lBufferSize_p <= 0)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "no transfer buffer -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  while (lRemaining > 0) {
    // 10000 bytes through a buffer of 4096 go as pieces of 4096, 4096 and 1808. Both files are
    // used from their current positions, so the caller has to seek them first.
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
    // A failure here or in a later round leaves the earlier pieces in the destination and both
    // positions moved on; nothing is rolled back.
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

// The attempt is passed in as a function of two paths, so that one loop serves operations with one
// path and with two. It has to leave its reason in the thread's last error, which is read right
// after a failed try. The caller gets FFD_FILE_IO_ERROR whatever the reason was.
FFD_RESULT KELWAVE_retry_file_operation(BOOL (*pfnTry_p)(const char *, const char *), const char *pszPath_p,
                                        const char *pszNewPath_p, const char *pszTryFailedText_p,
                                        const char *pszFailedText_p) {
  TRACE_ENTER("-----KELWAVE_retry_file_operation(.....)");
  DWORD dwSleepMs = KELWAVE_FILE_OPERATION_FIRST_SLEEP_MS;
  for (int nTry = 0; nTry < KELWAVE_FILE_OPERATION_TRIES; ++nTry) {
    if (pfnTry_p(pszPath_p, pszNewPath_p)) return FFD_NOERROR;
    TRACE_ERROR(GetLastError(), pszTryFailedText_p);
    // The wait also follows the tenth and last failure, so giving up costs its 512 ms too. The
    // calling thread is blocked meanwhile.
    Sleep(dwSleepMs);
    dwSleepMs *= 2;
  }
  TRACE_WARN(pszFailedText_p);
  return FFD_FILE_IO_ERROR;
}

// TRUE means only that WriteFile() succeeded; the caller compares the written count with what it
// asked for. The count pointer must not be null, because no OVERLAPPED is passed.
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

// Reading at the end of the file is a success with a count of 0, so the caller has to look at the
// count as well as the result.
BOOL KELWAVE_read_file(HANDLE hFile_p, void *pBuffer_p, DWORD dwBytesToRead_p, DWORD *pdwBytesRead_p) {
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
  // GetTempPathA() returns the length without the terminator when the path fits, but the size
  // needed with it when it does not. A path of 8 characters gives 8 for a buffer of 9, and 9 for a
  // buffer of 8, which is caught here.
  if (dwLength >= dwSizeBuf_p) {
    if (dwSizeBuf_p > 0) pszPath_p[0] = '\0';
    TRACE_ERROR(ERROR_INSUFFICIENT_BUFFER, "GetLastError() after GetTempPath()");
    return 0;
  }
  TRACE_VALUE("pszPath_p", "%s", pszPath_p);
  return dwLength;
}

// The name is the prefix, an underscore, the 36 characters of a UUID and the suffix. A prefix of 3
// and a suffix of 4 characters make 44, so the buffer needs 45 with the terminator.
FFD_RESULT KELWAVE_format_unique_name(const char *pszPrefix_p, const char *pszSuffix_p, char *pszName_p,
                                      size_t nSize_p) {
  UUID uuid{};
  // Any status other than RPC_S_OK is refused, including the one for a UUID that is unique on this
  // computer only. This return and the next leave the name buffer untouched.
  if (UuidCreate(&uuid) != RPC_S_OK) return FFD_FILE_IO_ERROR;
  RPC_CSTR pszUuid = nullptr;
  if (UuidToStringA(&uuid, &pszUuid) != RPC_S_OK || pszUuid == nullptr) return FFD_ERROR_OUTOFMEMORY;
  const int nLen = std::snprintf(pszName_p, nSize_p, "%s_%s%s", pszPrefix_p,
                                 reinterpret_cast<const char *>(pszUuid), pszSuffix_p);
  // Freed before the length is judged, so that both outcomes below release the string.
  RpcStringFreeA(&pszUuid);
  // snprintf() returns the length the whole name would have had, so a value of nSize_p or more
  // means it was cut. A cut name could lose its suffix or part of the UUID, hence the buffer is
  // emptied.
  if (nLen < 0 || static_cast<size_t>(nLen) >= nSize_p) {
    pszName_p[0] = '\0';
    return FFD_INVALID_PATH;
  }
  return FFD_NOERROR;
}

// Reduces the result to yes or no. Only a missing UUID is traced; a name that does not fit gives
// false silently.
bool KELWAVE_make_unique_name(const char *pszPrefix_p, const char *pszSuffix_p, char *pszName_p,
                              size_t nSize_p) {
  const FFD_RESULT ffdResult = KELWAVE_format_unique_name(pszPrefix_p, pszSuffix_p, pszName_p, nSize_p);
  if (ffdResult == FFD_FILE_IO_ERROR || ffdResult == FFD_ERROR_OUTOFMEMORY)
    TRACE_MSG("no UUID for a unique name");
  return ffdResult == FFD_NOERROR;
}

// Volume serial number and file index together tell whether two handles or paths mean the same
// file, however the paths are spelled. *pIdentity_p is written only on success.
FFD_RESULT KELWAVE_identity_of_handle(HANDLE hFile_p, KELWAVE_FILE_IDENTITY *pIdentity_p) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(hFile_p, &info)) {
    TRACE_ERROR(GetLastError(), "GetLastError() after GetFileInformationByHandle()");
    return FFD_FILE_IO_ERROR;
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    TRACE_ERROR(FFD_ERROR_ACCESS_DENIED, "no regular file -> FFD_ERROR_ACCESS_DENIED");
    return FFD_ERROR_ACCESS_DENIED;
  }
  pIdentity_p->dwVolume = info.dwVolumeSerialNumber;
  pIdentity_p->dwIndexHigh = info.nFileIndexHigh;
  pIdentity_p->dwIndexLow = info.nFileIndexLow;
  return FFD_NOERROR;
}

FFD_RESULT KELWAVE_identity_of_path(const char *pszPath_p, KELWAVE_FILE_IDENTITY *pIdentity_p) {
  // No access rights are asked for and all sharing is allowed, so a file that others are reading
  // or writing can still be identified. A folder cannot be opened with these flags: it fails with
  // access denied, the same answer KELWAVE_identity_of_handle() gives for one.
  HANDLE hFile = CreateFileA(pszPath_p, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    const DWORD dwError = GetLastError();
    TRACE_ERROR(dwError, "GetLastError() after CreateFile() to identify");
    if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND) return FFD_FILE_NOT_FOUND;
    return dwError == ERROR_ACCESS_DENIED ? FFD_ERROR_ACCESS_DENIED : FFD_FILE_IO_ERROR;
  }
  const FFD_RESULT ffdResult = KELWAVE_identity_of_handle(hFile, pIdentity_p);
  if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() identified file");
  return ffdResult;
}

// The caller owns the handle and closes it. Failure is null instead of INVALID_HANDLE_VALUE, and
// null is also how CreateFile() is told that there is no template.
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
  // FlushFileBuffers() needs write access. Sharing for reading only makes this opening fail while
  // any other handle has the file open for writing, so the writer must have closed it first.
  HANDLE hFile = CreateFileA(pszPath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile() to flush");
    return FALSE;
  }
  const BOOL bFlushed = FlushFileBuffers(hFile);
  // Saved at once, because tracing and CloseHandle() may overwrite it; it is put back below for
  // the caller to read.
  const DWORD dwError = GetLastError();
  if (!bFlushed) TRACE_ERROR(dwError, "GetLastError() after FlushFileBuffers()");
  if (!CloseHandle(hFile)) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() flushed file");
    return FALSE;
  }
  if (!bFlushed) SetLastError(dwError);
  return bFlushed;
}

// ==== Offsets past the multimedia services ====

bool KELWAVE_size_of_file(const char *pszPath_p, uint64_t *pqwSize_p) {
  HANDLE hFile = CreateFileA(pszPath_p, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile() to measure");
    return false;
  }
  DWORD dwHigh = 0;
  // 0xFFFFFFFF is both the failure value and a valid low half of a size. Only the last error tells
  // them apart, and a success need not reset it, so it is cleared first and read before the handle
  // is closed.
  SetLastError(NO_ERROR);
  const DWORD dwLow = GetFileSize(hFile, &dwHigh);
  const DWORD dwError = GetLastError();
  if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() measured file");
  if (dwLow == INVALID_FILE_SIZE && dwError != NO_ERROR) {
    TRACE_ERROR(dwError, "GetLastError() after GetFileSize()");
    return false;
  }
  *pqwSize_p = (static_cast<uint64_t>(dwHigh) << 32) | dwLow;
  return true;
}

bool KELWAVE_file_end(HMMIO hMmio_p, const char *pszPath_p, uint64_t *pqwEnd_p) {
  // A LONG answers the end of a file below 2 GiB only; a larger file gives
  // -1 or a value outside what the services document.
  const LONG lEnd = mmioSeek(hMmio_p, 0, SEEK_END);
  // The seek leaves the position of hMmio_p at the end of the file; a caller that needs its old
  // position has to restore it.
  if (lEnd >= 0) {
    *pqwEnd_p = static_cast<uint64_t>(lEnd);
    return true;
  }
  // A file the services could have answered for: their failure stands.
  uint64_t qwSize = 0;
  // The range test comes last because qwSize is filled only once the measuring succeeded. Without
  // a path there is nothing to fall back on.
  if (pszPath_p == nullptr || !KELWAVE_size_of_file(pszPath_p, &qwSize) || KELWAVE_within_mmio(qwSize, 0))
    return false;
  TRACE_MSG("-End of the file past the multimedia offsets: measured by its name.");
  *pqwEnd_p = qwSize;
  return true;
}

// Moves the file pointer to the 64-bit offset.
static bool kelwave_seek_to(HANDLE hFile_p, uint64_t qwOffset_p) {
  // The offset travels in two halves: 5 GiB is high 1 and low 0x40000000. At 3 GiB the low half
  // 0xC0000000 looks negative as a LONG, but with a high half passed along it is taken as plain
  // low bits.
  LONG lHigh = static_cast<LONG>(qwOffset_p >> 32);
  SetLastError(NO_ERROR);
  const DWORD dwLow =
      SetFilePointer(hFile_p, static_cast<LONG>(static_cast<DWORD>(qwOffset_p)), &lHigh, FILE_BEGIN);
  return !(dwLow == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

// Reaching the end of the file is true with a smaller count; false is a failed seek or read, with
// the count of what arrived before it. The handle's file pointer is moved.
bool KELWAVE_read_at(HANDLE hFile_p, uint64_t qwOffset_p, void *pBuffer_p, DWORD dwSize_p, DWORD *pdwRead_p) {
  *pdwRead_p = 0;
  if (!kelwave_seek_to(hFile_p, qwOffset_p)) return false;
  while (*pdwRead_p < dwSize_p) {
    DWORD dwGot = 0;
    if (!ReadFile(hFile_p, static_cast<BYTE *>(pBuffer_p) + *pdwRead_p, dwSize_p - *pdwRead_p, &dwGot,
                  nullptr))
      return false;
    if (dwGot == 0) break;  // the end of the file
    *pdwRead_p += dwGot;
  }
  return true;
}

// A short write counts as a failure, though part of the bytes may then be in the file already.
bool KELWAVE_write_at(HANDLE hFile_p, uint64_t qwOffset_p, const void *pBuffer_p, DWORD dwSize_p) {
  DWORD dwWritten = 0;
  return kelwave_seek_to(hFile_p, qwOffset_p) &&
         WriteFile(hFile_p, pBuffer_p, dwSize_p, &dwWritten, nullptr) && dwWritten == dwSize_p;
}

// Reads exactly dwSize_p bytes at qwOffset_p.
static bool kelwave_read_at(HANDLE hFile_p, uint64_t qwOffset_p, void *pBuffer_p, DWORD dwSize_p) {
  DWORD dwRead = 0;
  return KELWAVE_read_at(hFile_p, qwOffset_p, pBuffer_p, dwSize_p, &dwRead) && dwRead == dwSize_p;
}

BOOL KELWAVE_is_complete_wave_file(const char *pszPath_p) {
  TRACE_ENTER("-----KELWAVE_is_complete_wave_file(.)");
  TRACE_PARAM("pszPath_p", "%s", pszPath_p);
  // Fails while another handle has the file open for writing, so the copy has to be closed before
  // it is checked.
  HANDLE hFile = CreateFileA(pszPath_p, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile() to check");
    return FALSE;
  }
  bool bComplete = false;
  DWORD dwHigh = 0;
  const DWORD dwLow = GetFileSize(hFile, &dwHigh);
  const uint64_t qwLength = (static_cast<uint64_t>(dwHigh) << 32) | dwLow;
  BYTE abyHeader[12];
  // The minimum of 12 bytes also keeps qwLength - 8 from wrapping. The RIFF size counts everything
  // after its own 8 bytes: a file of 1000 bytes must say 992. A file too long for that 32-bit
  // field can never match.
  if (!(dwLow == INVALID_FILE_SIZE && dwHigh == 0) && qwLength >= 12 &&
      kelwave_read_at(hFile, 0, abyHeader, sizeof abyHeader) && kel_get_le32(abyHeader) == FOURCC_RIFF &&
      kel_get_le32(abyHeader + 4) == qwLength - 8 &&
      (kel_get_le32(abyHeader + 8) == mmioFOURCC('W', 'A', 'V', 'E') ||
       kel_get_le32(abyHeader + 8) == mmioFOURCC('Z', 'O', 'V', 'U'))) {
    bool bFmt = false, bData = false, bList = false;
    uint64_t qwPos = 12;
    bool bSound = true;
    while (bSound && qwPos < qwLength) {
      BYTE abyChunk[8];
      if (qwPos + 8 > qwLength || !kelwave_read_at(hFile, qwPos, abyChunk, sizeof abyChunk)) {
        bSound = false;
        break;
      }
      const DWORD dwId = kel_get_le32(abyChunk);
      const DWORD dwSize = kel_get_le32(abyChunk + 4);
      // Only presence is noted: the order of the chunks, repeated ones and their contents are not
      // judged.
      if (dwId == mmioFOURCC('f', 'm', 't', ' ')) bFmt = true;
      if (dwId == mmioFOURCC('d', 'a', 't', 'a')) bData = true;
      if (dwId == FOURCC_LIST) bList = true;
      // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14. The sum is
      // made in 64 bits, so a huge size cannot wrap, and each round advances by at least 8, which
      // ends the loop.
      qwPos += 8 + static_cast<uint64_t>(dwSize) + (dwSize & 1u);
    }
    // A chunk that claims more than the file holds carries qwPos past the end. In a file of 1000
    // bytes, a chunk at 44 with size 2000 gives 2052, and the file is incomplete.
    bComplete = bSound && qwPos == qwLength && bFmt && bData && bList;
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
  // The longest name accepted is MAX_PATH - 1 characters, which leaves room for its terminator.
  if (nLength >= MAX_PATH) {
    if (pMmioInfo_p) pMmioInfo_p->wErrorRet = MMIOERR_PATHNOTFOUND;
    return false;
  }
  std::memcpy(szName, pszFileName_p, nLength + 1);
  // With MMIO_EXIST the result is only a yes or no; no file stays open and there is nothing to
  // close.
  return mmioOpenA(szName, pMmioInfo_p, MMIO_EXIST) != nullptr;
}

// One delete attempt for the retry loop; a file that is already gone counts
// as deleted.
BOOL KELWAVE_delete_dir_file_try(const char *pszPath_p, const char *) {
  // The unnamed second path is there to match the function type KELWAVE_retry_file_operation()
  // takes.
  TRACE_VALUE("deleting file", "%s", pszPath_p);
  if (DeleteFileA(pszPath_p)) return TRUE;
  // Only a missing file counts as deleted; a missing folder gives another error and is reported as
  // a failure. The last error then still stands for the retry loop to trace.
  if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    TRACE_MSG("ignoring file not found while deleting DIR file");
    return TRUE;
  }
  return FALSE;
}
