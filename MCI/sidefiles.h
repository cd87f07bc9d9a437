/*
 * sidefiles.h - the names of a dictation's side files, one rule each, for
 * the driver and for kelwav alike: the edit directory file beside the wave
 * file (the wave file's path without its extension, then ".DIR"), the new
 * directory file a write-back makes whole before it renames it over the
 * ".DIR" (the ".DIR" path, then ".new"), and the copies of a rebuild ("<wave file name>_<UUID>.recovery" in the wave
 * file's folder). Plain C++ on narrow strings, without platform types, so
 * that the tool and the tests can include it too.
 */
#ifndef KEL_SIDEFILES_H
#define KEL_SIDEFILES_H

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

#define KEL_DIR_FILE_EXTENSION ".DIR"
#define KEL_DIR_NEW_SUFFIX ".new"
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

// Writes the path of the wave file's directory file to pszOut, nOutSize
// bytes with the terminating zero: the wave file's path up to
// kel_dir_file_stem_length, then ".DIR". False, with pszOut empty, when the
// path has no directory file or its path does not fit.
inline bool kel_format_dir_file_path(char *pszOut, size_t nOutSize, const char *pszWavePath) {
  const size_t nStem = kel_dir_file_stem_length(pszWavePath);
  const size_t nLength = nStem + (sizeof KEL_DIR_FILE_EXTENSION - 1);
  if (nOutSize == 0) return false;
  pszOut[0] = '\0';
  if (nStem == 0 || nLength >= nOutSize) return false;
  std::memcpy(pszOut, pszWavePath, nStem);
  std::memcpy(pszOut + nStem, KEL_DIR_FILE_EXTENSION, sizeof KEL_DIR_FILE_EXTENSION);
  return true;
}

// The same as a string; empty when the path has no directory file.
inline std::string kel_dir_file_path(const std::string &wavePath) {
  std::string path(wavePath.size() + sizeof KEL_DIR_FILE_EXTENSION, '\0');
  if (!kel_format_dir_file_path(path.data(), path.size(), wavePath.c_str())) return std::string();
  path.resize(std::strlen(path.c_str()));
  return path;
}

// Writes the path of the new directory file beside the ".DIR" at
// pszDirPath to pszOut (nOutSize bytes with the terminating zero): the
// ".DIR" path, then ".new". False, with pszOut empty, when it does not fit.
// A new file left beside a ".DIR" was never renamed over it: it is no part
// of the directory and only ever removed.
inline bool kel_format_dir_new_file_path(char *pszOut, size_t nOutSize, const char *pszDirPath) {
  const size_t nLength = std::strlen(pszDirPath);
  if (nOutSize == 0) return false;
  pszOut[0] = '\0';
  if (nLength == 0 || nLength + sizeof KEL_DIR_NEW_SUFFIX > nOutSize) return false;
  std::memcpy(pszOut, pszDirPath, nLength);
  std::memcpy(pszOut + nLength, KEL_DIR_NEW_SUFFIX, sizeof KEL_DIR_NEW_SUFFIX);
  return true;
}

// The new directory file of the wave file at wavePath; empty when the path
// has no directory file.
inline std::string kel_dir_new_file_path(const std::string &wavePath) {
  const std::string dirPath = kel_dir_file_path(wavePath);
  if (dirPath.empty()) return dirPath;
  std::string path(dirPath.size() + sizeof KEL_DIR_NEW_SUFFIX, '\0');
  if (!kel_format_dir_new_file_path(path.data(), path.size(), dirPath.c_str())) return std::string();
  path.resize(std::strlen(path.c_str()));
  return path;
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
