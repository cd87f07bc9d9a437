/*
 * winlayer.h - our Linux stand-in for the platform services the driver
 * calls by their platform names: kernel file services, process heap,
 * anonymous mapping, environment, RPC UUIDs, the C run time's path
 * splitting, the multimedia (RIFF) file services and the driver callback.
 *
 * Types and constants keep the platform's sizes and values, so the driver
 * code compiles unchanged against the real platform. Every failing call
 * sets the calling thread's last error (GetLastError) from errno through
 * one mapping. Only this layer includes POSIX headers.
 */
#ifndef KEL_WINLAYER_H
#define KEL_WINLAYER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types ------------------------------------------------------ */
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef char CHAR;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef char *HPSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;
typedef void *HANDLE;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;
typedef HANDLE HDRVR;
typedef HANDLE HMMIO;
typedef UINT MMRESULT;
typedef DWORD FOURCC;
typedef LONG RPC_STATUS;
typedef unsigned char *RPC_CSTR;

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED; /* never used: always null */

#define TRUE 1
#define FALSE 0
#define WINAPI
#define CALLBACK
#define APIENTRY

/* ---- Library entry ----------------------------------------------------- */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

/* ---- Paths --------------------------------------------------------------
 * MAX_PATH characters including the terminating zero. The separator is
 * '/', there are no drives: the drive part of a split path is empty. */
#define MAX_PATH 260
#define _MAX_PATH 260
#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256
#define KEL_PATH_SEPARATOR "/"
#define KEL_PATH_SEPARATOR_CHAR '/'

/* ---- System error codes (GetLastError) ---------------------------------- */
#define NO_ERROR 0
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_OUTOFMEMORY 14
#define ERROR_INVALID_DRIVE 15
#define ERROR_NO_MORE_FILES 18
#define ERROR_WRITE_PROTECT 19
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_LOCK_VIOLATION 33
#define ERROR_HANDLE_EOF 38
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_NOT_SUPPORTED 50
#define ERROR_BAD_NETPATH 53
#define ERROR_NETWORK_ACCESS_DENIED 65
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_BAD_PATHNAME 161
#define ERROR_ALREADY_EXISTS 183
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_DIRECTORY 267

DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

/* ---- Kernel file services -------------------------------------------- */
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define SEM_FAILCRITICALERRORS 0x0001u

/* Opens or creates a file. Share modes are enforced between every two
 * openings of the same file, in this process or another: an opening that an
 * existing one's share mode (or its own) forbids fails with
 * ERROR_SHARING_VIOLATION. Returns INVALID_HANDLE_VALUE on failure.
 * Only regular files and character devices (as the platform's NUL) open:
 * a FIFO, a socket or a block device fails at once with ERROR_ACCESS_DENIED
 * in every mode, never waiting for a peer; a directory fails too.
 * With FILE_FLAG_OPEN_REPARSE_POINT a symbolic link is never followed: a
 * path that names a link, or anything but a regular file, fails with
 * ERROR_ACCESS_DENIED and nothing is created or changed. A file that the
 * call creates takes the permissions of hTemplateFile (an open file), and
 * its group where the caller may give it that group. */
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
/* The calls on an open file below work at the handle's own file pointer,
 * which only ReadFile, WriteFile and SetFilePointer move. A handle that is
 * not an open file fails with ERROR_INVALID_HANDLE, one opened without the
 * access a call needs with ERROR_ACCESS_DENIED; every failure sets the last
 * error. lpOverlapped is ignored: all input and output is synchronous.
 * Threads: handles may be opened and closed from several threads at once,
 * but the calls on one handle must not overlap (its file pointer is not
 * guarded), and a handle must not be closed while another thread uses it;
 * the driver never does either: its flushing thread works on duplicates
 * (DuplicateHandle) of the handles the calls go on using. */

