/*
 * internal.h - shared pieces of the platform layer's own sources.
 */
#ifndef KEL_WINLAYER_INTERNAL_H
#define KEL_WINLAYER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <new>

#include "winlayer.h"

namespace kelplat {

// The one mapping from errno to the platform's system error codes.
DWORD error_from_errno(int err);

// Sets the last error from errno (through error_from_errno).
void set_last_error_from_errno(int err);

// Counts one call of the named service for fault injection; the name must be
// a string literal (its address is cached). Answers true when an armed fault
// makes this call fail; the error to report is then in *error. An armed exit
// fault ends the process inside this call.
bool fault_hit(const char *service, DWORD *error);
// Whether the WriteFile call under way is the torn write a test armed
// (kelplat_fault_arm_torn): the bytes it keeps and the exit code then.
bool torn_write_armed(int64_t *keep, int *exit_code);

// The power-loss mode of the tests (powerloss.cpp), inert until a test
// begins it. powerloss_call counts every platform call (from fault_hit) and
// makes an armed cut there. A service that changes a name touches it first;
// one that writes or cuts a file reports the change after it succeeded
// (powerloss_before_change before it, so that the content it replaces is
// known); a flush reports what it made durable.
bool powerloss_on();
void powerloss_call();
void powerloss_reset_calls();
void powerloss_touch(const char *path);
void powerloss_before_change(int fd);
void powerloss_wrote(int fd, int64_t offset, const void *data, size_t count);
void powerloss_truncated(int fd, int64_t size);
void powerloss_flushed(int fd);
void powerloss_folder_flushed(const char *path_in_folder);

// Flushes the folder holding path to the disk (fsync of the folder), so
// that the names in it survive a power cut. Answers 0 or an errno.
int flush_folder_of(const char *path);

// A time of the file system as the platform's FILETIME: 100-nanosecond
// intervals since 1601-01-01 UTC (find.cpp).
FILETIME filetime_of(const struct timespec &ts);

// The mode a file created with these attributes gets: 0600 for the
// owner-only descriptor (security.cpp), else 0666; the umask applies.
mode_t creation_mode(const SECURITY_ATTRIBUTES *attributes);

// Runs the body of a service that allocates. A failed allocation must not
// travel through the C interface: the service then fails with
// ERROR_NOT_ENOUGH_MEMORY and the given answer; the body's own objects
// clean up after themselves.
template <class Answer, class Body>
Answer answer_without_throwing(Answer failure, Body &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failure;
  }
}

}  // namespace kelplat

#endif
