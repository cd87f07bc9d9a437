/*
 * WAVEFILE.cpp - the wave file layout of the dictation file object: the skeleton
 * of a new file, the format record, the reading and checking of an
 * existing file's header, the fact chunk and the closing chunks.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "INTERNAL.h"
#include "KELWAVE.h"
#include "convert.h"
#include "keltrace.h"

// ==== Wave file layout ====

// Texts of the closing chunks, with their terminating zero.
static const char KELWAVE_DISP_CHUNK_STRING[] = "Tervalo Speech File ";
static const char KELWAVE_INFO_SUBJECT_CHUNK_STRING[] = "Tervalo";
static_assert(sizeof KELWAVE_DISP_CHUNK_STRING == 21 && sizeof KELWAVE_INFO_SUBJECT_CHUNK_STRING == 8);

// Most bytes of other programs' chunks kept from the opening to the close.
static constexpr size_t KELWAVE_MAX_KEPT_CHUNKS_SIZE = 1u << 20;

// Largest fmt chunk a wave file of ours may carry.
static constexpr DWORD KELWAVE_MAX_FMT_SIZE = 5018;

// The answer of a multimedia call: an error is traced with the step's text
// and raised as its FFD code. (The counts of mmioWrite go through
// kelwave_write_exact.)
static void kelwave_check_mmio(MMRESULT mmResult_p, const char *pszText_p) {
  if (mmResult_p == MMSYSERR_NOERROR) return;
  TRACE_ERROR(mmResult_p, pszText_p);
  KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult_p);
}

// A write that answers anything but its full count fails the step.
static void kelwave_write_exact(HMMIO hMmio_p, const void *pData_p, LONG lSize_p, const char *pszText_p) {
  if (mmioWrite(hMmio_p, static_cast<const char *>(pData_p), lSize_p) != lSize_p) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, pszText_p);
    kel_throw(FFD_FILE_IO_ERROR);
  }
}

// Codings an opened file may have that the driver cannot describe from its
// members (TrueSpeech; speex in a mode other than the two it knows): a
// rebuild or Save As writes the format record the file was stored with, so
// that their edits can be finished.
static bool kelwave_writes_stored_record(const WAVEFORMATEX *pWfx_p, const KELWAVE_FORMAT *pFormat_p) {
  if (pWfx_p == nullptr || pFormat_p == nullptr) return false;
  if (pFormat_p->dwFlags & KELWAVE_FORMAT_STORED_RECORD) return true;
  return KELWAVE_format_has_modes(*pFormat_p) &&
         KELWAVE_format_mode(*pFormat_p, pWfx_p->nBlockAlign) == nullptr;
}

// The markers moved with the edits, or FFD_ERROR_OUTOFMEMORY raised when
// their copy cannot be had.
template <typename Make>
static std::vector<BYTE> kelwave_or_out_of_memory(Make make_p) {
  try {
    return make_p();
  } catch (const std::bad_alloc &) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY,
                "no memory for the markers moved with the edits -> FFD_ERROR_OUTOFMEMORY");
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
}

HMMIO CKelwav::create_new_wave_file(const char *lpFilePath_p, DWORD dwOpenFlags_p) {
  TRACE_ENTER("-----CKelwav::create_new_wave_file(..)");
  TRACE_PARAM("lpFilePath_p", "%s", lpFilePath_p);
  TRACE_PARAM("dwOpenFlags_p", "%lu", dwOpenFlags_p);

  // The format is settled before anything is put on disk, so that a format
  // this driver cannot write leaves no file behind.
  const KELWAVE_FORMAT *pFormat = KELWAVE_format_of_code(m_byCodtype);
  const bool bStoredRecord = kelwave_writes_stored_record(m_pWfx, pFormat);
  WAVEFORMATEX waveFormatEx{};
  const FFD_RESULT ffdFill = bStoredRecord ? FFD_NOERROR
                                           : fill_waveformatex_with_membervariables(&waveFormatEx);
  if (ffdFill != FFD_NOERROR) {
    TRACE_ERROR(ffdFill, "by fill_waveformatex_with_membervariables(waveFormatEx)");
    kel_throw(ffdFill);
  }
  if (!bStoredRecord && KELWAVE_format_has_modes(*pFormat) &&
      KELWAVE_format_mode(*pFormat, waveFormatEx.nBlockAlign) == nullptr) {
    // Only the modes of the coding's row are known: for speex those of 103
    // and 49 bytes per block.
    TRACE_ERROR(11, "Invalid nBlockAlign for speex");
    TRACE_ERROR(FFD_INVALID_BLOCKALIGN, "speex block alignment -> FFD_INVALID_BLOCKALIGN");
    kel_throw(FFD_INVALID_BLOCKALIGN);
  }

  // A copy in playback order (the rebuild, Save As) writes through a large
  // buffer, so that its many short ranges make few writes; the platform's
  // own size serves when that much memory cannot be had.
  MMIOINFO mmioInfo{};
  if (dwOpenFlags_p & MMIO_ALLOCBUF) mmioInfo.cchBuffer = m_ioPolicy.dwWriteBufferSize;
  HMMIO hMmio = mmioOpenA(const_cast<char *>(lpFilePath_p), &mmioInfo, dwOpenFlags_p);
  if (hMmio == nullptr && mmioInfo.cchBuffer != 0 && mmioInfo.wErrorRet == MMIOERR_OUTOFMEMORY) {
    mmioInfo = MMIOINFO{};
    hMmio = mmioOpenA(const_cast<char *>(lpFilePath_p), &mmioInfo, dwOpenFlags_p);
  }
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
    if (bStoredRecord) {
      TRACE_MSG("-Format record written as the opened file stored it.");
      kelwave_write_exact(hMmio, m_pWfx, static_cast<LONG>(sizeof(WAVEFORMATEX) + m_pWfx->cbSize),
                          "by mmioWrite() stored format record -> FFD_FILE_IO_ERROR");
    } else if (mmioWrite(hMmio, reinterpret_cast<const char *>(&waveFormatEx), sizeof waveFormatEx) == -1) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioWrite() waveFormatEx -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }

    // The extra bytes the record announces, as the coding's row lays them out.
    BYTE abyExtra[KELWAVE_MAX_WRITTEN_EXTRA_BYTES] = {};
    if (!bStoredRecord && pFormat->wExtraBytes != 0) {
      KELWAVE_put_extra_bytes(*pFormat, waveFormatEx, abyExtra);
      kelwave_write_exact(hMmio, abyExtra, pFormat->wExtraBytes, pFormat->pszExtraText);
    }
    // A new dictation's record is the one just written: FFDGetWfx answers
    // it as it answers the record of an opened file.
    if (m_pWfx == nullptr && !bStoredRecord) {
      const size_t nRecordSize = sizeof(WAVEFORMATEX) + pFormat->wExtraBytes;
      m_pWfx = static_cast<WAVEFORMATEX *>(std::calloc(1, nRecordSize));
      if (m_pWfx != nullptr) {
        std::memcpy(m_pWfx, &waveFormatEx, sizeof waveFormatEx);
        std::memcpy(reinterpret_cast<BYTE *>(m_pWfx) + sizeof(WAVEFORMATEX), abyExtra, pFormat->wExtraBytes);
      } else {
        TRACE_MSG("no memory for the record of the new file");
      }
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

    // A file written anew from an opened one (a rebuild, Save As) keeps the
    // other chunks that stood before its data chunk, in their order.
    if (!m_vecFrontChunks.empty()) {
      const std::vector<BYTE> vecFront =
          kelwave_or_out_of_memory([this] { return kept_chunks_moved(m_vecFrontChunks); });
      kelwave_write_exact(hMmio, vecFront.data(), kel_narrow<LONG>(vecFront.size()),
                          "by mmioWrite() chunks kept before the data chunk -> FFD_FILE_IO_ERROR");
    }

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
  const FFD_RESULT ffdResult =
      KELWAVE_record_of_sampinfo(KELWAVE_format_of_code(m_byCodtype), m_ffdSampinfo, waveFormatEx);
  if (ffdResult != FFD_NOERROR) TRACE_ERROR(FFD_INVALID_FORMATTAG, "FFD_INVALID_FORMATTAG");
  return ffdResult;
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

// The header of an existing file, read one chunk at a time in file order:
// fmt, then data, then the LIST and cue chunks behind it. Each reader finds
// its chunk from where the one before it left off, refuses what it cannot
// take with a traced code, and ends behind its chunk.
void CKelwav::read_and_check_info_from_wave_file() {
  TRACE_ENTER("-----CKelwav::read_and_check_info_from_wave_file()");
  MMCKINFO mmckRiff{};
  KELWAVE_settle_form_type(m_hMmio, &mmckRiff, &m_bEncrypted, &m_byEncryptionValue, m_szFilePath);
  // The one release path of the format record: a header that fails after
  // the record was taken leaves none behind.
  try {
    read_fmt_chunk(mmckRiff);
    const uint64_t qwBehindData = read_data_chunk(mmckRiff);
    read_chunks_behind_data(mmckRiff, qwBehindData);
    read_chunks_before_data(mmckRiff);
    // The ascent would put the position behind a RIFF chunk past the
    // services' reach; nothing reads on from there.
    if (within_mmio(mmckRiff.dwDataOffset, mmckRiff.cksize + (mmckRiff.cksize & 1u)))
      kelwave_check_mmio(mmioAscend(m_hMmio, &mmckRiff, 0), "by mmioAscend() out of RIFF chunk");
  } catch (...) {
    std::free(m_pWfx);
    m_pWfx = nullptr;
    throw;
  }
}

void CKelwav::read_fmt_chunk(const MMCKINFO &mmckRiff_p) {
  MMCKINFO mmckFmt{};
  mmckFmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
  kelwave_check_mmio(mmioDescend(m_hMmio, &mmckFmt, &mmckRiff_p, MMIO_FINDCHUNK),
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
  const LONG lFmtSize = static_cast<LONG>(dwFmtSize);
  if (mmioRead(m_hMmio, reinterpret_cast<HPSTR>(m_pWfx), lFmtSize) != lFmtSize) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioRead() fmt- chunk -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  // The extra bytes a record announces must be there: a short record is
  // completed, a cbSize beyond the chunk cut to the bytes read.
  const WORD wExtraRead =
      dwFmtSize > sizeof(WAVEFORMATEX) ? static_cast<WORD>(dwFmtSize - sizeof(WAVEFORMATEX)) : 0;
  if (m_pWfx->cbSize > wExtraRead) {
    TRACE_VALUE("cbSize beyond fmt chunk, cut to", "%lu", wExtraRead);
    m_pWfx->cbSize = wExtraRead;
  }

  const FFD_RESULT ffdCheck = KELWAVE_check_wave_format(m_pWfx);
  if (ffdCheck != FFD_NOERROR) {
    TRACE_ERROR(ffdCheck, "by KELWAVE_check_wave_format(.)");
    kel_throw(ffdCheck);
  }

  // Every tag that passes the check has its coding's row; the tag would
  // stand for itself otherwise.
  const char *pszCaution = nullptr;
  const KELWAVE_FORMAT *pFormat = KELWAVE_format_of_record(m_pWfx, &pszCaution);
  if (pszCaution != nullptr) TRACE_MSG(pszCaution);
  m_byCodtype = pFormat ? pFormat->wCode : m_pWfx->wFormatTag;
  // A sample frame of PCM, A-law or mu-law is channels times bytes per
  // sample, whatever the record's nBlockAlign says: other programs read it
  // so, and a grid of another size would cut the audio.
  if (m_byCodtype == FFD_FORMAT_PCM || m_byCodtype == FFD_FORMAT_ALAW || m_byCodtype == FFD_FORMAT_MULAW) {
    const WORD wFrame = static_cast<WORD>(m_pWfx->nChannels * ((m_pWfx->wBitsPerSample + 7u) / 8u));
    if (wFrame != 0 && m_pWfx->nBlockAlign != wFrame) {
      TRACE_VALUE("nBlockAlign is no sample frame, taken as", "%u", wFrame);
      m_pWfx->nBlockAlign = wFrame;
    }
  }
  m_ffdSampinfo.wChannels = m_pWfx->nChannels;
  m_ffdSampinfo.dwSamplingRate = m_pWfx->nSamplesPerSec;
  m_ffdSampinfo.nAvgBytesPerSec = m_pWfx->nAvgBytesPerSec;
  m_ffdSampinfo.wBlockAlign =
      pFormat && (pFormat->dwFlags & KELWAVE_FORMAT_FREE_FRAMES) ? WORD{1} : m_pWfx->nBlockAlign;
  m_ffdSampinfo.wBitsPerSample = m_pWfx->wBitsPerSample;
  TRACE_VALUE("m_byCodtype", "%d", m_byCodtype);

  kelwave_check_mmio(mmioAscend(m_hMmio, &mmckFmt, 0), "by mmioAscend() out of fmt-chunk");
}

uint64_t CKelwav::read_data_chunk(const MMCKINFO &mmckRiff_p) {
  MMCKINFO mmckData{};
  mmckData.ckid = mmioFOURCC('d', 'a', 't', 'a');
  kelwave_check_mmio(mmioDescend(m_hMmio, &mmckData, &mmckRiff_p, MMIO_FINDCHUNK),
                     "by mmioDescend() into data chunk");
  TRACE_VALUE("mmckData.cksize", "%lu", mmckData.cksize);
  kelwave_check_mmio(KELWAVE_fit_chunk_to_file(m_hMmio, &mmckData, m_szFilePath),
                     "by KELWAVE_fit_chunk_to_file() data chunk");
  const uint64_t qwBehindData = static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize +
                                (mmckData.cksize & 1u);
  if (qwBehindData > KELWAVE_MAX_FILE_OFFSET) {
    TRACE_ERROR(FFD_INVALID_FORMAT, "data chunk beyond 32-bit positions -> FFD_INVALID_FORMAT");
    kel_throw(FFD_INVALID_FORMAT);
  }
  if (m_pDirHeader && m_pDirHeader[0].Endpos == 0 && m_pDirHeader[1].Status == 0) {
    // A fresh or reset directory: the whole data chunk, in file order. A
    // taken-over directory whose first range is empty keeps its later ones.
    // Only whole blocks are audio: the bytes of a partial last block (other
    // programs leave them) get a deleted range of their own, so that every
    // byte stays in one range and what is recorded behind them plays on the
    // block grid.
    const DWORD dwBlockAlign = m_ffdSampinfo.wBlockAlign ? m_ffdSampinfo.wBlockAlign : 1;
    const DWORD dwWholeBlocks = mmckData.cksize - mmckData.cksize % dwBlockAlign;
    m_pDirHeader[0].Status = DIR_ENTRY_VALID;
    m_pDirHeader[0].Startpos = 0;
    m_pDirHeader[0].Endpos = dwWholeBlocks;
    DWORD dwChanged = 1;
    if (dwWholeBlocks < mmckData.cksize) {
      TRACE_VALUE("-Bytes of a partial last block left out of the audio", "%lu",
                  mmckData.cksize - dwWholeBlocks);
      m_pDirHeader[1].Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
      m_pDirHeader[1].Startpos = dwWholeBlocks;
      m_pDirHeader[1].Endpos = mmckData.cksize;
      dwChanged = 2;
    }
    mark_dir_changed(m_pDirHeader, dwChanged);
  }
  if (!within_mmio(qwBehindData, 0)) return qwBehindData;
  kelwave_check_mmio(mmioAscend(m_hMmio, &mmckData, 0), "by mmioAscend() out of data chunk");
  return 0;
}

// A chunk header met by a walk over the chunks of the RIFF chunk.
struct KELWAVE_CHUNK_HEADER {
  FOURCC ckid = 0;
  DWORD cksize = 0;
  FOURCC fccType = 0;      // list type of a LIST chunk of 4 bytes or more
  uint64_t qwOffset = 0;   // file offset of the header
  uint64_t qwBodyEnd = 0;  // file offset behind the body (without the pad byte)
  uint64_t qwNext = 0;     // file offset of the next chunk's header
};

// Reads the header of the chunk at qwPos_p, which must lie before qwEnd_p
// (the end of the RIFF chunk or of the file, whichever comes first). False
// when no whole header lies there.
bool CKelwav::read_chunk_header(uint64_t qwPos_p, uint64_t qwEnd_p, KELWAVE_CHUNK_HEADER *pHeader_p) {
  BYTE abyHeader[12] = {};
  if (qwPos_p + 8 > qwEnd_p) return false;
  const bool bFar = !within_mmio(qwPos_p, 12);
  DWORD dwRead = 0;
  if (bFar) {
    if (!read_wave_file_at(qwPos_p, abyHeader, 8, &dwRead) || dwRead != 8) return false;
  } else {
    if (mmioSeek(m_hMmio, static_cast<LONG>(qwPos_p), SEEK_SET) != static_cast<LONG>(qwPos_p)) return false;
    if (mmioRead(m_hMmio, reinterpret_cast<HPSTR>(abyHeader), 8) != 8) return false;
  }
  *pHeader_p = KELWAVE_CHUNK_HEADER{};
  pHeader_p->ckid = mmioFOURCC(abyHeader[0], abyHeader[1], abyHeader[2], abyHeader[3]);
  pHeader_p->cksize = static_cast<DWORD>(abyHeader[4]) | (static_cast<DWORD>(abyHeader[5]) << 8) |
                      (static_cast<DWORD>(abyHeader[6]) << 16) | (static_cast<DWORD>(abyHeader[7]) << 24);
  pHeader_p->qwOffset = qwPos_p;
  pHeader_p->qwBodyEnd = qwPos_p + 8 + pHeader_p->cksize;
  pHeader_p->qwNext = pHeader_p->qwBodyEnd + (pHeader_p->cksize & 1u);
  if (pHeader_p->ckid == FOURCC_LIST && pHeader_p->cksize >= 4 && qwPos_p + 12 <= qwEnd_p &&
      (bFar ? read_wave_file_at(qwPos_p + 8, abyHeader + 8, 4, &dwRead) && dwRead == 4
            : mmioRead(m_hMmio, reinterpret_cast<HPSTR>(abyHeader + 8), 4) == 4))
    pHeader_p->fccType = mmioFOURCC(abyHeader[8], abyHeader[9], abyHeader[10], abyHeader[11]);
  return true;
}

// Reads the part of the chunk's body from dwSkip_p on into a new heap
// buffer (none for an empty part); the texts name the failing step.
BYTE *CKelwav::read_chunk_part(const KELWAVE_CHUNK_HEADER &header_p, DWORD dwSkip_p,
                               const char *pszAllocText_p, const char *pszReadText_p) {
  const uint64_t qwStart = header_p.qwOffset + 8 + dwSkip_p;
  const DWORD dwSize = header_p.cksize - dwSkip_p;
  if (within_mmio(qwStart, dwSize)) {
    if (mmioSeek(m_hMmio, static_cast<LONG>(qwStart), SEEK_SET) != static_cast<LONG>(qwStart)) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, pszReadText_p);
      kel_throw(FFD_FILE_IO_ERROR);
    }
    return kelwave_read_chunk_body(m_hMmio, dwSize, pszAllocText_p, pszReadText_p);
  }
  if (dwSize == 0) return nullptr;
  BYTE *pBuffer = static_cast<BYTE *>(std::malloc(dwSize));
  if (pBuffer == nullptr) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, pszAllocText_p);
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
  DWORD dwRead = 0;
  if (!read_wave_file_at(qwStart, pBuffer, dwSize, &dwRead) || dwRead != dwSize) {
    std::free(pBuffer);
    TRACE_ERROR(FFD_FILE_IO_ERROR, pszReadText_p);
    kel_throw(FFD_FILE_IO_ERROR);
  }
  return pBuffer;
}

// Whether the chunk is a LIST of the INFO type: the tags.
static bool kelwave_is_info_list(const KELWAVE_CHUNK_HEADER &header_p) {
  return header_p.ckid == FOURCC_LIST && header_p.fccType == mmioFOURCC('I', 'N', 'F', 'O');
}

// Cuts the subchunks of an INFO list's body (behind its list type) to the
// whole ones with a text in its first dwThere_p bytes, moved together, each
// with its pad byte. A cut last one goes: a text cut short is no tag
// (libsndfile drops it too), and a close killed half way leaves its own
// list so, with a subchunk whose size was not written yet. The buffer holds
// one byte more than dwThere_p for a pad a cut list lost. Answers the size
// kept.
static DWORD kelwave_keep_whole_info_subchunks(BYTE *pBody_p, DWORD dwThere_p) {
  DWORD dwPos = 0, dwKept = 0;
  while (dwPos + 8 <= dwThere_p) {
    const DWORD dwSize = kel_get_le32(pBody_p + dwPos + 4);
    if (static_cast<uint64_t>(dwPos) + 8 + dwSize > dwThere_p) break;
    const DWORD dwWhole = 8 + dwSize + (dwSize & 1u);
    if (dwSize != 0) {
      std::memmove(pBody_p + dwKept, pBody_p + dwPos, 8 + dwSize);
      if (dwSize & 1u) pBody_p[dwKept + 8 + dwSize] = 0;
      dwKept += dwWhole;
    }
    dwPos += dwWhole;
  }
  return dwKept;
}

// The tags of a LIST INFO that runs past the RIFF chunk's size or the end of
// the file, or stands behind the RIFF chunk: other programs read what of it
// lies in the file, and so it is kept (up to the bound of the kept chunks).
void CKelwav::read_info_list_in_file(const KELWAVE_CHUNK_HEADER &header_p, uint64_t qwFileEnd_p) {
  const uint64_t qwBodyStart = header_p.qwOffset + 12;
  const uint64_t qwBodyEnd = std::min<uint64_t>(header_p.qwBodyEnd, qwFileEnd_p);
  if (qwBodyEnd <= qwBodyStart) return;
  if (qwBodyEnd - qwBodyStart > KELWAVE_MAX_KEPT_CHUNKS_SIZE) {
    TRACE_VALUE("-LIST INFO outside the chunk beyond what is kept, left out, size", "%lu", header_p.cksize);
    return;
  }
  const DWORD dwThere = static_cast<DWORD>(qwBodyEnd - qwBodyStart);
  BYTE *pBody = static_cast<BYTE *>(std::malloc(dwThere + 1u));
  if (pBody == nullptr) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "by malloc() for m_pLISTData");
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
  DWORD dwRead = 0;
  if (!read_wave_file_at(qwBodyStart, pBody, dwThere, &dwRead) || dwRead != dwThere) {
    std::free(pBody);
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioRead() LIST- chunk -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  m_dwLISTSize = kelwave_keep_whole_info_subchunks(pBody, dwThere);
  if (m_dwLISTSize == 0) {
    std::free(pBody);
    pBody = nullptr;
  }
  m_pLISTData = pBody;
  TRACE_VALUE("-LIST INFO outside the chunk kept, m_dwLISTSize", "%lu", m_dwLISTSize);
}

void CKelwav::read_chunks_behind_data(const MMCKINFO &mmckRiff_p, uint64_t qwBehindData_p) {
  const LONG lBehindData = qwBehindData_p != 0 ? 0 : mmioSeek(m_hMmio, 0, SEEK_CUR);
  uint64_t qwFileEnd = 0;
  if (lBehindData < 0 || !KELWAVE_file_end(m_hMmio, m_szFilePath, &qwFileEnd)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() behind data chunk -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  // Nothing is read beyond the RIFF chunk or the file, but the tags.
  const uint64_t qwRiffEnd = static_cast<uint64_t>(mmckRiff_p.dwDataOffset) + mmckRiff_p.cksize;
  const uint64_t qwEnd = std::min<uint64_t>(qwRiffEnd, qwFileEnd);
  bool bListFound = false, bCueFound = false, bCutShort = false;
  KELWAVE_CHUNK_HEADER header;
  uint64_t qwPos = qwBehindData_p != 0 ? qwBehindData_p : static_cast<uint64_t>(lBehindData);
  for (; read_chunk_header(qwPos, qwEnd, &header); qwPos = header.qwNext) {
    if (header.qwBodyEnd > qwEnd) {
      bCutShort = true;
      if (kelwave_is_info_list(header) && !bListFound) {
        bListFound = true;
        read_info_list_in_file(header, qwFileEnd);
        break;
      }
      // Nothing can follow a chunk that runs past the file.
      TRACE_VALUE("chunk runs past the file, left out, size", "%lu", header.cksize);
      break;
    }
    if (kelwave_is_info_list(header) && !bListFound) {
      bListFound = true;
      m_dwLISTSize = header.cksize - 4;
      m_pLISTData = read_chunk_part(header, 4, "by malloc() for m_pLISTData",
                                    "by mmioRead() LIST- chunk -> FFD_FILE_IO_ERROR");
      TRACE_VALUE("m_dwLISTSize", "%lu", m_dwLISTSize);
    } else if (header.ckid == mmioFOURCC('c', 'u', 'e', ' ') && !bCueFound) {
      bCueFound = true;
      m_dwCueSize = header.cksize;
      m_pCueData = read_chunk_part(header, 0, "by malloc() for m_pCueData",
                                   "by mmioRead() cue- chunk -> FFD_FILE_IO_ERROR");
      TRACE_VALUE("m_dwCueSize", "%lu", m_dwCueSize);
    } else if (header.ckid == mmioFOURCC('D', 'I', 'S', 'P')) {
      // Written anew by every close.
    } else if (header.ckid == mmioFOURCC('d', 'a', 't', 'a') ||
               header.ckid == mmioFOURCC('f', 'm', 't', ' ') ||
               header.ckid == mmioFOURCC('f', 'a', 'c', 't')) {
      // The file's own are in front; another behind the audio, written
      // back, is one that peers would take for the audio or its format.
      TRACE_VALUE("second data, fmt or fact chunk left out, size", "%lu", header.cksize);
    } else {
      keep_chunk(header, &m_vecBackChunks);
    }
  }
  // Chunks that follow the RIFF chunk in the file, which some programs
  // append without growing its size: only their tags are taken.
  if (!bListFound && !bCutShort && qwPos >= qwRiffEnd) {
    for (; read_chunk_header(qwPos, qwFileEnd, &header) && header.ckid != 0; qwPos = header.qwNext) {
      if (kelwave_is_info_list(header)) {
        bListFound = true;
        read_info_list_in_file(header, qwFileEnd);
        break;
      }
      if (header.qwBodyEnd > qwFileEnd) break;
    }
  }
  if (!bListFound) TRACE_MSG("by mmioDescend(), no LIST chunk found");
  if (!bCueFound) TRACE_MSG("by mmioDescend(), no cue chunk found");
}

void CKelwav::read_chunks_before_data(const MMCKINFO &mmckRiff_p) {
  uint64_t qwFileEnd = 0;
  if (!wave_file_end(&qwFileEnd)) kel_throw(FFD_FILE_IO_ERROR);
  const uint64_t qwEnd =
      std::min<uint64_t>(static_cast<uint64_t>(mmckRiff_p.dwDataOffset) + mmckRiff_p.cksize, qwFileEnd);
  bool bFmtFound = false, bFactFound = false;
  KELWAVE_CHUNK_HEADER header;
  // The data chunk was found behind these, so each of them lies in the file.
  for (uint64_t qwPos = static_cast<uint64_t>(mmckRiff_p.dwDataOffset) + 4;
       read_chunk_header(qwPos, qwEnd, &header) && header.qwBodyEnd <= qwEnd; qwPos = header.qwNext) {
    if (header.ckid == mmioFOURCC('d', 'a', 't', 'a')) {
      // Every other lookup of the data chunk takes the first one: one in
      // front of the fmt chunk would give the length of the one behind it
      // and the bytes of this one.
      if (!bFmtFound) {
        TRACE_ERROR(FFD_ERROR_INVALIDFILE, "Corrupt soundfile: data chunk in front of the fmt chunk!");
        kel_throw(FFD_ERROR_INVALIDFILE);
      }
      break;
    }
    if (header.ckid == mmioFOURCC('f', 'm', 't', ' ') && !bFmtFound) {
      bFmtFound = true;
    } else if (header.ckid == mmioFOURCC('f', 'a', 'c', 't') && !bFactFound) {
      bFactFound = true;
    } else if (header.ckid == mmioFOURCC('f', 'm', 't', ' ') ||
               header.ckid == mmioFOURCC('f', 'a', 'c', 't')) {
      // A file written anew gets its own; a second one would contradict it.
      TRACE_VALUE("second fmt or fact chunk left out, size", "%lu", header.cksize);
    } else {
      keep_chunk(header, &m_vecFrontChunks);
      if (header.ckid == FOURCC_LIST && header.fccType == mmioFOURCC('I', 'N', 'F', 'O') &&
          !m_bKeptChunksDropped) {
        TRACE_MSG("-LIST INFO before the data chunk.");
        m_bFrontListInfo = 1;
      }
    }
  }
}

void CKelwav::keep_chunk(const KELWAVE_CHUNK_HEADER &header_p, std::vector<BYTE> *pvecKept_p) {
  if (m_bKeptChunksDropped) return;
  TRACE_VALUE("chunk kept, size", "%lu", header_p.cksize);
  const uint64_t qwWhole = header_p.qwNext - header_p.qwOffset;
  const uint64_t qwKept = static_cast<uint64_t>(m_vecFrontChunks.size()) + m_vecBackChunks.size();
  if (qwKept + qwWhole > KELWAVE_MAX_KEPT_CHUNKS_SIZE) {
    if (!m_bReadOnly) {
      TRACE_ERROR(FFD_ERROR_READ_ONLY, "other chunks beyond what is kept -> FFD_ERROR_READ_ONLY");
      kel_throw(FFD_ERROR_READ_ONLY);
    }
    // Read only: nothing is written back, nothing needs to be kept.
    TRACE_MSG("-Other chunks beyond what is kept: none kept for Save As.");
    std::vector<BYTE>().swap(m_vecFrontChunks);
    std::vector<BYTE>().swap(m_vecBackChunks);
    m_bFrontListInfo = 0;
    m_bKeptChunksDropped = 1;
    return;
  }
  const DWORD dwToRead = 8 + header_p.cksize;
  if (within_mmio(header_p.qwOffset, dwToRead) &&
      mmioSeek(m_hMmio, static_cast<LONG>(header_p.qwOffset), SEEK_SET) !=
          static_cast<LONG>(header_p.qwOffset)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() to kept chunk -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  const size_t nAt = pvecKept_p->size();
  const LONG lRead = static_cast<LONG>(dwToRead);
  pvecKept_p->resize(nAt + static_cast<size_t>(qwWhole), 0);  // the pad byte stays 0
  DWORD dwFarRead = 0;
  if (within_mmio(header_p.qwOffset, dwToRead)
          ? mmioRead(m_hMmio, reinterpret_cast<HPSTR>(pvecKept_p->data() + nAt), lRead) != lRead
          : !read_wave_file_at(header_p.qwOffset, pvecKept_p->data() + nAt, dwToRead, &dwFarRead) ||
                dwFarRead != dwToRead) {
    pvecKept_p->resize(nAt);
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioRead() kept chunk -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
}

void CKelwav::release_stored_chunks() {
  std::free(m_pLISTData);
  m_pLISTData = nullptr;
  m_dwLISTSize = 0;
  std::free(m_pCueData);
  m_pCueData = nullptr;
  m_dwCueSize = 0;
  std::vector<BYTE>().swap(m_vecFrontChunks);
  std::vector<BYTE>().swap(m_vecBackChunks);
  m_bFrontListInfo = 0;
  m_bKeptChunksDropped = 0;
}

FFD_RESULT CKelwav::update_fact_chunk(HMMIO hMmio_p) {
  TRACE_ENTER("-----CKelwav::update_fact_chunk(.)");
  MMCKINFO mmckRiff{};
  MMCKINFO mmckFact{};
  const MMRESULT mmResult = KELWAVE_descend_into_wanted_chunk(
      hMmio_p, KELWAVE_CHUNK_FACT, &mmckRiff, &mmckFact, m_bEncrypted, hMmio_p == m_hMmio, m_szFilePath);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() fact chunk -> FFD_FILE_IO_ERROR");
    // A dictation written by another program may have none (plain PCM
    // needs none): nothing to bring up to date. A file this driver wrote
    // always has one.
    if (mmResult == MMIOERR_CHUNKNOTFOUND && hMmio_p == m_hMmio) return FFD_NOERROR;
    return FFD_FILE_IO_ERROR;
  }
  DWORD dwSampleLength = 0;
  const DWORD dwSamplesPerBlock =
      KELWAVE_samples_per_block(KELWAVE_format_of_code(m_byCodtype), m_ffdSampinfo);
  if (dwSamplesPerBlock != 0) {
    // What other decoders count: every whole block decodes to the same
    // number of samples, which the byte rate, rounded in the header, only
    // comes near to (GSM 6.10 at 11025 Hz, IMA ADPCM).
    const uint64_t qwSamples = static_cast<uint64_t>(m_ffdDataLengthInBy / m_ffdSampinfo.wBlockAlign) *
                               dwSamplesPerBlock;
    dwSampleLength = static_cast<DWORD>(std::min<uint64_t>(qwSamples, 0xFFFFFFFFu));
  } else if (m_ffdSampinfo.nAvgBytesPerSec != 0) {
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

// Appends a chunk as the multimedia services write it: header, body, the
// pad byte of an odd size.
static void kelwave_put_chunk(std::vector<BYTE> &vec_p, FOURCC ckid_p, const void *pBody_p, size_t nSize_p,
                              FOURCC fccType_p = 0) {
  const size_t nBody = nSize_p + (fccType_p != 0 ? 4u : 0u);
  const size_t nAt = vec_p.size();
  vec_p.resize(nAt + 8 + nBody + (nBody & 1u), 0);
  kel_put_le32(&vec_p[nAt], ckid_p);
  kel_put_le32(&vec_p[nAt + 4], static_cast<uint32_t>(nBody));
  if (fccType_p != 0) kel_put_le32(&vec_p[nAt + 8], fccType_p);
  if (nSize_p != 0) std::memcpy(&vec_p[nAt + 8 + (fccType_p != 0 ? 4u : 0u)], pBody_p, nSize_p);
}

std::vector<BYTE> CKelwav::closing_chunks_bytes(bool bMoved_p) {
  return kelwave_or_out_of_memory([&] {
    std::vector<BYTE> vecChunks;
    BYTE abyDisp[4 + sizeof KELWAVE_DISP_CHUNK_STRING] = {};
    kel_put_le32(abyDisp, 1);
    std::memcpy(abyDisp + 4, KELWAVE_DISP_CHUNK_STRING, sizeof KELWAVE_DISP_CHUNK_STRING);
    kelwave_put_chunk(vecChunks, mmioFOURCC('D', 'I', 'S', 'P'), abyDisp, sizeof abyDisp);
    if (m_dwLISTSize == 0 && m_bFrontListInfo) {
      TRACE_MSG("-LIST INFO before the data chunk: none behind it.");
    } else if (m_dwLISTSize != 0) {
      kelwave_put_chunk(vecChunks, FOURCC_LIST, m_pLISTData, m_dwLISTSize, mmioFOURCC('I', 'N', 'F', 'O'));
    } else {
      std::vector<BYTE> vecSubject;
      kelwave_put_chunk(vecSubject, mmioFOURCC('I', 'S', 'B', 'J'), KELWAVE_INFO_SUBJECT_CHUNK_STRING,
                        sizeof KELWAVE_INFO_SUBJECT_CHUNK_STRING);
      kelwave_put_chunk(vecChunks, FOURCC_LIST, vecSubject.data(), vecSubject.size(),
                        mmioFOURCC('I', 'N', 'F', 'O'));
    }
    if (m_dwCueSize != 0) {
      const std::vector<BYTE> vecCue = bMoved_p ? cue_data_moved()
                                                : std::vector<BYTE>(m_pCueData, m_pCueData + m_dwCueSize);
      kelwave_put_chunk(vecChunks, mmioFOURCC('c', 'u', 'e', ' '), vecCue.data(), vecCue.size());
    }
    const std::vector<BYTE> vecBack = bMoved_p ? kept_chunks_moved(m_vecBackChunks) : m_vecBackChunks;
    vecChunks.insert(vecChunks.end(), vecBack.begin(), vecBack.end());
    return vecChunks;
  });
}

// The closing chunks of the dictation itself behind a data chunk that ends
// past the multimedia services' reach: the same bytes as the chunk calls
// below write, written through the kernel, then the RIFF size. Throws.
void CKelwav::append_closing_chunks_far(const MMCKINFO &mmckRiff_p, uint64_t qwBehindData_p) {
  TRACE_MSG("-Closing chunks past the multimedia offsets.");
  const std::vector<BYTE> vecChunks = closing_chunks_bytes(false);
  const uint64_t qwRiffSize = qwBehindData_p + vecChunks.size() - mmckRiff_p.dwDataOffset;
  if (qwBehindData_p + vecChunks.size() > KELWAVE_MAX_FILE_OFFSET + 1) {
    TRACE_ERROR(FFD_ERR_NOT_ENOUGH_DSPACE, "closing chunks past 4 GiB -> FFD_ERR_NOT_ENOUGH_DSPACE");
    kel_throw(FFD_ERR_NOT_ENOUGH_DSPACE);
  }
  BYTE abyRiffSize[4] = {};
  kel_put_le32(abyRiffSize, static_cast<uint32_t>(qwRiffSize));
  const KELWAVE_FAR_PIECE aPieces[] = {
      {qwBehindData_p, vecChunks.data(), static_cast<DWORD>(vecChunks.size())},
      {mmckRiff_p.dwDataOffset - 4u, abyRiffSize, sizeof abyRiffSize},
  };
  const FFD_RESULT ffdResult = write_wave_file_far(aPieces, sizeof aPieces / sizeof aPieces[0]);
  if (ffdResult != FFD_NOERROR) kel_throw(ffdResult);
}

FFD_RESULT CKelwav::append_disp_and_list_chunk(HMMIO hMmio_p) {
  TRACE_ENTER("-----CKelwav::append_disp_and_list_chunk(.)");
  if (hMmio_p != m_hMmio && m_bCopyClosedFar) {
    TRACE_MSG("-Closing chunks written with the copy past the multimedia offsets.");
    return FFD_NOERROR;
  }
  try {
    // The closing chunks go directly behind the data chunk and its pad byte,
    // never behind whatever an earlier close left there (the callers cut the
    // file there first). Positioning from the data chunk rather than from the
    // end of the file also keeps a buffered handle from depending on a file
    // size it may have cached when it was opened.
    MMCKINFO mmckRiff{};
    MMCKINFO mmckData{};
    kelwave_check_mmio(KELWAVE_descend_into_wanted_chunk(hMmio_p, KELWAVE_CHUNK_DATA, &mmckRiff, &mmckData,
                                                         m_bEncrypted, hMmio_p == m_hMmio, m_szFilePath),
                       "by KELWAVE_descend_into_wanted_chunk() RIFF chunk");
    const uint64_t qwBehindData = static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize +
                                  (mmckData.cksize & 1u);
    if (!within_mmio(qwBehindData, closing_chunks_room())) {
      if (hMmio_p != m_hMmio) {
        TRACE_ERROR(FFD_FILE_IO_ERROR,
                    "closing chunks of a copy past the multimedia offsets -> FFD_FILE_IO_ERROR");
        kel_throw(FFD_FILE_IO_ERROR);
      }
      append_closing_chunks_far(mmckRiff, qwBehindData);
      return FFD_NOERROR;
    }
    if (!kel_fits<LONG>(qwBehindData) || mmioSeek(hMmio_p, static_cast<LONG>(qwBehindData), SEEK_SET) == -1) {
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

    // One set of tags: a LIST INFO before the data chunk stays the file's.
    if (m_dwLISTSize == 0 && m_bFrontListInfo) {
      TRACE_MSG("-LIST INFO before the data chunk: none behind it.");
    } else {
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
    }

    if (m_dwCueSize != 0) {
      MMCKINFO mmckCue{};
      mmckCue.ckid = mmioFOURCC('c', 'u', 'e', ' ');
      // Created with size 0, so that the ascent always finds the size
      // changed and writes it with the pad byte of an odd size: some
      // implementations pad only a chunk whose size they correct.
      mmckCue.cksize = 0;
      kelwave_check_mmio(mmioCreateChunk(hMmio_p, &mmckCue, 0), "by mmioCreateChunk() cue");
      // Moved with the edits in a file written in playback order; the
      // dictation itself keeps them as they are, since in place its audio
      // keeps its order (a pending one keeps its ".DIR").
      const bool bMoved = hMmio_p != m_hMmio;
      const std::vector<BYTE> vecCue = kelwave_or_out_of_memory([&] {
        return bMoved ? cue_data_moved() : std::vector<BYTE>(m_pCueData, m_pCueData + m_dwCueSize);
      });
      kelwave_write_exact(hMmio_p, vecCue.data(), kel_narrow<LONG>(vecCue.size()),
                          "by mmioWrite(...) m_pCueData");
      kelwave_check_mmio(mmioAscend(hMmio_p, &mmckCue, 0), "by mmioAscend() out of cue chunk");
    }

    // The other chunks that stood behind the data chunk, in their order.
    if (!m_vecBackChunks.empty()) {
      const std::vector<BYTE> vecBack = kelwave_or_out_of_memory(
          [&] { return hMmio_p != m_hMmio ? kept_chunks_moved(m_vecBackChunks) : m_vecBackChunks; });
      kelwave_write_exact(hMmio_p, vecBack.data(), kel_narrow<LONG>(vecBack.size()),
                          "by mmioWrite(...) chunks kept behind the data chunk");
    }

    mmckRiff.dwFlags |= MMIO_DIRTY;
    kelwave_check_mmio(mmioAscend(hMmio_p, &mmckRiff, 0), "by mmioAscend() out of RIFF chunk");
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in append_disp_and_list_chunk()");
    return ffdError;
  }
  return FFD_NOERROR;
}

uint64_t CKelwav::closing_chunks_room() const {
  // DISP, the LIST with its stored data or the subject, cue, the other kept
  // chunks; each counted with a pad byte.
  uint64_t qwRoom = 8 + 4 + sizeof KELWAVE_DISP_CHUNK_STRING + 1;
  qwRoom += 12 + (m_dwLISTSize != 0 ? m_dwLISTSize + 1ull : 8 + sizeof KELWAVE_INFO_SUBJECT_CHUNK_STRING + 1);
  if (m_dwCueSize != 0) qwRoom += 8 + m_dwCueSize + 1ull;
  return qwRoom + m_vecBackChunks.size();
}

// Pieces of the room kept behind the audio: more than the block asks for,
// so that a recording grows the file every few blocks only.
static constexpr uint64_t KELWAVE_CLOSING_ROOM_SLACK = 64u * 1024u;

void CKelwav::keep_room_for_closing_chunks(uint64_t qwAudioEnd_p) {
  // The closing chunks a close makes up (DISP, the subject) need no copy;
  // a dictation without chunks of its own is never held up for them.
  if (m_dwLISTSize == 0 && m_dwCueSize == 0 && m_vecBackChunks.empty()) return;
  const uint64_t qwNeeded = qwAudioEnd_p + (qwAudioEnd_p & 1u) + closing_chunks_room();
  uint64_t qwEnd = 0;
  if (!wave_file_end(&qwEnd)) kel_throw(FFD_FILE_IO_ERROR);
  if (qwNeeded <= qwEnd) return;
  // Bytes behind the RIFF chunk, which no reader takes for a chunk; the
  // close writes its chunks over them and cuts the rest.
  static const char acZeros[4096] = {};
  const uint64_t qwTarget = std::min(qwNeeded + KELWAVE_CLOSING_ROOM_SLACK, KELWAVE_MAX_FILE_OFFSET + 1);
  if (!within_mmio(qwTarget, 0)) {
    const std::vector<BYTE> vecZeros(static_cast<size_t>(qwTarget - qwEnd), 0);
    const KELWAVE_FAR_PIECE piece = {qwEnd, vecZeros.data(), static_cast<DWORD>(vecZeros.size())};
    const FFD_RESULT ffdResult = write_wave_file_far(&piece, 1);
    if (ffdResult == FFD_NOERROR) return;
    TRACE_ERROR(FFD_ERR_NOT_ENOUGH_DSPACE,
                "no room for the kept closing chunks -> FFD_ERR_NOT_ENOUGH_DSPACE");
    kel_throw(FFD_ERR_NOT_ENOUGH_DSPACE);
  }
  while (qwEnd < qwTarget && kel_fits<LONG>(qwEnd + sizeof acZeros)) {
    const LONG lPiece = static_cast<LONG>(std::min<uint64_t>(sizeof acZeros, qwTarget - qwEnd));
    const LONG lWritten = mmioWrite(m_hMmio, acZeros, lPiece);
    if (lWritten <= 0) break;
    qwEnd += static_cast<uint64_t>(lWritten);
    if (lWritten != lPiece) break;
  }
  TRACE_VALUE("room behind the audio up to", "%lu", qwEnd);
  if (qwEnd < qwNeeded) {
    TRACE_ERROR(FFD_ERR_NOT_ENOUGH_DSPACE,
                "no room for the kept closing chunks -> FFD_ERR_NOT_ENOUGH_DSPACE");
    kel_throw(FFD_ERR_NOT_ENOUGH_DSPACE);
  }
}

bool CKelwav::holds_room_for_closing_chunks() {
  MMCKINFO mmckRiff{};
  MMCKINFO mmckData{};
  if (find_data_chunk(m_hMmio, &mmckRiff, &mmckData) != FFD_NOERROR) return false;
  const uint64_t qwAudioEnd = static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize;
  uint64_t qwEof = 0;
  return KELWAVE_file_end(m_hMmio, m_szFilePath, &qwEof) &&
         qwAudioEnd + (qwAudioEnd & 1u) + closing_chunks_room() <= qwEof;
}

DWORD CKelwav::get_size_of_chunks(int nKindOfSize_p) {
  TRACE_ENTER("-----CKelwav::get_size_of_chunks(.)");
  TRACE_PARAM("nKindOfSize_p", "%d", nKindOfSize_p);
  if (nKindOfSize_p == KELWAVE_SIZE_OF_CLOSING_CHUNKS) return KELWAVE_CLOSING_CHUNKS_SIZE;
  if (nKindOfSize_p != KELWAVE_SIZE_OF_HEADER_CHUNKS) return 0;
  return KELWAVE_header_size(KELWAVE_format_of_code(m_byCodtype));
}
