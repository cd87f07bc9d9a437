/*
 * DLLENTRY.cpp - library entry glue of the shared library. Where the
 * platform's loader calls DllMain itself there is nothing to do here.
 */
#ifndef _WIN32

#include "MAIN.h"
#include "winlayer_dllentry.h"

KEL_DLL_ENTRY_GLUE(DllMain)

#endif
