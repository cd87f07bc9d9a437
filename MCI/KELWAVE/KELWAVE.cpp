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

CKelwav::CKelwav()
    : m_szFilePath{}, m_szDirFilePath{}, m_szFileStatusPath{}, m_hMmio(nullptr),
      m_hStatusFile(nullptr), m_hDirFile(nullptr), m_hDirFileMapping(nullptr),
      m_pDirHeader(nullptr), m_dwDirSize(0), m_ReadInfo{}, m_bReadOnly(1), m_bNewFile(0),
      m_bDiskspaceWarningSent(0), m_bModified(0), m_bNewDirFile(0), m_bDataWritten(0),
      m_lDataChunkOffset(-1), m_lNextReadPos(-1), m_bDirMapped(0), m_bEncrypted(0),
      m_byEncryptionValue(0), m_pLISTData(nullptr), m_dwLISTSize(0), m_pCueData(nullptr),
      m_dwCueSize(0), m_dwBytesSinceReopen(0) {
  // Until set_membervariables runs, the object counts as read-only with no
  // directory file of its own, so that an early clean-up deletes nothing.
  TRACE_ENTER("-----CKelwav::CKelwav(void)");
}

CKelwav::~CKelwav() {
  TRACE_ENTER("-----CKelwav::~CKelwav(void)");
  close_dir_memory_mapping();
  std::free(m_pLISTData);
  m_pLISTData = nullptr;
  std::free(m_pCueData);
  m_pCueData = nullptr;
}

