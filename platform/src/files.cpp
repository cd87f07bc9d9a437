// Kernel file services over POSIX descriptors: CreateFileA with share modes
// and dispositions, ReadFile, WriteFile, file pointer and size, and the
// deletion and renaming of files, which respect the share modes of the
// file's openings.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "handles.h"
#include "internal.h"
#include "sharing.h"
#include "winlayer_test.h"

namespace kelplat {
namespace {

// Paths of MAX_PATH characters or more are refused, never truncated. The
// platform's narrow services answer a path-not-found for them, which the
// driver takes for an invalid path.
bool path_is_usable(LPCSTR path, DWORD *error) {
  if (path == nullptr) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  size_t len = strnlen(path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  return true;
}

// The error of a failed call on a path: a missing file is ERROR_FILE_NOT_FOUND
// only when its directory exists, as on the platform.
DWORD path_error(const char *path, int err) {
  if (err == ENOENT) {
    char dir[MAX_PATH] = ".";  // the path is shorter than MAX_PATH
    if (const char *slash = strrchr(path, '/')) {
      const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
      memcpy(dir, path, n);
      dir[n] = '\0';
    }
    struct stat st {};
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return error_from_errno(ENOTDIR);
  }
  return error_from_errno(err);
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Files this process created or renamed whose folder has not been flushed
// since: their first FlushFileBuffers flushes the folder too, so that a
// flushed file is found under its name after a power cut.
std::mutex g_unflushedNamesMutex;
std::set<std::pair<dev_t, ino_t>> g_unflushedNames;

void note_unflushed_name(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  try {
    std::lock_guard<std::mutex> lock(g_unflushedNamesMutex);
    g_unflushedNames.emplace(st.st_dev, st.st_ino);
  } catch (const std::bad_alloc &) {
    // then its flush leaves the folder alone, as it did before
  }
}

bool take_unflushed_name(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  std::lock_guard<std::mutex> lock(g_unflushedNamesMutex);
  return g_unflushedNames.erase({st.st_dev, st.st_ino}) != 0;
}

void forget_unflushed_name(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_unflushedNamesMutex);
  g_unflushedNames.erase({st.st_dev, st.st_ino});
}

// Opens the path for CreateFileA's disposition. *existed tells whether the
// file was there before. Creation happens without truncation: a file is
// truncated only after its share modes allowed this opening.
int open_for_disposition(LPCSTR path, int mode, DWORD disposition, bool *existed, mode_t create_mode) {
  const int base = mode | O_CLOEXEC | O_NOCTTY;
  // Called with O_NOFOLLOW for FILE_FLAG_OPEN_REPARSE_POINT; O_CREAT | O_EXCL
  // never follows a link anyway.
  switch (disposition) {
    case CREATE_NEW: *existed = false; return open(path, base | O_CREAT | O_EXCL, create_mode);
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING: *existed = true; return open(path, base);
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // Either create it or open what is there; retry if it comes and goes.
      for (int tries = 0; tries < 16; ++tries) {
        int fd = open(path, base | O_CREAT | O_EXCL, create_mode);
        if (fd >= 0 || errno != EEXIST) {
          *existed = false;
          return fd;
        }
        fd = open(path, base);
        if (fd >= 0 || errno != ENOENT) {
          *existed = true;
          return fd;
        }
      }
      errno = EAGAIN;
      return -1;
    default: errno = EINVAL; return -1;
  }
}

}  // namespace

int flush_folder_of(const char *path) {
  char folder[PATH_MAX] = ".";
  if (const char *slash = strrchr(path, '/')) {
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= sizeof folder) return ENAMETOOLONG;
    memcpy(folder, path, n);
    folder[n] = '\0';
  }
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc;
  do rc = fsync(fd);
  while (rc != 0 && errno == EINTR);
  const int err = rc != 0 ? errno : 0;
  close(fd);
  // Some file systems cannot flush a folder; their names need no flush then.
  if (err == EINVAL || err == EROFS) return 0;
  if (err == 0) powerloss_folder_flushed(path);
  return err;
}

bool FileObject::release() {
  bool ok = true;
  int err = 0;
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) {
    // Delete the file this handle has open, under whatever name it has now.
    char link[64], name[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, name, PATH_MAX);
    const char *target = path.c_str();
    if (n > 0) {
      name[n] = '\0';
      target = name;
    }
    struct stat mine {
    }, named{};
    if (fstat(fd, &mine) == 0 && stat(target, &named) == 0 && same_file(mine, named)) {
      powerloss_touch(target);
      if (unlink(target) != 0) {
        ok = false;
        err = errno;
      }
    }
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  fd = -1;
  errno = err;
  return ok;
}

namespace {

// The file behind a handle for a service that needs this access: null, with
// the last error set, when an armed fault fails the call (service is the
// service's own name, a string literal), the handle is no open file, or the
// opening lacks the access.
FileObject *file_for(const char *service, HANDLE handle, DWORD access) {
  DWORD error = 0;
  if (fault_hit(service, &error)) {
    SetLastError(error);
    return nullptr;
  }
  FileObject *file = file_from_handle(handle);
  if (file != nullptr && !(file->access & access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return file;
}

}  // namespace

}  // namespace kelplat

using namespace kelplat;

// Share modes are checked before anything changes: a refused CREATE_ALWAYS
// or TRUNCATE_EXISTING leaves the file's content alone. A write-only opening
// is opened for reading too (its locks need it); ReadFile still refuses it.
// CREATE_ALWAYS and OPEN_ALWAYS of an existing file succeed with the last
// error ERROR_ALREADY_EXISTS, and with 0 when they create it, as documented
// for the platform.
extern "C" HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  DWORD error = 0;
  if (fault_hit("CreateFileA", &error) || !path_is_usable(lpFileName, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
      (dwCreationDisposition == TRUNCATE_EXISTING && !(dwDesiredAccess & GENERIC_WRITE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  // The handle's object is made and listed before the file is touched, so
  // that a lack of memory never leaves a file created or truncated behind a
  // failure. Until the file is open the listed object has no descriptor.
  std::unique_ptr<FileObject> file(new (std::nothrow) FileObject());
  if (file == nullptr || !answer_without_throwing(false, [&] {
        file->path = lpFileName;
        return true;
      })) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = register_handle(file.get());
  if (handle == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  auto fail = [&](DWORD failure) {
    unregister_handle(handle);
    SetLastError(failure);
    return INVALID_HANDLE_VALUE;
  };

  const bool writes = dwDesiredAccess & GENERIC_WRITE;
  // Not through a link: the link itself is no file this layer can open, so
  // a link, like anything but a regular file, is refused. Every opening is
  // non-blocking until the file is known to be one that opens, so that a
  // FIFO cannot hang the call waiting for its other end (for writing
  // without a reader, open itself refuses it with ENXIO).
  const bool noLinks = dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT;
  bool existed = false;
  if (writes || dwCreationDisposition != OPEN_EXISTING) powerloss_touch(lpFileName);
  int fd = open_for_disposition(lpFileName,
                                (writes ? O_RDWR : O_RDONLY) | O_NONBLOCK | (noLinks ? O_NOFOLLOW : 0),
                                dwCreationDisposition, &existed, creation_mode(lpSecurityAttributes));
  if (fd < 0)
    return fail((noLinks && errno == ELOOP) || errno == ENXIO ? ERROR_ACCESS_DENIED
                                                              : path_error(lpFileName, errno));
  // A directory fails as on the platform (for writing, open refuses it
  // already); a FIFO, a socket or a block device is no file to open; a
  // character device opens, as the platform's NUL does.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = error_from_errno(errno);
    close(fd);
    return fail(error);
  }
  if (!S_ISREG(st.st_mode) && (noLinks || !S_ISCHR(st.st_mode))) {
    close(fd);
    return fail(ERROR_ACCESS_DENIED);
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    error = error_from_errno(errno);
    close(fd);
    return fail(error);
  }
  // A file made by this call takes the template's permissions, and its group
  // where the caller may give it that group.
  if (!existed && hTemplateFile != nullptr && hTemplateFile != INVALID_HANDLE_VALUE) {
    FileObject *templ = file_from_handle(hTemplateFile);
    struct stat ts {
    }, mine{};
    if (templ != nullptr && fstat(templ->fd, &ts) == 0 && fstat(fd, &mine) == 0) {
      if (ts.st_gid != mine.st_gid && fchown(fd, static_cast<uid_t>(-1), ts.st_gid) != 0) {
        // not a member of that group: the file keeps the caller's group
      }
      if (fchmod(fd, ts.st_mode & 0777) != 0) {
        error = error_from_errno(errno);
        close(fd);
        unlink(lpFileName);
        return fail(error);
      }
    }
  }

  {
    ShareGate gate(fd);
    error = share_acquire(fd, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE);
    const bool truncates =
        existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING);
    if (error == NO_ERROR && truncates) {
      powerloss_before_change(fd);
      if (ftruncate(fd, 0) != 0) error = error_from_errno(errno);
      else powerloss_truncated(fd, 0);
    }
  }
  if (error != NO_ERROR) {
    close(fd);
    return fail(error);
  }

  file->fd = fd;
  file->access = dwDesiredAccess;
  file->share = dwShareMode;
  file->flags = dwFlagsAndAttributes;
  if (!existed) note_unflushed_name(fd);
  file.release();
  if (dwCreationDisposition == CREATE_NEW) SetLastError(NO_ERROR);
  if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
    SetLastError(existed ? ERROR_ALREADY_EXISTS : NO_ERROR);
  return handle;
}

// The volume serial number is the device folded to 32 bits, the file index
// the inode: together they tell two files of one machine apart.
extern "C" BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
  DWORD error = 0;
  if (fault_hit("GetFileInformationByHandle", &error)) {
    SetLastError(error);
    return FALSE;
  }
  FileObject *file = file_from_handle(hFile);
  if (file == nullptr) return FALSE;
  if (lpFileInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st {};
  if (fstat(file->fd, &st) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  info.dwFileAttributes = S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DEVICE;
  info.ftCreationTime = filetime_of(st.st_ctim);
  info.ftLastAccessTime = filetime_of(st.st_atim);
  info.ftLastWriteTime = filetime_of(st.st_mtim);
  const uint64_t device = static_cast<uint64_t>(st.st_dev), index = static_cast<uint64_t>(st.st_ino);
  info.dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info.nFileSizeLow = static_cast<DWORD>(size);
  info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info.nFileIndexHigh = static_cast<DWORD>(index >> 32);
  info.nFileIndexLow = static_cast<DWORD>(index);
  *lpFileInformation = info;
  return TRUE;
}

extern "C" DWORD GetFileAttributesA(LPCSTR lpFileName) {
  DWORD error = 0;
  if (fault_hit("GetFileAttributesA", &error) || !path_is_usable(lpFileName, &error)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st {};
  if (lstat(lpFileName, &st) != 0) {
    SetLastError(path_error(lpFileName, errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_NORMAL;
  return FILE_ATTRIBUTE_DEVICE;
}

// Reads up to the count; fewer bytes (0 at the end) is a success.
extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                         LPDWORD lpNumberOfBytesRead, LPOVERLAPPED) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  FileObject *file = file_for("ReadFile", hFile, GENERIC_READ);
  if (file == nullptr) return FALSE;
  if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Nothing lies past the largest offset: a count that would run beyond it
  // reads up to it.
  DWORD want = nNumberOfBytesToRead;
  if (file->pos > INT64_MAX - static_cast<int64_t>(want)) want = static_cast<DWORD>(INT64_MAX - file->pos);
  DWORD done = 0;
  BOOL ok = TRUE;
  while (done < want) {
    ssize_t n = pread(file->fd, static_cast<char *>(lpBuffer) + done, want - done,
                      static_cast<off_t>(file->pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_last_error_from_errno(errno);
      ok = FALSE;
      break;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  file->pos += done;
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  return ok;
}

// Writes all bytes or fails; the count then tells how many got written.
// A full disk is ERROR_DISK_FULL.
extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  FileObject *file = file_for("WriteFile", hFile, GENERIC_WRITE);
  if (file == nullptr) return FALSE;
  if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (file->pos > INT64_MAX - static_cast<int64_t>(nNumberOfBytesToWrite)) {
    set_last_error_from_errno(EFBIG);  // nothing fits past the largest offset
    return FALSE;
  }
  DWORD done = 0;
  BOOL ok = TRUE;
  if (powerloss_on()) powerloss_before_change(file->fd);
  int64_t keep = 0;
  int tornExit = 0;
  if (torn_write_armed(&keep, &tornExit)) {
    // A kill inside the write: what the kernel took before it stays.
    const size_t n = std::min<size_t>(static_cast<size_t>(keep), nNumberOfBytesToWrite);
    if (n > 0) {
      const ssize_t written = pwrite(file->fd, lpBuffer, n, static_cast<off_t>(file->pos));
      static_cast<void>(written);
    }
    _exit(tornExit);
  }
  while (done < nNumberOfBytesToWrite) {
    ssize_t n = pwrite(file->fd, static_cast<const char *>(lpBuffer) + done, nNumberOfBytesToWrite - done,
                       static_cast<off_t>(file->pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      set_last_error_from_errno(n == 0 ? ENOSPC : errno);
      ok = FALSE;
      break;
    }
    if (powerloss_on())
      powerloss_wrote(file->fd, file->pos + done, static_cast<const char *>(lpBuffer) + done,
                      static_cast<size_t>(n));
    done += static_cast<DWORD>(n);
  }
  file->pos += done;
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  return ok;
}

// Moves the file pointer; with lpDistanceToMoveHigh the distance is the
// signed 64-bit pair and the new position's high part goes back through it,
// without it the distance is the signed low part and the new position must
// fit 32 bits. A position before the start fails with ERROR_NEGATIVE_SEEK
// and leaves the pointer. A successful result of INVALID_SET_FILE_POINTER
// (low part of a large position) clears the last error, as on the platform.
extern "C" DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                DWORD dwMoveMethod) {
  DWORD error = 0;
  if (fault_hit("SetFilePointer", &error)) {
    SetLastError(error);
    return INVALID_SET_FILE_POINTER;
  }
  FileObject *file = file_from_handle(hFile);
  if (file == nullptr) return INVALID_SET_FILE_POINTER;
  int64_t distance =
      lpDistanceToMoveHigh
          ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                 static_cast<uint32_t>(lDistanceToMove))
          : lDistanceToMove;
  int64_t origin = 0;
  struct stat st {};
  switch (dwMoveMethod) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: origin = file->pos; break;
    case FILE_END: origin = fstat(file->fd, &st) == 0 ? st.st_size : -1; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
  }
  if (origin < 0) {
    set_last_error_from_errno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  if (distance < 0 && origin + distance < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (distance > 0 && origin > INT64_MAX - distance) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target = origin + distance;
  if (!lpDistanceToMoveHigh && target > 0xFFFFFFFFll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  file->pos = target;
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(target >> 32);
  DWORD low = static_cast<DWORD>(target);
  if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return low;
}

// The size's low part, the high part through lpFileSizeHigh. A successful
// result of INVALID_FILE_SIZE clears the last error, as on the platform.
extern "C" DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  DWORD error = 0;
  if (fault_hit("GetFileSize", &error)) {
    SetLastError(error);
    return INVALID_FILE_SIZE;
  }
  FileObject *file = file_from_handle(hFile);
  if (file == nullptr) return INVALID_FILE_SIZE;
  struct stat st {};
  if (fstat(file->fd, &st) != 0) {
    set_last_error_from_errno(errno);
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  DWORD low = static_cast<DWORD>(size);
  if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  return low;
}

// Cuts or extends the file to the file pointer. Needs write access.
extern "C" BOOL SetEndOfFile(HANDLE hFile) {
  FileObject *file = file_for("SetEndOfFile", hFile, GENERIC_WRITE);
  if (file == nullptr) return FALSE;
  powerloss_before_change(file->fd);
  if (ftruncate(file->fd, static_cast<off_t>(file->pos)) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  powerloss_truncated(file->fd, file->pos);
  return TRUE;
}

// Writes the file's data through to the disk (fsync). The first flush of a
// file this process created or renamed flushes its folder too, so that the
// file is found under its name after a power cut (the driver's rule (8d)
// rests on it). Needs write access.
namespace {
std::atomic<unsigned> g_slowFlushMs{0};  // kelplat_slow_flush
}

extern "C" void kelplat_slow_flush(unsigned ms) { g_slowFlushMs.store(ms, std::memory_order_relaxed); }

extern "C" BOOL FlushFileBuffers(HANDLE hFile) {
  FileObject *file = file_for("FlushFileBuffers", hFile, GENERIC_WRITE);
  if (file == nullptr) return FALSE;
  if (const unsigned ms = g_slowFlushMs.load(std::memory_order_relaxed))
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  int rc;
  do rc = fsync(file->fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  powerloss_flushed(file->fd);
  if (take_unflushed_name(file->fd)) {
    // Under the name it has now, which a rename may have changed.
    char link[64], name[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", file->fd);
    ssize_t n = readlink(link, name, PATH_MAX);
    const char *current = file->path.c_str();
    if (n > 0) {
      name[n] = '\0';
      current = name;
    }
    const int err = flush_folder_of(current);
    if (err != 0) {
      note_unflushed_name(file->fd);
      set_last_error_from_errno(err);
      return FALSE;
    }
  }
  return TRUE;
}

// The pseudo handle of the process: no object, only a value that
// DuplicateHandle knows.
extern "C" HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// A second descriptor of the same open file description: the locks that
// stand for the opening's share modes are the description's, so they hold
// until the last of the two is closed, as the platform's file object does.
extern "C" BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                HANDLE hTargetProcessHandle, HANDLE *lpTargetHandle,
                                DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/, DWORD dwOptions) {
  if (lpTargetHandle) *lpTargetHandle = nullptr;
  DWORD error = 0;
  if (fault_hit("DuplicateHandle", &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (lpTargetHandle == nullptr || hSourceProcessHandle != GetCurrentProcess() ||
      hTargetProcessHandle != GetCurrentProcess() || dwOptions != DUPLICATE_SAME_ACCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FileObject *source = file_from_handle(hSourceHandle);
  if (source == nullptr) return FALSE;
  std::unique_ptr<FileObject> copy(new (std::nothrow) FileObject());
  if (copy == nullptr || !answer_without_throwing(false, [&] {
        copy->path = source->path;
        return true;
      })) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const int fd = fcntl(source->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  copy->fd = fd;
  copy->access = source->access;
  copy->share = source->share;
  copy->flags = source->flags & ~static_cast<DWORD>(FILE_FLAG_DELETE_ON_CLOSE);
  copy->pos = source->pos;
  HANDLE handle = register_handle(copy.get());
  if (handle == nullptr) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  copy.release();
  *lpTargetHandle = handle;
  return TRUE;
}

namespace {

// Runs remove(path) for DeleteFileA and MoveFileA once no opening of the
// regular file at path denies delete, holding the share gate so that no
// opening slips in between. Symbolic links and directories are not probed.
template <typename Remove>
DWORD remove_unless_denied(const char *path, Remove remove) {
  struct stat named {};
  if (lstat(path, &named) != 0) return path_error(path, errno);
  if (S_ISREG(named.st_mode)) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd >= 0) {
      DWORD error;
      {
        ShareGate gate(fd);
        // Another file took the name meanwhile: report it busy, the
        // caller's retry finds the new one.
        struct stat opened {};
        error = fstat(fd, &opened) == 0 && !same_file(opened, named) ? ERROR_SHARING_VIOLATION
                                                                     : share_check_delete(fd);
        if (error == NO_ERROR) error = remove();
      }
      close(fd);
      return error;
    }
    // Unreadable: its openings cannot be probed; the removal decides.
  }
  return remove();
}

}  // namespace

// Deletes a file. ERROR_SHARING_VIOLATION while an opening lacks
// FILE_SHARE_DELETE; ERROR_ACCESS_DENIED for a directory.
extern "C" BOOL DeleteFileA(LPCSTR lpFileName) {
  DWORD error = 0;
  if (fault_hit("DeleteFileA", &error) || !path_is_usable(lpFileName, &error)) {
    SetLastError(error);
    return FALSE;
  }
  powerloss_touch(lpFileName);
  error = remove_unless_denied(lpFileName, [&]() -> DWORD {
    if (unlink(lpFileName) == 0) return NO_ERROR;
    return path_error(lpFileName, errno);
  });
  if (error != NO_ERROR) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

namespace {

// The rename of MoveFileA and MoveFileExA; replace allows an existing
// target (a regular file, not a folder).
DWORD rename_file(LPCSTR from, LPCSTR to, bool replace) {
  powerloss_touch(from);
  powerloss_touch(to);
  return remove_unless_denied(from, [&]() -> DWORD {
    int rc = replace ? rename(from, to) : renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (!replace && rc != 0 && errno == EINVAL) {
      // File systems without RENAME_NOREPLACE: a hard link refuses an
      // existing target just as well.
      rc = link(from, to);
      if (rc == 0 && unlink(from) != 0) {
        int err = errno;
        unlink(to);
        errno = err;
        rc = -1;
      }
    }
    if (rc == 0) return NO_ERROR;
    if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
    if (replace && errno == EISDIR) return ERROR_ACCESS_DENIED;
    // A missing target directory is a path error, a missing source not.
    if (errno == ENOENT && access(from, F_OK) == 0) return error_from_errno(ENOTDIR);
    return path_error(from, errno);
  });
}

}  // namespace

// Renames a file or directory, never over an existing target.
extern "C" BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
  DWORD error = 0;
  if (fault_hit("MoveFileA", &error) || !path_is_usable(lpExistingFileName, &error) ||
      !path_is_usable(lpNewFileName, &error)) {
    SetLastError(error);
    return FALSE;
  }
  error = rename_file(lpExistingFileName, lpNewFileName, false);
  if (error != NO_ERROR) {
    SetLastError(error);
    return FALSE;
  }
  // The renamed file's first flush makes its new name durable.
  int fd = open(lpNewFileName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    note_unflushed_name(fd);
    close(fd);
  }
  return TRUE;
}

// MoveFileA with MOVEFILE_REPLACE_EXISTING (over an existing file) and
// MOVEFILE_WRITE_THROUGH (returns once the rename, and every other change
// of names in the target's folder, is on the disk: the folder is flushed;
// a source in another folder has that folder flushed too; the driver's
// rule (7) rests on it). Other flags are refused with
// ERROR_INVALID_PARAMETER.
extern "C" BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  DWORD error = 0;
  if (fault_hit("MoveFileExA", &error) || !path_is_usable(lpExistingFileName, &error) ||
      !path_is_usable(lpNewFileName, &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  error = rename_file(lpExistingFileName, lpNewFileName, dwFlags & MOVEFILE_REPLACE_EXISTING);
  if (error == NO_ERROR && (dwFlags & MOVEFILE_WRITE_THROUGH)) {
    int err = flush_folder_of(lpNewFileName);
    const char *a = strrchr(lpExistingFileName, '/'), *b = strrchr(lpNewFileName, '/');
    const size_t la = a ? static_cast<size_t>(a - lpExistingFileName) : 0;
    const size_t lb = b ? static_cast<size_t>(b - lpNewFileName) : 0;
    if (err == 0 && (la != lb || strncmp(lpExistingFileName, lpNewFileName, la) != 0))
      err = flush_folder_of(lpExistingFileName);
    if (err == 0) forget_unflushed_name(lpNewFileName);
    // The rename is done; only its durability is in doubt.
    if (err != 0) error = error_from_errno(err);
  } else if (error == NO_ERROR) {
    int fd = open(lpNewFileName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      note_unflushed_name(fd);
      close(fd);
    }
  }
  if (error != NO_ERROR) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
