/*
 * READING.cpp - reading audio bytes out of the data chunk for playback: the
 * one way the driver reads the wave file's audio, with the handle a failed
 * reopen lost had again first.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "KELWAVE.h"

#include "INTERNAL.h"
#include "convert.h"
#include "keltrace.h"

// Gives the object its wave file handle back when an earlier reopen failed
// and left it null, so that no operation ever works on a null handle.
// Answers the multimedia error of a failed open, 0 otherwise.
static UINT kelwave_ensure_wave_file_open(HMMIO *phMmio_p, const char *pszFilePath_p, DWORD bReadOnly_p) {
  if (*phMmio_p != nullptr) return MMSYSERR_NOERROR;
  TRACE_MSG("-Wave file handle lost by an earlier failure: open it again.");
  MMIOINFO mmioInfo{};
  const DWORD dwFlags = bReadOnly_p ? (MMIO_READ | MMIO_DENYNONE) : (MMIO_READWRITE | MMIO_DENYWRITE);
  *phMmio_p = mmioOpenA(const_cast<char *>(pszFilePath_p), &mmioInfo, dwFlags);
  if (*phMmio_p != nullptr) return MMSYSERR_NOERROR;
  return mmioInfo.wErrorRet ? mmioInfo.wErrorRet : MMIOERR_CANNOTOPEN;
}

void CKelwav::reopen_lost_wave_file(const char *pszText_p) {
  const bool bLost = m_hMmio == nullptr;
  // A checkpoint may hold the file by its name meanwhile.
  if (bLost) wait_until_wave_released();
  const UINT wOpenError = kelwave_ensure_wave_file_open(&m_hMmio, m_szFilePath, m_bReadOnly);
  if (wOpenError == MMSYSERR_NOERROR) {
    if (bLost && check_wave_file_identity(pszText_p) != FFD_NOERROR) kel_throw(FFD_FILE_IO_ERROR);
    return;
  }
  TRACE_ERROR(wOpenError, pszText_p);
  KELWAVE_map_mmio_to_ffd_error_and_throw(wOpenError);
}

void CKelwav::remember_wave_file_identity() {
  const FFD_RESULT ffdResult = KELWAVE_identity_of_path(m_szFilePath, &m_waveFileId);
  if (ffdResult != FFD_NOERROR) {
    TRACE_ERROR(ffdResult, "by KELWAVE_identity_of_path(m_szFilePath) at the opening");
    kel_throw(ffdResult == FFD_ERROR_ACCESS_DENIED ? FFD_ERROR_ACCESS_DENIED : FFD_FILE_IO_ERROR);
  }
  m_bWaveFileIdKnown = 1;
}

// The name is looked at right after the opening by name: a file renamed
// over it in between is seen as well as one renamed over it before. The
// handle is of the file that name held, so it goes with a mismatch or an
// answer that tells nothing.
FFD_RESULT CKelwav::check_wave_file_identity(const char *pszText_p, bool bGoneIsFine_p) {
  if (!m_bWaveFileIdKnown) return FFD_NOERROR;
  KELWAVE_FILE_IDENTITY identity{};
  const FFD_RESULT ffdIdentity = KELWAVE_identity_of_path(m_szFilePath, &identity);
  if (ffdIdentity == FFD_FILE_NOT_FOUND && bGoneIsFine_p) return FFD_NOERROR;
  return answer_wave_file_identity(pszText_p, ffdIdentity, identity);
}

FFD_RESULT CKelwav::check_reopened_wave_file_identity(const char *pszText_p) {
  if (!m_bWaveFileIdKnown) return FFD_NOERROR;
  const HANDLE hFile = KELWAVE_file_handle_of_mmio(m_hMmio);
  if (hFile == nullptr) return check_wave_file_identity(pszText_p);
  KELWAVE_FILE_IDENTITY identity{};
  const FFD_RESULT ffdIdentity = KELWAVE_identity_of_handle(hFile, &identity);
  return answer_wave_file_identity(pszText_p, ffdIdentity, identity);
}

FFD_RESULT CKelwav::answer_wave_file_identity(const char *pszText_p, FFD_RESULT ffdIdentity_p,
                                              const KELWAVE_FILE_IDENTITY &identity_p) {
  if (ffdIdentity_p == FFD_NOERROR && identity_p == m_waveFileId) return FFD_NOERROR;
  TRACE_ERROR(FFD_FILE_IO_ERROR, pszText_p);
  if (ffdIdentity_p == FFD_NOERROR)
    TRACE_MSG("-Another file is under the name of the wave file now: it is left alone -> FFD_FILE_IO_ERROR");
  else TRACE_ERROR(ffdIdentity_p, "by KELWAVE_identity_of_path(m_szFilePath) -> FFD_FILE_IO_ERROR");
  if (m_hMmio != nullptr) {
    if (close_wave_file_handle() != MMSYSERR_NOERROR)
      TRACE_MSG("by mmioClose(..) of the file under the name");
    m_hMmio = nullptr;
  }
  return FFD_FILE_IO_ERROR;
}

FFD_RESULT CKelwav::read_data_from_wav_file(DWORD dwStartPosFromDataChunk_p, DWORD dwBytesToRead_p,
                                            BYTE *pBuffer_p, DWORD *pdwBytesRead_p) {
  TRACE_ENTER("-----CKelwav::read_data_from_wav_file(....)");
  TRACE_PARAM("dwStartPosFromDataChunk_p", "%lu", dwStartPosFromDataChunk_p);
  TRACE_PARAM("dwBytesToRead_p", "%lu", dwBytesToRead_p);
  *pdwBytesRead_p = 0;

  const bool bLost = m_hMmio == nullptr;
  const UINT wOpenError = kelwave_ensure_wave_file_open(&m_hMmio, m_szFilePath, m_bReadOnly);
  if (wOpenError != MMSYSERR_NOERROR) {
    TRACE_ERROR(wOpenError, "by mmioOpen() reopen before read -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  if (bLost && check_wave_file_identity("by mmioOpen() reopen before read") != FFD_NOERROR)
    return FFD_FILE_IO_ERROR;
  if (m_dataChunk.lDataOffset < 0) {
    m_lNextReadPos = -1;  // the descent moves the file position
    LONG lDataOffset = 0;
    const FFD_RESULT ffdData = find_data_chunk_offset(&lDataOffset);
    if (ffdData != FFD_NOERROR) return ffdData;
  }

  const DWORD dwBlockAlign = m_ffdSampinfo.wBlockAlign ? m_ffdSampinfo.wBlockAlign : 1;
  // Offsets and counts of the multimedia services are signed 32-bit: bytes
  // past their reach come through the kernel's file calls, each range with
  // a seek of its own.
  const uint64_t qwTarget = static_cast<uint64_t>(m_dataChunk.lDataOffset) + dwStartPosFromDataChunk_p;
  if (!within_mmio(qwTarget, dwBytesToRead_p)) {
    m_lNextReadPos = -1;
    DWORD dwRead = 0;
    if (!read_wave_file_at(qwTarget, pBuffer_p, dwBytesToRead_p, &dwRead)) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by ReadFile() past the multimedia offsets -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    TRACE_VALUE("dwRead by ReadFile", "%lu", dwRead);
    if (m_bEncrypted == 1) {
      for (DWORD i = 0; i < dwRead; ++i) pBuffer_p[i] ^= m_byEncryptionValue;
    }
    *pdwBytesRead_p = dwRead - dwRead % dwBlockAlign;
    return FFD_NOERROR;
  }
  const LONG lTarget = static_cast<LONG>(qwTarget);
  int nOrigin = SEEK_SET;
  LONG lSeekPos = lTarget;
  if (m_lNextReadPos >= 0) {
    nOrigin = SEEK_CUR;
    TRACE_VALUE("nOrigin = SEEK_CUR", "%d", SEEK_CUR);
    lSeekPos = lTarget - m_lNextReadPos;
  } else {
    TRACE_VALUE("nOrigin = SEEK_SET", "%d", SEEK_SET);
  }
  TRACE_VALUE("lSeekPos", "%ld", lSeekPos);
  if (nOrigin != SEEK_CUR || lSeekPos != 0) {
    if (mmioSeek(m_hMmio, lSeekPos, nOrigin) == -1) {
      m_lNextReadPos = -1;
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() start position -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    m_lNextReadPos = lTarget;
  }

  const LONG lResult =
      mmioRead(m_hMmio, reinterpret_cast<HPSTR>(pBuffer_p), static_cast<LONG>(dwBytesToRead_p));
  TRACE_VALUE("lResult by mmioRead", "%ld", lResult);
  if (lResult < 0) {
    m_lNextReadPos = -1;
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioRead() -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  if (m_bEncrypted == 1) {
    for (LONG i = 0; i < lResult; ++i) pBuffer_p[i] ^= m_byEncryptionValue;
  }

  DWORD dwBytesRead = static_cast<DWORD>(lResult);
  if (dwBytesRead % dwBlockAlign != 0) {
    // Only whole blocks count; the file position no longer matches.
    dwBytesRead -= dwBytesRead % dwBlockAlign;
    m_lNextReadPos = -1;
  } else {
    m_lNextReadPos += lResult;
  }
  *pdwBytesRead_p = dwBytesRead;
  return FFD_NOERROR;
}
