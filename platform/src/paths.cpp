// Path services: full paths, the temporary and system directories, and the
// C run time's path splitting.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace kelplat {
namespace {

// Copies text into a caller's buffer by the platform's rule for these
// services: the length without the zero when it fits, else the size needed
// with the zero (and the buffer is left alone).
DWORD answer_text(const std::string &text, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || text.size() >= size) return static_cast<DWORD>(text.size() + 1);
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// Joins a relative path to the working directory and resolves ".", ".."
// and repeated separators by the text alone. A trailing separator stays.
std::string normalise(const std::string &cwd, const std::string &path) {
  std::string whole = path[0] == '/' ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    std::string part = whole.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string &part : parts) out += "/" + part;
  if (out.empty() || path.back() == '/') out += "/";
  return out;
}

std::string env_or(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace
}  // namespace kelplat

using namespace kelplat;

namespace {
DWORD full_path_of(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR *lpFilePart);
}  // namespace

// Resolves relative to the current directory without touching the disk, so
// the file need not exist. lpFilePart points at the name part in lpBuffer,
// or is null when the path ends with a separator. Input of MAX_PATH
// characters or more fails with ERROR_PATH_NOT_FOUND, an empty one too.
extern "C" DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR *lpFilePart) {
  DWORD error = 0;
  if (fault_hit("GetFullPathNameA", &error)) {
    SetLastError(error);
    return 0;
  }
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t len = strnlen(lpFileName, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  return answer_without_throwing(
      DWORD{0}, [&] { return full_path_of(lpFileName, nBufferLength, lpBuffer, lpFilePart); });
}

namespace {

DWORD full_path_of(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR *lpFilePart) {
  std::string cwd;
  if (lpFileName[0] != '/') {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) {
      set_last_error_from_errno(errno);
      return 0;
    }
    cwd = buf;
  }
  std::string full = normalise(cwd, lpFileName);
  DWORD result = answer_text(full, lpBuffer, nBufferLength);
  if (result < nBufferLength && lpBuffer != nullptr && lpFilePart != nullptr) {
    size_t name = full.find_last_of('/') + 1;
    *lpFilePart = name < full.size() ? lpBuffer + name : nullptr;
  }
  return result;
}

}  // namespace

// TMPDIR, else /tmp, always with a trailing separator.
extern "C" DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
  DWORD error = 0;
  if (fault_hit("GetTempPathA", &error)) {
    SetLastError(error);
    return 0;
  }
  return answer_without_throwing(DWORD{0}, [&] {
    std::string dir = env_or("TMPDIR", "/tmp");
    if (dir.back() != '/') dir += '/';
    return answer_text(dir, lpBuffer, nBufferLength);
  });
}

// The setting KEL_SYSTEM_DIR, else /etc, without a trailing separator.
extern "C" UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  DWORD error = 0;
  if (fault_hit("GetSystemDirectoryA", &error)) {
    SetLastError(error);
    return 0;
  }
  return answer_without_throwing(UINT{0}, [&] {
    std::string dir = env_or("KEL_SYSTEM_DIR", "/etc");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return static_cast<UINT>(answer_text(dir, lpBuffer, uSize));
  });
}

namespace {

// One output of _splitpath_s: null with size 0 means "not wanted".
struct SplitOut {
  char *buffer;
  size_t size;
  bool valid() const { return buffer ? size > 0 : size == 0; }
  void clear() const {
    if (buffer) buffer[0] = '\0';
  }
  bool fits(size_t len) const { return buffer == nullptr || len < size; }
  void put(const char *text, size_t len) const {
    if (buffer == nullptr) return;
    memcpy(buffer, text, len);
    buffer[len] = '\0';
  }
};

}  // namespace

// Directory up to and including the last separator; in the rest, the
// extension from its last dot (a leading-dot name such as ".bashrc" is all
// extension, as the platform splits it). No drives on this system.
extern "C" int _splitpath_s(const char *path, char *drive, size_t driveNumberOfElements, char *dir,
                            size_t dirNumberOfElements, char *fname, size_t nameNumberOfElements, char *ext,
                            size_t extNumberOfElements) {
  const SplitOut outs[] = {{drive, driveNumberOfElements},
                           {dir, dirNumberOfElements},
                           {fname, nameNumberOfElements},
                           {ext, extNumberOfElements}};
  const SplitOut &outDrive = outs[0], &outDir = outs[1], &outName = outs[2], &outExt = outs[3];
  auto fail = [&](int err) {
    for (const SplitOut &o : outs)
      if (o.valid()) o.clear();
    errno = err;
    return err;
  };
  if (path == nullptr) return fail(EINVAL);
  for (const SplitOut &o : outs)
    if (!o.valid()) return fail(EINVAL);

  const size_t len = strlen(path);
  const char *slash = strrchr(path, '/');
  const size_t dirLen = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  const char *rest = path + dirLen;
  const char *dot = strrchr(rest, '.');
  const size_t nameLen = dot ? static_cast<size_t>(dot - rest) : len - dirLen;
  const size_t extLen = dot ? len - dirLen - nameLen : 0;

  if (!outDrive.fits(0) || !outDir.fits(dirLen) || !outName.fits(nameLen) || !outExt.fits(extLen))
    return fail(ERANGE);
  outDrive.put("", 0);
  outDir.put(path, dirLen);
  outName.put(rest, nameLen);
  outExt.put(rest + nameLen, extLen);
  return 0;
}
