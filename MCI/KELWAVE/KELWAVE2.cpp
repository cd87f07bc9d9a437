/*
 * KELWAVE2.cpp - creating and opening a dictation: the checks of the
 * host's parameters, the paths of the file and its side files, the checks
 * that no side file is a link or another dictation's, and the opening of an
 * existing wave file.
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
      TRACE_ERROR(FFD_INVALID_PARAMETER,
                  "A new file cannot be created with read only -> FFD_INVALID_PARAMETER");
      kel_throw(FFD_INVALID_PARAMETER);
    }
    // A dictation whose close was interrupted between the deletion of the
    // wave file and the renaming of its rebuilt copy is missing only in
    // name: it is finished first, as an opening does, and then exists. If
    // it cannot be finished, nothing is made over it (rule (6a)).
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

void CKelwav::set_membervariables(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation,
                                  FFD_OPEN_INFO *lpffdOpenInfo,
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
// forbids, with FFD_ERROR_ACCESS_DENIED (rule (3i)).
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
  if (!kel_format_dir_file_path(szDirFilePath, sizeof szDirFilePath, lpFileName_p)) return;  // refused later
  const DWORD dwDirAttributes = GetFileAttributesA(szDirFilePath);
  if (dwDirAttributes == INVALID_FILE_ATTRIBUTES) {
    // A new directory file without its ".DIR" may be another dictation's
    // write-back under way, which the opening would remove.
    char szNewDirFilePath[MAX_PATH] = {};
    if (!kel_format_dir_new_file_path(szNewDirFilePath, sizeof szNewDirFilePath, szDirFilePath) ||
        GetFileAttributesA(szNewDirFilePath) == INVALID_FILE_ATTRIBUTES)
      return;
  } else if (dwDirAttributes &
             (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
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
        const size_t nStem = pszDot ? static_cast<size_t>(pszDot - findData.cFileName)
                                    : std::strlen(findData.cFileName);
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
    const int nLen =
        std::snprintf(szOther, sizeof szOther, "%s%s%s", parts.szDrive, parts.szDir, name.c_str());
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
