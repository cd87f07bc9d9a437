#pragma GCC diagnostic ignored "-Wunused-parameter"
// Temporary stubs: each is removed when its real body lands in KELWAVE.cpp,
// KELWAVE2.cpp or INTERNAL.cpp. Every stub fails; none pretends success.
#include "KELWAVE.h"
#include "INTERNAL.h"

// STUB CKelwav
CKelwav::CKelwav()
    : m_szFilePath{}, m_szDirFilePath{}, m_szFileStatusPath{}, m_hMmio(nullptr),
      m_hStatusFile(nullptr), m_hDirFile(nullptr), m_hDirFileMapping(nullptr),
      m_pDirHeader(nullptr), m_dwDirSize(0), m_ReadInfo{}, m_bReadOnly(1), m_bNewFile(0),
      m_bDiskspaceWarningSent(0), m_bModified(0), m_bNewDirFile(0), m_bDataWritten(0),
      m_lDataChunkOffset(-1), m_lNextReadPos(-1), m_bDirMapped(0), m_bEncrypted(0),
      m_byEncryptionValue(0), m_pLISTData(nullptr), m_dwLISTSize(0), m_pCueData(nullptr),
      m_dwCueSize(0), m_dwBytesSinceReopen(0) {}
// STUB ~CKelwav
CKelwav::~CKelwav() {}

