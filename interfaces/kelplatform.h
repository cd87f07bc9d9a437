/*
 * kelplatform.h - the one seam between the driver and its platform.
 * On Windows the driver sees the platform's own headers; elsewhere our
 * layer (platform/) provides the same names, types and values.
 */
#ifndef KEL_PLATFORM_H
#define KEL_PLATFORM_H

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#include <rpc.h>
#include <sddl.h>
#include <stdlib.h>
#define KEL_PATH_SEPARATOR "\\"
#define KEL_PATH_SEPARATOR_CHAR '\\'
#ifndef DCB_FUNCTION
#define DCB_FUNCTION 0x0003
#endif
#ifndef DCB_TYPEMASK
#define DCB_TYPEMASK 0x0007
#endif
#ifdef __cplusplus
extern "C" {
#endif
/* Exported by winmm for drivers; not every tool chain's headers declare it. */
BOOL WINAPI DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg, DWORD_PTR dwUser,
                           DWORD_PTR dwParam1, DWORD_PTR dwParam2);
#ifdef __cplusplus
}
#endif
#ifdef KEL_PLATFORM_TEST_SEAM
/* Test programs only: the calls go through the counting layer. */
#include "winseam.h"
#endif
/* The kernel handle a multimedia file of the DOS I/O procedure keeps in
 * adwInfo[0]: a 32-bit value, sign-extended. */
#define KEL_MMIO_FILE_HANDLE(info) ((HANDLE)(LONG_PTR)(LONG)(info).adwInfo[0])
#else
#include "winlayer.h"
/* Our layer's handles are addresses: adwInfo[1] keeps the high half. */
#define KEL_MMIO_FILE_HANDLE(info) \
  ((HANDLE)(uintptr_t)((uint64_t)(info).adwInfo[0] | ((uint64_t)(info).adwInfo[1] << 32)))
#endif

#endif /* KEL_PLATFORM_H */
