// Searching a directory for file names: FindFirstFileA, FindNextFileA and
// FindClose. The wildcards are the platform's: '*' matches any run of
// characters, '?' one character; nothing else is special.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal.h"

namespace kelplat {

// 100-nanosecond intervals since 1601-01-01 UTC.
FILETIME filetime_of(const struct timespec &ts) {
  constexpr ULONGLONG kSecondsFrom1601To1970 = 11644473600ull;
  // For times before 1970 the cast wraps, and adding the offset wraps back: -1 second becomes
  // 11644473599.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(ts.tv_sec) + kSecondsFrom1601To1970) * 10000000ull +
                          static_cast<ULONGLONG>(ts.tv_nsec) / 100u;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

}  // namespace kelplat

namespace {

// A search lists its matches when it starts and hands them out one by one.
struct FindObject {
  // Filled completely by start_search and not changed afterwards, so files created or deleted
  // later do not affect a running search.
  std::vector<WIN32_FIND_DATAA> matches;
  size_t next = 0;
};

std::mutex g_findMutex;
// Holds bare addresses and does not own the objects; FindClose deletes them. Access it only under
// g_findMutex.
std::set<FindObject *> g_finds;  // live searches: a foreign handle is refused

// Greedy match that backtracks to the latest '*' only. For "*ab" against "aab", the star first
// takes nothing, 'b' fails on the second 'a', so the star takes one character and the rest
// matches.
bool wildcard_match(const char *pattern, const char *name) {
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*name) {
    if (*pattern == '?' || (*pattern != '*' && *pattern == *name)) {
      ++pattern;
      ++name;
    } else if (*pattern == '*') {
      // Tested after the literal case, which excludes '*' in the pattern, so a '*' in a file name
      // cannot use up the wildcard as a plain character.
      star = pattern++;
      resume = name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // Pattern left over here means the name was too short: "a?" does not match "a", while "a*" does.
  return *pattern == '\0';
}

// Declared ahead because FindFirstFileA calls it before its definition in the reopened unnamed
// namespace.
HANDLE start_search(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);

// Looks up the address without dereferencing it, so any value may be passed, INVALID_HANDLE_VALUE
// included.
FindObject *find_from_handle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_findMutex);
  auto *object = static_cast<FindObject *>(handle);
  return g_finds.count(object) ? object : nullptr;
}

}  // namespace

using namespace kelplat;

// Lists the entries of the pattern's directory whose names match its last
// component. No match: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND; a
// missing directory: ERROR_PATH_NOT_FOUND.
extern "C" HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  DWORD error = 0;
  if (fault_hit("FindFirstFileA", &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (lpFileName == nullptr || lpFindFileData == nullptr || *lpFileName == '\0' ||
      strnlen(lpFileName, MAX_PATH) >= MAX_PATH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return answer_without_throwing(INVALID_HANDLE_VALUE,
                                 [&] { return start_search(lpFileName, lpFindFileData); });
}

namespace {

HANDLE start_search(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  const std::string path(lpFileName);
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);

  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (d == nullptr) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_unique<FindObject>();
  // Matches keep readdir's order, unsorted, and "*" also yields "." and "..".
  while (struct dirent *entry = readdir(d.get())) {
    if (!wildcard_match(pattern.c_str(), entry->d_name)) continue;
    const std::string full = dir + "/" + entry->d_name;
    struct stat st {};
    // lstat describes a symbolic link itself, so a link to a directory is not marked as a
    // directory.
    if (lstat(full.c_str(), &st) != 0) continue;  // gone meanwhile
    WIN32_FIND_DATAA data{};
    data.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    data.ftCreationTime = filetime_of(st.st_ctim);
    data.ftLastAccessTime = filetime_of(st.st_atim);
    data.ftLastWriteTime = filetime_of(st.st_mtim);
    // A size of 5368709120 bytes splits into high 1 and low 1073741824.
    data.nFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(st.st_size) >> 32);
    data.nFileSizeLow = static_cast<DWORD>(st.st_size);
    // Keeps the strcpy below within cFileName, terminator included; a longer name is left out of
    // the results.
    if (strlen(entry->d_name) >= sizeof data.cFileName) continue;
    std::strcpy(data.cFileName, entry->d_name);
    object->matches.push_back(data);
  }
  d.reset();
  if (object->matches.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = object->matches[0];
  // Entry 0 has just been handed out, so FindNextFileA continues at 1.
  object->next = 1;
  {
    std::lock_guard<std::mutex> lock(g_findMutex);
    // Listed before release(): if the insertion throws, the unique_ptr still frees the object.
    g_finds.insert(object.get());
  }
  return object.release();
}

}  // namespace

// The next match; FALSE with ERROR_NO_MORE_FILES after the last one.
extern "C" BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  DWORD error = 0;
  if (fault_hit("FindNextFileA", &error)) {
    SetLastError(error);
    return FALSE;
  }
  FindObject *object = find_from_handle(hFindFile);
  if (object == nullptr || lpFindFileData == nullptr) {
    // A bad handle takes precedence over a null result pointer.
    SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The search stays listed after its last match, so it still needs FindClose.
  if (object->next >= object->matches.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = object->matches[object->next++];
  return TRUE;
}

extern "C" BOOL FindClose(HANDLE hFindFile) {
  FindObject *object = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_findMutex);
    auto it = g_finds.find(static_cast<FindObject *>(hFindFile));
    if (it != g_finds.end()) {
      object = *it;
      // Finding and erasing under one lock lets only one caller obtain the object to delete; a
      // second close gets ERROR_INVALID_HANDLE.
      g_finds.erase(it);
    }
  }
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete object;
  return TRUE;
}
