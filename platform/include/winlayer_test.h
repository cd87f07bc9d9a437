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
 * "GetFileInformationByHandle", "DeleteFileA", "MoveFileA", "MoveFileExA",
 * "GetFullPathNameA", "GetTempPathA", "GetDiskFreeSpaceExA", "HeapAlloc",
 * "CreateFileMappingA", "MapViewOfFile",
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
/* Makes the nth WriteFile (counted as kelplat_fault_arm counts) write only
 * its first keep bytes and then end the process with _exit(exit_code): a
 * kill that stopped a large write at a page boundary. */
void kelplat_fault_arm_torn(unsigned nth, DWORD keep, int exit_code);
/* Disarms every fault and resets the call counters. */
void kelplat_fault_clear(void);
/* Calls of the service since the last kelplat_fault_clear (armed or not). */
unsigned kelplat_fault_calls(const char *service);
/* Total number of failures injected since the last clear. */
unsigned kelplat_fault_injected(void);

/* Makes every FlushFileBuffers take at least ms milliseconds more (0: as
 * fast as the disk), as on a slow disk or a network share. */
void kelplat_slow_flush(unsigned ms);

/* Makes GetDiskFreeSpaceExA report this many free bytes available to the
 * caller, for every path, until kelplat_fake_free_space_clear. */
void kelplat_fake_free_space(ULONGLONG bytes);
void kelplat_fake_free_space_clear(void);

/* Power-loss mode, after SQLite's crash simulation and LevelDB's fault
 * injection. From kelplat_powerloss_begin on, the layer keeps what a power
 * cut would leave of every file its services touch: a file's content as of
 * its last FlushFileBuffers (as of the beginning when it was not flushed
 * since), its name in its folder as of the folder's last flush
 * (MoveFileExA with MOVEFILE_WRITE_THROUGH, or the first flush of a file
 * this process created or renamed). A cut puts exactly that on the disk and
 * ends the mode; with keep_unflushed a random subset (drawn from seed) of the
 * page-sized pieces of the writes and the cuts since each file's last flush
 * survives too, since writeback keeps no order. Deletes and renames since
 * the folder's last flush are undone; files made since then are gone. */
void kelplat_powerloss_begin(void);
/* Cuts the power at the nth platform call (1-based, counted from arming,
 * every service): before that call does anything, the files are put as the
 * cut leaves them and the process ends with _exit(exit_code). */
void kelplat_powerloss_arm(unsigned nth, unsigned seed, int keep_unflushed, int exit_code);
/* Cuts the power now, in this process: the files are put as the cut leaves
 * them (handles still open see the new content) and the mode ends. */
void kelplat_powerloss_cut(unsigned seed, int keep_unflushed);
/* Ends the mode without a cut. */
void kelplat_powerloss_end(void);
/* Calls of every platform service since the last kelplat_fault_clear. */
unsigned kelplat_platform_calls(void);

/* Number of kernel handles (files, mappings) currently open in this layer;
 * a test compares it before and after an operation to find leaks. */
unsigned kelplat_open_handles(void);

#ifdef __cplusplus
}
#endif

#endif /* KEL_WINLAYER_TEST_H */
