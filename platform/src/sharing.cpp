// Share modes as open-file-description locks (see sharing.h).
#include "sharing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

namespace kelplat {
namespace {

// One reserved byte per mark, far beyond any real file size.
constexpr off_t kMarkBase = 0x7fffffff00000000;
enum Mark : int { HasRead, HasWrite, HasDelete, DeniesRead, DeniesWrite, DeniesDelete, kMarks };

struct flock mark_lock(Mark mark, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkBase + mark;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for OFD locks
  return fl;
}

// True when another opening holds the mark; errno is set when the probe
// itself fails (then *failed is set).
bool held_elsewhere(int fd, Mark mark, bool *failed) {
  struct flock fl = mark_lock(mark, F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    *failed = true;
    return false;
  }
  return fl.l_type != F_UNLCK;
}

}  // namespace

ShareGate::ShareGate(int fd) : fd_(fd), held_(false) {
  int rc;
  do rc = flock(fd_, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  held_ = rc == 0;
}

ShareGate::~ShareGate() {
  if (held_) flock(fd_, LOCK_UN);
}

DWORD share_acquire(int fd, DWORD access, DWORD share, bool wantsDelete) {
  const bool reads = access & GENERIC_READ, writes = access & GENERIC_WRITE;
  // What this opening has, and what its share mode denies the others.
  bool mine[kMarks] = {};
  mine[HasRead] = reads;
  mine[HasWrite] = writes;
  mine[HasDelete] = wantsDelete;
  mine[DeniesRead] = !(share & FILE_SHARE_READ);
  mine[DeniesWrite] = !(share & FILE_SHARE_WRITE);
  mine[DeniesDelete] = !(share & FILE_SHARE_DELETE);

  // A mark of mine conflicts with its opposite held by another opening.
  static constexpr Mark kOpposite[kMarks] = {DeniesRead, DeniesWrite, DeniesDelete,
                                             HasRead,    HasWrite,    HasDelete};
  bool failed = false;
  for (int m = 0; m < kMarks; ++m) {
    if (mine[m] && held_elsewhere(fd, kOpposite[m], &failed)) return ERROR_SHARING_VIOLATION;
    if (failed) return error_from_errno(errno);
  }
  for (int m = 0; m < kMarks; ++m) {
    if (!mine[m]) continue;
    struct flock fl = mark_lock(static_cast<Mark>(m), F_RDLCK);
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      return (errno == EAGAIN || errno == EACCES) ? ERROR_SHARING_VIOLATION
                                                  : error_from_errno(errno);
    }
  }
  return NO_ERROR;
}

DWORD share_check_delete(int fd) {
  bool failed = false;
  if (held_elsewhere(fd, DeniesDelete, &failed)) return ERROR_SHARING_VIOLATION;
  return failed ? error_from_errno(errno) : NO_ERROR;
}

}  // namespace kelplat
