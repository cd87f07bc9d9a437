/*
 * CHUNKS.cpp - navigation in the RIFF structure of a wave file: finding the
 * RIFF chunk and in it the data or fact chunk, and fitting a chunk's size
 * to the bytes the file holds.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "INTERNAL.h"

#include "KELWAVE.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FFDBASE.h"
#include "byteorder.h"
#include "convert.h"
#include "keltrace.h"

// ==== Chunk navigation ====

MMRESULT KELWAVE_fit_chunk_to_file(HMMIO hMmio_p, MMCKINFO *pMmck_p, const char *pszPath_p) {
  // A descent leaves the position at the chunk's data, behind the list type
  // of a RIFF or LIST chunk.
  const bool bList = pMmck_p->ckid == FOURCC_RIFF || pMmck_p->ckid == FOURCC_LIST;
  const LONG lHere = static_cast<LONG>(pMmck_p->dwDataOffset + (bList ? 4u : 0u));
  uint64_t qwFileEnd = 0;
  if (!KELWAVE_file_end(hMmio_p, pszPath_p, &qwFileEnd) || mmioSeek(hMmio_p, lHere, SEEK_SET) != lHere) {
    TRACE_ERROR(MMIOERR_CANNOTSEEK, "by mmioSeek() to the end of the file and back");
    return MMIOERR_CANNOTSEEK;
  }
  // The services may answer the end of a file past 4 GiB modulo 4 GiB (the
  // low part of the kernel's position): a chunk that seems to run past the
  // end is held against the size the kernel measures.
  uint64_t qwMeasured = 0;
  if (static_cast<uint64_t>(pMmck_p->dwDataOffset) + pMmck_p->cksize > qwFileEnd && pszPath_p != nullptr &&
      KELWAVE_size_of_file(pszPath_p, &qwMeasured) && qwMeasured > qwFileEnd)
    qwFileEnd = qwMeasured;
  if (static_cast<uint64_t>(pMmck_p->dwDataOffset) + pMmck_p->cksize <= qwFileEnd) return MMSYSERR_NOERROR;
  TRACE_VALUE("chunk size runs past the end of the file", "%lu", pMmck_p->cksize);
  pMmck_p->cksize = pMmck_p->dwDataOffset < qwFileEnd ? static_cast<DWORD>(qwFileEnd - pMmck_p->dwDataOffset)
                                                      : 0;
  TRACE_VALUE("chunk size taken as the bytes there", "%lu", pMmck_p->cksize);
  return MMSYSERR_NOERROR;
}

// Walks the chunk headers from the start of the RIFF chunk's body up to the
// data chunk and descends into the fact chunk if one stands there: the
// position ends at its data. MMIOERR_CHUNKNOTFOUND when none does.
static MMRESULT kelwave_find_fact_in_front(HMMIO hMmio_p, const MMCKINFO &mmckRiff_p, MMCKINFO *pMmckFact_p) {
  const uint64_t qwEnd = static_cast<uint64_t>(mmckRiff_p.dwDataOffset) + mmckRiff_p.cksize;
  for (uint64_t qwPos = mmckRiff_p.dwDataOffset + 4u; qwPos + 8 <= qwEnd && KELWAVE_within_mmio(qwPos, 8);) {
    BYTE abyHeader[8] = {};
    if (mmioSeek(hMmio_p, static_cast<LONG>(qwPos), SEEK_SET) != static_cast<LONG>(qwPos) ||
        mmioRead(hMmio_p, reinterpret_cast<HPSTR>(abyHeader), sizeof abyHeader) !=
            static_cast<LONG>(sizeof abyHeader)) {
      TRACE_ERROR(MMIOERR_CANNOTREAD, "by mmioRead() chunk header in front of the data chunk");
      return MMIOERR_CANNOTREAD;
    }
    const FOURCC ckid = kel_get_le32(abyHeader);
    const DWORD dwSize = kel_get_le32(abyHeader + 4);
    if (ckid == mmioFOURCC('d', 'a', 't', 'a')) break;
    if (ckid == mmioFOURCC('f', 'a', 'c', 't')) {
      *pMmckFact_p = MMCKINFO{};
      pMmckFact_p->ckid = ckid;
      pMmckFact_p->cksize = dwSize;
      pMmckFact_p->dwDataOffset = static_cast<DWORD>(qwPos + 8);
      if (mmioSeek(hMmio_p, static_cast<LONG>(qwPos + 8), SEEK_SET) != static_cast<LONG>(qwPos + 8))
        return MMIOERR_CANNOTSEEK;
      return MMSYSERR_NOERROR;
    }
    qwPos += 8 + static_cast<uint64_t>(dwSize) + (dwSize & 1u);
  }
  TRACE_ERROR(MMIOERR_CHUNKNOTFOUND, "by mmioDescend() into wanted chunk");
  return MMIOERR_CHUNKNOTFOUND;
}

MMRESULT KELWAVE_descend_into_wanted_chunk(HMMIO hMmio_p, int nWantedChunk_p, MMCKINFO *pMmckRiff_p,
                                           MMCKINFO *pMmckWanted_p, DWORD bEncryption_p, DWORD bFitToFile_p,
                                           const char *pszPath_p) {
  TRACE_ENTER("-----KELWAVE_descend_into_wanted_chunk(.....)");
  TRACE_PARAM("nWantedChunk_p", "%d", nWantedChunk_p);
  TRACE_PARAM("bEncryption_p", "%lu", bEncryption_p);
  if (mmioSeek(hMmio_p, 0, SEEK_SET) == -1)
    TRACE_MSG("by mmioSeek() SEEK_SET, 0; no error, if before already on 0)");

  *pMmckRiff_p = MMCKINFO{};
  pMmckRiff_p->fccType = bEncryption_p == 1 ? mmioFOURCC('Z', 'O', 'V', 'U') : mmioFOURCC('W', 'A', 'V', 'E');
  MMRESULT mmResult = mmioDescend(hMmio_p, pMmckRiff_p, nullptr, MMIO_FINDRIFF);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by mmioDescend() MMIO_FINDRIFF");
    return mmResult;
  }
  if (bFitToFile_p) {
    mmResult = KELWAVE_fit_chunk_to_file(hMmio_p, pMmckRiff_p, pszPath_p);
    if (mmResult != MMSYSERR_NOERROR) return mmResult;
  }
  if (pMmckWanted_p) *pMmckWanted_p = MMCKINFO{};

  switch (nWantedChunk_p) {
    case KELWAVE_CHUNK_RIFF: return MMSYSERR_NOERROR;
    case KELWAVE_CHUNK_DATA:
    case KELWAVE_CHUNK_FACT:
      if (pMmckWanted_p == nullptr) break;
      pMmckWanted_p->ckid = nWantedChunk_p == KELWAVE_CHUNK_DATA ? mmioFOURCC('d', 'a', 't', 'a')
                                                                 : mmioFOURCC('f', 'a', 'c', 't');
      // A search that misses would step over a data chunk past the
      // services' reach, which their LONG offsets cannot do (and some
      // implementations do not stop at the parent's end): the fact chunk of
      // such a file is looked for in front of the data chunk only.
      if (nWantedChunk_p == KELWAVE_CHUNK_FACT &&
          !KELWAVE_within_mmio(pMmckRiff_p->dwDataOffset, pMmckRiff_p->cksize))
        return kelwave_find_fact_in_front(hMmio_p, *pMmckRiff_p, pMmckWanted_p);
      mmResult = mmioDescend(hMmio_p, pMmckWanted_p, pMmckRiff_p, MMIO_FINDCHUNK);
      if (mmResult != MMSYSERR_NOERROR) {
        TRACE_ERROR(mmResult, "by mmioDescend() into wanted chunk");
        return mmResult;
      }
      return bFitToFile_p ? KELWAVE_fit_chunk_to_file(hMmio_p, pMmckWanted_p, pszPath_p) : MMSYSERR_NOERROR;
    default: break;
  }
  TRACE_ERROR(MMIOERR_CHUNKNOTFOUND, "case default: MMIOERR_CHUNKNOTFOUND");
  return MMIOERR_CHUNKNOTFOUND;
}

// A RIFF chunk that, fitted to the file, runs past 4 GiB holds bytes no
// 32-bit position reaches (a writer of 64-bit sizes left 0xFFFFFFFF there):
// refused as a format the driver does not take.
static void kelwave_fit_riff_or_throw(HMMIO hMmio_p, MMCKINFO *pMmckRiff_p, const char *pszPath_p) {
  const MMRESULT mmResult = KELWAVE_fit_chunk_to_file(hMmio_p, pMmckRiff_p, pszPath_p);
  if (mmResult != MMSYSERR_NOERROR) KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
  if (static_cast<uint64_t>(pMmckRiff_p->dwDataOffset) + pMmckRiff_p->cksize > KELWAVE_MAX_FILE_OFFSET) {
    TRACE_VALUE("RIFF chunk past 4 GiB, size", "%lu", pMmckRiff_p->cksize);
    TRACE_ERROR(FFD_INVALID_FORMAT, "RIFF chunk beyond 32-bit positions -> FFD_INVALID_FORMAT");
    kel_throw(FFD_INVALID_FORMAT);
  }
}

// An RF64 (or BW64) wave file: its sizes are 64-bit, kept in a ds64 chunk,
// which 32-bit positions cannot follow. Refused as a format, not as a
// failed read.
static void kelwave_refuse_rf64(HMMIO hMmio_p) {
  BYTE abyHeader[12] = {};
  if (mmioSeek(hMmio_p, 0, SEEK_SET) != 0 ||
      mmioRead(hMmio_p, reinterpret_cast<HPSTR>(abyHeader), sizeof abyHeader) !=
          static_cast<LONG>(sizeof abyHeader))
    return;
  const FOURCC fccId = kel_get_le32(abyHeader);
  if ((fccId != mmioFOURCC('R', 'F', '6', '4') && fccId != mmioFOURCC('B', 'W', '6', '4')) ||
      kel_get_le32(abyHeader + 8) != mmioFOURCC('W', 'A', 'V', 'E'))
    return;
  TRACE_ERROR(FFD_INVALID_FORMAT, "RF64 wave file: 64-bit sizes -> FFD_INVALID_FORMAT");
  kel_throw(FFD_INVALID_FORMAT);
}

// Finds the RIFF chunk of an existing file: form "WAVE", or "ZOVU" when this
// process asked for the encrypted form (which also sets *pbEncrypted_p and
// the value). Throws the FFD code when the file has neither.
void KELWAVE_settle_form_type(HMMIO hMmio_p, MMCKINFO *pMmckRiff_p, DWORD *pbEncrypted_p,
                              BYTE *pbyEncryptionValue_p, const char *pszPath_p) {
  if (mmioSeek(hMmio_p, 0, SEEK_SET) == -1) TRACE_MSG("by mmioSeek() SEEK_SET 0");
  *pMmckRiff_p = MMCKINFO{};
  pMmckRiff_p->fccType = mmioFOURCC('W', 'A', 'V', 'E');
  const MMRESULT mmResultWave = mmioDescend(hMmio_p, pMmckRiff_p, nullptr, MMIO_FINDRIFF);
  if (mmResultWave == MMSYSERR_NOERROR) {
    kelwave_fit_riff_or_throw(hMmio_p, pMmckRiff_p, pszPath_p);
    return;
  }
  if (mmResultWave == MMIOERR_CHUNKNOTFOUND) kelwave_refuse_rf64(hMmio_p);
  if (!KELWAVE_check_encryption_enabled(pbyEncryptionValue_p)) {
    TRACE_ERROR(mmResultWave, "by mmioDescend() MMIO_FINDRIFF (no riff wave file)");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResultWave);
  }
  if (mmioSeek(hMmio_p, 0, SEEK_SET) == -1) TRACE_MSG("by mmioSeek() SEEK_SET 0");
  *pMmckRiff_p = MMCKINFO{};
  pMmckRiff_p->fccType = mmioFOURCC('Z', 'O', 'V', 'U');
  const MMRESULT mmResultZovu = mmioDescend(hMmio_p, pMmckRiff_p, nullptr, MMIO_FINDRIFF);
  if (mmResultZovu != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResultZovu, "by mmioDescend() MMIO_FINDRIFF (no riff wave file)");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResultZovu);
  }
  kelwave_fit_riff_or_throw(hMmio_p, pMmckRiff_p, pszPath_p);
  *pbEncrypted_p = 1;
}

// ==== The data chunk of the dictation ====

FFD_RESULT CKelwav::find_data_chunk(HMMIO hMmio_p, MMCKINFO *pmmckRiff_p, MMCKINFO *pmmckData_p,
                                    bool bAfterAppend_p) {
  // Behind the last append on the same handle the descent would find the
  // chunks as that append left them (both end at the data's end, inside the
  // file): the known chunks spare its reads and the fit's size queries.
  if (bAfterAppend_p && hMmio_p != nullptr && hMmio_p == m_hMmio && m_dataChunk.hMmio == m_hMmio) {
    *pmmckRiff_p = m_dataChunk.mmckRiff;
    *pmmckData_p = m_dataChunk.mmckData;
    return FFD_NOERROR;
  }
  if (hMmio_p == m_hMmio) m_dataChunk.hMmio = nullptr;  // the caller may change the chunks now
  const MMRESULT mmResult = KELWAVE_descend_into_wanted_chunk(hMmio_p, KELWAVE_CHUNK_DATA, pmmckRiff_p,
                                                              pmmckData_p, m_bEncrypted, 1, m_szFilePath);
  if (mmResult == MMSYSERR_NOERROR) return FFD_NOERROR;
  TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() data chunk");
  return KELWAVE_map_mmio_to_ffd_error(mmResult);
}

FFD_RESULT CKelwav::find_data_chunk_offset(LONG *plOffset_p) {
  if (m_dataChunk.lDataOffset < 0) {
    MMCKINFO mmckRiff{};
    MMCKINFO mmckData{};
    const FFD_RESULT ffdResult = find_data_chunk(m_hMmio, &mmckRiff, &mmckData);
    if (ffdResult != FFD_NOERROR) return ffdResult;
    if (!kel_fits<LONG>(mmckData.dwDataOffset)) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "data chunk beyond the largest file offset -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    m_dataChunk.lDataOffset = static_cast<LONG>(mmckData.dwDataOffset);
  }
  *plOffset_p = m_dataChunk.lDataOffset;
  return FFD_NOERROR;
}

void CKelwav::remember_data_chunk(const MMCKINFO &mmckRiff_p, const MMCKINFO &mmckData_p) {
  m_dataChunk.mmckRiff = mmckRiff_p;
  m_dataChunk.mmckData = mmckData_p;
  m_dataChunk.hMmio = m_hMmio;
}

MMRESULT CKelwav::close_wave_file_handle() {
  m_dataChunk.hMmio = nullptr;
  if (m_hFarFile != nullptr) {
    if (!CloseHandle(m_hFarFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() far reads");
    m_hFarFile = nullptr;
  }
  return mmioClose(m_hMmio, 0);
}

// ==== File offsets past the multimedia services ====

bool CKelwav::wave_file_end(uint64_t *pqwEnd_p) {
  if (KELWAVE_file_end(m_hMmio, m_szFilePath, pqwEnd_p)) return true;
  TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() SEEK_END -> FFD_FILE_IO_ERROR");
  return false;
}

// Opens the wave file by its name for a kernel call of its own and holds it
// against the dictation's identity; null, traced, when it cannot be opened
// or is another file now.
static HANDLE kelwave_open_far(const char *pszPath_p, DWORD dwAccess_p, DWORD dwShare_p,
                               const KELWAVE_FILE_IDENTITY *pIdentity_p) {
  HANDLE hFile =
      CreateFileA(pszPath_p, dwAccess_p, dwShare_p, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile() past the multimedia offsets");
    return nullptr;
  }
  KELWAVE_FILE_IDENTITY identity{};
  if (pIdentity_p != nullptr &&
      (KELWAVE_identity_of_handle(hFile, &identity) != FFD_NOERROR || !(identity == *pIdentity_p))) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "another file under the name of the wave file -> FFD_FILE_IO_ERROR");
    if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() other file");
    return nullptr;
  }
  return hFile;
}

bool CKelwav::read_wave_file_at(uint64_t qwOffset_p, void *pBuffer_p, DWORD dwSize_p, DWORD *pdwRead_p) {
  *pdwRead_p = 0;
  if (within_mmio(qwOffset_p, dwSize_p)) {
    const LONG lOffset = static_cast<LONG>(qwOffset_p);
    if (mmioSeek(m_hMmio, lOffset, SEEK_SET) != lOffset) return false;
    const LONG lRead = mmioRead(m_hMmio, static_cast<HPSTR>(pBuffer_p), static_cast<LONG>(dwSize_p));
    if (lRead < 0) return false;
    *pdwRead_p = static_cast<DWORD>(lRead);
    return true;
  }
  if (m_hFarFile == nullptr) {
    m_hFarFile = kelwave_open_far(m_szFilePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  m_bWaveFileIdKnown ? &m_waveFileId : nullptr);
    if (m_hFarFile == nullptr) return false;
  }
  if (KELWAVE_read_at(m_hFarFile, qwOffset_p, pBuffer_p, dwSize_p, pdwRead_p)) return true;
  TRACE_ERROR(GetLastError(), "GetLastError() after ReadFile() past the multimedia offsets");
  return false;
}

FFD_RESULT CKelwav::write_wave_file_far(const KELWAVE_FAR_PIECE *pPieces_p, size_t nPieces_p,
                                        size_t *pnWritten_p) {
  TRACE_ENTER("-----CKelwav::write_wave_file_far(...)");
  if (pnWritten_p) *pnWritten_p = 0;
  TRACE_MSG("-Writing past the multimedia offsets: the kernel's file in place of the wave file handle.");
  if (m_hMmio != nullptr) {
    const MMRESULT mmClose = close_wave_file_handle();
    m_hMmio = nullptr;
    if (mmClose != MMSYSERR_NOERROR) {
      TRACE_ERROR(mmClose, "by mmioClose() before writing past the multimedia offsets");
      return KELWAVE_map_mmio_to_ffd_error(mmClose);
    }
  }
  if (m_hFarFile != nullptr) {
    if (!CloseHandle(m_hFarFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() far reads");
    m_hFarFile = nullptr;
  }
  FFD_RESULT ffdResult = FFD_NOERROR;
  HANDLE hFile = kelwave_open_far(m_szFilePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  m_bWaveFileIdKnown ? &m_waveFileId : nullptr);
  if (hFile == nullptr) {
    ffdResult = FFD_FILE_IO_ERROR;
  } else {
    for (size_t i = 0; i < nPieces_p && ffdResult == FFD_NOERROR; ++i) {
      TRACE_VALUE("piece at", "%lu", static_cast<DWORD>(pPieces_p[i].qwOffset));
      TRACE_VALUE("piece size", "%lu", pPieces_p[i].dwSize);
      if (!KELWAVE_write_at(hFile, pPieces_p[i].qwOffset, pPieces_p[i].pData, pPieces_p[i].dwSize)) {
        const DWORD dwError = GetLastError();
        TRACE_ERROR(dwError, "GetLastError() after WriteFile() past the multimedia offsets");
        ffdResult = dwError == ERROR_DISK_FULL || dwError == ERROR_HANDLE_DISK_FULL
                        ? FFD_ERR_NOT_ENOUGH_DSPACE
                        : FFD_FILE_IO_ERROR;
      } else if (pnWritten_p) {
        ++*pnWritten_p;
      }
    }
    if (!CloseHandle(hFile)) {
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() written past the multimedia offsets");
      if (ffdResult == FFD_NOERROR) ffdResult = FFD_FILE_IO_ERROR;
    }
  }
  MMIOINFO mmioInfo{};
  m_hMmio = mmioOpenA(m_szFilePath, &mmioInfo, MMIO_READWRITE | MMIO_DENYWRITE);
  if (m_hMmio == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() reopen after writing past the multimedia offsets");
    if (ffdResult == FFD_NOERROR) ffdResult = FFD_FILE_IO_ERROR;
  } else if (check_wave_file_identity("by mmioOpen() reopen after writing past the multimedia offsets") !=
             FFD_NOERROR) {
    ffdResult = FFD_FILE_IO_ERROR;
  }
  return ffdResult;
}
