// The driver callback: delivers a driver's message to its client. Only the
// function form exists here; windows, tasks and events have no counterpart.
#include "internal.h"

extern "C" BOOL DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg,
                               DWORD_PTR dwUser, DWORD_PTR dwParam1, DWORD_PTR dwParam2) {
  DWORD fault = 0;
  if (kelplat::fault_hit("DriverCallback", &fault)) return FALSE;
  if ((dwFlags & DCB_TYPEMASK) != DCB_FUNCTION || dwCallback == 0) return FALSE;
  LPDRVCALLBACK target = reinterpret_cast<LPDRVCALLBACK>(dwCallback);
  target(hDevice, dwMsg, dwUser, dwParam1, dwParam2);
  return TRUE;
}
