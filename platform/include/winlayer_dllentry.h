/*
 * winlayer_dllentry.h - the library entry on this platform. The loader
 * knows no DllMain here; a load-time constructor and an unload-time
 * destructor of the shared library stand in for the process attach and
 * detach. The thread reasons never arrive.
 */
#ifndef KEL_WINLAYER_DLLENTRY_H
#define KEL_WINLAYER_DLLENTRY_H

#include "winlayer.h"

/* Defines the glue that calls entry(hinst, reason, reserved) with
 * DLL_PROCESS_ATTACH when the library is loaded and DLL_PROCESS_DETACH when
 * it is unloaded. Use once, at file scope, in the library. */
#define KEL_DLL_ENTRY_GLUE(entry)                                         \
  __attribute__((constructor)) static void kel_dll_process_attach(void) { \
    (void)(entry)((HINSTANCE)0, DLL_PROCESS_ATTACH, (LPVOID)0);           \
  }                                                                       \
  __attribute__((destructor)) static void kel_dll_process_detach(void) {  \
    (void)(entry)((HINSTANCE)0, DLL_PROCESS_DETACH, (LPVOID)0);           \
  }

#endif /* KEL_WINLAYER_DLLENTRY_H */
