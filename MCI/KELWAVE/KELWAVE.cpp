/*
 * KELWAVE.cpp - public operations of the wave dictation file object.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "KELWAVE.h"

#include <cstdlib>
#include <cstring>

#include "INTERNAL.h"
#include "convert.h"
#include "keltrace.h"

// ==== Construction, creating and opening ====

// ==== Reading and positioning ====

// ==== Writing and deleting ====

// ==== Disk space ====

// ==== Closing ====

// ==== Save As ====

// ==== Undo and stored file status ====

// ==== Download length ====
