#pragma GCC diagnostic ignored "-Wunused-parameter"
// Temporary stubs: each is removed when its real body lands in KELWAVE.cpp,
// KELWAVE2.cpp or INTERNAL.cpp. Every stub fails; none pretends success.
#include "KELWAVE.h"
#include "INTERNAL.h"



// ---- Free functions of INTERNAL.cpp
