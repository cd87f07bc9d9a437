/*
 * sharing.h - share modes between openings of one file, in this process or
 * another, kept as open-file-description locks.
 *
 * Each opening holds a shared (read) lock on one byte of a reserved range
 * far beyond any real file size. The byte stands for the opening's state:
 * six bits for "has read access", "has write access", "has delete access"
 * (DELETE_ON_CLOSE) and, for what its share mode leaves out, "denies read",
 * "denies write", "denies delete". A new opening first probes with
 * F_OFD_GETLK whether another opening holds a state that conflicts with it
 * (one probe over the whole range when nobody else has the file open), then
 * takes its own byte. A whole-file flock on the new descriptor makes probe
 * and take one step against every other opening doing the same. Closing the
 * descriptor gives the lock back.
 *
 * OFD locks belong to the open file description, not to the process: they
 * vanish only when that opening is closed. Plain POSIX record locks would
 * vanish when any descriptor of the file is closed, so they are not used.
 * The descriptor must be open for reading (shared locks require it).
 */
#ifndef KEL_WINLAYER_SHARING_H
#define KEL_WINLAYER_SHARING_H

#include "winlayer.h"

namespace kelplat {

// Holds the probe-and-take step against other openings of the same file.
class ShareGate {
 public:
  explicit ShareGate(int fd);
  ~ShareGate();
  ShareGate(const ShareGate &) = delete;
  ShareGate &operator=(const ShareGate &) = delete;

 private:
  int fd_;
  bool held_;
};

// Under a ShareGate: answers NO_ERROR and takes the opening's locks, or
// ERROR_SHARING_VIOLATION when another opening conflicts, or an errno-mapped
// error when the locks cannot be used. wantsDelete is true for
// DELETE_ON_CLOSE.
DWORD share_acquire(int fd, DWORD access, DWORD share, bool wantsDelete);

// Under a ShareGate on a descriptor of the file: NO_ERROR when no opening
// denies delete (so the file may be deleted or renamed), else
// ERROR_SHARING_VIOLATION.
DWORD share_check_delete(int fd);

}  // namespace kelplat

#endif
