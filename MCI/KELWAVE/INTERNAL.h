/*
 * INTERNAL.h - free functions of the wave driver, shared by the files of
 * the dictation file object: error mapping and the environment settings
 * (INTERNAL.cpp), the format checks (FORMATS.h, FORMATS.cpp), chunk
 * navigation (CHUNKS.cpp), file input and output (FILEIO.cpp) and the free
 * space of a volume (DISKSPACE.cpp).
 */
#ifndef KEL_KELWAVE_INTERNAL_H
#define KEL_KELWAVE_INTERNAL_H

#include <cstdint>

#include "FORMATS.h"
#include "ffd.h"
#include "kelplatform.h"
#include "sidefiles.h"

// Which chunk KELWAVE_descend_into_wanted_chunk looks for.
#define KELWAVE_CHUNK_RIFF 1
#define KELWAVE_CHUNK_DATA 2
#define KELWAVE_CHUNK_FACT 3

// Environment variable that asks for the encrypted file form: "pid_value".
#define KELWAVE_CHECKPOINT_VARIABLE "DUVUREVI_CHECKPOINT_MS"
#define KELWAVE_FLUSH_THREAD_VARIABLE "DUVUREVI_FLUSH_THREAD"
#define KELWAVE_CHECKPOINT_DEFAULT_MS 960u
#define KELWAVE_CHECKPOINT_MAX_MS 3600000u
#define KELWAVE_ENCRYPTION_VARIABLE "FCF85A12-B12C-8190-EA4D-0D77C126EC27"

// Returns for 0; raises the mapped FFD code for any multimedia error.
void KELWAVE_map_mmio_to_ffd_error_and_throw(UINT mmResult_p);
// The same mapping, answered instead of thrown (FFD_NOERROR for no error).
FFD_RESULT KELWAVE_map_mmio_to_ffd_error(UINT mmResult_p);
// The FFD code of a failed kernel call from the system error it left
// (GetLastError() taken right after it), by the base class's one table:
// a folder or side file the user may not write answers
// FFD_ERROR_ACCESS_DENIED; FFD_FILE_IO_ERROR when the call left no error.
FFD_RESULT KELWAVE_kernel_error(DWORD dwLastError_p);

// Takes a chunk just descended into whose size runs past the end of the file
// (a copy cut short, or the placeholder size a writer to a pipe leaves) as
// the bytes that are there. Only the record changes, never the file; the
// file position stays. Answers MMIOERR_CANNOTSEEK when the end cannot be
// found; pszPath_p, the file's name, finds the end of a file past the
// multimedia services' reach.
MMRESULT KELWAVE_fit_chunk_to_file(HMMIO hMmio_p, MMCKINFO *pMmck_p, const char *pszPath_p = nullptr);

// Finds the RIFF chunk (form "WAVE", or "ZOVU" when bEncryption_p) and in it
// the wanted chunk; the position ends at the wanted chunk's data. Both
// records are fitted to the file, except with bFitToFile_p 0: a new file
// written through a buffer, whose end the platform may not know before the
// buffer is written out (and whose chunks the driver wrote itself).
// pszPath_p as for KELWAVE_fit_chunk_to_file.
MMRESULT KELWAVE_descend_into_wanted_chunk(HMMIO hMmio_p, int nWantedChunk_p, MMCKINFO *pMmckRiff_p,
                                           MMCKINFO *pMmckWanted_p, DWORD bEncryption_p,
                                           DWORD bFitToFile_p = 1, const char *pszPath_p = nullptr);

// Finds the RIFF chunk of an existing file: form "WAVE", or "ZOVU" when this
// process asked for the encrypted form (which also sets *pbEncrypted_p and
// the value). Throws the FFD code when the file has neither, and
// FFD_INVALID_FORMAT for an RF64 file or a RIFF chunk that runs past 4 GiB,
// which 32-bit positions cannot address. pszPath_p as for
// KELWAVE_fit_chunk_to_file.
void KELWAVE_settle_form_type(HMMIO hMmio_p, MMCKINFO *pMmckRiff_p, DWORD *pbEncrypted_p,
                              BYTE *pbyEncryptionValue_p, const char *pszPath_p = nullptr);

