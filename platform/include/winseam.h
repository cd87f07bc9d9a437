/*
 * winseam.h - the counting layer of the Windows test builds. Included by
 * kelplatform.h after the platform's own headers when KEL_PLATFORM_TEST_SEAM
 * is defined (never in DUVUREVI.DLL as shipped): the driver's calls of the
 * platform services below then go through kelseam_<name>, which counts
 * them, fails or ends the process where a test armed it, and otherwise calls
 * the platform. The controls are those of our Linux layer (winlayer_test.h),
 * the power-loss mode among them.
 */
#ifndef KEL_WINSEAM_H
#define KEL_WINSEAM_H

#include <windows.h>
#include <mmsystem.h>
#include <rpc.h>
#include <sddl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The controls, as in winlayer_test.h. */
void kelplat_fault_arm(const char *service, unsigned nth, DWORD error, unsigned count);
void kelplat_fault_arm_exit(const char *service, unsigned nth, int exit_code);
void kelplat_fault_clear(void);
unsigned kelplat_fault_calls(const char *service);
unsigned kelplat_fault_injected(void);
void kelplat_fake_free_space(ULONGLONG bytes);
void kelplat_fake_free_space_clear(void);
unsigned kelplat_platform_calls(void);
unsigned kelplat_open_handles(void);
/* From now on every FlushFileBuffers through the layer takes ms
 * milliseconds more (0 ends it): a slow disk, for the flushing thread. */
void kelplat_slow_flush(unsigned ms);
/* A small volume: from now on the files of the folder (not of its
 * subfolders) may together hold `capacity` bytes. GetDiskFreeSpaceExA of a
 * path in the folder answers what is left (a faked free space still wins),
 * and a WriteFile, SetEndOfFile or mmioWrite through the layer that would
 * grow them past it fails as on a full volume (ERROR_DISK_FULL; -1), having
 * written nothing. What a multimedia file still buffers counts as written.
 * A null folder ends it. */
void kelseam_small_volume(const char *folder, ULONGLONG capacity);
/* The power-loss mode, with the model of winlayer_test.h: a file's content
 * is on the disk as of its last FlushFileBuffers, its name in its folder as
 * of the folder's last flush (MoveFileExA with MOVEFILE_WRITE_THROUGH, or
 * the first flush of a file made or renamed since). A cut at the nth call
 * of a child (kelseam_child_begin) ends it as kelseam_child_end does, with
 * the files put as the cut leaves them. */
void kelplat_powerloss_begin(void);
void kelplat_powerloss_arm(unsigned nth, unsigned seed, int keep_unflushed, int exit_code);
void kelplat_powerloss_cut(unsigned seed, int keep_unflushed);
void kelplat_powerloss_end(void);

/* Child processes of crash tests, as threads of the test program: a test
 * runs the child's body on a thread that calls kelseam_child_begin first.
 * kelseam_child_end ends that thread as a kill ends a process: the handles,
 * views and multimedia files it opened are closed by the kernel, what the
 * multimedia services still buffered is lost, nothing else of it runs (a
 * fault armed to end the process, or a power cut, does this on such a
 * thread; met on another thread while a child runs, one the child's driver
 * started, it fails that call and ends the child at its next). In the
 * parent, kelseam_child_restore then puts back the counts, the armed faults,
 * the faked free space and the power-loss mode of before the child, as a
 * parent keeps its own. */
void kelseam_child_begin(void);
void kelseam_child_end(int exit_code);
int kelseam_in_child(void);
void kelseam_child_restore(void);

/* Routes a loaded module's imports of the services below through this
 * layer by rewriting its import address table in this process's memory:
 * DUVUREVI.DLL as shipped, loaded by a test program as a host loads it,
 * then meets the same controls. Answers how many imports it routed. */
unsigned kelseam_route_module(HMODULE module);