FFD_RESULT CKelwav::FFDCreateFile(const char *lpFileName, uint32_t ffdDesiredAccess,
                                  uint32_t ffdCreation, FFD_OPEN_INFO *lpffdOpenInfo,
                                  FFD_CALLBACK_PARAMS ffdCallbackParams, FFD_RESULT *lpffdError,
                                  void *pffdOpenInfoEx) {
  TRACE_ENTER("-----CKelwav::FFDCreateFile(.......)");
  TRACE_PARAM("lpFileName", "%s", lpFileName ? lpFileName : "");
  TRACE_PARAM("ffdDesiredAccess", "%lu", ffdDesiredAccess);
  TRACE_PARAM("ffdCreation", "%lu", ffdCreation);
  TRACE_PARAM("lpffdOpenInfo", "%p", lpffdOpenInfo);
  if (lpffdOpenInfo) {
    TRACE_PARAM("lpffdOpenInfo->wFormatTag", "%lu", lpffdOpenInfo->wFormatTag);
    TRACE_PARAM("lpffdOpenInfo->nChannels", "%lu", lpffdOpenInfo->nChannels);
    TRACE_PARAM("lpffdOpenInfo->nSamplesPerSec", "%lu", lpffdOpenInfo->nSamplesPerSec);
    TRACE_PARAM("lpffdOpenInfo->nAvgBytesPerSec", "%lu", lpffdOpenInfo->nAvgBytesPerSec);
    TRACE_PARAM("lpffdOpenInfo->nBlockAlign", "%lu", lpffdOpenInfo->nBlockAlign);
    TRACE_PARAM("lpffdOpenInfo->wBitsPerSample", "%lu", lpffdOpenInfo->wBitsPerSample);
  }
  TRACE_PARAM("ffdCallbackParams.hDriver", "%p", ffdCallbackParams.hDriver);
  TRACE_PARAM("pffdOpenInfoEx", "%p", pffdOpenInfoEx);
  FFD_RESULT ffdErrorLocal = FFD_NOERROR;
  if (lpffdError == nullptr) lpffdError = &ffdErrorLocal;
  *lpffdError = FFD_NOERROR;
  m_bEncrypted = 0;
  bool bWaveFileMade = false;

  try {
    check_creation_parameters(lpFileName, ffdDesiredAccess, ffdCreation, lpffdOpenInfo,
                              ffdCallbackParams);
    set_membervariables(lpFileName, ffdDesiredAccess, ffdCreation, lpffdOpenInfo,
                        ffdCallbackParams);
    if (ffdCreation == FFD_OPEN_EXISTING) {
      const DWORD dwOpenFlags = ffdDesiredAccess == FFD_ACCESS_READ
                                    ? (MMIO_READ | MMIO_DENYNONE)
                                    : (MMIO_READWRITE | MMIO_DENYWRITE);
      m_hMmio = open_existing_wave_file(lpFileName, dwOpenFlags);
    } else {
      if (KELWAVE_check_encryption_enabled(&m_byEncryptionValue) == 1) m_bEncrypted = 1;
      m_hMmio = create_new_wave_file(lpFileName, MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_READWRITE);
      bWaveFileMade = true;
    }
    check_and_fill_filepath_variables();
    create_directory_file(m_szFilePath, ffdCreation);
    if (ffdCreation == FFD_OPEN_EXISTING) read_and_check_info_from_wave_file();
    m_ffdCurrentPosInBy = 0;
    ascertain_data_length();
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in FFDCreateFile()");
    *lpffdError = ffdError;
    if (m_hMmio) {
      if (mmioClose(m_hMmio, 0) != MMSYSERR_NOERROR) TRACE_MSG("by mmioClose(m_hMmio)");
      m_hMmio = nullptr;
    }
    close_dir_memory_mapping();
    if (ffdError != FFD_NOERROR && m_bNewDirFile) {
      if (delete_directory_file() != FFD_NOERROR) TRACE_MSG("by delete_directory_file()");
    }
    // A file this call made but could not finish goes again, so that a new
    // attempt under the same name is possible.
    if (bWaveFileMade && !DeleteFileA(lpFileName))
      TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile() new wave file");
    std::free(m_pLISTData);
    m_pLISTData = nullptr;
    m_dwLISTSize = 0;
    std::free(m_pCueData);
    m_pCueData = nullptr;
    m_dwCueSize = 0;
  }

  log_member_variables();
  log_dir_entries("Log at end of FFDCreateFile()");
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::FFDGetAudioInfo(void *lpAudioInfo, uint32_t ffdBufferSize) {
  TRACE_ENTER("-----CKelwav::FFDGetAudioInfo(..)");
  TRACE_PARAM("lpAudioInfo", "%p", lpAudioInfo);
  TRACE_PARAM("ffdBufferSize", "%lu", ffdBufferSize);
  if (lpAudioInfo == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "lpAudioInfo is NULL -> FFD_INVALID_PARAMETER");
    return FFD_INVALID_PARAMETER;
  }
  // Only the listed bytes are written; the others belong to the host.
  BYTE *pby = static_cast<BYTE *>(lpAudioInfo);
  const WORD wCodtype = m_byCodtype;
  std::memcpy(pby + 4, &m_ffdSampinfo.wChannels, 2);
  std::memcpy(pby + 6, &m_ffdSampinfo.wBitsPerSample, 2);
  std::memcpy(pby + 12, &m_ffdSampinfo.dwSamplingRate, 4);
  std::memcpy(pby + 16, &m_ffdSampinfo.wBlockAlign, 2);
  pby[20] = m_bySource;
  std::memcpy(pby + 22, &wCodtype, 2);
  pby[24] = m_byCodver;
  pby[25] = 0;
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::FFDGetGranularitySize(void *lpffdGranuInfo) {
  TRACE_ENTER("-----CKelwav::FFDGetGranularitySize(.)");
  TRACE_PARAM("lpffdGranuInfo", "%p", lpffdGranuInfo);
  TRACE_ERROR(FFD_NOT_SUPPORTED, "FFDGetGranularitySize() returns FFD_NOT_SUPPORTED");
  return FFD_NOT_SUPPORTED;
}

// ==== Reading and positioning ====

// ==== Writing and deleting ====

// ==== Disk space ====

// ==== Closing ====

// ==== Save As ====

// ==== Undo and stored file status ====

// ==== Download length ====