// 1 when this process asked for the encrypted form; the value goes to
// *pbyEncryptionValue_p.
DWORD KELWAVE_check_encryption_enabled(BYTE *pbyEncryptionValue_p);
// The checkpoint interval in milliseconds (rule (8a)), of wall time for the
// flushing thread and of recorded audio when checkpoints run on the
// caller's thread: the environment variable KELWAVE_CHECKPOINT_VARIABLE
// when it holds a number of at most KELWAVE_CHECKPOINT_MAX_MS (0 turns
// checkpoints off), else KELWAVE_CHECKPOINT_DEFAULT_MS.
DWORD KELWAVE_checkpoint_interval_ms();
// Whether checkpoints may run on a thread of the driver's: yes unless the
// environment variable KELWAVE_FLUSH_THREAD_VARIABLE is "0", for a host
// that wants no threads in its process besides its own (and for runs that
// must make the same calls in the same order every time).
bool KELWAVE_flush_thread_wanted();

// Largest file offset the multimedia services reach: theirs are signed
// 32-bit (LONG), so a byte whose offset, with the bytes before it in one
// call, passes this is read and written through the kernel's file calls.
inline constexpr uint64_t KELWAVE_MMIO_MAX_OFFSET = 0x7FFFFFFFu;
// Largest file offset of a dictation: the driver's positions, the chunk
// records' offsets and the RIFF size are unsigned 32-bit, so every byte of
// the file lies below 4 GiB.
inline constexpr uint64_t KELWAVE_MAX_FILE_OFFSET = 0xFFFFFFFFu;

// Whether dwSize_p bytes at qwOffset_p lie within the multimedia services'
// reach.
inline bool KELWAVE_within_mmio(uint64_t qwOffset_p, uint64_t qwSize_p) {
  return qwOffset_p + qwSize_p <= KELWAVE_MMIO_MAX_OFFSET;
}

// The size of the file under the name, through an opening of its own that
// asks for no access and shares everything. False, traced, on failure.
bool KELWAVE_size_of_file(const char *pszPath_p, uint64_t *pqwSize_p);
// The end of the file open on hMmio_p: the multimedia services' answer
// while it is one, else (a file past their reach) the size of the file
// under pszPath_p when that is given. The file position is unsaid
// afterwards. False when neither answers, or the services fail on a file
// within their reach.
bool KELWAVE_file_end(HMMIO hMmio_p, const char *pszPath_p, uint64_t *pqwEnd_p);
// Reads up to dwSize_p bytes at the 64-bit offset through a kernel handle;
// fewer only at the end of the file. False on failure.
bool KELWAVE_read_at(HANDLE hFile_p, uint64_t qwOffset_p, void *pBuffer_p, DWORD dwSize_p, DWORD *pdwRead_p);
// Writes all dwSize_p bytes at the 64-bit offset; false on failure or a
// short write.
bool KELWAVE_write_at(HANDLE hFile_p, uint64_t qwOffset_p, const void *pBuffer_p, DWORD dwSize_p);

// Copies lBytesToTransfer_p bytes between the current positions.
FFD_RESULT KELWAVE_transfer_wave_data(HMMIO hMmioSource_p, HMMIO hMmioDest_p, LONG lBytesToTransfer_p,
                                      char *pcBuffer_p, LONG lBufferSize_p);

// The delete and rename retry loop of the close: up to 10 tries, sleeping
// 1 ms after the first failure and doubling up to 512 ms. The step's texts
// name it in the trace. Returns FFD_NOERROR or FFD_FILE_IO_ERROR.
FFD_RESULT KELWAVE_retry_file_operation(BOOL (*pfnTry_p)(const char *, const char *), const char *pszPath_p,
                                        const char *pszNewPath_p, const char *pszTryFailedText_p,
                                        const char *pszFailedText_p);

// Asks the multimedia services whether a file exists, on a copy of the
// name; a name too long for a path does not exist.
bool KELWAVE_mmio_file_exists(const char *pszFileName_p, MMIOINFO *pMmioInfo_p);

// One delete attempt of the directory file for the retry loop; a file that
// is already gone counts as deleted.
BOOL KELWAVE_delete_dir_file_try(const char *pszPath_p, const char *);

