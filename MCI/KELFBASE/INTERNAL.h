/*
 * INTERNAL.h - free functions of the base class library: the probe that
 * finds out whether a file can be opened or created.
 */
#ifndef KEL_KELFBASE_INTERNAL_H
#define KEL_KELFBASE_INTERNAL_H

#include "kelplatform.h"

// Probes whether a file can be opened or created with these CreateFileA
// arguments, leaving no file behind. Returns the system error code, 0 when
// the probe succeeded.
DWORD KELFBASE_test_create_file(const char *lpszFilepath_p, DWORD dwDesiredAccess_p, DWORD dwShareMode_p,
                                DWORD dwCreationDistribution_p, DWORD dwFlagsAndAttributes_p);

#endif