// STUB FFDGetCurrentPos
FFD_RESULT CKelwav::FFDGetCurrentPos(uint32_t *lpffdPos) { return FFD_NOT_SUPPORTED; }
// STUB FFDGetDictationFileSize
FFD_RESULT CKelwav::FFDGetDictationFileSize(uint32_t *lpffdSize) { return FFD_NOT_SUPPORTED; }
// STUB FFDGetGranularitySize
FFD_RESULT CKelwav::FFDGetGranularitySize(void *lpffdGranuInfo) { return FFD_NOT_SUPPORTED; }
// STUB FFDGetAudioInfo
FFD_RESULT CKelwav::FFDGetAudioInfo(void *lpAudioInfo, uint32_t ffdBufferSize) { return FFD_NOT_SUPPORTED; }
// STUB FFDGetSizeOfData
FFD_RESULT CKelwav::FFDGetSizeOfData(uint32_t ffdLength, FFD_READ_HANDLE **lplpReadHandle) { return FFD_NOT_SUPPORTED; }
// STUB FFDAudioSeek
FFD_RESULT CKelwav::FFDAudioSeek(uint32_t ffdSeekPos, uint32_t *lpffdPosReached) { return FFD_NOT_SUPPORTED; }
// STUB FFDSaveAs
FFD_RESULT CKelwav::FFDSaveAs(FFD_HANDLE ffdHandle, const char *lpInputString) { return FFD_NOT_SUPPORTED; }
// STUB FFDClose
FFD_RESULT CKelwav::FFDClose() { return FFD_NOT_SUPPORTED; }
// STUB FFDCreateFile
FFD_RESULT CKelwav::FFDCreateFile(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation, FFD_OPEN_INFO *lpffdOpenInfo, FFD_CALLBACK_PARAMS ffdCallbackParams, FFD_RESULT *lpffdError, void *pffdOpenInfoEx) {
  *lpffdError = FFD_NOT_SUPPORTED;  // creation is not built yet: fail, never succeed
  return 0;
}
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
// STUB create_new_wave_file
HMMIO CKelwav::create_new_wave_file(const char *lpFilePath_p, DWORD dwOpenFlags_p) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB fill_waveformatex_with_membervariables
FFD_RESULT CKelwav::fill_waveformatex_with_membervariables(WAVEFORMATEX *waveFormatEx) { return FFD_NOT_SUPPORTED; }
// STUB read_and_check_info_from_wave_file
void CKelwav::read_and_check_info_from_wave_file() { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB update_fact_chunk
FFD_RESULT CKelwav::update_fact_chunk(HMMIO hMmio_p) { return FFD_NOT_SUPPORTED; }
// STUB append_disp_and_list_chunk
FFD_RESULT CKelwav::append_disp_and_list_chunk(HMMIO hMmio_p) { return FFD_NOT_SUPPORTED; }
// STUB get_size_of_chunks
DWORD CKelwav::get_size_of_chunks(int nKindOfSize_p) { return 0; }
// STUB check_creation_parameters
void CKelwav::check_creation_parameters(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation, FFD_OPEN_INFO *lpffdOpenInfo, const FFD_CALLBACK_PARAMS &ffdCallbackParams) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB set_membervariables
void CKelwav::set_membervariables(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation, FFD_OPEN_INFO *lpffdOpenInfo, const FFD_CALLBACK_PARAMS &ffdCallbackParams) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB set_membervar_path_and_filename
FFD_RESULT CKelwav::set_membervar_path_and_filename(const char *lpFileName) { return FFD_NOT_SUPPORTED; }
// STUB check_and_fill_filepath_variables
void CKelwav::check_and_fill_filepath_variables() { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB open_existing_wave_file
HMMIO CKelwav::open_existing_wave_file(const char *lpFilePath_p, DWORD dwOpenFlags_p) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB log_member_variables
void CKelwav::log_member_variables() { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB create_directory_file
void CKelwav::create_directory_file(const char *pszFilePath_p, uint32_t ffdCreation_p) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB create_directory_mapping
void CKelwav::create_directory_mapping(const char *pszFilePath_p, uint32_t ffdCreation_p, DWORD *pbNewImage_p) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB check_dir_sf_matching
FFD_RESULT CKelwav::check_dir_sf_matching() { return FFD_NOT_SUPPORTED; }
// STUB recover_directory
FFD_RESULT CKelwav::recover_directory(DWORD dwDataChunkSize_p, DWORD dwSizeFromDirectory_p) { return FFD_NOT_SUPPORTED; }
// STUB flush_dir_file
FFD_RESULT CKelwav::flush_dir_file() { return FFD_NOT_SUPPORTED; }
// STUB close_dir_memory_mapping
FFD_RESULT CKelwav::close_dir_memory_mapping() { return FFD_NOT_SUPPORTED; }
// STUB delete_directory_file
FFD_RESULT CKelwav::delete_directory_file() { return FFD_NOT_SUPPORTED; }
// STUB get_dir_entry
DIR_ENTRY * CKelwav::get_dir_entry(DWORD dwSearchPosBytes_p, DWORD *pdwDirEntryStartPosBytes_p) { return nullptr; }
// STUB insert_dir_entry
DIR_ENTRY * CKelwav::insert_dir_entry(const DIR_ENTRY *pdirEntry_p, DIR_ENTRY *pdirEntryStart_p, DWORD bAfterStartEntry_p) { return nullptr; }
// STUB move_dir_entries_one_up
void CKelwav::move_dir_entries_one_up(DIR_ENTRY *pdirEntryTarget_p) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB split_dir_entry
DIR_ENTRY * CKelwav::split_dir_entry(DIR_ENTRY *pdirEntry_p, DWORD dwBlockStartPosBytes_p, DWORD dwSplitPosBytes_p) { return nullptr; }
// STUB ensure_dir_room
void CKelwav::ensure_dir_room(DWORD dwEntries_p) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB count_dir_entries
DWORD CKelwav::count_dir_entries() { return 0; }
// STUB ascertain_data_length
void CKelwav::ascertain_data_length() { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
// STUB log_dir_entries
void CKelwav::log_dir_entries(const char *pszText_p) { throw static_cast<FFD_RESULT>(FFD_NOT_SUPPORTED); }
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
// STUB KELWAVE_descend_into_wanted_chunk
MMRESULT KELWAVE_descend_into_wanted_chunk(HMMIO hMmio_p, int nWantedChunk_p, MMCKINFO *pMmckRiff_p, MMCKINFO *pMmckWanted_p, DWORD bEncryption_p) { return MMIOERR_CHUNKNOTFOUND; }
// STUB KELWAVE_check_encryption_enabled
DWORD KELWAVE_check_encryption_enabled(BYTE *pbyEncryptionValue_p) { return 0; }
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
