// The calling thread's last error, and the one mapping from errno to it.
#include <cerrno>

#include "internal.h"

namespace {
// In the static TLS block: a library the host loads at run time then needs
// no dynamic TLS lookup for it (and the leak checker's walk of dynamic TLS
// blocks, which some C libraries' layouts confuse, never meets it).
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_lastError = 0;
}

extern "C" DWORD GetLastError(void) { return t_lastError; }
extern "C" void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

namespace kelplat {

DWORD error_from_errno(int err) {
  switch (err) {
    case 0: return NO_ERROR;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ELOOP: return ERROR_BAD_PATHNAME;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

void set_last_error_from_errno(int err) { SetLastError(error_from_errno(err)); }

}  // namespace kelplat
