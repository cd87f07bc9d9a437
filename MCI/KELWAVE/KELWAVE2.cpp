/*
 * KELWAVE2.cpp - private operations of the wave dictation file object:
 * creating and opening, reading, writing and deleting, and disk space.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "INTERNAL.h"
#include "KELWAVE.h"
#include "convert.h"
#include "keltrace.h"
#include "sidefiles.h"

// ==== Creating and opening ====

void CKelwav::check_creation_parameters(const char *lpFileName, uint32_t ffdDesiredAccess,
                                        uint32_t ffdCreation, FFD_OPEN_INFO *lpffdOpenInfo,
                                        const FFD_CALLBACK_PARAMS &ffdCallbackParams) {
  TRACE_ENTER("-----CKelwav::check_creation_parameters(.....)");
  if (ffdCreation != FFD_CREATE_NEW && ffdCreation != FFD_OPEN_EXISTING) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "ffdCreation has a wrong value -> FFD_INVALID_PARAMETER");
    kel_throw(FFD_INVALID_PARAMETER);
  }
  if (ffdDesiredAccess != FFD_ACCESS_READ && ffdDesiredAccess != FFD_ACCESS_READWRITE) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "ffdDesiredAccess has a wrong value -> FFD_INVALID_PARAMETER");
    kel_throw(FFD_INVALID_PARAMETER);
  }
  if (ffdCallbackParams.hDriver == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "ffdCallbackParams_new.hDriver is NULL -> FFD_INVALID_PARAMETER");
    kel_throw(FFD_INVALID_PARAMETER);
  }
  // A missing or empty name has no file name part; it is refused after the
  // other checks, where the path is split, with the same code.
  const bool bNoName = lpFileName == nullptr || lpFileName[0] == '\0';
  if (ffdCreation == FFD_CREATE_NEW) {
    if (ffdDesiredAccess == FFD_ACCESS_READ) {
      TRACE_ERROR(FFD_INVALID_PARAMETER, "A new file cannot be created with read only -> FFD_INVALID_PARAMETER");
      kel_throw(FFD_INVALID_PARAMETER);
    }
    // A dictation whose close was interrupted between the deletion of the
    // wave file and the renaming of its rebuilt copy is missing only in
    // name: it is finished first, as an opening does, and then exists. If
    // it cannot be finished, nothing is made over it (rule (6) in
    // CLOSING.cpp).
    if (!bNoName) {
      const FFD_RESULT ffdRecovery = complete_interrupted_rebuild(lpFileName);
      if (ffdRecovery != FFD_NOERROR) {
        TRACE_ERROR(ffdRecovery, "by complete_interrupted_rebuild() before creating");
        kel_throw(ffdRecovery);
      }
    }
    if (!bNoName && KELWAVE_mmio_file_exists(lpFileName, nullptr)) {
      TRACE_ERROR(FFD_FILE_ALREADY_EXISTS, "FFD_FILE_ALREADY_EXISTS");
      kel_throw(FFD_FILE_ALREADY_EXISTS);
    }
    const FFD_RESULT ffdResult = KELWAVE_check_open_info(lpffdOpenInfo);
    if (ffdResult != FFD_NOERROR) {
      TRACE_ERROR(ffdResult, "by KELWAVE_check_open_info(lpffdOpenInfo)");
      kel_throw(ffdResult);
    }
  }
  if (bNoName) {
    TRACE_ERROR(FFD_INVALID_PATH, "lpFileName is empty -> FFD_INVALID_PATH");
    kel_throw(FFD_INVALID_PATH);
  }
}

void CKelwav::set_membervariables(const char *lpFileName, uint32_t ffdDesiredAccess,
                                  uint32_t ffdCreation, FFD_OPEN_INFO *lpffdOpenInfo,
                                  const FFD_CALLBACK_PARAMS &ffdCallbackParams) {
  TRACE_ENTER("-----CKelwav::set_membervariables(.....)");
  m_bModified = 0;
  m_bNewDirFile = 1;
  m_bDataWritten = 0;
  if (ffdDesiredAccess == FFD_ACCESS_READWRITE) {
    m_bReadOnly = 0;
    TRACE_MSG("Desired Access: READ/WRITE");
  } else {
    m_bReadOnly = 1;
    TRACE_MSG("Desired Access: READ ONLY");
  }
  m_ffdCallbackParams.hDriver = ffdCallbackParams.hDriver;
  m_ffdCallbackParams.dwCallback = ffdCallbackParams.dwCallback;
  m_ffdCallbackParams.dwFlags = ffdCallbackParams.dwFlags;
  m_ffdCallbackParams.dwUser = ffdCallbackParams.dwUser;

  const FFD_RESULT ffdResult = set_membervar_path_and_filename(lpFileName);
  if (ffdResult != FFD_NOERROR) {
    TRACE_ERROR(ffdResult, "by set_membervar_path_and_filename()");
    kel_throw(ffdResult);
  }

  if (ffdCreation != FFD_CREATE_NEW) {
    m_bNewFile = 0;
    return;
  }
  m_bNewFile = 1;
  m_byCodtype = lpffdOpenInfo->wFormatTag;
  // The open-info check before refused every code that is not created.
  if (const KELWAVE_FORMAT *pFormat = KELWAVE_format_of_code(m_byCodtype))
    m_ffdSampinfo = KELWAVE_new_file_sampinfo(*pFormat, *lpffdOpenInfo);
}

FFD_RESULT CKelwav::set_membervar_path_and_filename(const char *lpFileName) {
  TRACE_ENTER("-----CKelwav::set_membervar_path_and_filename(.)");
  TRACE_PARAM("lpFileName", "%s", lpFileName);
  // A path that does not fit its buffers is refused whole, never cut.
  if (std::strlen(lpFileName) >= sizeof m_szFilePath) {
    TRACE_ERROR(FFD_INVALID_PATH, "lpFileName too long -> FFD_INVALID_PATH");
    return FFD_INVALID_PATH;
  }
  KELWAVE_PATH_PARTS parts;
  if (!parts.split(lpFileName)) {
    TRACE_ERROR(FFD_INVALID_PATH, "by _splitpath_s() -> FFD_INVALID_PATH");
    return FFD_INVALID_PATH;
  }
  if (parts.szName[0] == '\0') {
    TRACE_ERROR(FFD_INVALID_PATH, "no filename in lpFileName -> FFD_INVALID_PATH");
    return FFD_INVALID_PATH;
  }
  m_cstrFilepath = std::string(parts.szDrive) + parts.szDir;
  m_cstrFilename = std::string(parts.szName) + parts.szExt;
  TRACE_VALUE("m_cstrFilepath", "%s", m_cstrFilepath.c_str());
  TRACE_VALUE("m_cstrFilename", "%s", m_cstrFilename.c_str());
  std::snprintf(m_szFilePath, sizeof m_szFilePath, "%s", lpFileName);
  return FFD_NOERROR;
}

void CKelwav::check_and_fill_filepath_variables() {
  TRACE_ENTER("-----CKelwav::check_and_fill_filepath_variables()");
  if (m_cstrFilename.empty()) {
    TRACE_ERROR(FFD_INVALID_PATH, "m_cstrFilename empty -> FFD_INVALID_PATH");
    kel_throw(FFD_INVALID_PATH);
  }
  if (m_cstrFilepath.empty()) {
    TRACE_MSG("No filepath was passed, create one");
    char szFullPath[MAX_PATH] = {};
    char *pszFilePart = nullptr;
    const DWORD dwLen = GetFullPathNameA(m_cstrFilename.c_str(), sizeof szFullPath, szFullPath, &pszFilePart);
    // Without its full path the file would be known by a relative one, which
    // every later reopen resolves against the working directory of that
    // moment: after a change of it the driver would write into another file.
    if (dwLen == 0) {
      const DWORD dwError = GetLastError();
      TRACE_ERROR(dwError, "GetLastError() after GetFullPathName()");
      const FFD_RESULT ffdResult = dwError == ERROR_NOT_ENOUGH_MEMORY || dwError == ERROR_OUTOFMEMORY
                                       ? FFD_ERROR_OUTOFMEMORY
                                       : FFD_INVALID_PATH;
      TRACE_ERROR(ffdResult, "no full path for the file name");
      kel_throw(ffdResult);
    }
    if (dwLen >= sizeof szFullPath) {
      TRACE_ERROR(FFD_INVALID_PATH, "full path too long -> FFD_INVALID_PATH");
      kel_throw(FFD_INVALID_PATH);
    } else {
      if (pszFilePart) *pszFilePart = '\0';
      m_cstrFilepath = szFullPath;
      TRACE_VALUE("m_cstrFilepath", "%s", m_cstrFilepath.c_str());
    }
  }
  if (m_cstrFilepath.size() + m_cstrFilename.size() >= sizeof m_szFilePath) {
    TRACE_ERROR(FFD_INVALID_PATH, "m_szFilePath too long -> FFD_INVALID_PATH");
    kel_throw(FFD_INVALID_PATH);
  }
  std::snprintf(m_szFilePath, sizeof m_szFilePath, "%s%s", m_cstrFilepath.c_str(), m_cstrFilename.c_str());
  TRACE_VALUE("m_szFilePath", "%s", m_szFilePath);
}

// A close may rebuild the file through a copy named by the file's path and
// KELWAVE_RECOVERY_NAME_EXTRA more characters. A path that leaves no room for
// that name could be edited but never closed: it is refused for writing
// before anything is edited (a wave file this opening made goes again).
void CKelwav::check_room_for_rebuild_copy() {
  TRACE_ENTER("-----CKelwav::check_room_for_rebuild_copy()");
  const size_t nLength = std::strlen(m_szFilePath);
  TRACE_VALUE("length of m_szFilePath", "%lu", nLength);
  if (nLength + KELWAVE_RECOVERY_NAME_EXTRA >= MAX_PATH) {
    TRACE_ERROR(FFD_INVALID_PATH, "no room for the name of the rebuild's copy -> FFD_INVALID_PATH");
    kel_throw(FFD_INVALID_PATH);
  }
}

// True when the file starts as a RIFF file, or cannot be read because
// somebody holds it: either may be a dictation.
static bool kelwave_may_be_dictation(const char *pszPath_p) {
  HANDLE hFile = CreateFileA(pszPath_p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  char achId[4] = {};
  DWORD dwRead = 0;
  const bool bRiff = ReadFile(hFile, achId, sizeof achId, &dwRead, nullptr) && dwRead == sizeof achId &&
                     std::memcmp(achId, "RIFF", sizeof achId) == 0;
  if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..)");
  return bRiff;
}

// Before anything is made or opened for writing. The ".DIR" is never
// reached through a link, nor is the dictation (a rebuild would replace the
// link by a file and leave the target with the appended audio): a link, or
// anything but a regular file where the ".DIR" goes, refuses the opening.
// The ".DIR" is named by the stem alone, so another dictation beside this
// one whose name differs only in its extension has the same ".DIR": one
// that exists may hold that dictation's pending edits, and is neither taken,
// reset nor destroyed. Such an opening is refused as one that a share mode
// forbids, with FFD_ERROR_ACCESS_DENIED.
void CKelwav::check_side_files(const char *lpFileName_p, uint32_t ffdCreation_p) {
  TRACE_ENTER("-----CKelwav::check_side_files(..)");
  if (ffdCreation_p == FFD_OPEN_EXISTING) {
    const DWORD dwAttributes = GetFileAttributesA(lpFileName_p);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      TRACE_ERROR(FFD_ERROR_ACCESS_DENIED, "wave file is a link -> FFD_ERROR_ACCESS_DENIED");
      kel_throw(FFD_ERROR_ACCESS_DENIED);
    }
  }
  KELWAVE_PATH_PARTS parts;
  if (!parts.split(lpFileName_p) || parts.szName[0] == '\0') return;  // refused by the opening itself
  char szDirFilePath[MAX_PATH] = {};
  const int nDirLen = std::snprintf(szDirFilePath, sizeof szDirFilePath, "%.*s%s",
                                    static_cast<int>(kel_dir_file_stem_length(lpFileName_p)), lpFileName_p,
                                    KEL_DIR_FILE_EXTENSION);
  if (nDirLen < 0 || static_cast<size_t>(nDirLen) >= sizeof szDirFilePath) return;  // refused later
  const DWORD dwDirAttributes = GetFileAttributesA(szDirFilePath);
  if (dwDirAttributes == INVALID_FILE_ATTRIBUTES) return;
  if (dwDirAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    TRACE_VALUE("m_szDirFilePath", "%s", szDirFilePath);
    TRACE_ERROR(FFD_ERROR_ACCESS_DENIED, "DIR-file is no regular file -> FFD_ERROR_ACCESS_DENIED");
    kel_throw(FFD_ERROR_ACCESS_DENIED);
  }

  // Other files with the stem: "<stem>" itself and "<stem>.<extension>".
  char szOwnName[_MAX_FNAME + _MAX_EXT] = {};
  char szPattern[MAX_PATH] = {};
  std::snprintf(szOwnName, sizeof szOwnName, "%s%s", parts.szName, parts.szExt);
  const int nPattern =
      std::snprintf(szPattern, sizeof szPattern, "%s%s%s.*", parts.szDrive, parts.szDir, parts.szName);
  std::vector<std::string> others;
  if (nPattern > 0 && static_cast<size_t>(nPattern) < sizeof szPattern) {
    WIN32_FIND_DATAA findData{};
    HANDLE hFind = FindFirstFileA(szPattern, &findData);
    if (hFind != INVALID_HANDLE_VALUE) {
      do {
        if (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const char *pszDot = std::strrchr(findData.cFileName, '.');
        const size_t nStem = pszDot ? static_cast<size_t>(pszDot - findData.cFileName) : std::strlen(findData.cFileName);
        if (nStem != std::strlen(parts.szName) || std::strncmp(findData.cFileName, parts.szName, nStem) != 0)
          continue;  // another stem, another ".DIR"
        if (pszDot && std::strcmp(pszDot, KEL_DIR_FILE_EXTENSION) == 0) continue;
        others.emplace_back(findData.cFileName);
      } while (FindNextFileA(hFind, &findData));
      if (!FindClose(hFind)) TRACE_ERROR(GetLastError(), "GetLastError() after FindClose()");
    }
  }
  if (parts.szExt[0] != '\0') others.emplace_back(parts.szName);
  // The dictation's own name, as the folder spells it: exactly, or else in
  // another case where the file system ignores case.
  bool bOwnExact = false;
  for (const std::string &name : others) bOwnExact |= name == szOwnName;
  for (const std::string &name : others) {
    if (name == szOwnName) continue;
    if (!bOwnExact && name.size() == std::strlen(szOwnName)) {
      bool bSameIgnoringCase = true;
      for (size_t i = 0; i < name.size(); ++i)
        bSameIgnoringCase &= std::tolower(static_cast<unsigned char>(name[i])) ==
                             std::tolower(static_cast<unsigned char>(szOwnName[i]));
      if (bSameIgnoringCase) continue;
    }
    char szOther[MAX_PATH] = {};
    const int nLen = std::snprintf(szOther, sizeof szOther, "%s%s%s", parts.szDrive, parts.szDir, name.c_str());
    if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof szOther) continue;
    if (GetFileAttributesA(szOther) == INVALID_FILE_ATTRIBUTES) continue;
    if (!kelwave_may_be_dictation(szOther)) continue;
    TRACE_VALUE("m_szDirFilePath", "%s", szDirFilePath);
    TRACE_VALUE("may belong to", "%s", szOther);
    TRACE_ERROR(FFD_ERROR_ACCESS_DENIED, "DIR-file of another dictation -> FFD_ERROR_ACCESS_DENIED");
    kel_throw(FFD_ERROR_ACCESS_DENIED);
  }
}

HMMIO CKelwav::open_existing_wave_file(const char *lpFilePath_p, DWORD dwOpenFlags_p) {
  TRACE_ENTER("-----CKelwav::open_existing_wave_file(..)");
  TRACE_PARAM("lpFilePath_p", "%s", lpFilePath_p);
  TRACE_PARAM("dwOpenFlags_p", "%lu", dwOpenFlags_p);
  MMIOINFO mmioInfo{};
  HMMIO hMmio = mmioOpenA(const_cast<char *>(lpFilePath_p), &mmioInfo, dwOpenFlags_p);
  if (hMmio == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() on existing file");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmioInfo.wErrorRet ? mmioInfo.wErrorRet : MMIOERR_CANNOTOPEN);
  }
  return hMmio;
}

void CKelwav::log_member_variables() {
  if (!TRACE_ACTIVE()) return;
  TRACE_ENTER("-----CKelwav::log_member_variables()");
  TRACE_VALUE("m_ffdCreateTime", "%u", m_ffdCreateTime);
  TRACE_VALUE("m_ffdModTime", "%u", m_ffdModTime);
  TRACE_VALUE("m_ffdSampinfo.wChannels", "%d", m_ffdSampinfo.wChannels);
  TRACE_VALUE("m_ffdSampinfo.wBitsPerSample", "%d", m_ffdSampinfo.wBitsPerSample);
  TRACE_VALUE("m_ffdSampinfo.nAvgBytesPerSec", "%d", m_ffdSampinfo.nAvgBytesPerSec);
  TRACE_VALUE("m_ffdSampinfo.dwSamplingRate", "%d", m_ffdSampinfo.dwSamplingRate);
  TRACE_VALUE("m_ffdSampinfo.wBlockAlign", "%d", m_ffdSampinfo.wBlockAlign);
  TRACE_VALUE("m_bySource", "%d", m_bySource);
  TRACE_VALUE("m_byCodtype", "%d", m_byCodtype);
  TRACE_VALUE("m_byCodver", "%d", m_byCodver);
  TRACE_VALUE("m_msLength", "%lu", m_msLength);
  TRACE_VALUE("m_ffdDataLengthInBy", "%lu", m_ffdDataLengthInBy);
  TRACE_VALUE("m_dwDiskspaceWarningBytes", "%lu", m_dwDiskspaceWarningBytes);
  TRACE_VALUE("m_szFileStatusPath", "%s", m_szFileStatusPath);
  TRACE_VALUE("m_hMmio", "%lu", m_hMmio);
  TRACE_VALUE("m_ffdCurrentPosInBy", "%lu", m_ffdCurrentPosInBy);
  TRACE_VALUE("m_hDirFile", "%0x8", m_hDirFile);
  TRACE_VALUE("m_hDirFileMapping", "%0x8", m_hDirFileMapping);
  TRACE_VALUE("m_pDirHeader", "%p", m_pDirHeader);
  TRACE_VALUE("m_dwDirSize", "%lu", m_dwDirSize);
  TRACE_VALUE("m_ReadInfo.RealSizeInBytes", "%lu", m_ReadInfo.RealSizeInBytes);
  TRACE_VALUE("m_ReadInfo.RealStartPos", "%lu", m_ReadInfo.RealStartPos);
  TRACE_VALUE("m_ReadInfo.RealEndPos", "%lu", m_ReadInfo.RealEndPos);
}

// ==== Reading ====

bool CKelwav::make_dir_file_durable() {
  TRACE_ENTER("-----CKelwav::make_dir_file_durable()");
  if (m_hDirFile == nullptr) {
    // Closed by a failed write-back: the flush goes through an opening of its own.
    if (KELWAVE_make_file_durable(m_szDirFilePath)) return true;
    TRACE_ERROR(GetLastError(), "by KELWAVE_make_file_durable(m_szDirFilePath)");
    return false;
  }
  if (FlushFileBuffers(m_hDirFile)) return true;
  TRACE_ERROR(GetLastError(), "GetLastError() after FlushFileBuffers() DIR file");
  return false;
}

// Gives the object its wave file handle back when an earlier reopen failed
// and left it null, so that no operation ever works on a null handle.
// Answers the multimedia error of a failed open, 0 otherwise.
static UINT kelwave_ensure_wave_file_open(HMMIO *phMmio_p, const char *pszFilePath_p,
                                          DWORD bReadOnly_p) {
  if (*phMmio_p != nullptr) return MMSYSERR_NOERROR;
  TRACE_MSG("-Wave file handle lost by an earlier failure: open it again.");
  MMIOINFO mmioInfo{};
  const DWORD dwFlags = bReadOnly_p ? (MMIO_READ | MMIO_DENYNONE) : (MMIO_READWRITE | MMIO_DENYWRITE);
  *phMmio_p = mmioOpenA(const_cast<char *>(pszFilePath_p), &mmioInfo, dwFlags);
  if (*phMmio_p != nullptr) return MMSYSERR_NOERROR;
  return mmioInfo.wErrorRet ? mmioInfo.wErrorRet : MMIOERR_CANNOTOPEN;
}

void CKelwav::reopen_lost_wave_file(const char *pszText_p) {
  const UINT wOpenError = kelwave_ensure_wave_file_open(&m_hMmio, m_szFilePath, m_bReadOnly);
  if (wOpenError == MMSYSERR_NOERROR) return;
  TRACE_ERROR(wOpenError, pszText_p);
  KELWAVE_map_mmio_to_ffd_error_and_throw(wOpenError);
}

FFD_RESULT CKelwav::read_data_from_wav_file(DWORD dwStartPosFromDataChunk_p, DWORD dwBytesToRead_p,
                                            BYTE *pBuffer_p, DWORD *pdwBytesRead_p) {
  TRACE_ENTER("-----CKelwav::read_data_from_wav_file(....)");
  TRACE_PARAM("dwStartPosFromDataChunk_p", "%lu", dwStartPosFromDataChunk_p);
  TRACE_PARAM("dwBytesToRead_p", "%lu", dwBytesToRead_p);
  *pdwBytesRead_p = 0;

  const UINT wOpenError = kelwave_ensure_wave_file_open(&m_hMmio, m_szFilePath, m_bReadOnly);
  if (wOpenError != MMSYSERR_NOERROR) {
    TRACE_ERROR(wOpenError, "by mmioOpen() reopen before read -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  if (m_lDataChunkOffset < 0) {
    MMCKINFO mmckRiff{};
    MMCKINFO mmckData{};
    const MMRESULT mmResult = KELWAVE_descend_into_wanted_chunk(m_hMmio, KELWAVE_CHUNK_DATA, &mmckRiff,
                                                                &mmckData, m_bEncrypted);
    if (mmResult != MMSYSERR_NOERROR || !kel_fits<LONG>(mmckData.dwDataOffset)) {
      TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() data chunk -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    m_lDataChunkOffset = static_cast<LONG>(mmckData.dwDataOffset);
    m_lNextReadPos = -1;  // the descent moved the file position
  }

  // Offsets and counts of the multimedia services are signed 32-bit.
  const int64_t llTarget = static_cast<int64_t>(m_lDataChunkOffset) + dwStartPosFromDataChunk_p;
  if (!kel_fits<LONG>(llTarget) || !kel_fits<LONG>(dwBytesToRead_p)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "read beyond the largest file offset -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  const LONG lTarget = static_cast<LONG>(llTarget);
  int nOrigin = SEEK_SET;
  LONG lSeekPos = lTarget;
  if (m_lNextReadPos >= 0) {
    nOrigin = SEEK_CUR;
    TRACE_VALUE("nOrigin = SEEK_CUR", "%d", SEEK_CUR);
    lSeekPos = lTarget - m_lNextReadPos;
  } else {
    TRACE_VALUE("nOrigin = SEEK_SET", "%d", SEEK_SET);
  }
  TRACE_VALUE("lSeekPos", "%ld", lSeekPos);
  if (nOrigin != SEEK_CUR || lSeekPos != 0) {
    if (mmioSeek(m_hMmio, lSeekPos, nOrigin) == -1) {
      m_lNextReadPos = -1;
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() start position -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    m_lNextReadPos = lTarget;
  }

  const LONG lResult = mmioRead(m_hMmio, reinterpret_cast<HPSTR>(pBuffer_p),
                                static_cast<LONG>(dwBytesToRead_p));
  TRACE_VALUE("lResult by mmioRead", "%ld", lResult);
  if (lResult < 0) {
    m_lNextReadPos = -1;
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioRead() -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  if (m_bEncrypted == 1) {
    for (LONG i = 0; i < lResult; ++i) pBuffer_p[i] ^= m_byEncryptionValue;
  }

  DWORD dwBytesRead = static_cast<DWORD>(lResult);
  const DWORD dwBlockAlign = m_ffdSampinfo.wBlockAlign ? m_ffdSampinfo.wBlockAlign : 1;
  if (dwBytesRead % dwBlockAlign != 0) {
    // Only whole blocks count; the file position no longer matches.
    dwBytesRead -= dwBytesRead % dwBlockAlign;
    m_lNextReadPos = -1;
  } else {
    m_lNextReadPos += lResult;
  }
  *pdwBytesRead_p = dwBytesRead;
  return FFD_NOERROR;
}

// ==== Writing and deleting ====

// The repair at the next opening (recover_directory) gives a block that is
// in the data chunk but in no entry to the live entry that ended at the old
// end of the data chunk. That is the write done right only when the write
// grows that entry and overwrites nothing: recording on at the place of the
// last write. For every other write the block's range is written to the
// directory file as deleted before the block is appended, so that a host
// ended before the write's own directory is written comes back with the
// playback as before the write. True when the announcement was written.
bool CKelwav::announce_appended_block(uint32_t ffdMethod_p, DWORD dwBufferSize_p) {
  DWORD dwChunkSize = 0;
  if (m_bEntrySumKept && !m_bOriginalIo) {
    dwChunkSize = m_dwEntrySum;
#ifndef NDEBUG
    DWORD dwCheck = 0;
    for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
      dwCheck += pEntry->Endpos - pEntry->Startpos;
    assert(dwCheck == dwChunkSize && "the kept sum of the entries is out of step with the directory");
#endif
  } else {
    for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
      dwChunkSize += pEntry->Endpos - pEntry->Startpos;
  }
  m_dwEntrySum = dwChunkSize;
  const bool bNothingBehind = ffdMethod_p != FFD_METHOD_OVERWRITE || m_ffdCurrentPosInBy == m_ffdDataLengthInBy;
  bool bGrowsLastWrite = false;
  if (m_ffdCurrentPosInBy == 0) {
    bGrowsLastWrite = dwChunkSize == 0 && !(m_pDirHeader[0].Status & DIR_ENTRY_DELETED) &&
                      m_pDirHeader[0].Status != 0 && m_pDirHeader[0].Endpos == 0;
  } else {
    DWORD dwEntryStartPosBytes = 0;
    const DIR_ENTRY *pEntry = get_dir_entry(m_ffdCurrentPosInBy, &dwEntryStartPosBytes);
    bGrowsLastWrite = pEntry != nullptr && pEntry->Endpos == dwChunkSize &&
                      m_ffdCurrentPosInBy - dwEntryStartPosBytes == pEntry->Endpos - pEntry->Startpos;
  }
  if (bGrowsLastWrite && bNothingBehind) return false;

  TRACE_MSG("-Announce the block as deleted in the directory file before appending it.");
  const DWORD dwCount = count_dir_entries();
  DIR_ENTRY &cover = m_pDirHeader[dwCount];  // ensure_dir_room made room
  cover.Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
  cover.Startpos = dwChunkSize;
  cover.Endpos = dwChunkSize + dwBufferSize_p;
  mark_dir_changed(&cover, 1);
  const FFD_RESULT ffdFlush = flush_dir_file();
  if (ffdFlush != FFD_NOERROR) TRACE_ERROR(ffdFlush, "by flush_dir_file() before appending");
  // The file keeps the announcement until the write's own write-back.
  std::memset(&cover, 0, sizeof cover);
  mark_dir_changed(&cover, 1);
  return true;
}

// Largest file offset the multimedia services can reach.
static constexpr uint64_t KELWAVE_MAX_FILE_OFFSET = 0x7FFFFFFFu;

void CKelwav::append_to_wave_data_chunk(const void *lpBuffer_p, DWORD dwBufferSize_p,
                                        DWORD *pdwDataChunkSize_p) {
  TRACE_ENTER("-----CKelwav::append_to_wave_data_chunk(...)");
  TRACE_PARAM("dwBufferSize_p", "%lu", dwBufferSize_p);

  const UINT wOpenError = kelwave_ensure_wave_file_open(&m_hMmio, m_szFilePath, m_bReadOnly);
  if (wOpenError != MMSYSERR_NOERROR) {
    TRACE_ERROR(wOpenError, "by mmioOpen() reopen before write");
    KELWAVE_map_mmio_to_ffd_error_and_throw(wOpenError);
  }

  // Behind the last append on the same handle the descent would find the
  // chunks as that append left them (both end at the data's end, inside the
  // file) and, with the trace off, show nothing: the known chunks spare its
  // reads and the fit's size queries. Any failure below forgets them.
  const bool bChunksKnown =
      m_hMmioChunksKnown != nullptr && m_hMmioChunksKnown == m_hMmio && !m_bOriginalIo && !TRACE_ACTIVE();
  m_hMmioChunksKnown = nullptr;
  MMCKINFO mmckRiff{};
  MMCKINFO mmckData{};
  MMRESULT mmResult = MMSYSERR_NOERROR;
  if (bChunksKnown) {
    mmckRiff = m_mmckRiffKnown;
    mmckData = m_mmckDataKnown;
  } else {
    mmResult = KELWAVE_descend_into_wanted_chunk(m_hMmio, KELWAVE_CHUNK_DATA, &mmckRiff, &mmckData, m_bEncrypted);
    if (mmResult != MMSYSERR_NOERROR) {
      TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() data chunk");
      KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
    }
  }
  TRACE_VALUE("mmckData.cksize before write", "%lu", mmckData.cksize);
  if (static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize + dwBufferSize_p >
      KELWAVE_MAX_FILE_OFFSET) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "data chunk would pass the largest file offset -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  const DWORD dwRiffFlags = mmckRiff.dwFlags;
  const DWORD dwDataFlags = mmckData.dwFlags;
  if (bChunksKnown ? mmioSeek(m_hMmio, static_cast<LONG>(mmckData.dwDataOffset + mmckData.cksize), SEEK_SET) == -1
                   : mmioSeek(m_hMmio, static_cast<LONG>(mmckData.cksize), SEEK_CUR) == -1) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() to end of data chunk");
    kel_throw(FFD_FILE_IO_ERROR);
  }

  // The host's block is never changed: the encrypted form writes a copy.
  const char *pcToWrite = static_cast<const char *>(lpBuffer_p);
  char *pcBufferHelp = nullptr;
  if (m_bEncrypted == 1) {
    pcBufferHelp = static_cast<char *>(std::malloc(dwBufferSize_p));
    if (pcBufferHelp == nullptr) {
      TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "by malloc() buffer for pcBufferHelp");
      kel_throw(FFD_ERROR_OUTOFMEMORY);
    }
    const BYTE *pbySource = static_cast<const BYTE *>(lpBuffer_p);
    for (DWORD i = 0; i < dwBufferSize_p; ++i)
      pcBufferHelp[i] = static_cast<char>(pbySource[i] ^ m_byEncryptionValue);
    pcToWrite = pcBufferHelp;
  }
  const LONG lWritten = mmioWrite(m_hMmio, pcToWrite, static_cast<LONG>(dwBufferSize_p));
  std::free(pcBufferHelp);
  // A short write counts as failed: the chunk's size must not cover bytes
  // that never reached the file.
  if (lWritten != static_cast<LONG>(dwBufferSize_p)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioWrite() write data");
    kel_throw(FFD_FILE_IO_ERROR);
  }

  mmckData.dwFlags |= MMIO_DIRTY;
  mmResult = mmioAscend(m_hMmio, &mmckData, 0);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by mmioAscend() out of data chunk");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
  }
  // From here on the block is part of the data chunk, even if a later step
  // fails: the caller must give it an entry. Both sizes reach the file
  // before the directory names the block (rule (1) in CLOSING.cpp).
  *pdwDataChunkSize_p = mmckData.cksize;
  mmckRiff.dwFlags |= MMIO_DIRTY;
  mmResult = mmioAscend(m_hMmio, &mmckRiff, 0);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by mmioAscend() out of RIFF chunk");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
  }
  TRACE_VALUE("mmckData.cksize", "%lu", mmckData.cksize);
  TRACE_VALUE("mmckRiff.cksize", "%lu", mmckRiff.cksize);
  m_mmckRiffKnown = mmckRiff;
  m_mmckRiffKnown.dwFlags = dwRiffFlags;
  m_mmckDataKnown = mmckData;
  m_mmckDataKnown.dwFlags = dwDataFlags;
  m_hMmioChunksKnown = m_hMmio;

  // The handle is closed and opened again about every 0.96 s of audio, and
  // sooner when checkpoints come more often. It costs one opening per
  // reopen, and on Windows it is the close of a handle that puts the file's
  // grown size into the folder's entry (what a listing of the folder shows
  // while recording goes on); a checkpoint is taken while the handle is
  // closed (rule (8) in CLOSING.cpp).
  m_dwBytesSinceReopen = kel_add_saturated(m_dwBytesSinceReopen, dwBufferSize_p);
  m_dwBytesSinceCheckpoint = kel_add_saturated(m_dwBytesSinceCheckpoint, dwBufferSize_p);
  DWORD dwReopenThreshold =
      static_cast<DWORD>(static_cast<double>(m_ffdSampinfo.nAvgBytesPerSec) * 0.96);
  const DWORD dwCheckpointThreshold =
      m_dwCheckpointMs == 0
          ? 0
          : static_cast<DWORD>(static_cast<double>(m_ffdSampinfo.nAvgBytesPerSec) * m_dwCheckpointMs / 1000.0);
  if (m_dwCheckpointMs != 0 && dwCheckpointThreshold < dwReopenThreshold)
    dwReopenThreshold = dwCheckpointThreshold;
  if (m_dwBytesSinceReopen < dwReopenThreshold) return;
  m_dwBytesSinceReopen = 0;
  m_hMmioChunksKnown = nullptr;
  const MMRESULT mmClose = mmioClose(m_hMmio, 0);
  // A close that fails may still have released the handle; it is never
  // used again, the next operation opens the file afresh.
  m_hMmio = nullptr;
  if (mmClose != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmClose, "by mmioClose() ");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmClose);
  }
  if (m_dwCheckpointMs != 0 && m_dwBytesSinceCheckpoint >= dwCheckpointThreshold) {
    // The directory as the last edit left it, then the wave file with its
    // audio and sizes: on the disk the directory never lags behind the
    // audio by more than this block. A failed flush is tried again at the
    // next reopen. The first flush of the ".DIR" puts the names of the new
    // files into the folder on the disk: a new wave file goes first then,
    // so that its name never comes without its header.
    if (m_bNewFile && !m_bWaveFileFlushed && KELWAVE_make_file_durable(m_szFilePath)) m_bWaveFileFlushed = 1;
    if (!make_dir_file_durable()) {
      TRACE_MSG("checkpoint left for the next reopen");
    } else if (KELWAVE_make_file_durable(m_szFilePath)) {
      m_dwBytesSinceCheckpoint = 0;
      m_bWaveFileFlushed = 1;
    } else {
      TRACE_ERROR(GetLastError(), "by KELWAVE_make_file_durable(m_szFilePath) checkpoint");
    }
  }
  TRACE_VALUE("m_szFilePath", "%s", m_szFilePath);
  MMIOINFO mmioInfo{};
  m_hMmio = mmioOpenA(m_szFilePath, &mmioInfo, MMIO_READWRITE | MMIO_DENYWRITE);
  if (m_hMmio == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() reopen after close in write");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmioInfo.wErrorRet ? mmioInfo.wErrorRet
                                                               : MMIOERR_CANNOTOPEN);
  }
  TRACE_VALUE("new m_hMmio", "%p", m_hMmio);
}

FFD_RESULT CKelwav::delete_data(DWORD ffdLength_p, DWORD bPureDelete_p) {
  TRACE_ENTER("-----CKelwav::delete_data(..)");
  TRACE_PARAM("ffdLength_p", "%lu", ffdLength_p);
  TRACE_PARAM("bPureDelete_p", "%lu", bPureDelete_p);
  if (m_ffdCurrentPosInBy == m_ffdDataLengthInBy) {
    TRACE_MSG("m_ffdCurrentPosInBy == m_ffdDataLengthInBy, return FFD_NOERROR");
    return FFD_NOERROR;
  }
  DWORD dwBytesToDelete = ffdLength_p;
  TRACE_VALUE("dwBytesToDelete", "%lu", dwBytesToDelete);
  if (dwBytesToDelete == 0) {
    TRACE_MSG("Bytes to delete == 0, return FFD_NOERROR");
    return FFD_NOERROR;
  }

  try {
    // Only the most recent delete can be undone.
    if (bPureDelete_p) {
      for (DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
        if (pEntry->Status & DIR_ENTRY_UNDOABLE) {
          pEntry->Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;  // deleted before and after
          mark_dir_changed(pEntry, 1);
        }
      }
    }

    const DWORD dwPos = m_ffdCurrentPosInBy;
    DIR_ENTRY *pStartEntry = m_pDirHeader;
    if (dwPos == 0) {
      TRACE_MSG("-Curent Pos == 0, Begin delete with first dir entry.");
    } else {
      DWORD dwEntryStartPosBytes = 0;
      DIR_ENTRY *pEntry = get_dir_entry(dwPos, &dwEntryStartPosBytes);
      if (pEntry == nullptr) {
        TRACE_ERROR(FFD_INTERNAL_ERROR,
                    "Directory entry with m_ffdCurrentPosInBy not found. -> FFD_INTERNAL_ERROR");
        return FFD_INTERNAL_ERROR;
      }
      if (dwPos - dwEntryStartPosBytes == pEntry->Endpos - pEntry->Startpos) {
        TRACE_MSG("-Current position is on block border. -> begin with next dir entry");
        pStartEntry = pEntry + 1;
      } else {
        TRACE_MSG("-Split block and begin delete with second part.");
        pStartEntry = split_dir_entry(pEntry, dwEntryStartPosBytes, dwPos);
      }
    }

    // Find the last entry to delete; the walk ends at the end of the audio.
    DIR_ENTRY *pLastEntry = nullptr;
    DWORD dwEntryPos = dwPos;
    for (DIR_ENTRY *pEntry = pStartEntry; pEntry->Status != 0; ++pEntry) {
      if (pEntry->Status & DIR_ENTRY_DELETED) continue;
      const DWORD dwLength = pEntry->Endpos - pEntry->Startpos;
      pLastEntry = pEntry;
      if (dwLength > dwBytesToDelete) {
        TRACE_MSG("-Split block -> last block to delete is first part");
        split_dir_entry(pEntry, dwEntryPos, dwEntryPos + dwBytesToDelete);
        dwBytesToDelete = 0;
        break;
      }
      dwEntryPos += dwLength;
      dwBytesToDelete -= dwLength;
      if (dwBytesToDelete == 0) break;
    }
    TRACE_VALUE("dwBytesToDelete", "%lu", dwBytesToDelete);

    const BYTE byDeletedStatus = bPureDelete_p
                                     ? (DIR_ENTRY_VALID | DIR_ENTRY_DELETED | DIR_ENTRY_UNDOABLE)
                                     : (DIR_ENTRY_VALID | DIR_ENTRY_DELETED);
    if (pLastEntry != nullptr) {
      for (DIR_ENTRY *pEntry = pStartEntry; pEntry <= pLastEntry; ++pEntry) {
        if (!(pEntry->Status & DIR_ENTRY_DELETED)) pEntry->Status = byDeletedStatus;
      }
      mark_dir_changed(pStartEntry, static_cast<DWORD>(pLastEntry - pStartEntry) + 1);
    }
    // The first entry removed begins where the position stands; the entries
    // in front of it kept what they were.
    set_dir_cursor(pStartEntry, dwPos);
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in delete_data()");
    return ffdError;
  }
  // What the walk found behind the position no longer plays.
  const DWORD dwLengthLeft = m_ffdDataLengthInBy - (ffdLength_p - dwBytesToDelete);
  ascertain_data_length(&dwLengthLeft);
  return FFD_NOERROR;
}

// ==== Disk space ====

// Reserve kept free on the volume beyond twice the file's own need.
static constexpr DWORD KELWAVE_DISKSPACE_RESERVE = 0xA00000u;

BOOL CKelwav::is_enough_diskspace_left(const char *pszName_p, int nWhatFor_p) {
  TRACE_ENTER("-----CKelwav::is_enough_diskspace_left(..)");
  TRACE_PARAM("pszName_p", "%s", pszName_p);
  TRACE_PARAM("nWhatFor_p", "%d", nWhatFor_p);
  DWORD dwFreeBytes = 0;
  const DWORD dwError = KELWAVE_get_disk_free_space_ex(pszName_p, &dwFreeBytes);
  if (dwError != 0) {
    TRACE_ERROR(dwError, "by KELWAVE_get_disk_free_space_ex(..)");
    return FALSE;
  }
  // Sums saturate: a need beyond 32 bits never looks small.
  DWORD dwNeededBytes = 0;
  switch (nWhatFor_p) {
    case KELWAVE_DISKSPACE_FOR_REBUILD:
      dwNeededBytes = kel_add_saturated(
          kel_add_saturated(m_ffdDataLengthInBy, get_size_of_chunks(KELWAVE_SIZE_OF_HEADER_CHUNKS)),
                                        KELWAVE_CLOSING_CHUNKS_SIZE);
      break;
    case KELWAVE_DISKSPACE_FOR_CLOSING_CHUNKS:
      dwNeededBytes = KELWAVE_CLOSING_CHUNKS_SIZE;
      break;
    case KELWAVE_DISKSPACE_FOR_SAVE_AS: {
      uint32_t dwFileSize = 0;
      FFDGetDictationFileSize(&dwFileSize);
      dwNeededBytes = kel_add_saturated(dwFileSize, m_dwDirSize);
      break;
    }
    default:
      break;
  }
  TRACE_VALUE("dwNeededBytes", "%lu", dwNeededBytes);
  TRACE_VALUE("dwFreeBytes", "%lu", dwFreeBytes);
  return dwNeededBytes <= dwFreeBytes ? TRUE : FALSE;
}

// Room a write may take from the volume beyond its own bytes and the
// directory image (allocation in whole blocks, the file system's own
// records).
static constexpr DWORD KELWAVE_WRITE_SPACE_SLACK = 1024u * 1024u;

// Between the check before a write and the one after it the volume loses
// what the write itself takes. When the free space measured before, less
// all of that, still lies above the warning band of the need after the
// write, the check after it would find the same zone (nothing sent, the
// warning armed, as the check before left it): measuring again, a system
// call as costly as the write of a block, tells nothing more. Any closer to
// the band, or with the trace on (whose lines the check would write), the
// check runs.
bool CKelwav::check_after_write_is_ruled_out(DWORD dwBytesWritten_p) {
  if (m_bOriginalIo || TRACE_ACTIVE() || m_dwFreeBytesBeforeWrite == 0 || m_ffdCallbackParams.dwCallback == 0)
    return false;
  uint32_t dwFileSize = 0;
  FFDGetDictationFileSize(&dwFileSize);
  const DWORD dwOwnNeed = kel_add_saturated(m_dwDirSize, dwFileSize);
  const DWORD dwBasicNeededBytes =
      kel_add_saturated(kel_add_saturated(dwOwnNeed, dwOwnNeed), KELWAVE_DISKSPACE_RESERVE);
  const DWORD dwWarning = m_dwDiskspaceWarningBytes;
  const DWORD dwBandEnd = kel_add_saturated(
      dwBasicNeededBytes, kel_add_saturated(kel_add_saturated(dwWarning, dwWarning), dwWarning));
  const DWORD dwTaken =
      kel_add_saturated(kel_add_saturated(dwBytesWritten_p, m_dwDirSize), KELWAVE_WRITE_SPACE_SLACK);
  return m_dwFreeBytesBeforeWrite > dwBandEnd && m_dwFreeBytesBeforeWrite - dwBandEnd > dwTaken;
}

int32_t CKelwav::check_diskspace_send_warning(DWORD dwBytesToWrite_p) {
  TRACE_ENTER("-----CKelwav::check_diskspace_send_warning(.)");
  TRACE_PARAM("dwBytesToWrite_p", "%lu", dwBytesToWrite_p);
  if (m_ffdCallbackParams.dwCallback == 0) {
    TRACE_ERROR(-1, "No callback parameter is existing in check_diskspace_send_warning()");
    return -1;
  }
  DWORD dwFreeDiskSpaceBytes = 0;
  const DWORD dwError = KELWAVE_get_disk_free_space_ex(m_cstrFilepath.c_str(), &dwFreeDiskSpaceBytes);
  if (dwError != 0) {
    TRACE_ERROR(dwError, "by KELWAVE_get_disk_free_space_ex(..)");
    TRACE_ERROR(-2, "check_diskspace_send_warning() no free diskspace possible");
    return -2;
  }
  TRACE_VALUE("dwFreeDiskSpaceBytes", "%lu", dwFreeDiskSpaceBytes);
  m_dwFreeBytesBeforeWrite = dwFreeDiskSpaceBytes;

  uint32_t dwFileSize = 0;
  FFDGetDictationFileSize(&dwFileSize);
  // Twice the file's need plus a fixed reserve; every sum saturates.
  const DWORD dwOwnNeed = kel_add_saturated(kel_add_saturated(m_dwDirSize, dwFileSize), dwBytesToWrite_p);
  const DWORD dwBasicNeededBytes =
      kel_add_saturated(kel_add_saturated(dwOwnNeed, dwOwnNeed), KELWAVE_DISKSPACE_RESERVE);
  TRACE_VALUE("dwBasicNeededBytes", "%lu", dwBasicNeededBytes);
  const DWORD dwWarning = m_dwDiskspaceWarningBytes;
  const DWORD dwTotalWarningBytes = kel_add_saturated(kel_add_saturated(dwWarning, dwWarning), dwWarning);
  TRACE_VALUE("dwTotalWarningBytes", "%lu", dwTotalWarningBytes);
  const DWORD dwBandEnd = kel_add_saturated(dwBasicNeededBytes, dwTotalWarningBytes);

  HDRVR hDriver = static_cast<HDRVR>(m_ffdCallbackParams.hDriver);
  if (dwFreeDiskSpaceBytes <= dwBasicNeededBytes) {
    TRACE_MSG("Call DriverCallback with FIDM_OUT_OF_DISKSPACE");
    keltrace::write_held();  // the host may keep the call as long as it likes
    if (!DriverCallback(m_ffdCallbackParams.dwCallback, DCB_FUNCTION, hDriver, FIDM_OUT_OF_DISKSPACE,
                        m_ffdCallbackParams.dwUser, dwWarning, 0))
      TRACE_ERROR(0, "by DriverCallback(...) FIDM_OUT_OF_DISKSPACE");
  } else if (dwFreeDiskSpaceBytes < dwBandEnd && m_bDiskspaceWarningSent == 0) {
    const DWORD dwParam1 = (dwFreeDiskSpaceBytes - dwBasicNeededBytes) / 3;
    TRACE_VALUE("(dwFreeDiskSpaceBytes - dwBasicNeededBytes) / 3", "%lu", dwParam1);
    TRACE_MSG("Call DriverCallback with FIDM_DISKSPACE_WARNING");
    keltrace::write_held();
    if (!DriverCallback(m_ffdCallbackParams.dwCallback, DCB_FUNCTION, hDriver,
                        FIDM_DISKSPACE_WARNING, m_ffdCallbackParams.dwUser, dwParam1, 0))
      TRACE_ERROR(0, "by DriverCallback(...) FIDM_DISKSPACE_WARNING");
    m_bDiskspaceWarningSent = 1;
  }
  // Above the band again: the next fall into it warns again.
  if (dwFreeDiskSpaceBytes > dwBandEnd) m_bDiskspaceWarningSent = 0;
  return 0;
}
