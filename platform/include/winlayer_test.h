/*
 * winlayer_test.h - test controls of the platform layer. Inert unless a
 * test arms them.
 */
#ifndef KEL_WINLAYER_TEST_H
#define KEL_WINLAYER_TEST_H

#include "winlayer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the nth call (1-based, counted from arming) of the named service
 * fail with the given error. The service is the platform name: "CreateFileA",
 * "WriteFile", "ReadFile", "SetFilePointer", "GetFileSize", "CloseHandle",
 * "DeleteFileA", "MoveFileA", "GetFullPathNameA", "GetTempPathA",
 * "GetDiskFreeSpaceExA", "HeapAlloc", "CreateFileMappingA", "MapViewOfFile",
 * "UnmapViewOfFile", "UuidCreate", "UuidToStringA", "mmioOpenA", "mmioClose",
 * "mmioRead", "mmioWrite", "mmioSeek", "mmioFlush", "mmioDescend",
 * "mmioAscend", "mmioCreateChunk", "DriverCallback". For kernel services the
 * error is a system error code set as the last error; for multimedia
 * services a multimedia error (a failing read, write or seek answers -1; a
 * failing open leaves the error in wErrorRet). With count > 1 the calls nth
 * to nth+count-1 fail. Several services may be armed at once. */
void kelplat_fault_arm(const char *service, unsigned nth, DWORD error, unsigned count);
/* Like kelplat_fault_arm, but the nth call ends the process at once with
 * _exit(exit_code) before doing anything: a crash at that point. */
void kelplat_fault_arm_exit(const char *service, unsigned nth, int exit_code);
/* Disarms every fault and resets the call counters. */
void kelplat_fault_clear(void);
/* Calls of the service since the last kelplat_fault_clear (armed or not). */
unsigned kelplat_fault_calls(const char *service);
/* Total number of failures injected since the last clear. */
unsigned kelplat_fault_injected(void);

/* Makes GetDiskFreeSpaceExA report this many free bytes available to the
 * caller, for every path, until kelplat_fake_free_space_clear. */
void kelplat_fake_free_space(ULONGLONG bytes);
void kelplat_fake_free_space_clear(void);

/* Number of kernel handles (files, mappings) currently open in this layer;
 * a test compares it before and after an operation to find leaks. */
unsigned kelplat_open_handles(void);

#ifdef __cplusplus
}
#endif

#endif /* KEL_WINLAYER_TEST_H */
