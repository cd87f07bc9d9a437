/*
 * KELWAVE2.cpp - private operations of the wave dictation file object.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "INTERNAL.h"
#include "KELWAVE.h"
#include "convert.h"
#include "keltrace.h"

// ==== Wave file layout ====

// Texts of the closing chunks, with their terminating zero.
static const char KELWAVE_DISP_CHUNK_STRING[] = "Tervalo Speech File ";
static const char KELWAVE_INFO_SUBJECT_CHUNK_STRING[] = "Tervalo";
static_assert(sizeof KELWAVE_DISP_CHUNK_STRING == 21 && sizeof KELWAVE_INFO_SUBJECT_CHUNK_STRING == 8);

// Largest fmt chunk a wave file of ours may carry.
static constexpr DWORD KELWAVE_MAX_FMT_SIZE = 5018;

// Finds the RIFF chunk of an existing file: form "WAVE", or "ZOVU" when this
// process asked for the encrypted form (which also sets *pbEncrypted_p and
// the value). Throws the FFD code when the file has neither.
static void kelwave_settle_form_type(HMMIO hMmio_p, MMCKINFO *pMmckRiff_p, DWORD *pbEncrypted_p,
                                     BYTE *pbyEncryptionValue_p) {
  if (mmioSeek(hMmio_p, 0, SEEK_SET) == -1) TRACE_MSG("by mmioSeek() SEEK_SET 0");
  *pMmckRiff_p = MMCKINFO{};
  pMmckRiff_p->fccType = mmioFOURCC('W', 'A', 'V', 'E');
  const MMRESULT mmResultWave = mmioDescend(hMmio_p, pMmckRiff_p, nullptr, MMIO_FINDRIFF);
  if (mmResultWave == MMSYSERR_NOERROR) return;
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
  *pbEncrypted_p = 1;
}

// A failing platform call that is not a write: trace it and raise its code.
// Asks the multimedia services whether a file exists. The existence test
// writes the fully qualified name back into the buffer it is given, so it
// gets a copy, never the host's own (constant, possibly shorter) string. A
// name too long for a path does not exist.
static bool kelwave_mmio_file_exists(const char *pszFileName_p, MMIOINFO *pMmioInfo_p) {
  char szName[MAX_PATH + 1] = {};
  const size_t nLength = std::strlen(pszFileName_p);
  if (nLength >= MAX_PATH) {
    if (pMmioInfo_p) pMmioInfo_p->wErrorRet = MMIOERR_PATHNOTFOUND;
    return false;
  }
  std::memcpy(szName, pszFileName_p, nLength + 1);
  return mmioOpenA(szName, pMmioInfo_p, MMIO_EXIST) != nullptr;
}

static void kelwave_check_mmio(MMRESULT mmResult_p, const char *pszText_p) {
  if (mmResult_p == MMSYSERR_NOERROR) return;
  TRACE_ERROR(mmResult_p, pszText_p);
  KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult_p);
}

// A write that answers anything but its full count fails the step.
static void kelwave_write_exact(HMMIO hMmio_p, const void *pData_p, LONG lSize_p,
                                const char *pszText_p) {
  if (mmioWrite(hMmio_p, static_cast<const char *>(pData_p), lSize_p) != lSize_p) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, pszText_p);
    kel_throw(FFD_FILE_IO_ERROR);
  }
}

static void put_le16(BYTE *p_p, WORD w_p) {
  p_p[0] = static_cast<BYTE>(w_p);
  p_p[1] = static_cast<BYTE>(w_p >> 8);
}
static void put_le32(BYTE *p_p, DWORD dw_p) {
  for (int i = 0; i < 4; ++i) p_p[i] = static_cast<BYTE>(dw_p >> (8 * i));
}

HMMIO CKelwav::create_new_wave_file(const char *lpFilePath_p, DWORD dwOpenFlags_p) {
  TRACE_ENTER("-----CKelwav::create_new_wave_file(..)");
  TRACE_PARAM("lpFilePath_p", "%s", lpFilePath_p);
  TRACE_PARAM("dwOpenFlags_p", "%lu", dwOpenFlags_p);

  // The format is settled before anything is put on disk, so that a format
  // this driver cannot write leaves no file behind.
  WAVEFORMATEX waveFormatEx{};
  const FFD_RESULT ffdFill = fill_waveformatex_with_membervariables(&waveFormatEx);
  if (ffdFill != FFD_NOERROR) {
    TRACE_ERROR(ffdFill, "by fill_waveformatex_with_membervariables(waveFormatEx)");
    kel_throw(ffdFill);
  }
  if (m_byCodtype == FFD_FORMAT_SPEEX && waveFormatEx.nBlockAlign != 103 &&
      waveFormatEx.nBlockAlign != 49) {
    // Only the two speex modes of 103 and 49 bytes per block are known.
    TRACE_ERROR(11, "Invalid nBlockAlign for speex");
    TRACE_ERROR(FFD_INVALID_BLOCKALIGN, "speex block alignment -> FFD_INVALID_BLOCKALIGN");
    kel_throw(FFD_INVALID_BLOCKALIGN);
  }

  MMIOINFO mmioInfo{};
  HMMIO hMmio = mmioOpenA(const_cast<char *>(lpFilePath_p), &mmioInfo, dwOpenFlags_p);
  if (hMmio == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() create new wave file");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmioInfo.wErrorRet ? mmioInfo.wErrorRet : MMIOERR_CANNOTOPEN);
  }

  try {
    MMCKINFO mmckRiff{};
    mmckRiff.fccType = mmioStringToFOURCCA(m_bEncrypted == 1 ? "ZOVU" : "WAVE", MMIO_TOUPPER);
    kelwave_check_mmio(mmioCreateChunk(hMmio, &mmckRiff, MMIO_CREATERIFF),
                       "by mmioCreateChunk() MMIO_CREATERIFF");

    MMCKINFO mmckFmt{};
    mmckFmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
    kelwave_check_mmio(mmioCreateChunk(hMmio, &mmckFmt, 0), "by mmioCreateChunk() fmt chunk");
    if (mmioWrite(hMmio, reinterpret_cast<const char *>(&waveFormatEx), sizeof waveFormatEx) == -1) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioWrite() waveFormatEx -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }

    BYTE abyExtra[14] = {};
    switch (m_byCodtype) {
      case FFD_FORMAT_LPC_BB:
        kelwave_write_exact(hMmio, abyExtra, 2, "mmioWrite() KEL_LPC_BB_CBSIZE -> FFD_FILE_IO_ERROR");
        break;
      case FFD_FORMAT_GSM610:
      case FFD_FORMAT_IMA_ADPCM:
        put_le16(abyExtra, m_byCodtype == FFD_FORMAT_GSM610 ? 320 : 505);
        kelwave_write_exact(hMmio, abyExtra, 2, "mmioWrite() cbSize-Info -> FFD_FILE_IO_ERROR");
        break;
      case FFD_FORMAT_CELP:
        kelwave_write_exact(hMmio, abyExtra, 2, "mmioWrite() KEL_CELP_CBSIZE -> FFD_FILE_IO_ERROR");
        break;
      case FFD_FORMAT_CELP_FB:
        kelwave_write_exact(hMmio, abyExtra, 2, "mmioWrite() KEL_CELP_FB_CBSIZE -> FFD_FILE_IO_ERROR");
        break;
      case FFD_FORMAT_MPEGLAYER3: {
        // The platform's MPEG layer-3 record: id, flags, block size, frames
        // per block, codec delay. No rate gives no block size.
        DWORD dwBlockSize = 0;
        if (waveFormatEx.nSamplesPerSec != 0)
          dwBlockSize = waveFormatEx.nAvgBytesPerSec * 1152u / waveFormatEx.nSamplesPerSec;
        WORD wBlockSize = static_cast<WORD>(dwBlockSize);
        if (waveFormatEx.nSamplesPerSec <= 24000) wBlockSize = static_cast<WORD>(wBlockSize >> 1);
        put_le16(abyExtra, 1);
        put_le32(abyExtra + 2, 0);
        put_le16(abyExtra + 6, wBlockSize);
        put_le16(abyExtra + 8, 1);
        put_le16(abyExtra + 10, 1393);
        kelwave_write_exact(hMmio, abyExtra, 12, "mmioWrite() KEL_CELP_FB_CBSIZE -> FFD_FILE_IO_ERROR");
        break;
      }
      case FFD_FORMAT_135:
        // The record announces two extra bytes; they are written, as zeros.
        kelwave_write_exact(hMmio, abyExtra, 2, "mmioWrite() cbSize-Info -> FFD_FILE_IO_ERROR");
        break;
      case FFD_FORMAT_SPEEX:
        put_le32(abyExtra, 0x00020200u);
        put_le32(abyExtra + 4, waveFormatEx.nBlockAlign == 103 ? 6u : 3u);
        put_le32(abyExtra + 8, 0x000301F4u);
        put_le16(abyExtra + 12, 0);
        kelwave_write_exact(hMmio, abyExtra, 14, "mmioWrite() cbSize-Info -> FFD_FILE_IO_ERROR");
        break;
      default:
        break;
    }
    mmckFmt.dwFlags |= MMIO_DIRTY;
    kelwave_check_mmio(mmioAscend(hMmio, &mmckFmt, 0), "mmioAscend() out of fmt chunk");

    MMCKINFO mmckFact{};
    mmckFact.ckid = mmioFOURCC('f', 'a', 'c', 't');
    kelwave_check_mmio(mmioCreateChunk(hMmio, &mmckFact, 0), "by mmioCreateChunk() fact chunk");
    const DWORD dwSampleLength = 0;
    if (mmioWrite(hMmio, reinterpret_cast<const char *>(&dwSampleLength), sizeof dwSampleLength) == -1) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioWrite() dwSampleLength -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    mmckFact.dwFlags |= MMIO_DIRTY;
    kelwave_check_mmio(mmioAscend(hMmio, &mmckFact, 0), "by mmioAscend(...) out of fact chunk");

    MMCKINFO mmckData{};
    mmckData.ckid = mmioFOURCC('d', 'a', 't', 'a');
    mmckData.dwFlags = MMIO_DIRTY;
    kelwave_check_mmio(mmioCreateChunk(hMmio, &mmckData, 0), "by mmioCreateChunk(...) data chunk");
    kelwave_check_mmio(mmioAscend(hMmio, &mmckData, 0), "mmioAscend(...) out of data chunk");

    mmckRiff.dwFlags |= MMIO_DIRTY;
    kelwave_check_mmio(mmioAscend(hMmio, &mmckRiff, 0), "mmioAscend(...) out of RIFF chunk");
    kelwave_check_mmio(mmioFlush(hMmio, 0), "by mmioFlush()");
  } catch (FFD_RESULT) {
    // The caller never learns of this handle: close it and take the
    // half-made skeleton away.
    if (mmioClose(hMmio, 0) != MMSYSERR_NOERROR) TRACE_MSG("by mmioClose() half-made wave file");
    if (!DeleteFileA(lpFilePath_p))
      TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile() half-made wave file");
    throw;
  }
  return hMmio;
}

FFD_RESULT CKelwav::fill_waveformatex_with_membervariables(WAVEFORMATEX *waveFormatEx) {
  TRACE_ENTER("-----CKelwav::fill_waveformatex_with_membervariables(.)");
  waveFormatEx->nChannels = m_ffdSampinfo.wChannels;
  waveFormatEx->nSamplesPerSec = m_ffdSampinfo.dwSamplingRate;
  waveFormatEx->nAvgBytesPerSec = m_ffdSampinfo.nAvgBytesPerSec;
  waveFormatEx->nBlockAlign = m_ffdSampinfo.wBlockAlign;
  waveFormatEx->wBitsPerSample = m_ffdSampinfo.wBitsPerSample;
  waveFormatEx->cbSize = 0;
  switch (m_byCodtype) {
    case FFD_FORMAT_PCM:
      waveFormatEx->wFormatTag = 0x0001;
      waveFormatEx->nBlockAlign =
          static_cast<WORD>((m_ffdSampinfo.wBitsPerSample >> 3) * m_ffdSampinfo.wChannels);
      waveFormatEx->nAvgBytesPerSec = waveFormatEx->nBlockAlign * m_ffdSampinfo.dwSamplingRate;
      break;
    case FFD_FORMAT_LPC_BB:
      waveFormatEx->wFormatTag = 0x0098;
      waveFormatEx->cbSize = 2;
      break;
    case FFD_FORMAT_CELP:
    case FFD_FORMAT_CELP_FB:
      waveFormatEx->wFormatTag = 0x0120;
      waveFormatEx->cbSize = 2;
      break;
    case FFD_FORMAT_GSM610:
      waveFormatEx->wFormatTag = 0x0031;
      waveFormatEx->cbSize = 2;
      break;
    case FFD_FORMAT_IMA_ADPCM:
      waveFormatEx->wFormatTag = 0x0011;
      waveFormatEx->cbSize = 2;
      break;
    case FFD_FORMAT_MPEGLAYER3:
      waveFormatEx->wFormatTag = 0x0055;
      waveFormatEx->cbSize = 12;
      break;
    case FFD_FORMAT_131:
      waveFormatEx->wFormatTag = 0x1C07;
      break;
    case FFD_FORMAT_ALAW:
      waveFormatEx->wFormatTag = 0x0006;
      break;
    case FFD_FORMAT_MULAW:
      waveFormatEx->wFormatTag = 0x0007;
      break;
    case FFD_FORMAT_135:
      waveFormatEx->wFormatTag = 0x0017;
      waveFormatEx->cbSize = 2;
      break;
    case FFD_FORMAT_SPEEX:
      waveFormatEx->wFormatTag = 0x7258;
      waveFormatEx->cbSize = 14;
      waveFormatEx->nAvgBytesPerSec = m_ffdSampinfo.wBlockAlign == 103 ? 2575 : 1225;
      break;
    case FFD_FORMAT_29273:
      waveFormatEx->wFormatTag = 0x7259;
      waveFormatEx->nAvgBytesPerSec = m_ffdSampinfo.dwSamplingRate >> 1;
      break;
    default:
      TRACE_ERROR(FFD_INVALID_FORMATTAG, "FFD_INVALID_FORMATTAG");
      return FFD_INVALID_FORMATTAG;
  }
  return FFD_NOERROR;
}

// The FFD code of a format tag read from a file.
static WORD kelwave_code_of_format_tag(const WAVEFORMATEX *pWfx_p) {
  switch (pWfx_p->wFormatTag) {
    case 0x0001: return FFD_FORMAT_PCM;
    case 0x0006: return FFD_FORMAT_ALAW;
    case 0x0007: return FFD_FORMAT_MULAW;
    case 0x0011: return FFD_FORMAT_IMA_ADPCM;
    case 0x0017: return FFD_FORMAT_135;
    case 0x0022: return FFD_FORMAT_TRUESPEECH;
    case 0x0031: return FFD_FORMAT_GSM610;
    case 0x0055: return FFD_FORMAT_MPEGLAYER3;
    case 0x0069:
      TRACE_MSG("CAUTION! wFormatTag == WAVE_FORMAT_KEL_ERROR_MICROSOFT_LPC_BB");
      return FFD_FORMAT_LPC_BB;
    case 0x0098: return FFD_FORMAT_LPC_BB;
    case 0x0120: return pWfx_p->nBlockAlign == 24 ? FFD_FORMAT_CELP : FFD_FORMAT_CELP_FB;
    case 0x1C07: return FFD_FORMAT_131;
    case 0x7258: return FFD_FORMAT_SPEEX;
    case 0xFFFE:
      TRACE_MSG("CAUTION! wFormatTag == WAVE_FORMAT_DEVELOPMENT_KEL_LPC_BB");
      return FFD_FORMAT_LPC_BB;
    default: return pWfx_p->wFormatTag;
  }
}

// True when the body of the chunk just descended into lies inside its RIFF
// chunk and inside the file. A damaged size could otherwise ask for a huge
// buffer, or make a dictation whose audio is whole fail to open over a
// chunk it only keeps to write back. The position stays where it was.
static bool kelwave_chunk_body_fits(HMMIO hMmio_p, const MMCKINFO &mmck_p, const MMCKINFO &mmckRiff_p) {
  const uint64_t qwEnd = static_cast<uint64_t>(mmck_p.dwDataOffset) + mmck_p.cksize;
  if (qwEnd > static_cast<uint64_t>(mmckRiff_p.dwDataOffset) + mmckRiff_p.cksize) return false;
  const LONG lHere = mmioSeek(hMmio_p, 0, SEEK_CUR);
  const LONG lFileEnd = mmioSeek(hMmio_p, 0, SEEK_END);
  if (lHere < 0 || mmioSeek(hMmio_p, lHere, SEEK_SET) != lHere) kel_throw(FFD_FILE_IO_ERROR);
  return lFileEnd >= 0 && qwEnd <= static_cast<uint64_t>(lFileEnd);
}

// Reads the body of the chunk just descended into into a new heap buffer;
// an empty body gives no buffer.
static BYTE *kelwave_read_chunk_body(HMMIO hMmio_p, DWORD dwSize_p, const char *pszAllocText_p,
                                     const char *pszReadText_p) {
  if (dwSize_p == 0) return nullptr;
  const LONG lSize = kel_narrow<LONG>(dwSize_p);
  BYTE *pBuffer = static_cast<BYTE *>(std::malloc(dwSize_p));
  if (pBuffer == nullptr) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, pszAllocText_p);
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
  if (mmioRead(hMmio_p, reinterpret_cast<HPSTR>(pBuffer), lSize) != lSize) {
    std::free(pBuffer);
    TRACE_ERROR(FFD_FILE_IO_ERROR, pszReadText_p);
    kel_throw(FFD_FILE_IO_ERROR);
  }
  return pBuffer;
}

void CKelwav::read_and_check_info_from_wave_file() {
  TRACE_ENTER("-----CKelwav::read_and_check_info_from_wave_file()");
  MMCKINFO mmckRiff{};
  kelwave_settle_form_type(m_hMmio, &mmckRiff, &m_bEncrypted, &m_byEncryptionValue);

  MMCKINFO mmckFmt{};
  mmckFmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
  kelwave_check_mmio(mmioDescend(m_hMmio, &mmckFmt, &mmckRiff, MMIO_FINDCHUNK),
                     "by mmioDescend() fmt-chunk not found");
  const DWORD dwFmtSize = mmckFmt.cksize;
  TRACE_VALUE("mmckFmt.cksize", "%lu", dwFmtSize);
  if (dwFmtSize < sizeof(PCMWAVEFORMAT)) {
    TRACE_ERROR(FFD_INVALID_FORMAT, "FFD_INVALID_FORMAT Size of fmt chunk < sizeof(PCMWAVEFORMAT)");
    kel_throw(FFD_INVALID_FORMAT);
  }
  if (dwFmtSize > KELWAVE_MAX_FMT_SIZE) {
    TRACE_ERROR(FFD_ERROR_INVALIDFILE, "Corrupt soundfile: Size of fmt chunk invalid!");
    kel_throw(FFD_ERROR_INVALIDFILE);
  }

  // Never smaller than a whole WAVEFORMATEX, so that cbSize can be read.
  const size_t nRecordSize = std::max<size_t>(dwFmtSize, sizeof(WAVEFORMATEX));
  std::free(m_pWfx);
  m_pWfx = static_cast<WAVEFORMATEX *>(std::calloc(1, nRecordSize));
  if (m_pWfx == nullptr) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "malloc for wfx: FFD_ERROR_OUTOFMEMORY");
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
  auto release_wfx_and_throw = [this](FFD_RESULT ffdCode_p, const char *pszText_p) {
    std::free(m_pWfx);
    m_pWfx = nullptr;
    TRACE_ERROR(ffdCode_p, pszText_p);
    kel_throw(ffdCode_p);
  };
  const LONG lFmtSize = static_cast<LONG>(dwFmtSize);
  if (mmioRead(m_hMmio, reinterpret_cast<HPSTR>(m_pWfx), lFmtSize) != lFmtSize)
    release_wfx_and_throw(FFD_FILE_IO_ERROR, "by mmioRead() fmt- chunk -> FFD_FILE_IO_ERROR");
  // The extra bytes a record announces must be there: a short record is
  // completed, a cbSize beyond the chunk cut to the bytes read.
  const WORD wExtraRead = dwFmtSize > sizeof(WAVEFORMATEX)
                              ? static_cast<WORD>(dwFmtSize - sizeof(WAVEFORMATEX))
                              : 0;
  if (m_pWfx->cbSize > wExtraRead) {
    TRACE_VALUE("cbSize beyond fmt chunk, cut to", "%lu", wExtraRead);
    m_pWfx->cbSize = wExtraRead;
  }

  const FFD_RESULT ffdCheck = KELWAVE_check_wave_format(m_pWfx);
  if (ffdCheck != FFD_NOERROR) release_wfx_and_throw(ffdCheck, "by KELWAVE_check_wave_format(.)");

  m_byCodtype = kelwave_code_of_format_tag(m_pWfx);
  m_ffdSampinfo.wChannels = m_pWfx->nChannels;
  m_ffdSampinfo.dwSamplingRate = m_pWfx->nSamplesPerSec;
  m_ffdSampinfo.nAvgBytesPerSec = m_pWfx->nAvgBytesPerSec;
  m_ffdSampinfo.wBlockAlign = m_pWfx->nBlockAlign;
  m_ffdSampinfo.wBitsPerSample = m_pWfx->wBitsPerSample;
  TRACE_VALUE("m_byCodtype", "%d", m_byCodtype);

  MMRESULT mmResult = mmioAscend(m_hMmio, &mmckFmt, 0);
  if (mmResult != MMSYSERR_NOERROR) {
    std::free(m_pWfx);
    m_pWfx = nullptr;
    kelwave_check_mmio(mmResult, "by mmioAscend() out of fmt-chunk");
  }

  MMCKINFO mmckData{};
  mmckData.ckid = mmioFOURCC('d', 'a', 't', 'a');
  mmResult = mmioDescend(m_hMmio, &mmckData, &mmckRiff, MMIO_FINDCHUNK);
  if (mmResult != MMSYSERR_NOERROR) {
    std::free(m_pWfx);
    m_pWfx = nullptr;
    kelwave_check_mmio(mmResult, "by mmioDescend() into data chunk");
  }
  TRACE_VALUE("mmckData.cksize", "%lu", mmckData.cksize);
  if (m_pDirHeader && m_pDirHeader[0].Endpos == 0 && m_pDirHeader[1].Status == 0) {
    // A fresh or reset directory: the whole data chunk, in file order. A
    // taken-over directory whose first range is empty keeps its later ones.
    m_pDirHeader[0].Status = DIR_ENTRY_VALID;
    m_pDirHeader[0].Startpos = 0;
    m_pDirHeader[0].Endpos = mmckData.cksize;
  }
  mmResult = mmioAscend(m_hMmio, &mmckData, 0);
  if (mmResult != MMSYSERR_NOERROR) {
    std::free(m_pWfx);
    m_pWfx = nullptr;
    kelwave_check_mmio(mmResult, "by mmioAscend() out of data chunk");
  }

  MMCKINFO mmckList{};
  mmckList.ckid = mmioFOURCC('I', 'N', 'F', 'O');
  mmckList.fccType = 0;
  mmResult = mmioDescend(m_hMmio, &mmckList, &mmckRiff, MMIO_FINDLIST);
  if (mmResult == MMSYSERR_NOERROR) {
    if (mmckList.cksize < 4) {
      // Not even a list type: nothing to keep.
      TRACE_VALUE("LIST chunk without list type, size", "%lu", mmckList.cksize);
      m_dwLISTSize = 0;
    } else if (!kelwave_chunk_body_fits(m_hMmio, mmckList, mmckRiff)) {
      // Nothing can follow a chunk that runs past the file: no ascent.
      TRACE_VALUE("LIST chunk runs past the file, left out, size", "%lu", mmckList.cksize);
      m_dwLISTSize = 0;
      mmckList.ckid = 0;
    } else {
      m_dwLISTSize = mmckList.cksize - 4;
      m_pLISTData = kelwave_read_chunk_body(m_hMmio, m_dwLISTSize, "by malloc() for m_pLISTData",
                                            "by mmioRead() LIST- chunk -> FFD_FILE_IO_ERROR");
    }
    TRACE_VALUE("m_dwLISTSize", "%lu", m_dwLISTSize);
    if (mmckList.ckid != 0)
      kelwave_check_mmio(mmioAscend(m_hMmio, &mmckList, 0), "by mmioAscend() out of LIST chunk");
  } else if (mmResult == MMIOERR_CHUNKNOTFOUND) {
    TRACE_MSG("by mmioDescend(), no LIST chunk found");
  } else {
    kelwave_check_mmio(mmResult, "by mmioDescend() into LIST chunk");
  }

  MMCKINFO mmckCue{};
  mmckCue.ckid = mmioFOURCC('c', 'u', 'e', ' ');
  mmResult = mmioDescend(m_hMmio, &mmckCue, &mmckRiff, MMIO_FINDCHUNK);
  if (mmResult == MMSYSERR_NOERROR && !kelwave_chunk_body_fits(m_hMmio, mmckCue, mmckRiff)) {
    TRACE_VALUE("cue chunk runs past the file, left out, size", "%lu", mmckCue.cksize);
  } else if (mmResult == MMSYSERR_NOERROR) {
    m_dwCueSize = mmckCue.cksize;
    m_pCueData = kelwave_read_chunk_body(m_hMmio, m_dwCueSize, "by malloc() for m_pCueData",
                                         "by mmioRead() cue- chunk -> FFD_FILE_IO_ERROR");
    TRACE_VALUE("m_dwCueSize", "%lu", m_dwCueSize);
    kelwave_check_mmio(mmioAscend(m_hMmio, &mmckCue, 0), "by mmioAscend() out of cue chunk");
  } else if (mmResult == MMIOERR_CHUNKNOTFOUND) {
    TRACE_MSG("by mmioDescend(), no cue chunk found");
  } else {
    kelwave_check_mmio(mmResult, "by mmioDescend() into cue chunk");
  }

  mmResult = mmioAscend(m_hMmio, &mmckRiff, 0);
  if (mmResult != MMSYSERR_NOERROR) {
    std::free(m_pWfx);
    m_pWfx = nullptr;
    kelwave_check_mmio(mmResult, "by mmioAscend() out of RIFF chunk");
  }
}

FFD_RESULT CKelwav::update_fact_chunk(HMMIO hMmio_p) {
  TRACE_ENTER("-----CKelwav::update_fact_chunk(.)");
  MMCKINFO mmckRiff{};
  MMCKINFO mmckFact{};
  const MMRESULT mmResult =
      KELWAVE_descend_into_wanted_chunk(hMmio_p, KELWAVE_CHUNK_FACT, &mmckRiff, &mmckFact, m_bEncrypted);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() fact chunk -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  DWORD dwSampleLength = 0;
  if (m_ffdSampinfo.nAvgBytesPerSec != 0) {
    const double dSamples = static_cast<double>(m_ffdSampinfo.dwSamplingRate) /
                            m_ffdSampinfo.nAvgBytesPerSec * m_ffdDataLengthInBy;
    // Truncated toward zero, kept to 32 bits.
    dwSampleLength = static_cast<DWORD>(static_cast<uint64_t>(std::min(dSamples, 1.8e19)));
  }
  TRACE_VALUE("dwSampleLength", "%lu", dwSampleLength);
  if (mmioWrite(hMmio_p, reinterpret_cast<const char *>(&dwSampleLength), sizeof dwSampleLength) <= 0) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioWrite(...) dwSampleLength into fact chunk -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::append_disp_and_list_chunk(HMMIO hMmio_p) {
  TRACE_ENTER("-----CKelwav::append_disp_and_list_chunk(.)");
  try {
    // The closing chunks go directly behind the data chunk and its pad byte,
    // never behind whatever an earlier close left there (the callers cut the
    // file there first). Positioning from the data chunk rather than from the
    // end of the file also keeps a buffered handle from depending on a file
    // size it may have cached when it was opened.
    MMCKINFO mmckRiff{};
    MMCKINFO mmckData{};
    kelwave_check_mmio(
        KELWAVE_descend_into_wanted_chunk(hMmio_p, KELWAVE_CHUNK_DATA, &mmckRiff, &mmckData, m_bEncrypted),
        "by KELWAVE_descend_into_wanted_chunk() RIFF chunk");
    const uint64_t qwBehindData = static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize +
                                  (mmckData.cksize & 1u);
    if (!kel_fits<LONG>(qwBehindData) ||
        mmioSeek(hMmio_p, static_cast<LONG>(qwBehindData), SEEK_SET) == -1) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }

    MMCKINFO mmckDisp{};
    mmckDisp.ckid = mmioFOURCC('D', 'I', 'S', 'P');
    kelwave_check_mmio(mmioCreateChunk(hMmio_p, &mmckDisp, 0), "by mmioCreateChunk() DISP");
    const DWORD dwCfText = 1;
    kelwave_write_exact(hMmio_p, &dwCfText, sizeof dwCfText, "by mmioWrite(...) CF_TEXT into DISP chunk");
    kelwave_write_exact(hMmio_p, KELWAVE_DISP_CHUNK_STRING, sizeof KELWAVE_DISP_CHUNK_STRING,
                        "by mmioWrite(...) KELWAVE_DISP_CHUNK_STRING");
    kelwave_check_mmio(mmioAscend(hMmio_p, &mmckDisp, 0), "by mmioAscend() out of DISP chunk");

    MMCKINFO mmckList{};
    mmckList.fccType = mmioStringToFOURCCA("INFO", MMIO_TOUPPER);
    mmckList.cksize = m_dwLISTSize;
    kelwave_check_mmio(mmioCreateChunk(hMmio_p, &mmckList, MMIO_CREATELIST),
                       "by mmioCreateChunk() LIST + INFO");
    if (m_dwLISTSize != 0) {
      kelwave_write_exact(hMmio_p, m_pLISTData, kel_narrow<LONG>(m_dwLISTSize),
                          "by mmioWrite(...) m_pLISTData");
    } else {
      MMCKINFO mmckSubject{};
      mmckSubject.ckid = mmioFOURCC('I', 'S', 'B', 'J');
      kelwave_check_mmio(mmioCreateChunk(hMmio_p, &mmckSubject, 0), "by mmioCreateChunk() ISBJ chunk");
      kelwave_write_exact(hMmio_p, KELWAVE_INFO_SUBJECT_CHUNK_STRING,
                          sizeof KELWAVE_INFO_SUBJECT_CHUNK_STRING,
                          "by mmioWrite(...) KELWAVE_INFO_SUBJECT_CHUNK_STRING");
      kelwave_check_mmio(mmioAscend(hMmio_p, &mmckSubject, 0), "by mmioAscend() out of ISBJ chunk");
    }
    kelwave_check_mmio(mmioAscend(hMmio_p, &mmckList, 0), "by mmioAscend() out of LIST chunk");

    if (m_dwCueSize != 0) {
      MMCKINFO mmckCue{};
      mmckCue.ckid = mmioFOURCC('c', 'u', 'e', ' ');
      // Created with size 0, so that the ascent always finds the size
      // changed and writes it with the pad byte of an odd size: some
      // implementations pad only a chunk whose size they correct.
      mmckCue.cksize = 0;
      kelwave_check_mmio(mmioCreateChunk(hMmio_p, &mmckCue, 0), "by mmioCreateChunk() cue");
      kelwave_write_exact(hMmio_p, m_pCueData, kel_narrow<LONG>(m_dwCueSize), "by mmioWrite(...) m_pCueData");
      kelwave_check_mmio(mmioAscend(hMmio_p, &mmckCue, 0), "by mmioAscend() out of cue chunk");
    }

    mmckRiff.dwFlags |= MMIO_DIRTY;
    kelwave_check_mmio(mmioAscend(hMmio_p, &mmckRiff, 0), "by mmioAscend() out of RIFF chunk");
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in append_disp_and_list_chunk()");
    return ffdError;
  }
  return FFD_NOERROR;
}

DWORD CKelwav::get_size_of_chunks(int nKindOfSize_p) {
  TRACE_ENTER("-----CKelwav::get_size_of_chunks(.)");
  TRACE_PARAM("nKindOfSize_p", "%d", nKindOfSize_p);
  if (nKindOfSize_p == 2) return 62;
  if (nKindOfSize_p != 1) return 0;
  DWORD dwHeader = 38;
  switch (m_byCodtype) {
    case FFD_FORMAT_LPC_BB:
    case FFD_FORMAT_CELP:
    case FFD_FORMAT_GSM610:
    case FFD_FORMAT_IMA_ADPCM:
    case FFD_FORMAT_CELP_FB:
    case FFD_FORMAT_135:
      dwHeader = 40;
      break;
    case FFD_FORMAT_MPEGLAYER3:
      dwHeader = 50;
      break;
    case FFD_FORMAT_TRUESPEECH:
      dwHeader = 70;
      break;
    default:
      break;
  }
  return 20 + dwHeader;
}

// ==== Creating and opening ====

void CKelwav::check_creation_parameters(const char *lpFileName, uint32_t ffdDesiredAccess,
                                        uint32_t ffdCreation, FFD_OPEN_INFO *lpffdOpenInfo,
                                        const FFD_CALLBACK_PARAMS &ffdCallbackParams) {
  TRACE_ENTER("-----CKelwav::check_creation_parameters(.....)");
  if (ffdCreation != FFD_CREATE_NEW && ffdCreation != FFD_OPEN_EXISTING) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "ffdCreation has a wrong value -> FFD_INVALID_PARAMETER");
    kel_throw(FFD_INVALID_PARAMETER);
  }
  if (ffdDesiredAccess != FFD_ACCESS_READ && ffdDesiredAccess != FFD_ACCESS_READWRITE) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "ffdDesiredAccess has a wrong value -> FFD_INVALID_PARAMETER");
    kel_throw(FFD_INVALID_PARAMETER);
  }
  if (ffdCallbackParams.hDriver == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "ffdCallbackParams_new.hDriver is NULL -> FFD_INVALID_PARAMETER");
    kel_throw(FFD_INVALID_PARAMETER);
  }
  // A missing or empty name has no file name part; it is refused after the
  // other checks, where the path is split, with the same code.
  const bool bNoName = lpFileName == nullptr || lpFileName[0] == '\0';
  if (ffdCreation == FFD_CREATE_NEW) {
    if (ffdDesiredAccess == FFD_ACCESS_READ) {
      TRACE_ERROR(FFD_INVALID_PARAMETER, "A new file cannot be created with read only -> FFD_INVALID_PARAMETER");
      kel_throw(FFD_INVALID_PARAMETER);
    }
    if (!bNoName && kelwave_mmio_file_exists(lpFileName, nullptr)) {
      TRACE_ERROR(FFD_FILE_ALREADY_EXISTS, "FFD_FILE_ALREADY_EXISTS");
      kel_throw(FFD_FILE_ALREADY_EXISTS);
    }
    const FFD_RESULT ffdResult = KELWAVE_check_open_info(lpffdOpenInfo);
    if (ffdResult != FFD_NOERROR) {
      TRACE_ERROR(ffdResult, "by KELWAVE_check_open_info(lpffdOpenInfo)");
      kel_throw(ffdResult);
    }
  }
  if (bNoName) {
    TRACE_ERROR(FFD_INVALID_PATH, "lpFileName is empty -> FFD_INVALID_PATH");
    kel_throw(FFD_INVALID_PATH);
  }
}

void CKelwav::set_membervariables(const char *lpFileName, uint32_t ffdDesiredAccess,
                                  uint32_t ffdCreation, FFD_OPEN_INFO *lpffdOpenInfo,
                                  const FFD_CALLBACK_PARAMS &ffdCallbackParams) {
  TRACE_ENTER("-----CKelwav::set_membervariables(.....)");
  m_bModified = 0;
  m_bNewDirFile = 1;
  m_bDataWritten = 0;
  if (ffdDesiredAccess == FFD_ACCESS_READWRITE) {
    m_bReadOnly = 0;
    TRACE_MSG("Desired Access: READ/WRITE");
  } else {
    m_bReadOnly = 1;
    TRACE_MSG("Desired Access: READ ONLY");
  }
  m_ffdCallbackParams.hDriver = ffdCallbackParams.hDriver;
  m_ffdCallbackParams.dwCallback = ffdCallbackParams.dwCallback;
  m_ffdCallbackParams.dwFlags = ffdCallbackParams.dwFlags;
  m_ffdCallbackParams.dwUser = ffdCallbackParams.dwUser;

  const FFD_RESULT ffdResult = set_membervar_path_and_filename(lpFileName);
  if (ffdResult != FFD_NOERROR) {
    TRACE_ERROR(ffdResult, "by set_membervar_path_and_filename()");
    kel_throw(ffdResult);
  }

  if (ffdCreation != FFD_CREATE_NEW) {
    m_bNewFile = 0;
    return;
  }
  m_bNewFile = 1;
  const FFD_OPEN_INFO &openInfo = *lpffdOpenInfo;
  m_byCodtype = openInfo.wFormatTag;
  FFD_SAMPINFO &s = m_ffdSampinfo;
  switch (m_byCodtype) {
    case FFD_FORMAT_PCM:
      s.wChannels = openInfo.nChannels;
      s.dwSamplingRate = openInfo.nSamplesPerSec;
      s.wBitsPerSample = openInfo.wBitsPerSample;
      s.wBlockAlign = static_cast<WORD>((openInfo.wBitsPerSample >> 3) * openInfo.nChannels);
      s.nAvgBytesPerSec = s.wBlockAlign * openInfo.nSamplesPerSec;
      break;
    case FFD_FORMAT_LPC_BB:
      s = {1, 0, 12150, 16000, 243};
      break;
    case FFD_FORMAT_CELP:
      s = {1, 0, 2400, openInfo.nSamplesPerSec == 8000 ? 8000u : 16000u, 24};
      break;
    case FFD_FORMAT_GSM610:
      s = {1, 0, 0, openInfo.nSamplesPerSec, 65};
      switch (openInfo.nSamplesPerSec) {
        case 8000: s.nAvgBytesPerSec = 1625; break;
        case 11025: s.nAvgBytesPerSec = 2239; break;
        case 16000: s.nAvgBytesPerSec = 3250; break;
        default: TRACE_MSG("FORMAT_TAG_GSM invalid samplespersec"); break;
      }
      break;
    case FFD_FORMAT_IMA_ADPCM:
      s = {1, 4, 4055, 8000, 256};
      break;
    case FFD_FORMAT_CELP_FB:
      s = {1, 0, 4000, 16000, 40};
      break;
    case FFD_FORMAT_131:
      if (openInfo.nSamplesPerSec == 8000) s = {1, 0, 1200, 8000, 18};
      else s = {1, 0, 1653, 11025, 18};
      break;
    case FFD_FORMAT_ALAW:
    case FFD_FORMAT_MULAW:
      s = {1, 8, 8000, 8000, 1};
      break;
    case FFD_FORMAT_135:
      s = {1, 3, 3000, 8000, 48};
      break;
    case FFD_FORMAT_SPEEX:
      s = {openInfo.nChannels, openInfo.wBitsPerSample, openInfo.nAvgBytesPerSec,
           openInfo.nSamplesPerSec, openInfo.nBlockAlign};
      break;
    default:
      break;  // refused by the open-info check before
  }
}

FFD_RESULT CKelwav::set_membervar_path_and_filename(const char *lpFileName) {
  TRACE_ENTER("-----CKelwav::set_membervar_path_and_filename(.)");
  TRACE_PARAM("lpFileName", "%s", lpFileName);
  // A path that does not fit its buffers is refused whole, never cut.
  if (std::strlen(lpFileName) >= sizeof m_szFilePath) {
    TRACE_ERROR(FFD_INVALID_PATH, "lpFileName too long -> FFD_INVALID_PATH");
    return FFD_INVALID_PATH;
  }
  KELWAVE_PATH_PARTS parts;
  if (!parts.split(lpFileName)) {
    TRACE_ERROR(FFD_INVALID_PATH, "by _splitpath_s() -> FFD_INVALID_PATH");
    return FFD_INVALID_PATH;
  }
  if (parts.szName[0] == '\0') {
    TRACE_ERROR(FFD_INVALID_PATH, "no filename in lpFileName -> FFD_INVALID_PATH");
    return FFD_INVALID_PATH;
  }
  m_cstrFilepath = std::string(parts.szDrive) + parts.szDir;
  m_cstrFilename = std::string(parts.szName) + parts.szExt;
  TRACE_VALUE("m_cstrFilepath", "%s", m_cstrFilepath.c_str());
  TRACE_VALUE("m_cstrFilename", "%s", m_cstrFilename.c_str());
  std::snprintf(m_szFilePath, sizeof m_szFilePath, "%s", lpFileName);
  return FFD_NOERROR;
}

void CKelwav::check_and_fill_filepath_variables() {
  TRACE_ENTER("-----CKelwav::check_and_fill_filepath_variables()");
  if (m_cstrFilename.empty()) {
    TRACE_ERROR(FFD_INVALID_PATH, "m_cstrFilename empty -> FFD_INVALID_PATH");
    kel_throw(FFD_INVALID_PATH);
  }
  if (m_cstrFilepath.empty()) {
    TRACE_MSG("No filepath was passed, create one");
    char szFullPath[MAX_PATH] = {};
    char *pszFilePart = nullptr;
    const DWORD dwLen = GetFullPathNameA(m_cstrFilename.c_str(), sizeof szFullPath, szFullPath, &pszFilePart);
    // Without its full path the file would be known by a relative one, which
    // every later reopen resolves against the working directory of that
    // moment: after a change of it the driver would write into another file.
    if (dwLen == 0) {
      const DWORD dwError = GetLastError();
      TRACE_ERROR(dwError, "GetLastError() after GetFullPathName()");
      const FFD_RESULT ffdResult = dwError == ERROR_NOT_ENOUGH_MEMORY || dwError == ERROR_OUTOFMEMORY
                                       ? FFD_ERROR_OUTOFMEMORY
                                       : FFD_INVALID_PATH;
      TRACE_ERROR(ffdResult, "no full path for the file name");
      kel_throw(ffdResult);
    }
    if (dwLen >= sizeof szFullPath) {
      TRACE_ERROR(FFD_INVALID_PATH, "full path too long -> FFD_INVALID_PATH");
      kel_throw(FFD_INVALID_PATH);
    } else {
      if (pszFilePart) *pszFilePart = '\0';
      m_cstrFilepath = szFullPath;
      TRACE_VALUE("m_cstrFilepath", "%s", m_cstrFilepath.c_str());
    }
  }
  if (m_cstrFilepath.size() + m_cstrFilename.size() >= sizeof m_szFilePath) {
    TRACE_ERROR(FFD_INVALID_PATH, "m_szFilePath too long -> FFD_INVALID_PATH");
    kel_throw(FFD_INVALID_PATH);
  }
  std::snprintf(m_szFilePath, sizeof m_szFilePath, "%s%s", m_cstrFilepath.c_str(), m_cstrFilename.c_str());
  TRACE_VALUE("m_szFilePath", "%s", m_szFilePath);
}

HMMIO CKelwav::open_existing_wave_file(const char *lpFilePath_p, DWORD dwOpenFlags_p) {
  TRACE_ENTER("-----CKelwav::open_existing_wave_file(..)");
  TRACE_PARAM("lpFilePath_p", "%s", lpFilePath_p);
  TRACE_PARAM("dwOpenFlags_p", "%lu", dwOpenFlags_p);
  MMIOINFO mmioInfo{};
  HMMIO hMmio = mmioOpenA(const_cast<char *>(lpFilePath_p), &mmioInfo, dwOpenFlags_p);
  if (hMmio == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() on existing file");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmioInfo.wErrorRet ? mmioInfo.wErrorRet : MMIOERR_CANNOTOPEN);
  }
  return hMmio;
}

void CKelwav::log_member_variables() {
  TRACE_ENTER("-----CKelwav::log_member_variables()");
  TRACE_VALUE("m_ffdCreateTime", "%u", m_ffdCreateTime);
  TRACE_VALUE("m_ffdModTime", "%u", m_ffdModTime);
  TRACE_VALUE("m_ffdSampinfo.wChannels", "%d", m_ffdSampinfo.wChannels);
  TRACE_VALUE("m_ffdSampinfo.wBitsPerSample", "%d", m_ffdSampinfo.wBitsPerSample);
  TRACE_VALUE("m_ffdSampinfo.nAvgBytesPerSec", "%d", m_ffdSampinfo.nAvgBytesPerSec);
  TRACE_VALUE("m_ffdSampinfo.dwSamplingRate", "%d", m_ffdSampinfo.dwSamplingRate);
  TRACE_VALUE("m_ffdSampinfo.wBlockAlign", "%d", m_ffdSampinfo.wBlockAlign);
  TRACE_VALUE("m_bySource", "%d", m_bySource);
  TRACE_VALUE("m_byCodtype", "%d", m_byCodtype);
  TRACE_VALUE("m_byCodver", "%d", m_byCodver);
  TRACE_VALUE("m_msLength", "%lu", m_msLength);
  TRACE_VALUE("m_ffdDataLengthInBy", "%lu", m_ffdDataLengthInBy);
  TRACE_VALUE("m_dwDiskspaceWarningBytes", "%lu", m_dwDiskspaceWarningBytes);
  TRACE_VALUE("m_szFileStatusPath", "%s", m_szFileStatusPath);
  TRACE_VALUE("m_hMmio", "%lu", m_hMmio);
  TRACE_VALUE("m_ffdCurrentPosInBy", "%lu", m_ffdCurrentPosInBy);
  TRACE_VALUE("m_hDirFile", "%0x8", m_hDirFile);
  TRACE_VALUE("m_hDirFileMapping", "%0x8", m_hDirFileMapping);
  TRACE_VALUE("m_pDirHeader", "%p", m_pDirHeader);
  TRACE_VALUE("m_dwDirSize", "%lu", m_dwDirSize);
  TRACE_VALUE("m_ReadInfo.RealSizeInBytes", "%lu", m_ReadInfo.RealSizeInBytes);
  TRACE_VALUE("m_ReadInfo.RealStartPos", "%lu", m_ReadInfo.RealStartPos);
  TRACE_VALUE("m_ReadInfo.RealEndPos", "%lu", m_ReadInfo.RealEndPos);
}

// ==== Edit directory ====

// Largest directory image taken over from disk or grown to: far beyond any
// dictation's edits, small enough that a damaged size never makes a huge
// allocation.
static constexpr DWORD KELWAVE_DIR_IMAGE_MAX_SIZE = 16u * 1024u * 1024u;

// Number of entries (live and deleted) an image of dwSize_p bytes can hold
// with the Status byte of its terminator still inside the image.
static DWORD dir_capacity(DWORD dwSize_p) {
  return dwSize_p == 0 ? 0 : (dwSize_p - 1) / sizeof(DIR_ENTRY);
}

// An image read from disk is trusted only when its terminator lies inside it
// and every range before it is ordered. Bytes behind the terminator are
// cleared, so that inserts find the zero slot they rely on.
static bool dir_image_is_sound(DIR_ENTRY *pImage_p, DWORD dwSize_p) {
  const DWORD dwCapacity = dir_capacity(dwSize_p);
  for (DWORD i = 0; i <= dwCapacity; ++i) {
    if (pImage_p[i].Status == 0) {
      BYTE *pbyTerminator = reinterpret_cast<BYTE *>(&pImage_p[i]);
      const size_t nRest = dwSize_p - static_cast<size_t>(i) * sizeof(DIR_ENTRY);
      std::memset(pbyTerminator, 0, nRest);
      return true;
    }
    if (i == dwCapacity) break;  // a full image without a terminator
    if (pImage_p[i].Startpos > pImage_p[i].Endpos) {
      TRACE_VALUE("Startpos > Endpos in entry", "%lu", i);
      return false;
    }
  }
  TRACE_MSG("no terminator inside the directory image");
  return false;
}

void CKelwav::create_directory_file(const char *pszFilePath_p, uint32_t ffdCreation_p) {
  TRACE_ENTER("-----CKelwav::create_directory_file(..)");
  TRACE_PARAM("pszFilePath_p", "%s", pszFilePath_p);
  TRACE_PARAM("ffdCreation_p", "%lu", ffdCreation_p);
  m_szDirFilePath[0] = '\0';

  // The form type of an existing file decides where its data chunk is found;
  // it is settled before a directory left beside the file is looked at, so
  // that an encrypted file never loses the edits of an interrupted session.
  if (ffdCreation_p == FFD_OPEN_EXISTING && !m_bReadOnly) {
    MMCKINFO mmckInfoRiff{};
    kelwave_settle_form_type(m_hMmio, &mmckInfoRiff, &m_bEncrypted, &m_byEncryptionValue);
  }

  if (!m_bReadOnly) {
    KELWAVE_PATH_PARTS parts;
    if (!parts.split(pszFilePath_p) || parts.szName[0] == '\0') {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "no filename for DIR-file -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    const int nLen = std::snprintf(m_szDirFilePath, sizeof m_szDirFilePath, "%s%s%s%s", parts.szDrive,
                                   parts.szDir, parts.szName, ".DIR");
    if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof m_szDirFilePath) {
      m_szDirFilePath[0] = '\0';
      TRACE_ERROR(FFD_INVALID_PATH, "path of DIR-file too long -> FFD_INVALID_PATH");
      kel_throw(FFD_INVALID_PATH);
    }
    TRACE_VALUE("m_szDirFilePath", "%s", m_szDirFilePath);
  }

  DWORD bNewImage = 1;
  create_directory_mapping(m_szDirFilePath, ffdCreation_p, &bNewImage);

  if (!bNewImage) {
    log_dir_entries("Log in create_directory_file()");
    FFD_RESULT ffdResult = FFD_DIR_MISMATCH;
    if (dir_image_is_sound(m_pDirHeader, m_dwDirSize)) {
      ffdResult = check_dir_sf_matching();
    } else {
      TRACE_MSG("Dir file cannot be trusted.");
    }
    if (ffdResult == FFD_NOERROR) {
      m_bNewDirFile = 0;
      TRACE_MSG("HURRAY WAV-file matches with directory file.");
      return;
    }
    if (ffdResult != FFD_DIR_MISMATCH) kel_throw(ffdResult);
    TRACE_ERROR(ffdResult, "by check_dir_sf_matching()");
    TRACE_MSG("Dir file not matches with .WAV-file.");
    TRACE_MSG("No recovering possible, dir file reseted");
  }

  TRACE_MSG("Reset dir file");
  std::memset(m_pDirHeader, 0, m_dwDirSize);
  m_pDirHeader[0].Status = DIR_ENTRY_VALID;
  m_pDirHeader[0].Startpos = 0;
  m_pDirHeader[0].Endpos = 0;
}

void CKelwav::create_directory_mapping(const char *pszFilePath_p, uint32_t ffdCreation_p,
                                       DWORD *pbNewImage_p) {
  TRACE_ENTER("-----CKelwav::create_directory_mapping(...)");
  TRACE_PARAM("pszFilePath_p", "%s", pszFilePath_p);
  TRACE_PARAM("ffdCreation_p", "%lu", ffdCreation_p);
  DWORD bNewImage = 1;

  if (!m_bReadOnly) {
    if (ffdCreation_p == FFD_OPEN_EXISTING) {
      HANDLE hFile = CreateFileA(pszFilePath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (hFile == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
        // A directory file that exists but cannot be opened is never
        // replaced: it may hold the edits of an interrupted session.
        TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile(...) existing directory file");
        m_bNewDirFile = 0;
        kel_throw(FFD_FILE_IO_ERROR);
      }
      if (hFile != INVALID_HANDLE_VALUE) {
        TRACE_MSG("Existing directory file");
        m_hDirFile = hFile;
        // This opening did not make the file: whatever happens now, a failed
        // opening leaves it for the next one.
        m_bNewDirFile = 0;
        const DWORD dwSize = GetFileSize(hFile, nullptr);
        if (dwSize == INVALID_FILE_SIZE) {
          TRACE_ERROR(GetLastError(), "GetLastError() after GetFileSize(..)");
          kel_throw(FFD_FILE_IO_ERROR);
        }
        TRACE_VALUE("m_dwDirSize", "%lu", dwSize);
        if (dir_capacity(dwSize) < 1 || dwSize > KELWAVE_DIR_IMAGE_MAX_SIZE) {
          // Empty, too small for one entry and its terminator, or a size no
          // directory of ours has: start a new one.
          if (dwSize != 0) TRACE_MSG("Directory file of impossible size replaced");
          if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..)");
          m_hDirFile = nullptr;
          if (!DeleteFileA(pszFilePath_p))
            TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile(..)");
          m_bNewDirFile = 1;
        } else {
          m_dwDirSize = dwSize;
          bNewImage = 0;
        }
      }
    }
    if (bNewImage) {
      HANDLE hFile = CreateFileA(pszFilePath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (hFile == INVALID_HANDLE_VALUE) {
        TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile(...)");
        m_hDirFile = nullptr;
        kel_throw(FFD_FILE_IO_ERROR);
      }
      m_hDirFile = hFile;
    }
  }

  if (bNewImage) m_dwDirSize = KELWAVE_DIR_IMAGE_SIZE;

  if (m_bReadOnly) {
    HANDLE hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         m_dwDirSize, nullptr);
    if (hMapping == nullptr) {
      TRACE_ERROR(GetLastError(), "GetLastError() after CreateFileMapping(...)");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    m_hDirFileMapping = hMapping;
    m_pDirHeader = static_cast<DIR_ENTRY *>(MapViewOfFile(hMapping, FILE_MAP_WRITE, 0, 0, m_dwDirSize));
    m_bDirMapped = 1;
  } else {
    void *pImage = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, m_dwDirSize);
    if (pImage) {
      DWORD dwRead = 0;
      if (!ReadFile(m_hDirFile, pImage, m_dwDirSize, &dwRead, nullptr)) {
        const DWORD dwError = GetLastError();
        HeapFree(GetProcessHeap(), 0, pImage);
        SetLastError(dwError);
        pImage = nullptr;
      }
    }
    m_pDirHeader = static_cast<DIR_ENTRY *>(pImage);
    m_bDirMapped = 0;
  }

  if (m_pDirHeader == nullptr) {
    TRACE_ERROR(GetLastError(), "GetLastError() after MapViewOfFile(...)");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  if (pbNewImage_p) *pbNewImage_p = bNewImage;
}

// True when the ranges of the entries cover [0, dwChunkSize_p) exactly once,
// in whatever order they play: no byte twice, none left out. Empty entries
// take no bytes. A directory the driver wrote always does; a damaged one
// that merely adds up to the chunk size would play or rebuild some audio
// twice and lose other audio.
static bool dir_entries_tile_chunk(const DIR_ENTRY *pImage_p, DWORD dwChunkSize_p) {
  std::vector<std::pair<DWORD, DWORD>> ranges;
  for (const DIR_ENTRY *pEntry = pImage_p; pEntry->Status != 0; ++pEntry)
    if (pEntry->Endpos != pEntry->Startpos) ranges.emplace_back(pEntry->Startpos, pEntry->Endpos);
  std::sort(ranges.begin(), ranges.end());
  DWORD dwCovered = 0;
  for (const auto &range : ranges) {
    if (range.first != dwCovered || range.second < range.first) return false;
    dwCovered = range.second;
  }
  return dwCovered == dwChunkSize_p;
}

FFD_RESULT CKelwav::check_dir_sf_matching() {
  TRACE_ENTER("-----CKelwav::check_dir_sf_matching()");
  DWORD dwDataSizeInBytes = 0;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
    dwDataSizeInBytes += pEntry->Endpos - pEntry->Startpos;

  MMCKINFO mmckInfoRiff{};
  MMCKINFO mmckInfoData{};
  const MMRESULT mmResult = KELWAVE_descend_into_wanted_chunk(
      m_hMmio, KELWAVE_CHUNK_DATA, &mmckInfoRiff, &mmckInfoData, m_bEncrypted);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() data chunk -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }

  log_dir_entries("Log in check_dir_sf_matching()");
  FFD_RESULT ffdResult = FFD_NOERROR;
  if (mmckInfoData.cksize != dwDataSizeInBytes) {
    TRACE_MSG("mmckInfoData.cksize != dwDataSizeInBytes, try to recover");
    ffdResult = recover_directory(mmckInfoData.cksize, dwDataSizeInBytes);
  }
  if (ffdResult != FFD_NOERROR) return ffdResult;

  // The totals agree; every range must also lie inside the data chunk, or
  // reading would leave it, and together they must cover it once.
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
    if (pEntry->Endpos > mmckInfoData.cksize) {
      TRACE_VALUE("pEntry->Endpos beyond data chunk", "%lu", pEntry->Endpos);
      return FFD_DIR_MISMATCH;
    }
  }
  if (!dir_entries_tile_chunk(m_pDirHeader, mmckInfoData.cksize)) {
    TRACE_MSG("Dir entries do not cover the data chunk once");
    return FFD_DIR_MISMATCH;
  }
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::recover_directory(DWORD dwDataChunkSize_p, DWORD dwSizeFromDirectory_p) {
  TRACE_ENTER("-----CKelwav::recover_directory(..)");
  TRACE_PARAM("dwDataChunkSize_p", "%lu", dwDataChunkSize_p);
  TRACE_PARAM("dwSizeFromDirectory_p", "%lu", dwSizeFromDirectory_p);
  for (DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
    if ((pEntry->Status & DIR_ENTRY_DELETED) || pEntry->Endpos != dwSizeFromDirectory_p) continue;
    if (pEntry->Startpos < dwDataChunkSize_p) {
      TRACE_MSG("pEntry->Startpos < dwDataChunkSize_p");
      TRACE_VALUE("Old pEntry->Endpos", "%lu", pEntry->Endpos);
      pEntry->Endpos = dwDataChunkSize_p;
    } else if (pEntry->Startpos == dwDataChunkSize_p) {
      TRACE_MSG("pEntry->Startpos == dwDataChunkSize_p");
      TRACE_VALUE("pEntry->Startpos", "%lu", pEntry->Startpos);
      pEntry->Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
      pEntry->Startpos = 0;
      pEntry->Endpos = 0;
    }
  }
  DWORD dwDataSizeInBytes = 0;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
    dwDataSizeInBytes += pEntry->Endpos - pEntry->Startpos;
  TRACE_VALUE("dwDataSizeInBytes", "%lu", dwDataSizeInBytes);
  bool bDeletedTail = false;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
    if ((pEntry->Status & DIR_ENTRY_DELETED) && pEntry->Startpos < pEntry->Endpos &&
        pEntry->Endpos == dwSizeFromDirectory_p)
      bDeletedTail = true;
  if (bDeletedTail && dwDataSizeInBytes == dwSizeFromDirectory_p && dwSizeFromDirectory_p < dwDataChunkSize_p) {
    // The session ended between appending a block and writing the
    // directory, and the range the block went behind was deleted (or
    // overwritten) before: the block is covered as deleted, which is the
    // playback as of the last edit written, instead of resetting the
    // directory and losing every edit.
    TRACE_MSG("appended bytes without an entry are covered as deleted");
    ensure_dir_room(1);
    DIR_ENTRY &cover = m_pDirHeader[count_dir_entries()];
    cover.Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
    cover.Startpos = dwSizeFromDirectory_p;
    cover.Endpos = dwDataChunkSize_p;
    dwDataSizeInBytes = dwDataChunkSize_p;
  }
  return dwDataSizeInBytes == dwDataChunkSize_p ? FFD_NOERROR : FFD_DIR_MISMATCH;
}

FFD_RESULT CKelwav::flush_dir_file() {
  TRACE_ENTER("-----CKelwav::flush_dir_file()");
  try {
    // A handle lost by an earlier failed close or reopen is had again, so
    // that one failure does not leave every later edit unwritten.
    if (m_hDirFile == nullptr) {
      TRACE_MSG("-Directory file handle lost by an earlier failure: open it again.");
      HANDLE hFile = CreateFileA(m_szDirFilePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (hFile == INVALID_HANDLE_VALUE) {
        TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile(..) -> FFD_FILE_IO_ERROR");
        return FFD_FILE_IO_ERROR;
      }
      m_hDirFile = hFile;
    }
    DWORD dwWritten = 0;
    if (SetFilePointer(m_hDirFile, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !WriteFile(m_hDirFile, m_pDirHeader, m_dwDirSize, &dwWritten, nullptr) ||
        dwWritten != m_dwDirSize) {
      TRACE_ERROR(GetLastError(), "GetLastError() after WriteFile(..) -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    const BOOL bClosed = CloseHandle(m_hDirFile);
    m_hDirFile = nullptr;  // gone either way; never closed twice
    if (!bClosed) {
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..) -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    m_hDirFile = CreateFileA(m_szDirFilePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hDirFile == INVALID_HANDLE_VALUE) {
      m_hDirFile = nullptr;
      TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile(..) -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in flush_dir_file()");
    return ffdError;
  }
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::close_dir_memory_mapping() {
  TRACE_ENTER("-----CKelwav::close_dir_memory_mapping()");
  TRACE_VALUE("Beginn m_pDirHeader", "%p", m_pDirHeader);
  TRACE_VALUE("Beginn m_hDirFileMapping", "%p", m_hDirFileMapping);
  TRACE_VALUE("Beginn m_hDirFile", "%p", m_hDirFile);
  FFD_RESULT ffdResult = FFD_NOERROR;

  // The image is released once: a view or block whose release failed is
  // dropped all the same, since trying again later (or freeing a view as a
  // heap block once the mapped flag is cleared) could free it twice.
  if (m_pDirHeader) {
    if (m_bDirMapped) {
      if (!UnmapViewOfFile(m_pDirHeader)) {
        TRACE_ERROR(GetLastError(), "GetLastError() after UnmapViewOfFile(m_pDirHeader)");
        ffdResult = FFD_FILE_IO_ERROR;
      }
    } else {
      if (!HeapFree(GetProcessHeap(), 0, m_pDirHeader)) {
        TRACE_ERROR(GetLastError(), "GetLastError() after HeapFree(GetProcessHeap(), 0, m_pDirHeader)");
        ffdResult = FFD_FILE_IO_ERROR;
      }
    }
    m_pDirHeader = nullptr;
  }
  if (m_bDirMapped) {
    if (m_hDirFileMapping) {
      if (CloseHandle(m_hDirFileMapping)) {
        m_hDirFileMapping = nullptr;
      } else {
        TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(m_hDirFileMapping)");
        ffdResult = FFD_FILE_IO_ERROR;
      }
    }
    m_bDirMapped = 0;
  }
  if (m_hDirFile) {
    if (CloseHandle(m_hDirFile)) {
      m_hDirFile = nullptr;
    } else {
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(m_hDirFile)");
      ffdResult = FFD_FILE_IO_ERROR;
    }
  }

  TRACE_VALUE("m_pDirHeader", "%p", m_pDirHeader);
  TRACE_VALUE("m_hDirFileMapping", "%p", m_hDirFileMapping);
  TRACE_VALUE("m_hDirFile", "%p", m_hDirFile);
  return ffdResult;
}

// One delete attempt for the retry loop; a file that is already gone counts
// as deleted.
static BOOL delete_dir_file_try(const char *pszPath_p, const char *) {
  TRACE_VALUE("deleting file", "%s", pszPath_p);
  if (DeleteFileA(pszPath_p)) return TRUE;
  if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    TRACE_MSG("ignoring file not found while deleting DIR file");
    return TRUE;
  }
  return FALSE;
}

FFD_RESULT CKelwav::delete_directory_file() {
  TRACE_ENTER("-----CKelwav::delete_directory_file()");
  if (m_bReadOnly || m_szDirFilePath[0] == '\0') return FFD_NOERROR;
  const FFD_RESULT ffdResult = KELWAVE_retry_file_operation(
      &delete_dir_file_try, m_szDirFilePath, nullptr,
      "delete DIR file try failed in delete_directory_file",
      "delete DIR file failed in delete_directory_file");
  if (ffdResult == FFD_NOERROR) m_szDirFilePath[0] = '\0';
  return ffdResult;
}

DIR_ENTRY *CKelwav::get_dir_entry(DWORD dwSearchPosBytes_p, DWORD *pdwDirEntryStartPosBytes_p) {
  TRACE_ENTER("-----CKelwav::get_dir_entry(..)");
  TRACE_PARAM("dwSearchPosBytes_p", "%lu", dwSearchPosBytes_p);
  *pdwDirEntryStartPosBytes_p = 0;
  DWORD dwPosBytes = 0;
  for (DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
    if (pEntry->Status & DIR_ENTRY_DELETED) continue;
    const DWORD dwBlockSizeBytes = pEntry->Endpos - pEntry->Startpos;
    // Compared as a difference, so that a sum near 4 GiB cannot wrap.
    if (dwSearchPosBytes_p - dwPosBytes <= dwBlockSizeBytes) {
      *pdwDirEntryStartPosBytes_p = dwPosBytes;
      TRACE_VALUE("*pdwDirEntryStartPosBytes_p", "%lu", dwPosBytes);
      return pEntry;
    }
    dwPosBytes += dwBlockSizeBytes;
  }
  TRACE_MSG("no directory entry for this position");
  return nullptr;
}

DIR_ENTRY *CKelwav::insert_dir_entry(const DIR_ENTRY *pdirEntry_p, DIR_ENTRY *pdirEntryStart_p,
                                     DWORD bAfterStartEntry_p) {
  TRACE_ENTER("-----CKelwav::insert_dir_entry(...)");
  TRACE_PARAM("bAfterStartEntry_p", "%lu", bAfterStartEntry_p);
  const DIR_ENTRY dirEntryNew = *pdirEntry_p;  // the source may lie in the moved range
  DIR_ENTRY *pTarget = pdirEntryStart_p + (bAfterStartEntry_p == 1 ? 1 : 0);
  move_dir_entries_one_up(pTarget);
  pTarget->Status = dirEntryNew.Status;
  std::memset(pTarget->Reserved, 0, sizeof pTarget->Reserved);
  pTarget->Startpos = dirEntryNew.Startpos;
  pTarget->Endpos = dirEntryNew.Endpos;
  log_dir_entries("Log in insert_dir_entry()");
  return pTarget;
}

void CKelwav::move_dir_entries_one_up(DIR_ENTRY *pdirEntryTarget_p) {
  TRACE_ENTER("-----CKelwav::move_dir_entries_one_up(.)");
  const DWORD dwCount = count_dir_entries();
  // The edits reserve room with ensure_dir_room before they take addresses;
  // an insert without room is a fault of the caller, never a write past the
  // image.
  if (dwCount + 1 > dir_capacity(m_dwDirSize)) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "no room for one more directory entry -> FFD_INTERNAL_ERROR");
    kel_throw(FFD_INTERNAL_ERROR);
  }
  DIR_ENTRY *pTerminator = m_pDirHeader + dwCount;
  if (pdirEntryTarget_p < pTerminator) {
    std::memmove(pdirEntryTarget_p + 1, pdirEntryTarget_p,
                 static_cast<size_t>(pTerminator - pdirEntryTarget_p) * sizeof(DIR_ENTRY));
  }
  log_dir_entries("Log in move_dir_entries()");
}

DIR_ENTRY *CKelwav::split_dir_entry(DIR_ENTRY *pdirEntry_p, DWORD dwBlockStartPosBytes_p,
                                    DWORD dwSplitPosBytes_p) {
  TRACE_ENTER("-----CKelwav::split_dir_entry(...)");
  const DWORD dwNumberOfSplittingBytes = dwSplitPosBytes_p - dwBlockStartPosBytes_p;
  TRACE_VALUE("dwNumberOfSplittingBytes", "%lu", dwNumberOfSplittingBytes);
  DIR_ENTRY dirEntrySecond{};
  dirEntrySecond.Status = pdirEntry_p->Status;
  dirEntrySecond.Startpos = pdirEntry_p->Startpos + dwNumberOfSplittingBytes;
  dirEntrySecond.Endpos = pdirEntry_p->Endpos;
  // Room first: a failed insert leaves the entry whole.
  if (count_dir_entries() + 1 > dir_capacity(m_dwDirSize)) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "no room to split a directory entry -> FFD_INTERNAL_ERROR");
    kel_throw(FFD_INTERNAL_ERROR);
  }
  pdirEntry_p->Endpos = dirEntrySecond.Startpos;
  return insert_dir_entry(&dirEntrySecond, pdirEntry_p, 1);
}

void CKelwav::ensure_dir_room(DWORD dwEntries_p) {
  TRACE_ENTER("-----CKelwav::ensure_dir_room(.)");
  TRACE_PARAM("dwEntries_p", "%lu", dwEntries_p);
  if (m_pDirHeader == nullptr) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "no directory image -> FFD_INTERNAL_ERROR");
    kel_throw(FFD_INTERNAL_ERROR);
  }
  const uint64_t qwNeeded = static_cast<uint64_t>(count_dir_entries()) + dwEntries_p;
  if (qwNeeded <= dir_capacity(m_dwDirSize)) return;
  if (m_bDirMapped) {
    // The image of a read-only file is fixed; edits never reach it.
    TRACE_ERROR(FFD_ERROR_READ_ONLY, "directory image of a read-only file -> FFD_ERROR_READ_ONLY");
    kel_throw(FFD_ERROR_READ_ONLY);
  }
  // Double the image; the directory file takes the new size at the next
  // write-back, and a later opening takes that size over.
  DWORD dwNewSize = m_dwDirSize;
  while (qwNeeded > dir_capacity(dwNewSize)) {
    if (dwNewSize >= KELWAVE_DIR_IMAGE_MAX_SIZE) {
      TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "directory image at its largest size -> FFD_ERROR_OUTOFMEMORY");
      kel_throw(FFD_ERROR_OUTOFMEMORY);
    }
    dwNewSize = dwNewSize > KELWAVE_DIR_IMAGE_MAX_SIZE / 2 ? KELWAVE_DIR_IMAGE_MAX_SIZE : dwNewSize * 2;
  }
  void *pNewImage = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, dwNewSize);
  if (pNewImage == nullptr) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "by HeapAlloc() to grow the directory -> FFD_ERROR_OUTOFMEMORY");
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
  std::memcpy(pNewImage, m_pDirHeader, m_dwDirSize);
  if (!HeapFree(GetProcessHeap(), 0, m_pDirHeader))
    TRACE_ERROR(GetLastError(), "GetLastError() after HeapFree(GetProcessHeap(), 0, m_pDirHeader)");
  m_pDirHeader = static_cast<DIR_ENTRY *>(pNewImage);
  m_dwDirSize = dwNewSize;
  TRACE_VALUE("m_dwDirSize", "%lu", m_dwDirSize);
}

DWORD CKelwav::count_dir_entries() {
  DWORD dwCount = 0;
  const DWORD dwCapacity = dir_capacity(m_dwDirSize);
  while (dwCount < dwCapacity && m_pDirHeader[dwCount].Status != 0) ++dwCount;
  return dwCount;
}

void CKelwav::ascertain_data_length() {
  TRACE_ENTER("-----CKelwav::ascertain_data_length()");
  DWORD dwLength = 0;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
    TRACE_VALUE("pDirEntry->Status", "%d", pEntry->Status);
    TRACE_VALUE("pDirEntry->Startpos", "%lu", pEntry->Startpos);
    TRACE_VALUE("pDirEntry->Endpos", "%lu", pEntry->Endpos);
    if (!(pEntry->Status & DIR_ENTRY_DELETED)) dwLength += pEntry->Endpos - pEntry->Startpos;
  }
  m_ffdDataLengthInBy = dwLength;
  const DWORD dwAvg = m_ffdSampinfo.nAvgBytesPerSec;
  // A byte rate far below the length (possible in a file written elsewhere)
  // gives more milliseconds than 32 bits hold: the length sticks at the
  // largest value instead of an undefined conversion.
  const double dMs = dwAvg == 0 ? 0.0 : static_cast<double>(dwLength) / dwAvg * 1000.0;
  m_msLength = dMs >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(dMs);
  TRACE_VALUE("m_msLength", "%lu", m_msLength);
  TRACE_VALUE("m_ffdDataLengthInBy", "%lu", m_ffdDataLengthInBy);
}

void CKelwav::log_dir_entries(const char *pszText_p) {
  if (pszText_p && pszText_p[0]) TRACE_MSG(pszText_p);
  TRACE_VALUE("m_pDirHeader", "%p", m_pDirHeader);
  if (m_pDirHeader == nullptr) return;
  const DWORD dwCount = count_dir_entries();
  for (DWORD i = 0; i < dwCount; ++i) {
    TRACE_VALUE("pDirEntry->Status", "%d", m_pDirHeader[i].Status);
    TRACE_VALUE("pDirEntry->Startpos", "%lu", m_pDirHeader[i].Startpos);
    TRACE_VALUE("pDirEntry->Endpos", "%lu", m_pDirHeader[i].Endpos);
  }
}

// ==== Reading ====

// Gives the object its wave file handle back when an earlier reopen failed
// and left it null, so that no operation ever works on a null handle.
// Answers the multimedia error of a failed open, 0 otherwise.
static UINT kelwave_ensure_wave_file_open(HMMIO *phMmio_p, const char *pszFilePath_p,
                                          DWORD bReadOnly_p) {
  if (*phMmio_p != nullptr) return MMSYSERR_NOERROR;
  TRACE_MSG("-Wave file handle lost by an earlier failure: open it again.");
  MMIOINFO mmioInfo{};
  const DWORD dwFlags = bReadOnly_p ? (MMIO_READ | MMIO_DENYNONE) : (MMIO_READWRITE | MMIO_DENYWRITE);
  *phMmio_p = mmioOpenA(const_cast<char *>(pszFilePath_p), &mmioInfo, dwFlags);
  if (*phMmio_p != nullptr) return MMSYSERR_NOERROR;
  return mmioInfo.wErrorRet ? mmioInfo.wErrorRet : MMIOERR_CANNOTOPEN;
}

void CKelwav::reopen_lost_wave_file(const char *pszText_p) {
  const UINT wOpenError = kelwave_ensure_wave_file_open(&m_hMmio, m_szFilePath, m_bReadOnly);
  if (wOpenError == MMSYSERR_NOERROR) return;
  TRACE_ERROR(wOpenError, pszText_p);
  KELWAVE_map_mmio_to_ffd_error_and_throw(wOpenError);
}

FFD_RESULT CKelwav::read_data_from_wav_file(DWORD dwStartPosFromDataChunk_p, DWORD dwBytesToRead_p,
                                            BYTE *pBuffer_p, DWORD *pdwBytesRead_p) {
  TRACE_ENTER("-----CKelwav::read_data_from_wav_file(....)");
  TRACE_PARAM("dwStartPosFromDataChunk_p", "%lu", dwStartPosFromDataChunk_p);
  TRACE_PARAM("dwBytesToRead_p", "%lu", dwBytesToRead_p);
  *pdwBytesRead_p = 0;

  const UINT wOpenError = kelwave_ensure_wave_file_open(&m_hMmio, m_szFilePath, m_bReadOnly);
  if (wOpenError != MMSYSERR_NOERROR) {
    TRACE_ERROR(wOpenError, "by mmioOpen() reopen before read -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  if (m_lDataChunkOffset < 0) {
    MMCKINFO mmckRiff{};
    MMCKINFO mmckData{};
    const MMRESULT mmResult = KELWAVE_descend_into_wanted_chunk(m_hMmio, KELWAVE_CHUNK_DATA, &mmckRiff,
                                                                &mmckData, m_bEncrypted);
    if (mmResult != MMSYSERR_NOERROR || !kel_fits<LONG>(mmckData.dwDataOffset)) {
      TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() data chunk -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    m_lDataChunkOffset = static_cast<LONG>(mmckData.dwDataOffset);
    m_lNextReadPos = -1;  // the descent moved the file position
  }

  // Offsets and counts of the multimedia services are signed 32-bit.
  const int64_t llTarget = static_cast<int64_t>(m_lDataChunkOffset) + dwStartPosFromDataChunk_p;
  if (!kel_fits<LONG>(llTarget) || !kel_fits<LONG>(dwBytesToRead_p)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "read beyond the largest file offset -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  const LONG lTarget = static_cast<LONG>(llTarget);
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

  const LONG lResult = mmioRead(m_hMmio, reinterpret_cast<HPSTR>(pBuffer_p),
                                static_cast<LONG>(dwBytesToRead_p));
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
  const DWORD dwBlockAlign = m_ffdSampinfo.wBlockAlign ? m_ffdSampinfo.wBlockAlign : 1;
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

// ==== Writing and deleting ====

// Largest file offset the multimedia services can reach.
static constexpr uint64_t KELWAVE_MAX_FILE_OFFSET = 0x7FFFFFFFu;

void CKelwav::append_to_wave_data_chunk(const void *lpBuffer_p, DWORD dwBufferSize_p,
                                        DWORD *pdwDataChunkSize_p) {
  TRACE_ENTER("-----CKelwav::append_to_wave_data_chunk(...)");
  TRACE_PARAM("dwBufferSize_p", "%lu", dwBufferSize_p);

  const UINT wOpenError = kelwave_ensure_wave_file_open(&m_hMmio, m_szFilePath, m_bReadOnly);
  if (wOpenError != MMSYSERR_NOERROR) {
    TRACE_ERROR(wOpenError, "by mmioOpen() reopen before write");
    KELWAVE_map_mmio_to_ffd_error_and_throw(wOpenError);
  }

  MMCKINFO mmckRiff{};
  MMCKINFO mmckData{};
  MMRESULT mmResult = KELWAVE_descend_into_wanted_chunk(m_hMmio, KELWAVE_CHUNK_DATA, &mmckRiff,
                                                        &mmckData, m_bEncrypted);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() data chunk");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
  }
  TRACE_VALUE("mmckData.cksize before write", "%lu", mmckData.cksize);
  if (static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize + dwBufferSize_p >
      KELWAVE_MAX_FILE_OFFSET) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "data chunk would pass the largest file offset -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  if (mmioSeek(m_hMmio, static_cast<LONG>(mmckData.cksize), SEEK_CUR) == -1) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() to end of data chunk");
    kel_throw(FFD_FILE_IO_ERROR);
  }

  // The host's block is never changed: the encrypted form writes a copy.
  const char *pcToWrite = static_cast<const char *>(lpBuffer_p);
  char *pcBufferHelp = nullptr;
  if (m_bEncrypted == 1) {
    pcBufferHelp = static_cast<char *>(std::malloc(dwBufferSize_p));
    if (pcBufferHelp == nullptr) {
      TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "by malloc() buffer for pcBufferHelp");
      kel_throw(FFD_ERROR_OUTOFMEMORY);
    }
    const BYTE *pbySource = static_cast<const BYTE *>(lpBuffer_p);
    for (DWORD i = 0; i < dwBufferSize_p; ++i)
      pcBufferHelp[i] = static_cast<char>(pbySource[i] ^ m_byEncryptionValue);
    pcToWrite = pcBufferHelp;
  }
  const LONG lWritten = mmioWrite(m_hMmio, pcToWrite, static_cast<LONG>(dwBufferSize_p));
  std::free(pcBufferHelp);
  // A short write counts as failed: the chunk's size must not cover bytes
  // that never reached the file.
  if (lWritten != static_cast<LONG>(dwBufferSize_p)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioWrite() write data");
    kel_throw(FFD_FILE_IO_ERROR);
  }

  mmckData.dwFlags |= MMIO_DIRTY;
  mmResult = mmioAscend(m_hMmio, &mmckData, 0);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by mmioAscend() out of data chunk");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
  }
  // From here on the block is part of the data chunk, even if a later step
  // fails: the caller must give it an entry.
  *pdwDataChunkSize_p = mmckData.cksize;
  mmckRiff.dwFlags |= MMIO_DIRTY;
  mmResult = mmioAscend(m_hMmio, &mmckRiff, 0);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by mmioAscend() out of RIFF chunk");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
  }
  TRACE_VALUE("mmckData.cksize", "%lu", mmckData.cksize);
  TRACE_VALUE("mmckRiff.cksize", "%lu", mmckRiff.cksize);

  // The handle is closed and opened again about every 0.96 s of audio.
  m_dwBytesSinceReopen = kel_add_saturated(m_dwBytesSinceReopen, dwBufferSize_p);
  const DWORD dwReopenThreshold =
      static_cast<DWORD>(static_cast<double>(m_ffdSampinfo.nAvgBytesPerSec) * 0.96);
  if (m_dwBytesSinceReopen < dwReopenThreshold) return;
  m_dwBytesSinceReopen = 0;
  const MMRESULT mmClose = mmioClose(m_hMmio, 0);
  // A close that fails may still have released the handle; it is never
  // used again, the next operation opens the file afresh.
  m_hMmio = nullptr;
  if (mmClose != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmClose, "by mmioClose() ");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmClose);
  }
  TRACE_VALUE("m_szFilePath", "%s", m_szFilePath);
  MMIOINFO mmioInfo{};
  m_hMmio = mmioOpenA(m_szFilePath, &mmioInfo, MMIO_READWRITE | MMIO_DENYWRITE);
  if (m_hMmio == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() reopen after close in write");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmioInfo.wErrorRet ? mmioInfo.wErrorRet
                                                               : MMIOERR_CANNOTOPEN);
  }
  TRACE_VALUE("new m_hMmio", "%p", m_hMmio);
}

FFD_RESULT CKelwav::delete_data(DWORD ffdLength_p, DWORD bPureDelete_p) {
  TRACE_ENTER("-----CKelwav::delete_data(..)");
  TRACE_PARAM("ffdLength_p", "%lu", ffdLength_p);
  TRACE_PARAM("bPureDelete_p", "%lu", bPureDelete_p);
  if (m_ffdCurrentPosInBy == m_ffdDataLengthInBy) {
    TRACE_MSG("m_ffdCurrentPosInBy == m_ffdDataLengthInBy, return FFD_NOERROR");
    return FFD_NOERROR;
  }
  DWORD dwBytesToDelete = ffdLength_p;
  TRACE_VALUE("dwBytesToDelete", "%lu", dwBytesToDelete);
  if (dwBytesToDelete == 0) {
    TRACE_MSG("Bytes to delete == 0, return FFD_NOERROR");
    return FFD_NOERROR;
  }

  try {
    // Only the most recent delete can be undone.
    if (bPureDelete_p) {
      for (DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
        if (pEntry->Status & DIR_ENTRY_UNDOABLE) pEntry->Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
      }
    }

    const DWORD dwPos = m_ffdCurrentPosInBy;
    DIR_ENTRY *pStartEntry = m_pDirHeader;
    if (dwPos == 0) {
      TRACE_MSG("-Curent Pos == 0, Begin delete with first dir entry.");
    } else {
      DWORD dwEntryStartPosBytes = 0;
      DIR_ENTRY *pEntry = get_dir_entry(dwPos, &dwEntryStartPosBytes);
      if (pEntry == nullptr) {
        TRACE_ERROR(FFD_INTERNAL_ERROR,
                    "Directory entry with m_ffdCurrentPosInBy not found. -> FFD_INTERNAL_ERROR");
        return FFD_INTERNAL_ERROR;
      }
      if (dwPos - dwEntryStartPosBytes == pEntry->Endpos - pEntry->Startpos) {
        TRACE_MSG("-Current position is on block border. -> begin with next dir entry");
        pStartEntry = pEntry + 1;
      } else {
        TRACE_MSG("-Split block and begin delete with second part.");
        pStartEntry = split_dir_entry(pEntry, dwEntryStartPosBytes, dwPos);
      }
    }

    // Find the last entry to delete; the walk ends at the end of the audio.
    DIR_ENTRY *pLastEntry = nullptr;
    DWORD dwEntryPos = dwPos;
    for (DIR_ENTRY *pEntry = pStartEntry; pEntry->Status != 0; ++pEntry) {
      if (pEntry->Status & DIR_ENTRY_DELETED) continue;
      const DWORD dwLength = pEntry->Endpos - pEntry->Startpos;
      pLastEntry = pEntry;
      if (dwLength > dwBytesToDelete) {
        TRACE_MSG("-Split block -> last block to delete is first part");
        split_dir_entry(pEntry, dwEntryPos, dwEntryPos + dwBytesToDelete);
        dwBytesToDelete = 0;
        break;
      }
      dwEntryPos += dwLength;
      dwBytesToDelete -= dwLength;
      if (dwBytesToDelete == 0) break;
    }
    TRACE_VALUE("dwBytesToDelete", "%lu", dwBytesToDelete);

    const BYTE byDeletedStatus = bPureDelete_p
                                     ? (DIR_ENTRY_VALID | DIR_ENTRY_DELETED | DIR_ENTRY_UNDOABLE)
                                     : (DIR_ENTRY_VALID | DIR_ENTRY_DELETED);
    if (pLastEntry != nullptr) {
      for (DIR_ENTRY *pEntry = pStartEntry; pEntry <= pLastEntry; ++pEntry) {
        if (!(pEntry->Status & DIR_ENTRY_DELETED)) pEntry->Status = byDeletedStatus;
      }
    }
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in delete_data()");
    return ffdError;
  }
  ascertain_data_length();
  return FFD_NOERROR;
}

// ==== Disk space ====

// Room the closing chunks take (DISP and LIST without stored LIST data).
static constexpr DWORD KELWAVE_CLOSING_CHUNKS_SIZE = 62;
// Reserve kept free on the volume beyond twice the file's own need.
static constexpr DWORD KELWAVE_DISKSPACE_RESERVE = 0xA00000u;

BOOL CKelwav::is_enough_diskspace_left(const char *pszName_p, int nWhatFor_p) {
  TRACE_ENTER("-----CKelwav::is_enough_diskspace_left(..)");
  TRACE_PARAM("pszName_p", "%s", pszName_p);
  TRACE_PARAM("nWhatFor_p", "%d", nWhatFor_p);
  DWORD dwFreeBytes = 0;
  const DWORD dwError = KELWAVE_get_disk_free_space_ex(pszName_p, &dwFreeBytes);
  if (dwError != 0) {
    TRACE_ERROR(dwError, "by KELWAVE_get_disk_free_space_ex(..)");
    return FALSE;
  }
  // Sums saturate: a need beyond 32 bits never looks small.
  DWORD dwNeededBytes = 0;
  switch (nWhatFor_p) {
    case 1:  // the rebuild at close
      dwNeededBytes = kel_add_saturated(kel_add_saturated(m_ffdDataLengthInBy, get_size_of_chunks(1)),
                                        KELWAVE_CLOSING_CHUNKS_SIZE);
      break;
    case 2:  // the closing chunks
      dwNeededBytes = KELWAVE_CLOSING_CHUNKS_SIZE;
      break;
    case 3: {  // a Save As copy
      uint32_t dwFileSize = 0;
      FFDGetDictationFileSize(&dwFileSize);
      dwNeededBytes = kel_add_saturated(dwFileSize, m_dwDirSize);
      break;
    }
    default:
      break;
  }
  TRACE_VALUE("dwNeededBytes", "%lu", dwNeededBytes);
  TRACE_VALUE("dwFreeBytes", "%lu", dwFreeBytes);
  return dwNeededBytes <= dwFreeBytes ? TRUE : FALSE;
}

int32_t CKelwav::check_diskspace_send_warning(DWORD dwBytesToWrite_p) {
  TRACE_ENTER("-----CKelwav::check_diskspace_send_warning(.)");
  TRACE_PARAM("dwBytesToWrite_p", "%lu", dwBytesToWrite_p);
  if (m_ffdCallbackParams.dwCallback == 0) {
    TRACE_ERROR(-1, "No callback parameter is existing in check_diskspace_send_warning()");
    return -1;
  }
  DWORD dwFreeDiskSpaceBytes = 0;
  const DWORD dwError = KELWAVE_get_disk_free_space_ex(m_cstrFilepath.c_str(), &dwFreeDiskSpaceBytes);
  if (dwError != 0) {
    TRACE_ERROR(dwError, "by KELWAVE_get_disk_free_space_ex(..)");
    TRACE_ERROR(-2, "check_diskspace_send_warning() no free diskspace possible");
    return -2;
  }
  TRACE_VALUE("dwFreeDiskSpaceBytes", "%lu", dwFreeDiskSpaceBytes);

  uint32_t dwFileSize = 0;
  FFDGetDictationFileSize(&dwFileSize);
  // Twice the file's need plus a fixed reserve; every sum saturates.
  const DWORD dwOwnNeed = kel_add_saturated(kel_add_saturated(m_dwDirSize, dwFileSize), dwBytesToWrite_p);
  const DWORD dwBasicNeededBytes =
      kel_add_saturated(kel_add_saturated(dwOwnNeed, dwOwnNeed), KELWAVE_DISKSPACE_RESERVE);
  TRACE_VALUE("dwBasicNeededBytes", "%lu", dwBasicNeededBytes);
  const DWORD dwWarning = m_dwDiskspaceWarningBytes;
  const DWORD dwTotalWarningBytes = kel_add_saturated(kel_add_saturated(dwWarning, dwWarning), dwWarning);
  TRACE_VALUE("dwTotalWarningBytes", "%lu", dwTotalWarningBytes);
  const DWORD dwBandEnd = kel_add_saturated(dwBasicNeededBytes, dwTotalWarningBytes);

  HDRVR hDriver = static_cast<HDRVR>(m_ffdCallbackParams.hDriver);
  if (dwFreeDiskSpaceBytes <= dwBasicNeededBytes) {
    TRACE_MSG("Call DriverCallback with FIDM_OUT_OF_DISKSPACE");
    if (!DriverCallback(m_ffdCallbackParams.dwCallback, DCB_FUNCTION, hDriver, FIDM_OUT_OF_DISKSPACE,
                        m_ffdCallbackParams.dwUser, dwWarning, 0))
      TRACE_ERROR(0, "by DriverCallback(...) FIDM_OUT_OF_DISKSPACE");
  } else if (dwFreeDiskSpaceBytes < dwBandEnd && m_bDiskspaceWarningSent == 0) {
    const DWORD dwParam1 = (dwFreeDiskSpaceBytes - dwBasicNeededBytes) / 3;
    TRACE_VALUE("(dwFreeDiskSpaceBytes - dwBasicNeededBytes) / 3", "%lu", dwParam1);
    TRACE_MSG("Call DriverCallback with FIDM_DISKSPACE_WARNING");
    if (!DriverCallback(m_ffdCallbackParams.dwCallback, DCB_FUNCTION, hDriver,
                        FIDM_DISKSPACE_WARNING, m_ffdCallbackParams.dwUser, dwParam1, 0))
      TRACE_ERROR(0, "by DriverCallback(...) FIDM_DISKSPACE_WARNING");
    m_bDiskspaceWarningSent = 1;
  }
  // Above the band again: the next fall into it warns again.
  if (dwFreeDiskSpaceBytes > dwBandEnd) m_bDiskspaceWarningSent = 0;
  return 0;
}

// ==== Closing ====

FFD_RESULT CKelwav::final_closing_work() {
  TRACE_ENTER("-----CKelwav::final_closing_work()");
  FFD_RESULT ffdResult = FFD_NOERROR;
  bool bDirectoryDone = true;  // false: the directory file stays for the next opening

  if (!m_bReadOnly) {
    log_member_variables();
    log_dir_entries("Log at begin final_closing_work()");

    // The fact chunk is brought up to date only on a file that stays: a
    // rebuilt file gets its own, and one that cannot be finished stays as it
    // was. A wave file handle lost by an earlier failure is had again first.
    int nKindOfClose = 0;
    try {
      reopen_lost_wave_file("by mmioOpen() reopen before close");
      ffdResult = get_kind_of_close(&nKindOfClose);
    } catch (FFD_RESULT ffdError) {
      ffdResult = ffdError;
    }
    if (ffdResult != FFD_NOERROR) {
      TRACE_ERROR(ffdResult, "by get_kind_of_close(.)");
      bDirectoryDone = false;
    } else if (nKindOfClose == KELWAVE_CLOSE_NO_REBUILD) {
      if (m_bModified) update_fact_chunk(m_hMmio);
      if (m_bDataWritten || m_bNewFile) {
        if (is_enough_diskspace_left(m_cstrFilepath.c_str(), 2)) {
          if (cut_file_behind_data_chunk() == FFD_NOERROR) append_disp_and_list_chunk(m_hMmio);
        } else {
          TRACE_ERROR(0, "Not enough diskspace for appending chunks");
        }
      }
    } else {
      ffdResult = rebuild_and_close_wav_file();
      if (ffdResult != FFD_NOERROR) {
        TRACE_ERROR(ffdResult, "by rebuild_and_close_wav_file()");
        bDirectoryDone = false;
      }
    }
  }

  close_dir_memory_mapping();
  if (bDirectoryDone) {
    ffdResult = delete_directory_file();
    if (ffdResult != FFD_NOERROR) TRACE_ERROR(ffdResult, "by delete_directory_file()");
  }

  // Everything the object holds goes, whatever the result so far.
  if (m_hMmio) {
    if (mmioClose(m_hMmio, 0) != MMSYSERR_NOERROR)
      TRACE_MSG("by mmioClose(..) Current Wave file");
    else
      m_hMmio = nullptr;
  }
  std::free(m_pWfx);
  m_pWfx = nullptr;
  if (m_hStatusFile) {
    if (!CloseHandle(m_hStatusFile))
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(m_hStatusFile)");
    else
      m_hStatusFile = nullptr;
  }
  std::free(m_pLISTData);
  m_pLISTData = nullptr;
  m_dwLISTSize = 0;
  std::free(m_pCueData);
  m_pCueData = nullptr;
  m_dwCueSize = 0;
  return ffdResult;
}

FFD_RESULT CKelwav::get_kind_of_close(int *pnKindOfClose_p) {
  TRACE_ENTER("-----CKelwav::get_kind_of_close(.)");
  const DWORD dwCount = count_dir_entries();
  DWORD dwLastEndpos = 0;
  *pnKindOfClose_p = KELWAVE_CLOSE_NO_REBUILD;
  for (DWORD i = 0; i < dwCount; ++i) {
    const DIR_ENTRY &dirEntry = m_pDirHeader[i];
    if (dirEntry.Status & DIR_ENTRY_DELETED) {
      TRACE_MSG("pDirEntry->Status & DIR_ENTRY_DELETED -> KELWAVE_CLOSE_REBUILD");
      *pnKindOfClose_p = KELWAVE_CLOSE_REBUILD;
      break;
    }
    if (dirEntry.Startpos != dwLastEndpos) {
      TRACE_MSG("pDirEntry->Startpos != pDirLast->Endpos -> KELWAVE_CLOSE_REBUILD");
      *pnKindOfClose_p = KELWAVE_CLOSE_REBUILD;
      break;
    }
    dwLastEndpos = dirEntry.Endpos;
  }

  if (*pnKindOfClose_p == KELWAVE_CLOSE_NO_REBUILD) {
    MMCKINFO mmckRiff{};
    MMCKINFO mmckData{};
    const MMRESULT mmResult =
        KELWAVE_descend_into_wanted_chunk(m_hMmio, KELWAVE_CHUNK_DATA, &mmckRiff, &mmckData, m_bEncrypted);
    if (mmResult != MMSYSERR_NOERROR) {
      TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() Data chunk");
      return FFD_FILE_IO_ERROR;
    }
    TRACE_VALUE("pDirLast->Endpos", "%lu", dwLastEndpos);
    TRACE_VALUE("mmckData.cksize", "%lu", mmckData.cksize);
    if (dwLastEndpos < mmckData.cksize) {
      TRACE_MSG("pDirLast->Endpos <= mmckData.cksize -> KELWAVE_CLOSE_REBUILD");
      *pnKindOfClose_p = KELWAVE_CLOSE_REBUILD;
    }
  }
  TRACE_VALUE("*pnKindOfClose_p", "%d", *pnKindOfClose_p);
  return FFD_NOERROR;
}

// The three file steps of a rebuild, one try each for the retry loop.
static BOOL kelwave_delete_file_try(const char *pszPath_p, const char *) {
  TRACE_VALUE("deleting file", "%s", pszPath_p);
  return DeleteFileA(pszPath_p);
}

// The directory file belongs to the deleted wave file; one that is already
// gone needs no deleting, and must not keep the rebuilt file from its name:
// its loop uses delete_dir_file_try of the edit directory.
static BOOL kelwave_rename_file_try(const char *pszPath_p, const char *pszNewPath_p) {
  TRACE_VALUE("renaming file", "%s", pszPath_p);
  return MoveFileA(pszPath_p, pszNewPath_p);
}

// The rebuild's temporary file: the wave file's path, "_", a fresh UUID and
// ".recovery". Throws when no UUID can be had or the path would not fit.
static void kelwave_make_recovery_path(const char *pszFilePath_p, char *pszTempFilePath_p,
                                       size_t nSize_p) {
  UUID uuid{};
  if (UuidCreate(&uuid) != RPC_S_OK) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by UuidCreate() -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  RPC_CSTR pszUuid = nullptr;
  if (UuidToStringA(&uuid, &pszUuid) != RPC_S_OK || pszUuid == nullptr) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "by UuidToStringA() -> FFD_ERROR_OUTOFMEMORY");
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
  const int nLen = std::snprintf(pszTempFilePath_p, nSize_p, "%s_%s.recovery", pszFilePath_p,
                                 reinterpret_cast<const char *>(pszUuid));
  RpcStringFreeA(&pszUuid);
  if (nLen < 0 || static_cast<size_t>(nLen) >= nSize_p) {
    pszTempFilePath_p[0] = '\0';
    TRACE_ERROR(FFD_INVALID_PATH, "path of the recovery file too long -> FFD_INVALID_PATH");
    kel_throw(FFD_INVALID_PATH);
  }
}

FFD_RESULT CKelwav::rebuild_and_close_wav_file() {
  TRACE_ENTER("-----CKelwav::rebuild_and_close_wav_file()");
  char szTempFilePath[MAX_PATH] = {};
  HMMIO hMmioNew = nullptr;
  bool bTempFileMade = false;
  bool bOriginalDeleted = false;
  FFD_RESULT ffdResult = FFD_NOERROR;

  try {
    if (!is_enough_diskspace_left(m_cstrFilepath.c_str(), 1)) {
      TRACE_ERROR(FFD_ERR_NOT_ENOUGH_DSPACE, "FFD_ERR_NOT_ENOUGH_DSPACE for Rebuild");
      kel_throw(FFD_ERR_NOT_ENOUGH_DSPACE);
    }
    kelwave_make_recovery_path(m_szFilePath, szTempFilePath, sizeof szTempFilePath);
    TRACE_VALUE("szTempFilePath", "%s", szTempFilePath);

    hMmioNew = create_new_wave_file(szTempFilePath,
                                    MMIO_CREATE | MMIO_READWRITE | MMIO_EXCLUSIVE | MMIO_ALLOCBUF);
    bTempFileMade = true;
    reorganize_wave_file(hMmioNew);
    const FFD_RESULT ffdFact = update_fact_chunk(hMmioNew);
    if (ffdFact != FFD_NOERROR) {
      TRACE_ERROR(ffdFact, "by update_fact_chunk(.)");
      ffdResult = ffdFact;
    }
    const FFD_RESULT ffdChunks = append_disp_and_list_chunk(hMmioNew);
    if (ffdChunks != FFD_NOERROR) TRACE_ERROR(ffdChunks, "by append_disp_and_list_chunk(.)");
    if (mmioClose(hMmioNew, 0) != MMSYSERR_NOERROR) TRACE_MSG("by mmioClose(..) Tmp Wave file");
    hMmioNew = nullptr;

    // The original goes only once its replacement is whole and on the disk:
    // from here on a crash leaves a complete copy that the next opening of
    // the dictation puts in its place.
    if (!KELWAVE_make_file_durable(szTempFilePath)) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by KELWAVE_make_file_durable(szTempFilePath) -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    if (!KELWAVE_is_complete_wave_file(szTempFilePath)) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "rebuilt file incomplete -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }

    if (mmioClose(m_hMmio, 0) != MMSYSERR_NOERROR)
      TRACE_MSG("by mmioClose(..) Current Wave file");
    else
      m_hMmio = nullptr;

    // A complete copy now lies beside the original: it stays when the
    // original cannot be deleted.
    bTempFileMade = false;
    if (KELWAVE_retry_file_operation(&kelwave_delete_file_try, m_szFilePath, nullptr,
                                     "delete original file try failed in rebuild_and_close_dss_file",
                                     "delete original file failed in rebuild_and_close_dss_file") !=
        FFD_NOERROR)
      kel_throw(FFD_FILE_IO_ERROR);
    bOriginalDeleted = true;

    close_dir_memory_mapping();
    if (KELWAVE_retry_file_operation(&delete_dir_file_try, m_szDirFilePath, nullptr,
                                     "delete original DIR file try failed in rebuild_and_close_dss_file",
                                     "delete original DIR failed in rebuild_and_close_dss_file") !=
        FFD_NOERROR)
      kel_throw(FFD_FILE_IO_ERROR);

    if (KELWAVE_retry_file_operation(&kelwave_rename_file_try, szTempFilePath, m_szFilePath,
                                     "rename file try failed in rebuild_and_close_dss_file",
                                     "rename file failed in rebuild_and_close_dss_file") != FFD_NOERROR)
      kel_throw(FFD_FILE_IO_ERROR);
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in rebuild_file()");
    if (hMmioNew && mmioClose(hMmioNew, 0) != MMSYSERR_NOERROR)
      TRACE_MSG("by mmioClose(..) Tmp Wave file");
    // An unfinished copy is of no use to anybody; the original still holds
    // the audio.
    if (bTempFileMade && !bOriginalDeleted && !DeleteFileA(szTempFilePath))
      TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile(szTempFilePath)");
    return ffdError;
  }
  return ffdResult;
}

void CKelwav::reorganize_wave_file(HMMIO hMmioNew_p) {
  TRACE_ENTER("-----CKelwav::reorganize_wave_file(.)");
  TRACE_PARAM("hMmioNew_p", "%p", hMmioNew_p);

  MMCKINFO mmckRiffNew{};
  MMCKINFO mmckDataNew{};
  MMRESULT mmResult = KELWAVE_descend_into_wanted_chunk(hMmioNew_p, KELWAVE_CHUNK_DATA, &mmckRiffNew,
                                                        &mmckDataNew, m_bEncrypted);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() DATA chunk new file");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
  }
  MMCKINFO mmckRiffOld{};
  MMCKINFO mmckDataOld{};
  mmResult = KELWAVE_descend_into_wanted_chunk(m_hMmio, KELWAVE_CHUNK_DATA, &mmckRiffOld, &mmckDataOld,
                                               m_bEncrypted);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() DATA chunk old file");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
  }

  const DWORD dwStartOfDataChunk = mmckDataOld.dwDataOffset;
  TRACE_VALUE("dwStartOfDataChunk", "%lu", dwStartOfDataChunk);
  int64_t lCurrentPos = dwStartOfDataChunk;

  char *pcBuffer = static_cast<char *>(std::malloc(KELWAVE_TRANSFER_BUFFER_SIZE));
  if (pcBuffer == nullptr) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "by malloc(KELWAVE_TRANSFER_BUFFER_SIZE) -> FFD_ERROR_OUTOFMEMORY");
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
  const DWORD dwCount = count_dir_entries();
  for (DWORD i = 0; i < dwCount; ++i) {
    const DIR_ENTRY &dirEntry = m_pDirHeader[i];
    if (dirEntry.Status & DIR_ENTRY_DELETED) continue;
    // A range outside the data chunk cannot be copied; the directory was
    // checked at opening, so this is a fault of the image.
    if (dirEntry.Startpos > dirEntry.Endpos || dirEntry.Endpos > mmckDataOld.cksize) {
      std::free(pcBuffer);
      TRACE_ERROR(FFD_FILE_IO_ERROR, "directory entry outside the data chunk -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    const int64_t lWantedPos = static_cast<int64_t>(dwStartOfDataChunk) + dirEntry.Startpos - lCurrentPos;
    TRACE_VALUE("lCurrentPos", "%ld", lCurrentPos);
    TRACE_VALUE("pDirEntry->Startpos", "%lu", dirEntry.Startpos);
    TRACE_VALUE("lWantedPos", "%ld", lWantedPos);
    if (!kel_fits<LONG>(lWantedPos) ||
        (lWantedPos != 0 && mmioSeek(m_hMmio, static_cast<LONG>(lWantedPos), SEEK_CUR) == -1)) {
      std::free(pcBuffer);
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() to lWantedPos -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    const DWORD dwBytesToTransfer = dirEntry.Endpos - dirEntry.Startpos;
    TRACE_VALUE("lBytesToTransfer", "%lu", dwBytesToTransfer);
    if (!kel_fits<LONG>(dwBytesToTransfer) ||
        KELWAVE_transfer_wave_data(m_hMmio, hMmioNew_p, static_cast<LONG>(dwBytesToTransfer), pcBuffer,
                                   KELWAVE_TRANSFER_BUFFER_SIZE) != FFD_NOERROR) {
      std::free(pcBuffer);
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by KELWAVE_transfer_wave_data(...)");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    lCurrentPos = static_cast<int64_t>(dwStartOfDataChunk) + dirEntry.Endpos;
  }
  std::free(pcBuffer);

  if (mmioAscend(m_hMmio, &mmckDataOld, 0) != MMSYSERR_NOERROR)
    TRACE_MSG("by mmioAscend() out of data chunk old file");
  if (mmioAscend(m_hMmio, &mmckRiffOld, 0) != MMSYSERR_NOERROR)
    TRACE_MSG("by mmioAscend() out of RIFF chunk old file");
  mmckDataNew.dwFlags |= MMIO_DIRTY;
  if (mmioAscend(hMmioNew_p, &mmckDataNew, 0) != MMSYSERR_NOERROR)
    TRACE_MSG("by mmioAscend() out of data chunk new file");
  mmckRiffNew.dwFlags |= MMIO_DIRTY;
  if (mmioAscend(hMmioNew_p, &mmckRiffNew, 0) != MMSYSERR_NOERROR)
    TRACE_MSG("by mmioAscend() out of RIFF chunk new file");
}

// Audio appended to a file closed before lands over its old closing chunks;
// whatever is left of them behind the data chunk is cut off, so that the new
// closing chunks follow the data chunk directly.
FFD_RESULT CKelwav::cut_file_behind_data_chunk() {
  TRACE_ENTER("-----CKelwav::cut_file_behind_data_chunk()");
  MMCKINFO mmckRiff{};
  MMCKINFO mmckData{};
  const MMRESULT mmResult =
      KELWAVE_descend_into_wanted_chunk(m_hMmio, KELWAVE_CHUNK_DATA, &mmckRiff, &mmckData, m_bEncrypted);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() data chunk");
    return FFD_FILE_IO_ERROR;
  }
  const uint64_t qwDataEnd =
      static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize + (mmckData.cksize & 1u);
  const LONG lEof = mmioSeek(m_hMmio, 0, SEEK_END);
  if (lEof == -1) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() SEEK_END -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  TRACE_VALUE("qwDataEnd", "%lu", qwDataEnd);
  TRACE_VALUE("lEof", "%ld", lEof);
  if (static_cast<uint64_t>(lEof) <= qwDataEnd) return FFD_NOERROR;

  TRACE_MSG("-Cut the remains of earlier closing chunks behind the data chunk.");
  if (mmioClose(m_hMmio, 0) != MMSYSERR_NOERROR) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioClose(..) before cutting");
    return FFD_FILE_IO_ERROR;
  }
  m_hMmio = nullptr;
  FFD_RESULT ffdResult = FFD_NOERROR;
  HANDLE hFile = CreateFileA(m_szFilePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile() to cut");
    ffdResult = FFD_FILE_IO_ERROR;
  } else {
    if (SetFilePointer(hFile, static_cast<LONG>(qwDataEnd), nullptr, FILE_BEGIN) != qwDataEnd ||
        !SetEndOfFile(hFile)) {
      TRACE_ERROR(GetLastError(), "GetLastError() after SetEndOfFile()");
      ffdResult = FFD_FILE_IO_ERROR;
    }
    if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() cut file");
  }
  MMIOINFO mmioInfo{};
  m_hMmio = mmioOpenA(m_szFilePath, &mmioInfo, MMIO_READWRITE | MMIO_DENYWRITE);
  if (m_hMmio == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() reopen after cut");
    ffdResult = FFD_FILE_IO_ERROR;
  }
  return ffdResult;
}

// True for "<name>_" followed by the 36 characters of a UUID and ".recovery".
static bool kelwave_is_recovery_name(const char *pszCandidate_p, const char *pszName_p) {
  static const char szSuffix[] = ".recovery";
  const size_t nName = std::strlen(pszName_p);
  const size_t nUuid = 36;
  if (std::strlen(pszCandidate_p) != nName + 1 + nUuid + sizeof szSuffix - 1) return false;
  if (std::strncmp(pszCandidate_p, pszName_p, nName) != 0 || pszCandidate_p[nName] != '_') return false;
  const char *pszUuid = pszCandidate_p + nName + 1;
  for (size_t i = 0; i < nUuid; ++i) {
    const char c = pszUuid[i];
    const bool bHyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (bHyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return std::strcmp(pszUuid + nUuid, szSuffix) == 0;
}

FFD_RESULT CKelwav::complete_interrupted_rebuild(const char *lpFileName_p) {
  TRACE_ENTER("-----CKelwav::complete_interrupted_rebuild(.)");
  TRACE_PARAM("lpFileName_p", "%s", lpFileName_p ? lpFileName_p : "");
  if (lpFileName_p == nullptr || lpFileName_p[0] == '\0') return FFD_NOERROR;

  // Only a dictation that is missing can have been interrupted between the
  // deletion of its wave file and the renaming of its rebuilt copy.
  // The existence test does not tell a missing file from one it cannot
  // see (nor does every implementation fill in its error); the kernel's
  // answer for the file itself decides, since what follows deletes the
  // directory file.
  if (kelwave_mmio_file_exists(lpFileName_p, nullptr)) return FFD_NOERROR;
  HANDLE hProbe = CreateFileA(lpFileName_p, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hProbe != INVALID_HANDLE_VALUE) {
    if (!CloseHandle(hProbe)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..)");
    return FFD_NOERROR;
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return FFD_NOERROR;

  KELWAVE_PATH_PARTS parts;
  if (!parts.split(lpFileName_p) || parts.szName[0] == '\0') return FFD_NOERROR;
  char szFileName[_MAX_FNAME + _MAX_EXT] = {};
  char szPattern[MAX_PATH] = {};
  char szDirFilePath[MAX_PATH] = {};
  std::snprintf(szFileName, sizeof szFileName, "%s%s", parts.szName, parts.szExt);
  const int nPattern = std::snprintf(szPattern, sizeof szPattern, "%s_*.recovery", lpFileName_p);
  const int nDirFile = std::snprintf(szDirFilePath, sizeof szDirFilePath, "%s%s%s%s", parts.szDrive,
                                     parts.szDir, parts.szName, ".DIR");
  if (nPattern < 0 || static_cast<size_t>(nPattern) >= sizeof szPattern || nDirFile < 0 ||
      static_cast<size_t>(nDirFile) >= sizeof szDirFilePath)
    return FFD_NOERROR;

  // Of several complete copies the one written last holds the latest edits;
  // an incomplete one was interrupted before its original was touched.
  WIN32_FIND_DATAA findData{};
  HANDLE hFind = FindFirstFileA(szPattern, &findData);
  if (hFind == INVALID_HANDLE_VALUE) {
    TRACE_MSG("no recovery file beside the missing dictation");
    return FFD_NOERROR;
  }
  char szBest[MAX_PATH] = {};
  uint64_t qwBestTime = 0;
  do {
    if (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!kelwave_is_recovery_name(findData.cFileName, szFileName)) continue;
    char szCandidate[MAX_PATH] = {};
    const int nLen = std::snprintf(szCandidate, sizeof szCandidate, "%s%s%s", parts.szDrive, parts.szDir,
                                   findData.cFileName);
    if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof szCandidate) continue;
    TRACE_VALUE("recovery candidate", "%s", szCandidate);
    if (!KELWAVE_is_complete_wave_file(szCandidate)) continue;
    const uint64_t qwTime = (static_cast<uint64_t>(findData.ftLastWriteTime.dwHighDateTime) << 32) |
                            findData.ftLastWriteTime.dwLowDateTime;
    if (szBest[0] == '\0' || qwTime > qwBestTime) {
      std::strcpy(szBest, szCandidate);
      qwBestTime = qwTime;
    }
  } while (FindNextFileA(hFind, &findData));
  if (!FindClose(hFind)) TRACE_ERROR(GetLastError(), "GetLastError() after FindClose()");
  if (szBest[0] == '\0') {
    TRACE_MSG("no complete recovery file beside the missing dictation");
    return FFD_NOERROR;
  }

  // The directory file describes the deleted original, not the rebuilt
  // copy: it goes first, so that no crash can leave the copy beside it.
  TRACE_VALUE("finishing interrupted rebuild with", "%s", szBest);
  FFD_RESULT ffdResult = KELWAVE_retry_file_operation(
      &delete_dir_file_try, szDirFilePath, nullptr,
      "delete DIR file try failed in complete_interrupted_rebuild",
      "delete DIR file failed in complete_interrupted_rebuild");
  if (ffdResult == FFD_NOERROR) {
    ffdResult = KELWAVE_retry_file_operation(&kelwave_rename_file_try, szBest, lpFileName_p,
                                             "rename file try failed in complete_interrupted_rebuild",
                                             "rename file failed in complete_interrupted_rebuild");
  }
  if (ffdResult != FFD_NOERROR) TRACE_ERROR(ffdResult, "catched in complete_interrupted_rebuild()");
  return ffdResult;
}
