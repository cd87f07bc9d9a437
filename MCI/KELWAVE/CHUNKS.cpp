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
#include "convert.h"
#include "keltrace.h"

// ==== Chunk navigation ====

MMRESULT KELWAVE_fit_chunk_to_file(HMMIO hMmio_p, MMCKINFO *pMmck_p) {
  // A descent leaves the position at the chunk's data, behind the list type
  // of a RIFF or LIST chunk.
  const bool bList = pMmck_p->ckid == FOURCC_RIFF || pMmck_p->ckid == FOURCC_LIST;
  const LONG lHere = static_cast<LONG>(pMmck_p->dwDataOffset + (bList ? 4u : 0u));
  const LONG lEnd = mmioSeek(hMmio_p, 0, SEEK_END);
  if (lEnd < 0 || mmioSeek(hMmio_p, lHere, SEEK_SET) != lHere) {
    TRACE_ERROR(MMIOERR_CANNOTSEEK, "by mmioSeek() to the end of the file and back");
    return MMIOERR_CANNOTSEEK;
  }
  const uint64_t qwFileEnd = static_cast<uint64_t>(lEnd);
  if (static_cast<uint64_t>(pMmck_p->dwDataOffset) + pMmck_p->cksize <= qwFileEnd) return MMSYSERR_NOERROR;
  TRACE_VALUE("chunk size runs past the end of the file", "%lu", pMmck_p->cksize);
  pMmck_p->cksize = pMmck_p->dwDataOffset < qwFileEnd ? static_cast<DWORD>(qwFileEnd - pMmck_p->dwDataOffset)
                                                      : 0;
  TRACE_VALUE("chunk size taken as the bytes there", "%lu", pMmck_p->cksize);
  return MMSYSERR_NOERROR;
}

MMRESULT KELWAVE_descend_into_wanted_chunk(HMMIO hMmio_p, int nWantedChunk_p, MMCKINFO *pMmckRiff_p,
                                           MMCKINFO *pMmckWanted_p, DWORD bEncryption_p, DWORD bFitToFile_p) {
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
    mmResult = KELWAVE_fit_chunk_to_file(hMmio_p, pMmckRiff_p);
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
      mmResult = mmioDescend(hMmio_p, pMmckWanted_p, pMmckRiff_p, MMIO_FINDCHUNK);
      if (mmResult != MMSYSERR_NOERROR) {
        TRACE_ERROR(mmResult, "by mmioDescend() into wanted chunk");
        return mmResult;
      }
      return bFitToFile_p ? KELWAVE_fit_chunk_to_file(hMmio_p, pMmckWanted_p) : MMSYSERR_NOERROR;
    default: break;
  }
  TRACE_ERROR(MMIOERR_CHUNKNOTFOUND, "case default: MMIOERR_CHUNKNOTFOUND");
  return MMIOERR_CHUNKNOTFOUND;
}

static void kelwave_fit_riff_or_throw(HMMIO hMmio_p, MMCKINFO *pMmckRiff_p) {
  const MMRESULT mmResult = KELWAVE_fit_chunk_to_file(hMmio_p, pMmckRiff_p);
  if (mmResult != MMSYSERR_NOERROR) KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
}

// Finds the RIFF chunk of an existing file: form "WAVE", or "ZOVU" when this
// process asked for the encrypted form (which also sets *pbEncrypted_p and
// the value). Throws the FFD code when the file has neither.
void KELWAVE_settle_form_type(HMMIO hMmio_p, MMCKINFO *pMmckRiff_p, DWORD *pbEncrypted_p,
                              BYTE *pbyEncryptionValue_p) {
  if (mmioSeek(hMmio_p, 0, SEEK_SET) == -1) TRACE_MSG("by mmioSeek() SEEK_SET 0");
  *pMmckRiff_p = MMCKINFO{};
  pMmckRiff_p->fccType = mmioFOURCC('W', 'A', 'V', 'E');
  const MMRESULT mmResultWave = mmioDescend(hMmio_p, pMmckRiff_p, nullptr, MMIO_FINDRIFF);
  if (mmResultWave == MMSYSERR_NOERROR) {
    kelwave_fit_riff_or_throw(hMmio_p, pMmckRiff_p);
    return;
  }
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
  kelwave_fit_riff_or_throw(hMmio_p, pMmckRiff_p);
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
  const MMRESULT mmResult =
      KELWAVE_descend_into_wanted_chunk(hMmio_p, KELWAVE_CHUNK_DATA, pmmckRiff_p, pmmckData_p, m_bEncrypted);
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
  return mmioClose(m_hMmio, 0);
}
