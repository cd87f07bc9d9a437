/*
 * internal.h - shared pieces of the platform layer's own sources.
 */
#ifndef KEL_WINLAYER_INTERNAL_H
#define KEL_WINLAYER_INTERNAL_H

#include <sys/types.h>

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