/* Reads up to the count at the file pointer and moves the pointer past the
 * bytes read. Fewer bytes, 0 at the end of the file, is a success: a caller
 * that needs the whole count compares *lpNumberOfBytesRead. Needs
 * GENERIC_READ. */
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
/* Writes all bytes at the file pointer, growing the file as needed, or
 * fails; *lpNumberOfBytesWritten tells how many got written either way, and
 * the pointer moves past them. A full disk is ERROR_DISK_FULL. The bytes are
 * then the kernel's: a killed process keeps them, a power cut keeps only
 * what FlushFileBuffers covered. Needs GENERIC_WRITE. */
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
/* Moves the file pointer and answers the new position's low part. With
 * lpDistanceToMoveHigh the distance is the signed 64-bit pair and the high
 * part goes back through it; without it the distance is the signed low part
 * and the new position must fit 32 bits. INVALID_SET_FILE_POINTER on
 * failure (a position before the start is ERROR_NEGATIVE_SEEK and leaves
 * the pointer); a successful answer of that value clears the last error. */
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
/* The file's size: the low part, the high part through lpFileSizeHigh when
 * it is given. INVALID_FILE_SIZE on failure; a successful answer of that
 * value clears the last error. The file pointer stays. */
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
/* Cuts the file at the file pointer, or grows it to there with zeros.
 * Needs GENERIC_WRITE. */
BOOL SetEndOfFile(HANDLE hFile);
/* Returns once the file's data and size are on the disk, so that they
 * survive a power cut. The file's name in its folder is made durable with
 * it only for a file this process created or renamed (the first flush
 * since); deletes and other renames need MoveFileExA's write-through.
 * Needs GENERIC_WRITE. */
BOOL FlushFileBuffers(HANDLE hFile);
/* The pseudo handle of the calling process, for DuplicateHandle. */
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u
HANDLE GetCurrentProcess(void);
/* A second handle of an open file, for another thread: both stay open
 * until each is closed, and the opening's share modes hold while either
 * is (a file held by a duplicate cannot be opened again against them).
 * Only within the calling process (both process handles from
 * GetCurrentProcess), only DUPLICATE_SAME_ACCESS, and only files: anything
 * else fails with ERROR_INVALID_PARAMETER or ERROR_INVALID_HANDLE, and
 * *lpTargetHandle is then null. Unlike the platform's, the duplicate has a
 * file pointer of its own; it inherits neither FILE_FLAG_DELETE_ON_CLOSE
 * nor the source's place among the files whose first flush makes their
 * name durable. */
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE *lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *LPFILETIME; /* 100-ns intervals since 1601-01-01 UTC */
typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
/* What the open file is, whatever name it has now: its attributes (as
 * GetFileAttributesA gives them), times, size, number of names, and its
 * identity, the volume serial number with the file index (the device and
 * inode). Two handles with the same identity have the same file open; a
 * file renamed over the name another handle was opened by has another.
 * Needs no access beyond the opening. */
BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
/* Closes a file, mapping or heap-less handle; a DELETE_ON_CLOSE file goes. */
BOOL CloseHandle(HANDLE hObject);
/* The attributes of the path itself, a link not followed: a link is
 * FILE_ATTRIBUTE_REPARSE_POINT, a directory FILE_ATTRIBUTE_DIRECTORY, a
 * regular file FILE_ATTRIBUTE_NORMAL, anything else FILE_ATTRIBUTE_DEVICE.
 * INVALID_FILE_ATTRIBUTES with the last error when the path cannot be
 * looked at. */
DWORD GetFileAttributesA(LPCSTR lpFileName);
/* Fails with ERROR_SHARING_VIOLATION while the file is open without
 * FILE_SHARE_DELETE, as on the platform. */
BOOL DeleteFileA(LPCSTR lpFileName);
/* Fails with ERROR_ALREADY_EXISTS when the target exists, with
 * ERROR_SHARING_VIOLATION while the source is open without delete sharing. */
BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);
/* MoveFileA with flags: MOVEFILE_REPLACE_EXISTING renames over an existing
 * file; MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk
 * (with the other changes of names in the folder), so that it survives a
 * power cut. Other flags fail with ERROR_INVALID_PARAMETER. */
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
/* The file need not exist. Returns the length without the zero, or the size
 * needed (with the zero) when the buffer is too small, or 0 on failure. */
DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR *lpFilePart);
/* TMPDIR, else /tmp, always with a trailing separator. */
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
/* The directory of system-wide configuration: the setting KEL_SYSTEM_DIR,
 * else /etc. No trailing separator. */
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);
UINT SetErrorMode(UINT uMode);
void Sleep(DWORD dwMilliseconds);
/* Returns the length without the zero; when the buffer is too small the size
 * needed including the zero; 0 with ERROR_ENVVAR_NOT_FOUND when unset. */
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
DWORD GetCurrentProcessId(void);

/* ---- Directory search ----------------------------------------------------
 * The pattern is a path whose last component may hold the wildcards '*'
 * (any run of characters) and '?' (one character). */
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;
/* The first match (name only, no directory); INVALID_HANDLE_VALUE with
 * ERROR_FILE_NOT_FOUND when nothing matches. Close with FindClose. */
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
/* FALSE with ERROR_NO_MORE_FILES after the last match. */
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

/* ---- Process heap and anonymous mapping -------------------------------- */
#define HEAP_ZERO_MEMORY 0x00000008u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

HANDLE GetProcessHeap(void);
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
/* Only anonymous mappings (hFile INVALID_HANDLE_VALUE); they start zeroed. */
HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName);
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

/* ---- Security descriptors ---------------------------------------------
 * Only the descriptor that grants its owner all access and nobody else
 * anything, "D:P(A;;GA;;;OW)". A file that CreateFileA creates with it in
 * lpSecurityAttributes is readable and writable by its owner only (mode
 * 0600); every other descriptor string fails with ERROR_INVALID_PARAMETER. */
typedef void *PSECURITY_DESCRIPTOR;
typedef void *HLOCAL;
#define SDDL_REVISION_1 1
/* The descriptor goes to *SecurityDescriptor; release it with LocalFree.
 * SecurityDescriptorSize may be null. */
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(
    LPCSTR StringSecurityDescriptor, DWORD StringSDRevision, PSECURITY_DESCRIPTOR *SecurityDescriptor,
    ULONG *SecurityDescriptorSize);
/* Releases a descriptor; answers NULL on success (and for NULL), the
 * argument with ERROR_INVALID_HANDLE for anything else. */
HLOCAL LocalFree(HLOCAL hMem);

/* ---- RPC UUIDs ---------------------------------------------------------- */
#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14
typedef struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID, UUID;
/* A random (version 4) UUID. */
RPC_STATUS UuidCreate(UUID *Uuid);
/* 36 lower-case characters, 8-4-4-4-12; free with RpcStringFreeA. */
RPC_STATUS UuidToStringA(const UUID *Uuid, RPC_CSTR *StringUuid);
RPC_STATUS RpcStringFreeA(RPC_CSTR *String);

/* ---- C run time: path splitting ---------------------------------------
 * Splits a path into drive (always empty here), directory (with its
 * trailing separator), file name and extension (from the last dot of the
 * last component, dot included). Any output may be null with size 0. A part
 * that does not fit its buffer fails with ERANGE and empties every output:
 * nothing is truncated. Returns 0 or an errno value. */
int _splitpath_s(const char *path, char *drive, size_t driveNumberOfElements, char *dir,
                 size_t dirNumberOfElements, char *fname, size_t nameNumberOfElements, char *ext,
                 size_t extNumberOfElements);

