/*
 * sidefiles.h - the names of a dictation's side files, one rule each, for
 * the driver and for kelwav alike: the edit directory file beside the wave
 * file (the wave file's path without its extension, then ".DIR") and the
 * copies of a rebuild ("<wave file name>_<UUID>.recovery" in the wave
 * file's folder). Plain C++ on narrow strings, without platform types, so
 * that the tool can include it too.
 */
#ifndef KEL_SIDEFILES_H
#define KEL_SIDEFILES_H

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#define KEL_DIR_FILE_EXTENSION ".DIR"
#define KEL_RECOVERY_SUFFIX ".recovery"
// Characters of a UUID's text form: hex digits in groups of 8-4-4-4-12.
#define KEL_UUID_TEXT_LENGTH 36

// Whether c ends a folder (or, on Windows, a drive) in a path.
inline bool kel_is_path_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/' || c == ':';
#else
  return c == '/';
#endif
}

// How much of the wave file's path the name of its directory file keeps:
// all of it but the extension of its last component (from that
// component's last dot on). 0 when the last component has no name before
// its extension, or is empty: such a path has no directory file.
inline size_t kel_dir_file_stem_length(const char *pszWavePath) {
  const size_t nLength = std::strlen(pszWavePath);
  size_t nStart = nLength;  // the last component's first character
  while (nStart > 0 && !kel_is_path_separator(pszWavePath[nStart - 1])) --nStart;
  size_t nDot = nLength;
  for (size_t i = nStart; i < nLength; ++i)
    if (pszWavePath[i] == '.') nDot = i;
  return nDot == nStart ? 0 : nDot;
}

// Writes the path of the wave file's directory file into pszDirPath, a
// buffer of nSize bytes; false when it does not fit.
inline bool kel_format_dir_file_path(const char *pszWavePath, char *pszDirPath, size_t nSize) {
  const int nLength = std::snprintf(pszDirPath, nSize, "%.*s%s", static_cast<int>(kel_dir_file_stem_length(pszWavePath)),
                                    pszWavePath, KEL_DIR_FILE_EXTENSION);
  if (nLength >= 0 && static_cast<size_t>(nLength) < nSize) return true;
  if (nSize > 0) pszDirPath[0] = '\0';
  return false;
}

// Whether pszTail is "_<UUID>.recovery": what follows the wave file's name
// in the name of a copy.
inline bool kel_is_recovery_tail(const char *pszTail) {
  if (pszTail[0] != '_') return false;
  const char *pszUuid = pszTail + 1;
  for (size_t i = 0; i < KEL_UUID_TEXT_LENGTH; ++i) {
    const char c = pszUuid[i];
    const bool bHyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (bHyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return std::strcmp(pszUuid + KEL_UUID_TEXT_LENGTH, KEL_RECOVERY_SUFFIX) == 0;
}

// Whether pszCandidate names a copy of the wave file named pszWaveName (a
// file name, without its folder).
inline bool kel_is_recovery_name_of(const char *pszCandidate, const char *pszWaveName) {
  const size_t nName = std::strlen(pszWaveName);
  return std::strncmp(pszCandidate, pszWaveName, nName) == 0 && kel_is_recovery_tail(pszCandidate + nName);
}

// The length of the wave file's name in the name of a copy, or 0 when
// pszCandidate names no copy.
inline size_t kel_recovery_wave_name_length(const char *pszCandidate) {
  const size_t nTail = 1 + KEL_UUID_TEXT_LENGTH + (sizeof KEL_RECOVERY_SUFFIX - 1);
  const size_t nLength = std::strlen(pszCandidate);
  if (nLength <= nTail || !kel_is_recovery_tail(pszCandidate + nLength - nTail)) return 0;
  return nLength - nTail;
}

#endif
