/*
 * KELWAVE.cpp - public operations of the wave dictation file object:
 * construction, creating and opening, reading and positioning, writing
 * (as its steps) and deleting, the dictation's size, closing, Save As and
 * the download length. Undo and the stored status are in STATUS.cpp.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "KELWAVE.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "INTERNAL.h"
#include "convert.h"
#include "keltrace.h"

// ==== Construction, creating and opening ====

CKelwav::CKelwav()
    : m_szFilePath{}, m_szDirFilePath{}, m_szFileStatusPath{}, m_hMmio(nullptr), m_hStatusFile(nullptr),
      m_hDirFile(nullptr), m_hDirFileMapping(nullptr), m_pDirHeader(nullptr), m_dwDirSize(0), m_ReadInfo{},
      m_bReadOnly(1), m_bNewFile(0), m_bDiskspaceWarningSent(0), m_bModified(0), m_bNewDirFile(0),
      m_bDataWritten(0), m_lNextReadPos(-1), m_bDirMapped(0), m_bEncrypted(0), m_byEncryptionValue(0),
      m_pLISTData(nullptr), m_dwLISTSize(0), m_pCueData(nullptr), m_dwCueSize(0),
      m_dwBytesSinceReopen(0), m_dataChunk{-1, nullptr, {}, {}, {}}, m_dwEntrySum(0), m_bEntrySumKept(0),
      m_qwFreeBytesMeasured(0), m_bFreeBytesKept(0), m_dwBytesSinceMeasured(0), m_dwChecksWithoutCallback(0),
      m_dwCheckpointMs(KELWAVE_checkpoint_interval_ms()), m_dwBytesSinceCheckpoint(0), m_bWaveFileFlushed(0),
      m_bWaveFlushLost(0), m_bDirFlushLost(0), m_bDirWrittenAfterLoss(0), m_waveFileId{},
      m_bWaveFileIdKnown(0), m_dwDirChangedFrom(0), m_dwDirChangedTo(0), m_dwDirFileSize(0),
      m_dwDirEntries(0), m_dwCursorEntry(0), m_dwCursorStartPos(0), m_pDumpedHeader(nullptr),
      m_ioPolicy(KELWAVE_IO_DRIVER), m_szDirAsidePath{}, m_bFrontListInfo(0), m_bKeptChunksDropped(0),
      m_bFlushInline(KELWAVE_flush_thread_wanted() ? 0 : 1), m_bFlusherStop(0), m_bFlusherIdle(0),
      m_bDirUnflushed(0), m_bWaveUnflushed(0), m_bFlushHoldsDir(0), m_bFlushHoldsWave(0), m_bFlushRunning(0),
      m_bEditDuringFlush(0), m_ffdFlushFailure(FFD_NOERROR), m_dwFlushRounds(0), m_hFarFile(nullptr),
      m_bCopyClosedFar(0) {
  // Until set_membervariables runs, the object counts as read-only with no
  // directory file of its own, so that an early clean-up deletes nothing.
  TRACE_ENTER("-----CKelwav::CKelwav(void)");
}

CKelwav::~CKelwav() {
  TRACE_ENTER("-----CKelwav::~CKelwav(void)");
  stop_flusher();
  if (m_hFarFile != nullptr) CloseHandle(m_hFarFile);
  close_dir_memory_mapping();
  release_stored_chunks();
}

FFD_RESULT CKelwav::FFDCreateFile(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation,
                                  FFD_OPEN_INFO *lpffdOpenInfo, FFD_CALLBACK_PARAMS ffdCallbackParams,
                                  FFD_RESULT *lpffdError, void *pffdOpenInfoEx) {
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
    // Memory that cannot be had (the strings, the stored records) takes the
    // same clean-up as every other failure of the creation.
    try {
      check_creation_parameters(lpFileName, ffdDesiredAccess, ffdCreation, lpffdOpenInfo, ffdCallbackParams);
      set_membervariables(lpFileName, ffdDesiredAccess, ffdCreation, lpffdOpenInfo, ffdCallbackParams);
      if (ffdCreation == FFD_OPEN_EXISTING) complete_interrupted_rebuild(lpFileName);  // rule (6a)
      if (!m_bReadOnly) check_side_files(lpFileName, ffdCreation);
      if (ffdCreation == FFD_OPEN_EXISTING) {
        const DWORD dwOpenFlags = ffdDesiredAccess == FFD_ACCESS_READ ? (MMIO_READ | MMIO_DENYNONE)
                                                                      : (MMIO_READWRITE | MMIO_DENYWRITE);
        m_hMmio = open_existing_wave_file(lpFileName, dwOpenFlags);
      } else {
        if (KELWAVE_check_encryption_enabled(&m_byEncryptionValue) == 1) m_bEncrypted = 1;
        m_hMmio = create_new_wave_file(lpFileName, MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_READWRITE);
        bWaveFileMade = true;
      }
      check_and_fill_filepath_variables();
      remember_wave_file_identity();
      if (!m_bReadOnly) check_room_for_rebuild_copy();
      create_directory_file(m_szFilePath, ffdCreation);
      if (!m_bReadOnly && ffdCreation == FFD_OPEN_EXISTING) remove_rebuild_copies(false);
      if (ffdCreation == FFD_OPEN_EXISTING) read_and_check_info_from_wave_file();
      m_ffdCurrentPosInBy = 0;
      ascertain_data_length();
    } catch (const std::bad_alloc &) {
      TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "std::bad_alloc -> FFD_ERROR_OUTOFMEMORY");
      kel_throw(FFD_ERROR_OUTOFMEMORY);
    }
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in FFDCreateFile()");
    *lpffdError = ffdError;
    if (m_hMmio) {
      const MMRESULT mmResult = close_wave_file_handle();
      if (mmResult != MMSYSERR_NOERROR) TRACE_ERROR(mmResult, "by mmioClose(m_hMmio)");
      m_hMmio = nullptr;
    }
    close_dir_memory_mapping();
    const std::string strDirFilePath = m_szDirFilePath;
    if (ffdError != FFD_NOERROR && m_bNewDirFile) {
      const FFD_RESULT ffdDelete = delete_directory_file();
      if (ffdDelete != FFD_NOERROR) TRACE_ERROR(ffdDelete, "by delete_directory_file()");
    }
    // A directory file this opening kept aside goes back where it was: a
    // failed opening leaves everything as it found it (rule (3f)).
    if (m_szDirAsidePath[0] != '\0' && !MoveFileA(m_szDirAsidePath, strDirFilePath.c_str()))
      TRACE_ERROR(GetLastError(), "GetLastError() after MoveFile(m_szDirAsidePath) back");
    // A file this call made but could not finish goes again, so that a new
    // attempt under the same name is possible.
    if (bWaveFileMade && !DeleteFileA(lpFileName))
      TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile() new wave file");
    release_stored_chunks();
  }

  log_member_variables();
  log_dir_entries("Log at end of FFDCreateFile()");
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::FFDGetAudioInfo(void *lpAudioInfo, uint32_t ffdBufferSize) {
  TRACE_ENTER("-----CKelwav::FFDGetAudioInfo(..)");
  const KELWAVE_CALL_LOCK callLock(*this);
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
  const KELWAVE_CALL_LOCK callLock(*this);
  TRACE_PARAM("lpffdGranuInfo", "%p", lpffdGranuInfo);
  TRACE_ERROR(FFD_NOT_SUPPORTED, "FFDGetGranularitySize() returns FFD_NOT_SUPPORTED");
  return FFD_NOT_SUPPORTED;
}

// ==== Reading and positioning ====

FFD_RESULT CKelwav::FFDGetCurrentPos(uint32_t *lpffdPos) {
  TRACE_ENTER("-----CKelwav::FFDGetCurrentPos(.)");
  const KELWAVE_CALL_LOCK callLock(*this);
  if (lpffdPos == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER lpffdPos == NULL");
    return FFD_INVALID_PARAMETER;
  }
  *lpffdPos = m_ffdCurrentPosInBy;
  TRACE_VALUE("m_ffdCurrentPosInBy", "%lu", m_ffdCurrentPosInBy);
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::FFDAudioSeek(uint32_t ffdSeekPos, uint32_t *lpffdPosReached) {
  TRACE_ENTER("-----CKelwav::FFDAudioSeek(..)");
  const KELWAVE_CALL_LOCK callLock(*this);
  TRACE_PARAM("ffdSeekPos", "%lu", ffdSeekPos);
  const WORD wBlockAlign = m_ffdSampinfo.wBlockAlign;
  if (wBlockAlign == 0) {
    TRACE_ERROR(FFD_GRANULARITY_ERROR, "Block align must not be 0 -> FFD_GRANULARITY_ERROR");
    return FFD_GRANULARITY_ERROR;
  }
  DWORD dwNewPos = 0;
  if (ffdSeekPos < m_ffdDataLengthInBy) {
    const DWORD dwRest = ffdSeekPos % wBlockAlign;
    TRACE_VALUE("dwRest", "%lu", dwRest);
    dwNewPos = ffdSeekPos - dwRest;
  } else {
    TRACE_MSG("ffdSeekPos >= m_ffdDataLengthInBy");
    dwNewPos = m_ffdDataLengthInBy;
  }
  // The position reached is optional for the host; the seek itself is not.
  if (lpffdPosReached) *lpffdPosReached = dwNewPos;
  m_ffdCurrentPosInBy = dwNewPos;
  TRACE_VALUE("m_ffdCurrentPosInBy", "%lu", m_ffdCurrentPosInBy);
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::FFDGetSizeOfData(uint32_t ffdLength, FFD_READ_HANDLE **lplpReadHandle) {
  TRACE_ENTER("-----CKelwav::FFDGetSizeOfData(..)");
  const KELWAVE_CALL_LOCK callLock(*this);
  TRACE_PARAM("ffdLength", "%lu", ffdLength);
  TRACE_VALUE("m_ffdSampinfo.wBlockAlign", "%lu", m_ffdSampinfo.wBlockAlign);
  TRACE_VALUE("m_ffdCurrentPosInBy", "%lu", m_ffdCurrentPosInBy);
  TRACE_VALUE("m_ffdDataLengthInBy", "%lu", m_ffdDataLengthInBy);
  if (lplpReadHandle == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER lplpReadHandle == NULL");
    return FFD_INVALID_PARAMETER;
  }
  const WORD wBlockAlign = m_ffdSampinfo.wBlockAlign;
  if (m_ffdCurrentPosInBy > m_ffdDataLengthInBy || wBlockAlign == 0) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "membervariable(s) not correct -> FFD_INTERNAL_ERRROR");
    return FFD_INTERNAL_ERROR;
  }
  // Clamped first: a request that runs past the end gets the rest, whatever
  // its own size.
  const DWORD dwRemaining = m_ffdDataLengthInBy - m_ffdCurrentPosInBy;
  if (ffdLength > dwRemaining) ffdLength = dwRemaining;
  TRACE_VALUE("ffdLength", "%lu", ffdLength);
  if (ffdLength % wBlockAlign != 0) {
    TRACE_ERROR(FFD_GRANULARITY_ERROR,
                "Block alignment does not fit into ffdLength -> FFD_GRANULARITY_ERROR");
    return FFD_GRANULARITY_ERROR;
  }
  m_ReadInfo.RealStartPos = m_ffdCurrentPosInBy;
  m_ReadInfo.RealEndPos = m_ffdCurrentPosInBy + ffdLength;
  m_ReadInfo.RealSizeInBytes = ffdLength;
  m_ReadInfo.ValidSizeInBytes = ffdLength;
  TRACE_VALUE("m_ReadInfo.RealSizeInBytes", "%lu", m_ReadInfo.RealSizeInBytes);
  TRACE_VALUE("m_ReadInfo.ValidSizeInBytes", "%lu", m_ReadInfo.ValidSizeInBytes);
  TRACE_VALUE("m_ReadInfo.RealStartPos", "%lu", m_ReadInfo.RealStartPos);
  TRACE_VALUE("m_ReadInfo.RealEndPos", "%lu", m_ReadInfo.RealEndPos);
  *lplpReadHandle = &m_ReadInfo;
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::FFDReadData(FFD_READ_HANDLE *lpcffdReadHandle, uint32_t ffdBufferSize,
                                void *lpffdBuffer) {
  TRACE_ENTER("-----CKelwav::FFDReadData(...)");
  const KELWAVE_CALL_LOCK callLock(*this);
  TRACE_PARAM("ffdBufferSize", "%lu", ffdBufferSize);
  if (lpcffdReadHandle == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER lpcffdReadHandle == NULL");
    return FFD_INVALID_PARAMETER;
  }
  TRACE_PARAM("lpcffdReadHandle->RealSizeInBytes", "%lu", lpcffdReadHandle->RealSizeInBytes);
  TRACE_PARAM("lpcffdReadHandle->ValidSizeInBytes", "%lu", lpcffdReadHandle->ValidSizeInBytes);
  TRACE_PARAM("lpcffdReadHandle->RealStartPos", "%lu", lpcffdReadHandle->RealStartPos);
  TRACE_PARAM("lpcffdReadHandle->RealEndPos", "%lu", lpcffdReadHandle->RealEndPos);
  log_dir_entries("Log at begin of FFDReadData()");

  if (lpcffdReadHandle->RealStartPos != m_ffdCurrentPosInBy) {
    TRACE_ERROR(FFD_INVALID_POSITION, "Startpos is not current pos -> FFD_INVALID_POSITION");
    return FFD_INVALID_POSITION;
  }
  // Valid only inside this read: the file position may have moved since.
  m_lNextReadPos = -1;
  const DWORD dwStartPosBytes = lpcffdReadHandle->RealStartPos;
  const DWORD dwTotalBytesToRead = lpcffdReadHandle->RealSizeInBytes;
  TRACE_VALUE("dwStartPosBytes", "%lu", dwStartPosBytes);
  TRACE_VALUE("dwTotalBytesToRead", "%lu", dwTotalBytesToRead);
  if (dwTotalBytesToRead > ffdBufferSize) {
    TRACE_ERROR(FFD_BUFFER_OVERFLOW, "FFD_BUFFER_OVERFLOW dwTotalBytesToRead > ffdBufferSize");
    return FFD_BUFFER_OVERFLOW;
  }
  if (lpffdBuffer == nullptr && dwTotalBytesToRead != 0) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER lpffdBuffer == NULL");
    return FFD_INVALID_PARAMETER;
  }

  DWORD dwEntryStartPosBytes = 0;
  DIR_ENTRY *pEntry = get_dir_entry(dwStartPosBytes, &dwEntryStartPosBytes);
  DWORD dwBytesWereRead = 0;
  FFD_RESULT ffdResult = FFD_NOERROR;
  if (pEntry == nullptr) {
    // A dictation whose audio is all deleted has no live entry, yet its end
    // is a valid place to read nothing, as in a new empty dictation.
    if (dwStartPosBytes != m_ffdDataLengthInBy || m_ffdDataLengthInBy != 0) {
      TRACE_ERROR(FFD_INTERNAL_ERROR,
                  "Directory entry with dwStartPosBytes not found. -> FFD_INTERNAL_ERROR");
      return FFD_INTERNAL_ERROR;
    }
    TRACE_MSG("-No live directory entry: nothing to read.");
  }

  BYTE *pbyBuffer = static_cast<BYTE *>(lpffdBuffer);
  bool bFirstEntry = true;
  for (; pEntry != nullptr && pEntry->Status != 0 && dwBytesWereRead < dwTotalBytesToRead; ++pEntry) {
    if (pEntry->Status & DIR_ENTRY_DELETED) continue;
    DWORD dwDataOffset = pEntry->Startpos;
    DWORD dwPartLength = pEntry->Endpos - pEntry->Startpos;
    if (bFirstEntry) {
      const DWORD dwSkip = dwStartPosBytes - dwEntryStartPosBytes;
      dwDataOffset += dwSkip;
      dwPartLength -= dwSkip;
      bFirstEntry = false;
    }
    const DWORD dwStillWanted = dwTotalBytesToRead - dwBytesWereRead;
    const DWORD dwBytesToRead = dwPartLength < dwStillWanted ? dwPartLength : dwStillWanted;
    TRACE_VALUE("dwBytesToRead", "%lu", dwBytesToRead);
    if (dwBytesToRead == 0) continue;  // the position lay on the entry's end

    DWORD dwDelivered = 0;
    ffdResult =
        read_data_from_wav_file(dwDataOffset, dwBytesToRead, pbyBuffer + dwBytesWereRead, &dwDelivered);
    if (ffdResult != FFD_NOERROR) {
      TRACE_ERROR(ffdResult, "by read_data_from_wav_file(...)");
      break;
    }
    dwBytesWereRead += dwDelivered;
    TRACE_VALUE("dwBytesWereRead", "%lu", dwBytesWereRead);
    if (dwDelivered < dwBytesToRead) {
      // The file ends before the directory says (cut short under the open
      // host): never success with less than granted, or a play loop that
      // waits for the rest would never end.
      TRACE_VALUE("Bytes actually read less than expected", "%lu", dwDelivered);
      TRACE_ERROR(FFD_FILE_IO_ERROR, "short read from the data chunk -> FFD_FILE_IO_ERROR");
      ffdResult = FFD_FILE_IO_ERROR;
      break;
    }
  }

  m_ffdCurrentPosInBy += dwBytesWereRead;
  lpcffdReadHandle->RealSizeInBytes = dwBytesWereRead;
  lpcffdReadHandle->ValidSizeInBytes = dwBytesWereRead;
  TRACE_VALUE("m_ffdCurrentPosInBy", "%lu", m_ffdCurrentPosInBy);
  return ffdResult;
}

// ==== Writing and deleting ====

FFD_RESULT CKelwav::FFDWriteData(uint32_t ffdMethod, uint32_t ffdBufferSize, const void *lpffdBuffer) {
  TRACE_ENTER("-----CKelwav::FFDWriteData(...)");
  const KELWAVE_CALL_LOCK callLock(*this);
  TRACE_PARAM("ffdMethod", "%lu", ffdMethod);
  TRACE_PARAM("ffdBufferSize", "%lu", ffdBufferSize);
  const FFD_RESULT ffdCheck = check_write_parameters(ffdBufferSize, lpffdBuffer);
  if (ffdCheck != FFD_NOERROR || ffdBufferSize == 0) return ffdCheck;
  // A checkpoint of the flushing thread that failed is answered first.
  const FFD_RESULT ffdLostFlush = take_flush_failure();
  if (ffdLostFlush != FFD_NOERROR) return ffdLostFlush;
  log_dir_entries("Log at begin of FFDWriteData()");

  // A write changes no entry in front of the one that holds its position.
  DWORD dwFirstEntry = 0;
  if (m_ffdCurrentPosInBy != 0) {
    DWORD dwEntryStartPosBytes = 0;
    const DIR_ENTRY *pEntry = find_dir_entry(m_ffdCurrentPosInBy, &dwEntryStartPosBytes);
    if (pEntry != nullptr) dwFirstEntry = static_cast<DWORD>(pEntry - m_pDirHeader);
  }
  if (!keep_edit_state(dwFirstEntry)) return FFD_ERROR_OUTOFMEMORY;
  DWORD dwDataChunkSize = 0;  // set once the block is in the data chunk
  DWORD dwEntrySumBefore = 0;
  bool bSumGrowsByBlock = true;  // the entries' lengths add up to the block more
  bool bAnnounced = false;
  try {
    // Room first, so that no step below can run out of entries half way
    // (rule (2a)).
    ensure_dir_room(ffdMethod == FFD_METHOD_OVERWRITE ? 4 : 2);
    check_diskspace_before_write(ffdBufferSize);
    announce_appended_block(ffdMethod, ffdBufferSize, &bAnnounced);
    dwEntrySumBefore = m_dwEntrySum;
    append_to_wave_data_chunk(lpffdBuffer, ffdBufferSize, &dwDataChunkSize);

    // The block plays at the position from now on.
    bSumGrowsByBlock = splice_appended_block(dwDataChunkSize - ffdBufferSize, dwDataChunkSize);
    const DWORD dwLengthWithBlock = m_ffdDataLengthInBy + ffdBufferSize;
    ascertain_data_length(&dwLengthWithBlock);
    m_ffdCurrentPosInBy += ffdBufferSize;
    TRACE_VALUE("m_ffdCurrentPosInBy", "%lu", m_ffdCurrentPosInBy);
    m_bModified = 1;
    m_bDataWritten = 1;

    if (ffdMethod == FFD_METHOD_OVERWRITE) {
      const FFD_RESULT ffdDelete = delete_data(ffdBufferSize, 0);
      if (ffdDelete != FFD_NOERROR) {
        TRACE_ERROR(ffdDelete, "by delete_data(..)");
        kel_throw(ffdDelete);
      }
    }
    // Rule (2b). A write whose directory the file does not
    // hold is not acknowledged: a host ended now would come back without it.
    const FFD_RESULT ffdFlush = flush_dir_file();
    if (ffdFlush != FFD_NOERROR) {
      TRACE_ERROR(ffdFlush, "by flush_dir_file() after the write");
      kel_throw(ffdFlush);
    }
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in FFDWriteData()");
    take_back_failed_write(dwDataChunkSize, ffdBufferSize, bAnnounced);
    note_unflushed(dwDataChunkSize != 0, false);
    log_dir_entries("Log at End of FFDWriteData()");
    return ffdError;
  }

  if (bSumGrowsByBlock) {
    // Splits and deletions keep the sum; the block's entry adds to it.
    m_dwEntrySum = dwEntrySumBefore + ffdBufferSize;
    m_bEntrySumKept = 1;
  }
  rewrite_dir_after_lost_flush();
  note_unflushed(true, !bAnnounced);
  check_diskspace_after_write();
  log_dir_entries("Log at End of FFDWriteData()");
  return FFD_NOERROR;
}

// Whether the host's block may be written: the file open for writing, a
// buffer behind a non-empty block, whole blocks of the format. Answers the
// code of what it refuses, FFD_NOERROR for an empty block too.
FFD_RESULT CKelwav::check_write_parameters(uint32_t ffdBufferSize_p, const void *lpffdBuffer_p) {
  if (m_bReadOnly) {
    TRACE_ERROR(FFD_ERROR_READ_ONLY, "FFD_ERROR_READ_ONLY WriteData CKelwav::FFDWriteData()");
    return FFD_ERROR_READ_ONLY;
  }
  if (ffdBufferSize_p == 0) return FFD_NOERROR;
  if (lpffdBuffer_p == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER lpffdBuffer == NULL");
    return FFD_INVALID_PARAMETER;
  }
  const WORD wBlockAlign = m_ffdSampinfo.wBlockAlign;
  if (wBlockAlign == 0) {
    TRACE_ERROR(FFD_GRANULARITY_ERROR, "Block align must not be 0 -> FFD_GRANULARITY_ERROR");
    return FFD_GRANULARITY_ERROR;
  }
  if (ffdBufferSize_p % wBlockAlign != 0) {
    TRACE_ERROR(FFD_GRANULARITY_ERROR,
                "FFD_GRANULARITY_ERROR (ffdBufferSize % m_ffdSampinfo.wBlockAlign) != 0");
    return FFD_GRANULARITY_ERROR;
  }
  return FFD_NOERROR;
}

// A write that failed leaves the playback, the position, the length and
// the flags as before it and the directory file saying so: a block that
// reached the data chunk lies in exactly one entry, a deleted one, or the
// next opening would take it for audio (rule (2d)); an
// announcement of a block that never got in is taken back.
// When not even that can be written, the file holds the directory before
// the write, and without an announcement the next opening gives the block
// to the range that ended at the old end of the data chunk: the handle
// then does the same, so that it plays what the files say.
void CKelwav::take_back_failed_write(DWORD dwDataChunkSize_p, DWORD dwBufferSize_p, bool bAnnounced_p) {
  restore_edit_state();
  if (dwDataChunkSize_p != 0) {
    const DWORD dwBlockStart = dwDataChunkSize_p - dwBufferSize_p;
    try {
      cover_failed_block(dwBlockStart, dwDataChunkSize_p);
      ascertain_data_length();
    } catch (FFD_RESULT ffdCover) {
      TRACE_ERROR(ffdCover, "by covering the appended block");
    }
    const FFD_RESULT ffdBack = flush_dir_file();
    if (ffdBack != FFD_NOERROR) {
      TRACE_ERROR(ffdBack, "by flush_dir_file() after a failed write");
      if (!bAnnounced_p) {
        TRACE_MSG("-The block stays as the next opening would take it.");
        restore_edit_state();
        try {
          if (recover_directory(dwDataChunkSize_p, dwBlockStart) != FFD_NOERROR)
            cover_failed_block(dwBlockStart, dwDataChunkSize_p);
          ascertain_data_length();
        } catch (FFD_RESULT ffdCover) {
          TRACE_ERROR(ffdCover, "by taking the block as the next opening would");
        }
        mark_dir_changed(m_pDirHeader, count_dir_entries() + 1);
        reset_dir_cursor();
        m_bModified = 1;
        m_bDataWritten = 1;
      }
    }
  } else if (bAnnounced_p) {
    write_back_restored_state("by flush_dir_file() after a failed write");
  }
  rewrite_dir_after_lost_flush();
}

bool CKelwav::keep_edit_state(DWORD dwFirstEntry_p) {
  KELWAVE_EDIT_STATE &state = m_editBefore;
  const size_t nEnd =
      std::min<size_t>((static_cast<size_t>(count_dir_entries()) + 1) * sizeof(DIR_ENTRY), m_dwDirSize);
  state.nFirstByte = std::min<size_t>(static_cast<size_t>(dwFirstEntry_p) * sizeof(DIR_ENTRY), nEnd);
  try {
    const BYTE *pbyImage = reinterpret_cast<const BYTE *>(m_pDirHeader);
    state.vecEntries.assign(pbyImage + state.nFirstByte, pbyImage + nEnd);
  } catch (const std::bad_alloc &) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY,
                "no memory to keep the state before the edit -> FFD_ERROR_OUTOFMEMORY");
    return false;
  }
  state.ffdCreateTime = m_ffdCreateTime;
  state.ffdCurrentPosInBy = m_ffdCurrentPosInBy;
  state.ffdDataLengthInBy = m_ffdDataLengthInBy;
  state.msLength = m_msLength;
  state.bModified = m_bModified;
  state.bDataWritten = m_bDataWritten;
  return true;
}

// The image never shrinks, so the kept entries fit; every slot that either
// state uses is marked, so that the next write-back puts the kept entries
// back wherever the file may hold the edit's.
void CKelwav::restore_edit_state() {
  const KELWAVE_EDIT_STATE &state = m_editBefore;
  const size_t nNow =
      std::min<size_t>((static_cast<size_t>(count_dir_entries()) + 1) * sizeof(DIR_ENTRY), m_dwDirSize);
  const size_t nEnd = std::max(nNow, state.nFirstByte + state.vecEntries.size());
  BYTE *pbyFirst = reinterpret_cast<BYTE *>(m_pDirHeader) + state.nFirstByte;
  std::memset(pbyFirst, 0, nEnd - state.nFirstByte);
  if (!state.vecEntries.empty()) std::memcpy(pbyFirst, state.vecEntries.data(), state.vecEntries.size());
  mark_dir_changed(reinterpret_cast<const DIR_ENTRY *>(pbyFirst),
                   static_cast<DWORD>((nEnd - state.nFirstByte + sizeof(DIR_ENTRY) - 1) / sizeof(DIR_ENTRY)));
  reset_dir_cursor();
  m_ffdCreateTime = state.ffdCreateTime;
  m_ffdCurrentPosInBy = state.ffdCurrentPosInBy;
  m_ffdDataLengthInBy = state.ffdDataLengthInBy;
  m_msLength = state.msLength;
  m_bModified = state.bModified;
  m_bDataWritten = state.bDataWritten;
  TRACE_VALUE("m_ffdCurrentPosInBy", "%lu", m_ffdCurrentPosInBy);
  TRACE_VALUE("m_ffdDataLengthInBy", "%lu", m_ffdDataLengthInBy);
}

void CKelwav::write_back_restored_state(const char *pszText_p) {
  const FFD_RESULT ffdBack = flush_dir_file();
  if (ffdBack != FFD_NOERROR) TRACE_ERROR(ffdBack, pszText_p);
}

// After a flush of the ".DIR" failed, the image is written whole once,
// so that the next flush that succeeds covers every byte of it again.
void CKelwav::rewrite_dir_after_lost_flush() {
  if (!m_bDirFlushLost || m_bDirWrittenAfterLoss) return;
  TRACE_MSG("-Write the whole directory again after a failed flush.");
  mark_dir_changed_all();
  const FFD_RESULT ffdRewrite = flush_dir_file();
  if (ffdRewrite != FFD_NOERROR) {
    TRACE_ERROR(ffdRewrite, "by flush_dir_file() after a failed flush");
    return;
  }
  m_bDirWrittenAfterLoss = 1;
}

FFD_RESULT CKelwav::FFDDeleteData(uint32_t ffdLength) {
  TRACE_ENTER("-----CKelwav::FFDDeleteData(.)");
  const KELWAVE_CALL_LOCK callLock(*this);
  TRACE_PARAM("ffdLength", "%lu", ffdLength);
  if (m_bReadOnly) {
    TRACE_ERROR(FFD_ERROR_READ_ONLY, "FFD_ERROR_READ_ONLY FFDDeleteData()");
    return FFD_ERROR_READ_ONLY;
  }
  const WORD wBlockAlign = m_ffdSampinfo.wBlockAlign;
  if (wBlockAlign == 0) {
    TRACE_ERROR(FFD_GRANULARITY_ERROR, "Block align must not be 0 -> FFD_GRANULARITY_ERROR");
    return FFD_GRANULARITY_ERROR;
  }
  if (ffdLength % wBlockAlign != 0) {
    TRACE_VALUE("m_ffdSampinfo.wBlockAlign", "%lu", wBlockAlign);
    TRACE_ERROR(FFD_GRANULARITY_ERROR, "FFD_GRANULARITY_ERROR (ffdLength % m_ffdSampinfo.wBlockAlign) != 0");
    return FFD_GRANULARITY_ERROR;
  }
  const FFD_RESULT ffdLostFlush = take_flush_failure();
  if (ffdLostFlush != FFD_NOERROR) return ffdLostFlush;
  log_dir_entries("Log delete_data()");

  FFD_RESULT ffdResult = FFD_NOERROR;
  try {
    ensure_dir_room(2);
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in FFDDeleteData()");
    ffdResult = ffdError;
  }
  if (ffdResult == FFD_NOERROR && !keep_edit_state()) ffdResult = FFD_ERROR_OUTOFMEMORY;
  if (ffdResult == FFD_NOERROR) ffdResult = delete_data(ffdLength, 1);
  if (ffdResult != FFD_NOERROR) {
    TRACE_ERROR(ffdResult, "by delete_data()");
  } else {
    // Rule (2b): a deletion the file does not hold is taken
    // back and not acknowledged.
    const FFD_RESULT ffdFlush = flush_dir_file();
    if (ffdFlush != FFD_NOERROR) {
      TRACE_ERROR(ffdFlush, "by flush_dir_file() after the delete");
      restore_edit_state();
      write_back_restored_state("by flush_dir_file() after a failed delete");
      log_dir_entries("Log at end of FFDDeleteData()");
      return ffdFlush;
    }
    note_unflushed(false, false);
  }
  m_bModified = 1;
  log_dir_entries("Log at end of FFDDeleteData()");
  return ffdResult;
}

// ==== Disk space ====

FFD_RESULT CKelwav::FFDGetDictationFileSize(uint32_t *lpffdSize) {
  TRACE_ENTER("-----CKelwav::FFDGetDictationFileSize(.)");
  // Touches no file, and the disk-space checks of a call ask it.
  if (lpffdSize == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER lpffdSize == NULL");
    return FFD_INVALID_PARAMETER;
  }
  // Saturated: a size beyond 32 bits must never look small to the
  // disk-space checks that rest on it. An odd data chunk is followed by its
  // pad byte.
  const DWORD dwDataChunk = kel_add_saturated(m_ffdDataLengthInBy, m_ffdDataLengthInBy & 1u);
  *lpffdSize =
      kel_add_saturated(kel_add_saturated(dwDataChunk, get_size_of_chunks(KELWAVE_SIZE_OF_HEADER_CHUNKS)),
                        get_size_of_chunks(KELWAVE_SIZE_OF_CLOSING_CHUNKS));
  TRACE_VALUE("*lpffdSize", "%lu", *lpffdSize);
  return FFD_NOERROR;
}

// ==== Closing ====

FFD_RESULT CKelwav::FFDClose() {
  TRACE_ENTER("-----CKelwav::FFDClose()");
  // The close's own flushes follow; none of the thread's runs beside them.
  stop_flusher();
  if (m_dwChecksWithoutCallback > 1)
    TRACE_VALUE("disk-space checks without a callback parameter", "%lu", m_dwChecksWithoutCallback);
  const FFD_RESULT ffdResult = final_closing_work();
  // A close that finished has written anew what a failed flush may have
  // lost: a rebuild writes every byte of the wave file again, and the
  // ".DIR" is gone. One that keeps the files cannot say so.
  if (ffdResult == FFD_ERR_NOT_ENOUGH_DSPACE && (m_bWaveFlushLost || m_bDirFlushLost)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "a failed flush not made good at the close -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  if (ffdResult == FFD_ERR_NOT_ENOUGH_DSPACE) {
    TRACE_ERROR(ffdResult, "FFD_ERR_NOT_ENOUGH_DSPACE will be mapped to FFD_NOERROR");
  } else if (ffdResult != FFD_NOERROR) {
    TRACE_ERROR(ffdResult, "by final_closing_work()");
    return ffdResult;
  }
  delete_status_file();
  return FFD_NOERROR;
}

// ==== Save As ====

FFD_RESULT CKelwav::FFDSaveAs(FFD_HANDLE ffdHandle, const char *lpInputString) {
  TRACE_ENTER("-----CKelwav::FFDSaveAs(..)");
  const KELWAVE_CALL_LOCK callLock(*this);
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpInputString", "%s", lpInputString ? lpInputString : "");
  if (lpInputString == nullptr || lpInputString[0] == '\0') {
    TRACE_ERROR(FFD_INVALID_PATH, "FFD_INVALID_PATH no name");
    return FFD_INVALID_PATH;
  }

  KELWAVE_PATH_PARTS parts;
  if (!parts.split(lpInputString)) {
    TRACE_ERROR(FFD_INVALID_PATH, "FFD_INVALID_PATH by _splitpath_s()");
    return FFD_INVALID_PATH;
  }
  if (parts.szExt[0] == '\0') {
    TRACE_ERROR(FFD_INVALID_PATH, "FFD_INVALID_PATH no extension");
    return FFD_INVALID_PATH;
  }

  // A bare name lands in the directory of the open file.
  char szFilePath[MAX_PATH] = {};
  const int nLen = parts.szDir[0] == '\0' ? std::snprintf(szFilePath, sizeof szFilePath, "%s%s",
                                                          m_cstrFilepath.c_str(), lpInputString)
                                          : std::snprintf(szFilePath, sizeof szFilePath, "%s", lpInputString);
  if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof szFilePath) {
    TRACE_ERROR(FFD_INVALID_PATH, "FFD_INVALID_PATH path of Save As file too long");
    return FFD_INVALID_PATH;
  }
  TRACE_VALUE("szFilePath", "%s", szFilePath);

  // The copy is written under a name of its own beside the one asked for
  // (the form of a rebuild's copy) and takes that name only when it is
  // whole: a host ended half way never leaves a partial file under it. A
  // name too long for that is written in place. The probe of the folder
  // then works on the copy's name, and the name asked for must be free.
  char szTempPath[MAX_PATH] = {};
  const bool bTempName =
      KELWAVE_make_unique_name(szFilePath, KEL_RECOVERY_SUFFIX, szTempPath, sizeof szTempPath);
  const char *pszWritePath = bTempName ? szTempPath : szFilePath;
  TRACE_VALUE("pszWritePath", "%s", pszWritePath);
  if (bTempName && GetFileAttributesA(szFilePath) != INVALID_FILE_ATTRIBUTES) {
    TRACE_ERROR(FFD_FILE_ALREADY_EXISTS, "Save As file exists -> FFD_FILE_ALREADY_EXISTS");
    return FFD_FILE_ALREADY_EXISTS;
  }
  DWORD dwLastError = 0;
  const FFD_RESULT ffdProbe = test_create_file(pszWritePath, &dwLastError, GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ, CREATE_NEW, 0);
  if (ffdProbe != FFD_NOERROR) {
    TRACE_ERROR(ffdProbe, "by test_create_file(...) for Save As file");
    TRACE_ERROR(dwLastError, "Last error from test_create_file(...) for Save As file");
    return ffdProbe;
  }
  if (!is_enough_diskspace_left(szFilePath, KELWAVE_DISKSPACE_FOR_SAVE_AS)) {
    TRACE_ERROR(FFD_ERR_NOT_ENOUGH_DSPACE, "FFD_ERR_NOT_ENOUGH_DSPACE for Save As");
    return FFD_ERR_NOT_ENOUGH_DSPACE;
  }

  log_member_variables();
  log_dir_entries("Log in FFDSaveAs()");
  HMMIO hMmioNew = nullptr;
  bool bNewFileMade = false;
  try {
    reopen_lost_wave_file("by mmioOpen() reopen before Save As");
    hMmioNew =
        create_new_wave_file(pszWritePath, MMIO_CREATE | MMIO_READWRITE | MMIO_EXCLUSIVE | MMIO_ALLOCBUF);
    bNewFileMade = true;
    reorganize_wave_file(hMmioNew, pszWritePath);
    const FFD_RESULT ffdFact = update_fact_chunk(hMmioNew);
    if (ffdFact != FFD_NOERROR) TRACE_ERROR(ffdFact, "by update_fact_chunk(.) new wave file");
    const FFD_RESULT ffdChunks = append_disp_and_list_chunk(hMmioNew);
    if (ffdChunks != FFD_NOERROR) TRACE_ERROR(ffdChunks, "by append_disp_and_list_chunk(.)");
    const MMRESULT mmClose = mmioClose(hMmioNew, 0);
    hMmioNew = nullptr;
    if (mmClose != MMSYSERR_NOERROR) TRACE_ERROR(mmClose, "by mmioClose()");
    // The copy is written through a buffer, so a failed write may show
    // only in a later step whose result is not decisive, or in the close:
    // a copy that is not a whole wave file is not reported as saved.
    if (mmClose != MMSYSERR_NOERROR || !KELWAVE_is_complete_wave_file(pszWritePath)) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "Save As file incomplete -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    // The copy is on the disk before it takes its name, and the name before
    // the call answers (rule (7)): a power cut after success leaves the
    // whole copy under the new name. A copy written in place under a name
    // too long for one of its own has its name made durable by this first
    // flush of the new file (rule (8d)).
    if (!KELWAVE_make_file_durable(pszWritePath)) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by KELWAVE_make_file_durable(pszWritePath) -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    // The rename refuses a name that somebody took in the meantime. One
    // that was done but whose folder could not be flushed keeps the copy
    // under its name, whole, and answers the failure.
    if (bTempName && !MoveFileExA(szTempPath, szFilePath, MOVEFILE_WRITE_THROUGH)) {
      const DWORD dwError = GetLastError();
      TRACE_ERROR(dwError, "GetLastError() after MoveFile() Save As file");
      if (GetFileAttributesA(szTempPath) == INVALID_FILE_ATTRIBUTES &&
          GetFileAttributesA(szFilePath) != INVALID_FILE_ATTRIBUTES) {
        TRACE_ERROR(FFD_FILE_IO_ERROR, "Save As file renamed but not flushed -> FFD_FILE_IO_ERROR");
        return FFD_FILE_IO_ERROR;
      }
      kel_throw(dwError == ERROR_ALREADY_EXISTS ? FFD_FILE_ALREADY_EXISTS : KELWAVE_kernel_error(dwError));
    }
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in CKelwav::FFDSaveAs(..)");
    if (hMmioNew && mmioClose(hMmioNew, 0) != MMSYSERR_NOERROR) TRACE_MSG("by mmioClose() Save As file");
    // A copy that stopped half way must not pass for the dictation.
    if (bNewFileMade && !DeleteFileA(pszWritePath))
      TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile() incomplete Save As file");
    return ffdError;
  }
  return FFD_NOERROR;
}

// ==== Download length ====

FFD_RESULT CKelwav::FFDGetDownloadLength(uint32_t *lpffdDownloadLen) {
  TRACE_ENTER("-----CKelwav::FFDGetDownloadLength(.)");
  const KELWAVE_CALL_LOCK callLock(*this);
  if (lpffdDownloadLen == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER lpffdDownloadLen == NULL");
    return FFD_INVALID_PARAMETER;
  }
  HMMIO hMmio = nullptr;
  try {
    MMIOINFO mmioInfo{};
    hMmio = mmioOpenA(m_szFilePath, &mmioInfo, MMIO_READ | MMIO_DENYNONE);
    if (hMmio == nullptr) {
      TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() on existing file");
      KELWAVE_map_mmio_to_ffd_error_and_throw(mmioInfo.wErrorRet ? mmioInfo.wErrorRet : MMIOERR_CANNOTOPEN);
    }
    // The length of a file renamed over the dictation is not its length.
    KELWAVE_FILE_IDENTITY identity{};
    if (m_bWaveFileIdKnown &&
        (KELWAVE_identity_of_path(m_szFilePath, &identity) != FFD_NOERROR || !(identity == m_waveFileId))) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "another file under the name of the wave file -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    MMCKINFO mmckRiff{};
    MMCKINFO mmckData{};
    const FFD_RESULT ffdData = find_data_chunk(hMmio, &mmckRiff, &mmckData);
    if (ffdData != FFD_NOERROR) kel_throw(ffdData);
    uint64_t qwEof = 0;
    if (!KELWAVE_file_end(hMmio, m_szFilePath, &qwEof) || qwEof < mmckData.dwDataOffset) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() to end of data chunk");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    // What lies behind 4 GiB is no part of the dictation's file.
    *lpffdDownloadLen =
        static_cast<DWORD>(std::min<uint64_t>(qwEof, KELWAVE_MAX_FILE_OFFSET) - mmckData.dwDataOffset);
    TRACE_VALUE("Download *lpffdDownloadLen", "%ld", *lpffdDownloadLen);
    TRACE_VALUE("Download lEof", "%ld", static_cast<DWORD>(qwEof));
    TRACE_VALUE("Download mmckData.dwDataOffset", "%ld", mmckData.dwDataOffset);
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in FFDGetDownloadLength()");
    if (hMmio) mmioClose(hMmio, 0);
    return ffdError;
  }
  mmioClose(hMmio, 0);
  return FFD_NOERROR;
}