/* ---- Multimedia file services ------------------------------------------ */
#define MMSYSERR_NOERROR 0
#define MMIOERR_BASE 256
#define MMIOERR_FILENOTFOUND (MMIOERR_BASE + 1)
#define MMIOERR_OUTOFMEMORY (MMIOERR_BASE + 2)
#define MMIOERR_CANNOTOPEN (MMIOERR_BASE + 3)
#define MMIOERR_CANNOTCLOSE (MMIOERR_BASE + 4)
#define MMIOERR_CANNOTREAD (MMIOERR_BASE + 5)
#define MMIOERR_CANNOTWRITE (MMIOERR_BASE + 6)
#define MMIOERR_CANNOTSEEK (MMIOERR_BASE + 7)
#define MMIOERR_CANNOTEXPAND (MMIOERR_BASE + 8)
#define MMIOERR_CHUNKNOTFOUND (MMIOERR_BASE + 9)
#define MMIOERR_UNBUFFERED (MMIOERR_BASE + 10)
#define MMIOERR_PATHNOTFOUND (MMIOERR_BASE + 11)
#define MMIOERR_ACCESSDENIED (MMIOERR_BASE + 12)
#define MMIOERR_SHARINGVIOLATION (MMIOERR_BASE + 13)
#define MMIOERR_NETWORKERROR (MMIOERR_BASE + 14)
#define MMIOERR_TOOMANYOPENFILES (MMIOERR_BASE + 15)
#define MMIOERR_INVALIDFILE (MMIOERR_BASE + 16)

#define MMIO_READ 0x00000000u
#define MMIO_WRITE 0x00000001u
#define MMIO_READWRITE 0x00000002u
#define MMIO_COMPAT 0x00000000u
#define MMIO_EXCLUSIVE 0x00000010u
#define MMIO_DENYWRITE 0x00000020u
#define MMIO_DENYREAD 0x00000030u
#define MMIO_DENYNONE 0x00000040u
#define MMIO_CREATE 0x00001000u
#define MMIO_PARSE 0x00000100u
#define MMIO_DELETE 0x00000200u
#define MMIO_EXIST 0x00004000u
#define MMIO_ALLOCBUF 0x00010000u
#define MMIO_GETTEMP 0x00020000u
#define MMIO_DIRTY 0x10000000u

#define MMIO_TOUPPER 0x0010u
#define MMIO_FINDCHUNK 0x0010u
#define MMIO_FINDRIFF 0x0020u
#define MMIO_FINDLIST 0x0040u
#define MMIO_CREATERIFF 0x0020u
#define MMIO_CREATELIST 0x0040u
#define MMIO_DEFAULTBUFFER 8192

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

#define mmioFOURCC(c0, c1, c2, c3) \
  ((DWORD)(BYTE)(c0) | ((DWORD)(BYTE)(c1) << 8) | ((DWORD)(BYTE)(c2) << 16) | ((DWORD)(BYTE)(c3) << 24))
#define FOURCC_RIFF mmioFOURCC('R', 'I', 'F', 'F')
#define FOURCC_LIST mmioFOURCC('L', 'I', 'S', 'T')

typedef LONG_PTR LPARAM;
typedef LONG(CALLBACK MMIOPROC)(LPSTR lpmmioinfo, UINT uMsg, LPARAM lParam1, LPARAM lParam2);
typedef MMIOPROC *LPMMIOPROC;

/* The open-information record; the driver passes it zeroed and reads only
 * wErrorRet after a failed open. */
typedef struct _MMIOINFO {
  DWORD dwFlags;
  FOURCC fccIOProc;
  LPMMIOPROC pIOProc;
  UINT wErrorRet;
  HANDLE htask;
  LONG cchBuffer;
  HPSTR pchBuffer;
  HPSTR pchNext;
  HPSTR pchEndRead;
  HPSTR pchEndWrite;
  LONG lBufOffset;
  LONG lDiskOffset;
  DWORD adwInfo[3];
  DWORD dwReserved1;
  DWORD dwReserved2;
  HMMIO hmmio;
} MMIOINFO, *LPMMIOINFO;

/* The chunk-info record of every chunk search and creation. */
typedef struct _MMCKINFO {
  FOURCC ckid;
  DWORD cksize;
  FOURCC fccType;
  DWORD dwDataOffset;
  DWORD dwFlags;
} MMCKINFO, *LPMMCKINFO;

