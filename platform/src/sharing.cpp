// Share modes as open-file-description locks (see sharing.h).
#include "sharing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal.h"

namespace kelplat {
namespace {

// One reserved byte per combination of marks, far beyond any real file size:
// an opening locks the single byte kShareBase + (its marks as bits), so one
// probe over the whole range answers "nobody else" and one lock takes all.
constexpr off_t kShareBase = 0x7fffffff00000000;
enum Mark : unsigned { HasRead, HasWrite, HasDelete, DeniesRead, DeniesWrite, DeniesDelete, kMarks };
constexpr unsigned kStates = 1u << kMarks;
constexpr unsigned kHasBits = 0x07u;  // the "has" marks; each "denies" mark sits three above

constexpr unsigned bit(Mark mark) { return 1u << mark; }

// Two openings conflict when one has an access the other denies.
bool conflicts(unsigned a, unsigned b) {
  return ((a & kHasBits) & (b >> 3)) != 0 || ((b & kHasBits) & (a >> 3)) != 0;
}

struct flock share_lock(short type, unsigned first, unsigned count) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareBase + first;
  fl.l_len = count;
  fl.l_pid = 0;  // required for OFD locks
  return fl;
}

// True when another opening holds a state for which refused(state) is true.
// A probe reports one lock of another opening in the range; the range is
// then searched on both sides of it, so an unrelated holder costs two more
// probes and a range that nobody holds costs one. errno is set and *failed
// is set when a probe itself fails.
template <typename Refused>
bool held_elsewhere(int fd, Refused refused, bool *failed) {
  struct Range {
    unsigned lo, hi;
  } stack[kStates + 1];
  size_t depth = 0;
  stack[depth++] = {0, kStates};
  while (depth > 0) {
    const Range r = stack[--depth];
    struct flock fl = share_lock(F_WRLCK, r.lo, r.hi - r.lo);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
      *failed = true;
      return false;
    }
    if (fl.l_type == F_UNLCK) continue;
    // The holder's lock, cut to the range searched (a length of 0 runs to
    // the end of the file).
    const off_t from = std::max<off_t>(fl.l_start, kShareBase + r.lo);
    const off_t to = fl.l_len == 0 ? kShareBase + r.hi
                                   : std::min<off_t>(fl.l_start + fl.l_len, kShareBase + r.hi);
    const unsigned lo = static_cast<unsigned>(from - kShareBase);
    const unsigned hi = std::max(lo + 1, static_cast<unsigned>(to - kShareBase));
    for (unsigned state = lo; state < hi; ++state)
      if (refused(state)) return true;
    if (r.lo < lo) stack[depth++] = {r.lo, lo};
    if (hi < r.hi) stack[depth++] = {hi, r.hi};
  }
  return false;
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
  // What this opening has, and what its share mode denies the others.
  unsigned mine = 0;
  if (access & GENERIC_READ) mine |= bit(HasRead);
  if (access & GENERIC_WRITE) mine |= bit(HasWrite);
  if (wantsDelete) mine |= bit(HasDelete);
  if (!(share & FILE_SHARE_READ)) mine |= bit(DeniesRead);
  if (!(share & FILE_SHARE_WRITE)) mine |= bit(DeniesWrite);
  if (!(share & FILE_SHARE_DELETE)) mine |= bit(DeniesDelete);
  if (mine == 0) return NO_ERROR;  // has nothing, denies nothing: nobody can mind

  bool failed = false;
  if (held_elsewhere(
          fd, [mine](unsigned other) { return conflicts(mine, other); }, &failed))
    return ERROR_SHARING_VIOLATION;
  if (failed) return error_from_errno(errno);
  struct flock fl = share_lock(F_RDLCK, mine, 1);
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    return (errno == EAGAIN || errno == EACCES) ? ERROR_SHARING_VIOLATION : error_from_errno(errno);
  }
  return NO_ERROR;
}

DWORD share_check_delete(int fd) {
  bool failed = false;
  if (held_elsewhere(
          fd, [](unsigned other) { return (other & bit(DeniesDelete)) != 0; }, &failed))
    return ERROR_SHARING_VIOLATION;
  return failed ? error_from_errno(errno) : NO_ERROR;
}

}  // namespace kelplat
