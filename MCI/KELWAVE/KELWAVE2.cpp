/*
 * KELWAVE2.cpp - private operations of the wave dictation file object.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "INTERNAL.h"
#include "KELWAVE.h"
#include "convert.h"
#include "keltrace.h"

// ==== Wave file layout ====

// ==== Creating and opening ====

// ==== Edit directory ====

// ==== Reading ====

// ==== Writing and deleting ====

// ==== Disk space ====

// ==== Closing ====
