#pragma GCC diagnostic ignored "-Wunused-parameter"
// Temporary stubs: each is removed when its real body lands in KELWAVE.cpp,
// KELWAVE2.cpp or INTERNAL.cpp. Every stub fails; none pretends success.
#include "KELWAVE.h"
#include "INTERNAL.h"


// STUB FFDSaveAs
FFD_RESULT CKelwav::FFDSaveAs(FFD_HANDLE ffdHandle, const char *lpInputString) { return FFD_NOT_SUPPORTED; }
// STUB FFDClose
FFD_RESULT CKelwav::FFDClose() { return FFD_NOT_SUPPORTED; }
// STUB FFDUndoLast
FFD_RESULT CKelwav::FFDUndoLast() { return FFD_NOT_SUPPORTED; }
// STUB FFDStoreActualFileStatus
FFD_RESULT CKelwav::FFDStoreActualFileStatus() { return FFD_NOT_SUPPORTED; }
// STUB FFDRestoreFileStatus
FFD_RESULT CKelwav::FFDRestoreFileStatus() { return FFD_NOT_SUPPORTED; }
// STUB FFDGetDownloadLength
FFD_RESULT CKelwav::FFDGetDownloadLength(uint32_t *lpffdDownloadLen) { return FFD_NOT_SUPPORTED; }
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
