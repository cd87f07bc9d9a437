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
#include <mmddk.h>
#include <rpc.h>
#include <stdlib.h>
#define KEL_PATH_SEPARATOR "\\"
#define KEL_PATH_SEPARATOR_CHAR '\\'
#else
#include "winlayer.h"
#endif

#endif /* KEL_PLATFORM_H */