/* Opens a file for RIFF input and output over the kernel file services
 * (so share modes and fault injection apply). MMIO_EXIST only tests that
 * the file exists and answers a non-null value without opening anything.
 * Null on failure, with the error (257..272) in lpmmioinfo->wErrorRet. */
HMMIO mmioOpenA(LPSTR pszFileName, LPMMIOINFO pmmioinfo, DWORD fdwOpen);
MMRESULT mmioClose(HMMIO hmmio, UINT fuClose);
/* Bytes moved (fewer at the end of the file), or -1. */
LONG mmioRead(HMMIO hmmio, HPSTR pch, LONG cch);
LONG mmioWrite(HMMIO hmmio, const char *pch, LONG cch);
/* New offset from the start of the file, or -1. */
LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin);
MMRESULT mmioFlush(HMMIO hmmio, UINT fuFlush);
/* The open-information record of an open file: dwFlags, cchBuffer, hmmio,
 * fccIOProc 'DOS ' and, as the platform's DOS procedure keeps it, the
 * file's kernel handle in adwInfo[0]. The platform's handles fit 32 bits;
 * this layer's are addresses, whose high part is in adwInfo[1]. The
 * handle stays the file's: it must not be closed or used after mmioClose. */
MMRESULT mmioGetInfo(HMMIO hmmio, LPMMIOINFO pmmioinfo, UINT fuInfo);
/* Searches forward from the current position inside the parent (or the
 * file). Fills the five fields; the position ends at the chunk's data,
 * behind the type for RIFF and LIST. MMIOERR_CHUNKNOTFOUND when not found,
 * also for truncated headers and sizes that run past the parent or file. */
MMRESULT mmioDescend(HMMIO hmmio, LPMMCKINFO pmmcki, const MMCKINFO *pmmckiParent, UINT fuDescend);
/* For a record marked MMIO_DIRTY rewrites the size as the bytes behind
 * dwDataOffset and writes one zero pad byte after an odd size; the
 * position ends behind the chunk and its pad. */
MMRESULT mmioAscend(HMMIO hmmio, LPMMCKINFO pmmcki, UINT fuAscend);
/* Writes the header at the current position, sets dwDataOffset and marks
 * the record MMIO_DIRTY. */
MMRESULT mmioCreateChunk(HMMIO hmmio, LPMMCKINFO pmmcki, UINT fuCreate);
FOURCC mmioStringToFOURCCA(LPCSTR sz, UINT uFlags);

/* ---- Driver callback ---------------------------------------------------- */
#define DCB_NULL 0x0000u
#define DCB_WINDOW 0x0001u
#define DCB_TASK 0x0002u
#define DCB_FUNCTION 0x0003u
#define DCB_EVENT 0x0005u
#define DCB_TYPEMASK 0x0007u
typedef void(CALLBACK DRVCALLBACK)(HDRVR hdrvr, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);
typedef DRVCALLBACK *LPDRVCALLBACK;
/* Function form only: calls dwCallback as a DRVCALLBACK and answers TRUE;
 * a null target (or another form) answers FALSE. */
BOOL DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg, DWORD_PTR dwUser,
                    DWORD_PTR dwParam1, DWORD_PTR dwParam2);

/* ---- Wave format ------------------------------------------------------- */
#define WAVE_FORMAT_PCM 1
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
} WAVEFORMATEX, *LPWAVEFORMATEX;
typedef struct waveformat_tag {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
} WAVEFORMAT;
typedef struct pcmwaveformat_tag {
  WAVEFORMAT wf;
  WORD wBitsPerSample;
} PCMWAVEFORMAT;
#pragma pack(pop)

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 packed bytes");
static_assert(sizeof(PCMWAVEFORMAT) == 16, "PCMWAVEFORMAT is 16 bytes");
static_assert(sizeof(MMCKINFO) == 20, "MMCKINFO has five 32-bit fields");
static_assert(sizeof(DWORD) == 4 && sizeof(WORD) == 2 && sizeof(LONG) == 4, "platform sizes");
#endif

#endif /* KEL_WINLAYER_H */
