/*
 * internal.h - shared pieces of the platform layer's own sources.
 */
#ifndef KEL_WINLAYER_INTERNAL_H
#define KEL_WINLAYER_INTERNAL_H

#include "winlayer.h"

namespace kelplat {

// The one mapping from errno to the platform's system error codes.
DWORD error_from_errno(int err);

// Sets the last error from errno (through error_from_errno).
void set_last_error_from_errno(int err);

}  // namespace kelplat

#endif
