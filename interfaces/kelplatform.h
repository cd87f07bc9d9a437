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
#else
#include "winlayer.h"
#endif

#endif /* KEL_PLATFORM_H */
