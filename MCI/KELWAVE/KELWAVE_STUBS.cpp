#pragma GCC diagnostic ignored "-Wunused-parameter"
// Temporary stubs: each is removed when its real body lands in KELWAVE.cpp,
// KELWAVE2.cpp or INTERNAL.cpp. Every stub fails; none pretends success.
#include "KELWAVE.h"
#include "INTERNAL.h"


// STUB FFDGetCurrentPos
FFD_RESULT CKelwav::FFDGetCurrentPos(uint32_t *lpffdPos) { return FFD_NOT_SUPPORTED; }
// STUB FFDGetDictationFileSize
FFD_RESULT CKelwav::FFDGetDictationFileSize(uint32_t *lpffdSize) { return FFD_NOT_SUPPORTED; }
// STUB FFDGetSizeOfData
FFD_RESULT CKelwav::FFDGetSizeOfData(uint32_t ffdLength, FFD_READ_HANDLE **lplpReadHandle) { return FFD_NOT_SUPPORTED; }
// STUB FFDAudioSeek
FFD_RESULT CKelwav::FFDAudioSeek(uint32_t ffdSeekPos, uint32_t *lpffdPosReached) { return FFD_NOT_SUPPORTED; }
// STUB FFDSaveAs
FFD_RESULT CKelwav::FFDSaveAs(FFD_HANDLE ffdHandle, const char *lpInputString) { return FFD_NOT_SUPPORTED; }
// STUB FFDClose
FFD_RESULT CKelwav::FFDClose() { return FFD_NOT_SUPPORTED; }
// STUB FFDReadData
FFD_RESULT CKelwav::FFDReadData(FFD_READ_HANDLE *lpcffdReadHandle, uint32_t ffdBufferSize, void *lpffdBuffer) { return FFD_NOT_SUPPORTED; }
// STUB FFDWriteData
FFD_RESULT CKelwav::FFDWriteData(uint32_t ffdMethod, uint32_t ffdBufferSize, const void *lpffdBuffer) { return FFD_NOT_SUPPORTED; }
// STUB FFDDeleteData
FFD_RESULT CKelwav::FFDDeleteData(uint32_t ffdLength) { return FFD_NOT_SUPPORTED; }
// STUB FFDUndoLast
FFD_RESULT CKelwav::FFDUndoLast() { return FFD_NOT_SUPPORTED; }
// STUB FFDStoreActualFileStatus
FFD_RESULT CKelwav::FFDStoreActualFileStatus() { return FFD_NOT_SUPPORTED; }
// STUB FFDRestoreFileStatus
FFD_RESULT CKelwav::FFDRestoreFileStatus() { return FFD_NOT_SUPPORTED; }
// STUB FFDGetDownloadLength
FFD_RESULT CKelwav::FFDGetDownloadLength(uint32_t *lpffdDownloadLen) { return FFD_NOT_SUPPORTED; }
// STUB read_data_from_wav_file
FFD_RESULT CKelwav::read_data_from_wav_file(DWORD dwStartPosFromDataChunk_p, DWORD dwBytesToRead_p, BYTE *pBuffer_p, DWORD *pdwBytesRead_p) { return FFD_NOT_SUPPORTED; }
// STUB append_to_wave_data_chunk
void CKelwav::append_to_wave_data_chunk(const void *lpBuffer_p, DWORD dwBufferSize_p, DWORD *pdwDataChunkSize_p) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB delete_data
FFD_RESULT CKelwav::delete_data(DWORD ffdLength_p, DWORD bPureDelete_p) { return FFD_NOT_SUPPORTED; }
// STUB is_enough_diskspace_left
BOOL CKelwav::is_enough_diskspace_left(const char *pszName_p, int nWhatFor_p) { return 0; }
// STUB check_diskspace_send_warning
int32_t CKelwav::check_diskspace_send_warning(DWORD dwBytesToWrite_p) { return 0; }
// STUB final_closing_work
FFD_RESULT CKelwav::final_closing_work() { return FFD_NOT_SUPPORTED; }
// STUB get_kind_of_close
FFD_RESULT CKelwav::get_kind_of_close(int *pnKindOfClose_p) { return FFD_NOT_SUPPORTED; }
// STUB rebuild_and_close_wav_file
FFD_RESULT CKelwav::rebuild_and_close_wav_file() { return FFD_NOT_SUPPORTED; }
// STUB reorganize_wave_file
void CKelwav::reorganize_wave_file(HMMIO hMmioNew_p) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }

// ---- Free functions of INTERNAL.cpp
// STUB KELWAVE_transfer_wave_data
FFD_RESULT KELWAVE_transfer_wave_data(HMMIO hMmioSource_p, HMMIO hMmioDest_p, LONG lBytesToTransfer_p, char *pcBuffer_p, LONG lBufferSize_p) { return FFD_FILE_IO_ERROR; }
// STUB KELWAVE_retry_file_operation
FFD_RESULT KELWAVE_retry_file_operation(BOOL (*pfnTry_p)(const char *, const char *), const char *pszPath_p, const char *pszNewPath_p, const char *pszTryFailedText_p, const char *pszFailedText_p) { return FFD_FILE_IO_ERROR; }
// STUB KELWAVE_write_file
BOOL KELWAVE_write_file(HANDLE hFile_p, const void *pBuffer_p, DWORD dwBytesToWrite_p, DWORD *pdwBytesWritten_p) { return FALSE; }
// STUB KELWAVE_read_file
BOOL KELWAVE_read_file(HANDLE hFile_p, void *pBuffer_p, DWORD dwBytesToRead_p, DWORD *pdwBytesRead_p) { return FALSE; }
// STUB KELWAVE_get_system_temp_path
DWORD KELWAVE_get_system_temp_path(char *pszPath_p, DWORD dwSizeBuf_p) { return 0; }
// STUB KELWAVE_get_disk_free_space_ex
DWORD KELWAVE_get_disk_free_space_ex(const char *pszName_p, DWORD *pdwFreeBytes_p) { return ERROR_NOT_SUPPORTED; }