/* The counted services, with the platform's signatures. */
HANDLE WINAPI kelseam_CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
BOOL WINAPI kelseam_ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
BOOL WINAPI kelseam_WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
DWORD WINAPI kelseam_SetFilePointer(HANDLE, LONG, PLONG, DWORD);
DWORD WINAPI kelseam_GetFileSize(HANDLE, LPDWORD);
BOOL WINAPI kelseam_SetEndOfFile(HANDLE);
BOOL WINAPI kelseam_FlushFileBuffers(HANDLE);
BOOL WINAPI kelseam_CloseHandle(HANDLE);
DWORD WINAPI kelseam_GetFileAttributesA(LPCSTR);
BOOL WINAPI kelseam_DeleteFileA(LPCSTR);
BOOL WINAPI kelseam_MoveFileA(LPCSTR, LPCSTR);
BOOL WINAPI kelseam_MoveFileExA(LPCSTR, LPCSTR, DWORD);
DWORD WINAPI kelseam_GetFullPathNameA(LPCSTR, DWORD, LPSTR, LPSTR *);
DWORD WINAPI kelseam_GetTempPathA(DWORD, LPSTR);
UINT WINAPI kelseam_GetSystemDirectoryA(LPSTR, UINT);
BOOL WINAPI kelseam_GetDiskFreeSpaceExA(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
DWORD WINAPI kelseam_GetEnvironmentVariableA(LPCSTR, LPSTR, DWORD);
HANDLE WINAPI kelseam_FindFirstFileA(LPCSTR, LPWIN32_FIND_DATAA);
BOOL WINAPI kelseam_FindNextFileA(HANDLE, LPWIN32_FIND_DATAA);
LPVOID WINAPI kelseam_HeapAlloc(HANDLE, DWORD, SIZE_T);
BOOL WINAPI kelseam_HeapFree(HANDLE, DWORD, LPVOID);
HANDLE WINAPI kelseam_CreateFileMappingA(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR);
LPVOID WINAPI kelseam_MapViewOfFile(HANDLE, DWORD, DWORD, DWORD, SIZE_T);
BOOL WINAPI kelseam_UnmapViewOfFile(LPCVOID);
BOOL WINAPI kelseam_ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR, DWORD,
                                                                         PSECURITY_DESCRIPTOR *, PULONG);
RPC_STATUS RPC_ENTRY kelseam_UuidCreate(UUID *);
RPC_STATUS RPC_ENTRY kelseam_UuidToStringA(UUID *, RPC_CSTR *);
HMMIO WINAPI kelseam_mmioOpenA(LPSTR, LPMMIOINFO, DWORD);
MMRESULT WINAPI kelseam_mmioClose(HMMIO, UINT);
LONG WINAPI kelseam_mmioRead(HMMIO, HPSTR, LONG);
LONG WINAPI kelseam_mmioWrite(HMMIO, const char *, LONG);
LONG WINAPI kelseam_mmioSeek(HMMIO, LONG, int);
MMRESULT WINAPI kelseam_mmioFlush(HMMIO, UINT);
MMRESULT WINAPI kelseam_mmioDescend(HMMIO, LPMMCKINFO, const MMCKINFO *, UINT);
MMRESULT WINAPI kelseam_mmioAscend(HMMIO, LPMMCKINFO, UINT);
MMRESULT WINAPI kelseam_mmioCreateChunk(HMMIO, LPMMCKINFO, UINT);
BOOL WINAPI kelseam_DriverCallback(DWORD_PTR, DWORD, HDRVR, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR);
VOID WINAPI kelseam_Sleep(DWORD);

#ifdef __cplusplus
}
#endif

#ifndef KEL_WINSEAM_IMPLEMENTATION
#define CreateFileA kelseam_CreateFileA
#define ReadFile kelseam_ReadFile
#define WriteFile kelseam_WriteFile
#define SetFilePointer kelseam_SetFilePointer
#define GetFileSize kelseam_GetFileSize
#define SetEndOfFile kelseam_SetEndOfFile
#define FlushFileBuffers kelseam_FlushFileBuffers
#define CloseHandle kelseam_CloseHandle
#define GetFileAttributesA kelseam_GetFileAttributesA
#define DeleteFileA kelseam_DeleteFileA
#define MoveFileA kelseam_MoveFileA
#define MoveFileExA kelseam_MoveFileExA
#define GetFullPathNameA kelseam_GetFullPathNameA
#define GetTempPathA kelseam_GetTempPathA
#define GetSystemDirectoryA kelseam_GetSystemDirectoryA
#define GetDiskFreeSpaceExA kelseam_GetDiskFreeSpaceExA
#define GetEnvironmentVariableA kelseam_GetEnvironmentVariableA
#define FindFirstFileA kelseam_FindFirstFileA
#define FindNextFileA kelseam_FindNextFileA
#define HeapAlloc kelseam_HeapAlloc
#define HeapFree kelseam_HeapFree
#define CreateFileMappingA kelseam_CreateFileMappingA
#define MapViewOfFile kelseam_MapViewOfFile
#define UnmapViewOfFile kelseam_UnmapViewOfFile
#define ConvertStringSecurityDescriptorToSecurityDescriptorA \
  kelseam_ConvertStringSecurityDescriptorToSecurityDescriptorA
#define UuidCreate kelseam_UuidCreate
#define UuidToStringA kelseam_UuidToStringA
#define mmioOpenA kelseam_mmioOpenA
#define mmioClose kelseam_mmioClose
#define mmioRead kelseam_mmioRead
#define mmioWrite kelseam_mmioWrite
#define mmioSeek kelseam_mmioSeek
#define mmioFlush kelseam_mmioFlush
#define mmioDescend kelseam_mmioDescend
#define mmioAscend kelseam_mmioAscend
#define mmioCreateChunk kelseam_mmioCreateChunk
#define DriverCallback kelseam_DriverCallback
#define Sleep kelseam_Sleep
#endif

#endif /* KEL_WINSEAM_H */