BOOL KELWAVE_write_file(HANDLE hFile_p, const void *pBuffer_p, DWORD dwBytesToWrite_p,
                        DWORD *pdwBytesWritten_p);
BOOL KELWAVE_read_file(HANDLE hFile_p, void *pBuffer_p, DWORD dwBytesToRead_p, DWORD *pdwBytesRead_p);
DWORD KELWAVE_get_system_temp_path(char *pszPath_p, DWORD dwSizeBuf_p);

// Writes the file's data through to the disk, so that it survives a crash
// of the process or the machine. FALSE with the system error set.
BOOL KELWAVE_make_file_durable(const char *pszPath_p);

struct KELWAVE_FILE_IDENTITY;
// The identity (KELWAVE.h) of the open file hFile_p: FFD_NOERROR;
// FFD_ERROR_ACCESS_DENIED for anything but a regular file (a device, a
// directory), which is never a dictation; FFD_FILE_IO_ERROR when the system
// cannot tell.
FFD_RESULT KELWAVE_identity_of_handle(HANDLE hFile_p, KELWAVE_FILE_IDENTITY *pIdentity_p);
// The same for the file under the name now, looked at through an opening
// of its own that asks for no access and shares everything;
// FFD_FILE_NOT_FOUND when nothing is under the name.
FFD_RESULT KELWAVE_identity_of_path(const char *pszPath_p, KELWAVE_FILE_IDENTITY *pIdentity_p);

// An opening of an existing file for reading, shared with every other
// opening, to be the template of a file made beside it: the new file takes
// its permissions. Null when it cannot be opened; close it with CloseHandle.
HANDLE KELWAVE_open_template(const char *pszPath_p);

// Characters that the name of the rebuild's copy adds to the wave file's
// path: "_", the 36 characters of a UUID and ".recovery".
#define KELWAVE_RECOVERY_NAME_EXTRA (1u + KEL_UUID_TEXT_LENGTH + sizeof KEL_RECOVERY_SUFFIX - 1)

// pszPrefix_p, "_", a fresh UUID and pszSuffix_p: a name nobody can guess.
// False when no UUID can be had or the name does not fit the buffer.
bool KELWAVE_make_unique_name(const char *pszPrefix_p, const char *pszSuffix_p, char *pszName_p,
                              size_t nSize_p);
// The same name, untraced: FFD_NOERROR, or FFD_FILE_IO_ERROR when no UUID
// can be had, FFD_ERROR_OUTOFMEMORY when it has no text, FFD_INVALID_PATH
// when the name would not fit.
FFD_RESULT KELWAVE_format_unique_name(const char *pszPrefix_p, const char *pszSuffix_p, char *pszName_p,
                                      size_t nSize_p);

// A path split into drive, directory, file name and extension, each in a
// buffer of the platform's size for that part.
struct KELWAVE_PATH_PARTS {
  char szDrive[_MAX_DRIVE] = {};
  char szDir[_MAX_DIR] = {};
  char szName[_MAX_FNAME] = {};
  char szExt[_MAX_EXT] = {};
  // False when the path does not split into these buffers.
  bool split(const char *pszPath_p) {
    return _splitpath_s(pszPath_p, szDrive, sizeof szDrive, szDir, sizeof szDir, szName, sizeof szName, szExt,
                        sizeof szExt) == 0;
  }
};

// TRUE when the file is one whole RIFF file of form "WAVE" or "ZOVU" as a
// close leaves it (the "complete" of rule (5a) and rule (6a)): the RIFF size
// matches the file's length, its chunks fill it exactly, and fmt, data and
// the closing LIST chunk are there.
BOOL KELWAVE_is_complete_wave_file(const char *pszPath_p);

// Free bytes available to the caller on the volume of pszName_p, in full
// (_64, what the driver's own checks use) or clamped to 32 bits (_ex).
// Returns the system error code, 0 on success.
DWORD KELWAVE_get_disk_free_space_64(const char *pszName_p, uint64_t *pqwFreeBytes_p);
DWORD KELWAVE_get_disk_free_space_ex(const char *pszName_p, DWORD *pdwFreeBytes_p);

#endif
