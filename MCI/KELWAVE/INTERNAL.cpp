/*
 * INTERNAL.cpp - free functions of the wave driver.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "INTERNAL.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convert.h"
#include "keltrace.h"

// ==== Format checks ====

// ==== Error mapping ====

// ==== Chunk navigation ====

// ==== Encryption switch ====

// ==== File input and output ====

// ==== Disk space ====
