/*
 * RECORDING.cpp - appending a block to the data chunk, with the periodic
 * reopen of the wave file's handle and the checkpoint that flushes the
 * directory and the wave file about every second of recorded audio.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "KELWAVE.h"

#include <cstdlib>

#include "INTERNAL.h"
#include "byteorder.h"
#include "convert.h"
#include "keltrace.h"

// Largest file offset the multimedia services can reach.
static constexpr uint64_t KELWAVE_MAX_FILE_OFFSET = 0x7FFFFFFFu;

// Most bytes from the RIFF chunk's size to the data that an append writes
// in one piece to put both sizes into the file; with more chunks in front
// of the data it writes the two sizes one by one.
static constexpr DWORD KELWAVE_SIZES_SPAN_MAX = 512;

// The answer to a flush that failed with dwError_p.
static FFD_RESULT kelwave_failed_flush_code(DWORD dwError_p) {
  return dwError_p == ERROR_DISK_FULL || dwError_p == ERROR_HANDLE_DISK_FULL ? FFD_ERR_NOT_ENOUGH_DSPACE
                                                                             : FFD_FILE_IO_ERROR;
}

void CKelwav::append_to_wave_data_chunk(const void *lpBuffer_p, DWORD dwBufferSize_p,
                                        DWORD *pdwDataChunkSize_p) {
  TRACE_ENTER("-----CKelwav::append_to_wave_data_chunk(...)");
  TRACE_PARAM("dwBufferSize_p", "%lu", dwBufferSize_p);

  reopen_lost_wave_file("by mmioOpen() reopen before write");

  // The chunks as the last append on this handle left them, or found
  // anew; any failure below forgets them.
  const bool bChunksKept = m_hMmio != nullptr && m_dataChunk.hMmio == m_hMmio;
  MMCKINFO mmckRiff{};
  MMCKINFO mmckData{};
  const FFD_RESULT ffdData = find_data_chunk(m_hMmio, &mmckRiff, &mmckData, true);
  m_dataChunk.hMmio = nullptr;
  if (ffdData != FFD_NOERROR) kel_throw(ffdData);
  TRACE_VALUE("mmckData.cksize before write", "%lu", mmckData.cksize);
  if (static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize + dwBufferSize_p >
      KELWAVE_MAX_FILE_OFFSET) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "data chunk would pass the largest file offset -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  keep_room_for_closing_chunks(  // rule (1d)
      static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize + dwBufferSize_p);
  const DWORD dwRiffFlags = mmckRiff.dwFlags;
  const DWORD dwDataFlags = mmckData.dwFlags;
  if (!bChunksKept) keep_sizes_span(mmckRiff, mmckData);
  // A data chunk left odd by the block gets its pad byte behind the block
  // in the same write when the sizes go in one write too; the ascent out
  // of the data chunk writes it otherwise.
  const bool bSizesSpan = !m_dataChunk.vecSizesSpan.empty();
  const DWORD dwPad = bSizesSpan && ((mmckData.cksize + dwBufferSize_p) & 1) != 0 ? 1 : 0;
  // Behind the data chunk, over nothing but closing chunks (rule (1a)).
  if (mmioSeek(m_hMmio, static_cast<LONG>(mmckData.dwDataOffset + mmckData.cksize), SEEK_SET) == -1) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() to end of data chunk");
    kel_throw(FFD_FILE_IO_ERROR);
  }

  // The host's block is never changed: the encrypted form, and a block with
  // its pad byte, write a copy.
  const char *pcToWrite = static_cast<const char *>(lpBuffer_p);
  char *pcBufferHelp = nullptr;
  if (m_bEncrypted == 1 || dwPad != 0) {
    pcBufferHelp = static_cast<char *>(std::malloc(dwBufferSize_p + dwPad));
    if (pcBufferHelp == nullptr) {
      TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "by malloc() buffer for pcBufferHelp");
      kel_throw(FFD_ERROR_OUTOFMEMORY);
    }
    const BYTE *pbySource = static_cast<const BYTE *>(lpBuffer_p);
    const BYTE byKey = m_bEncrypted == 1 ? m_byEncryptionValue : 0;
    for (DWORD i = 0; i < dwBufferSize_p; ++i) pcBufferHelp[i] = static_cast<char>(pbySource[i] ^ byKey);
    if (dwPad != 0) pcBufferHelp[dwBufferSize_p] = 0;
    pcToWrite = pcBufferHelp;
  }
  const LONG lWritten = mmioWrite(m_hMmio, pcToWrite, static_cast<LONG>(dwBufferSize_p + dwPad));
  std::free(pcBufferHelp);
  // A short write counts as failed: the chunk's size must not cover bytes
  // that never reached the file.
  if (lWritten != static_cast<LONG>(dwBufferSize_p + dwPad)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioWrite() write data");
    kel_throw(FFD_FILE_IO_ERROR);
  }

  // Rule (1b): both sizes reach the file before the directory names the
  // block. From then on the block is part of the data chunk, even if a
  // later step fails: the caller must give it an entry.
  if (bSizesSpan) {
    write_sizes_span(&mmckRiff, &mmckData, dwBufferSize_p);
    *pdwDataChunkSize_p = mmckData.cksize;
  } else {
    mmckData.dwFlags |= MMIO_DIRTY;
    MMRESULT mmResult = mmioAscend(m_hMmio, &mmckData, 0);
    if (mmResult != MMSYSERR_NOERROR) {
      TRACE_ERROR(mmResult, "by mmioAscend() out of data chunk");
      KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
    }
    *pdwDataChunkSize_p = mmckData.cksize;
    mmckRiff.dwFlags |= MMIO_DIRTY;
    mmResult = mmioAscend(m_hMmio, &mmckRiff, 0);
    if (mmResult != MMSYSERR_NOERROR) {
      TRACE_ERROR(mmResult, "by mmioAscend() out of RIFF chunk");
      KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
    }
  }
  TRACE_VALUE("mmckData.cksize", "%lu", mmckData.cksize);
  TRACE_VALUE("mmckRiff.cksize", "%lu", mmckRiff.cksize);
  mmckRiff.dwFlags = dwRiffFlags;
  mmckData.dwFlags = dwDataFlags;
  remember_data_chunk(mmckRiff, mmckData);

  reopen_and_checkpoint(dwBufferSize_p);
}

// The bytes from the RIFF chunk's size to the first byte of the data, as
// the file holds them, which each append writes again in one piece with
// both sizes in it: one write where two would be, the bytes between
// unchanged. Kept with the chunks (m_dataChunk.hMmio); left empty when the
// chunks in front of the data take too many bytes or cannot be read, and
// the sizes are then written one by one.
void CKelwav::keep_sizes_span(const MMCKINFO &mmckRiff_p, const MMCKINFO &mmckData_p) {
  std::vector<BYTE> &vecSpan = m_dataChunk.vecSizesSpan;
  vecSpan.clear();
  if (mmckRiff_p.dwDataOffset < 8 || (mmckData_p.dwDataOffset & 1) != 0 ||
      mmckData_p.dwDataOffset < mmckRiff_p.dwDataOffset + 8 ||
      mmckData_p.dwDataOffset - (mmckRiff_p.dwDataOffset - 4) > KELWAVE_SIZES_SPAN_MAX)
    return;
  const DWORD dwFrom = mmckRiff_p.dwDataOffset - 4;
  const LONG lSpan = static_cast<LONG>(mmckData_p.dwDataOffset - dwFrom);
  vecSpan.resize(static_cast<size_t>(lSpan));
  if (mmioSeek(m_hMmio, static_cast<LONG>(dwFrom), SEEK_SET) == -1 ||
      mmioRead(m_hMmio, reinterpret_cast<HPSTR>(vecSpan.data()), lSpan) != lSpan) {
    TRACE_MSG("-The chunks in front of the data not read: both sizes written one by one.");
    vecSpan.clear();
  }
}

// Behind the block just written at the end of the data chunk (with the pad
// byte of a chunk of odd size): the data chunk's and the RIFF chunk's new
// sizes in one write of the kept span, as the two ascents out of the
// chunks would leave the file. Throws FFD_FILE_IO_ERROR; a failure leaves
// the chunks as they were in memory.
void CKelwav::write_sizes_span(MMCKINFO *pmmckRiff_p, MMCKINFO *pmmckData_p, DWORD dwBufferSize_p) {
  const DWORD dwDataSize = pmmckData_p->cksize + dwBufferSize_p;
  const DWORD dwRiffSize = pmmckData_p->dwDataOffset + dwDataSize + (dwDataSize & 1) -
                           pmmckRiff_p->dwDataOffset;
  std::vector<BYTE> &vecSpan = m_dataChunk.vecSizesSpan;
  const LONG lSpan = static_cast<LONG>(vecSpan.size());
  kel_put_le32(vecSpan.data(), dwRiffSize);
  kel_put_le32(vecSpan.data() + vecSpan.size() - 4, dwDataSize);
  const DWORD dwFrom = pmmckRiff_p->dwDataOffset - 4;
  if (mmioSeek(m_hMmio, static_cast<LONG>(dwFrom), SEEK_SET) == -1 ||
      mmioWrite(m_hMmio, reinterpret_cast<const char *>(vecSpan.data()), lSpan) != lSpan) {
    // What the file holds there is in doubt now: read anew next time.
    vecSpan.clear();
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioWrite() sizes of the data and RIFF chunks -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  pmmckData_p->cksize = dwDataSize;
  pmmckRiff_p->cksize = dwRiffSize;
}

// The handle is closed and opened again about every 0.96 s of audio, and
// sooner when checkpoints come more often. It costs one opening per
// reopen, and on Windows it is the close of a handle that puts the file's
// grown size into the folder's entry (what a listing of the folder shows
// while recording goes on); a checkpoint is taken while the handle is
// closed (rule (8a)).
void CKelwav::reopen_and_checkpoint(DWORD dwBufferSize_p) {
  m_dwBytesSinceReopen = kel_add_saturated(m_dwBytesSinceReopen, dwBufferSize_p);
  m_dwBytesSinceCheckpoint = kel_add_saturated(m_dwBytesSinceCheckpoint, dwBufferSize_p);
  DWORD dwReopenThreshold = static_cast<DWORD>(static_cast<double>(m_ffdSampinfo.nAvgBytesPerSec) * 0.96);
  const DWORD dwCheckpointThreshold =
      m_dwCheckpointMs == 0 ? 0
                            : static_cast<DWORD>(static_cast<double>(m_ffdSampinfo.nAvgBytesPerSec) *
                                                 m_dwCheckpointMs / 1000.0);
  if (m_dwCheckpointMs != 0 && dwCheckpointThreshold < dwReopenThreshold)
    dwReopenThreshold = dwCheckpointThreshold;
  if (m_dwBytesSinceReopen < dwReopenThreshold) return;
  m_dwBytesSinceReopen = 0;
  const MMRESULT mmClose = close_wave_file_handle();
  // A close that fails may still have released the handle; it is never
  // used again, the next operation opens the file afresh.
  m_hMmio = nullptr;
  if (mmClose != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmClose, "by mmioClose() ");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmClose);
  }
  FFD_RESULT ffdCheckpoint = FFD_NOERROR;
  if (m_dwCheckpointMs != 0 && m_dwBytesSinceCheckpoint >= dwCheckpointThreshold) {
    // The directory as the last edit left it, then the wave file with its
    // audio and sizes: on the disk the directory never lags behind the
    // audio by more than this block. A failed flush is tried again at the
    // next reopen. The first flush of the ".DIR" puts the names of the new
    // files into the folder on the disk: a new wave file goes first then,
    // so that its name never comes without its header. A failed flush is
    // kept (m_bWaveFlushLost, m_bDirFlushLost) and answered by this write.
    if (m_bNewFile && !m_bWaveFileFlushed) {
      if (KELWAVE_make_file_durable(m_szFilePath)) {
        m_bWaveFileFlushed = 1;
      } else {
        ffdCheckpoint = kelwave_failed_flush_code(GetLastError());
        m_bWaveFlushLost = 1;
      }
    }
    if (!make_dir_file_durable()) {
      TRACE_MSG("checkpoint left for the next reopen");
      ffdCheckpoint = kelwave_failed_flush_code(GetLastError());
      m_bDirFlushLost = 1;
      m_bDirWrittenAfterLoss = 0;
    } else {
      // The whole image written since the failed flush is on the disk now.
      if (m_bDirWrittenAfterLoss) m_bDirFlushLost = m_bDirWrittenAfterLoss = 0;
      if (KELWAVE_make_file_durable(m_szFilePath)) {
        m_dwBytesSinceCheckpoint = 0;
        m_bWaveFileFlushed = 1;
      } else {
        const DWORD dwError = GetLastError();
        TRACE_ERROR(dwError, "by KELWAVE_make_file_durable(m_szFilePath) checkpoint");
        ffdCheckpoint = kelwave_failed_flush_code(dwError);
        m_bWaveFlushLost = 1;
      }
    }
  }
  TRACE_VALUE("m_szFilePath", "%s", m_szFilePath);
  MMIOINFO mmioInfo{};
  m_hMmio = mmioOpenA(m_szFilePath, &mmioInfo, MMIO_READWRITE | MMIO_DENYWRITE);
  if (m_hMmio == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() reopen after close in write");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmioInfo.wErrorRet ? mmioInfo.wErrorRet : MMIOERR_CANNOTOPEN);
  }
  // A file another program renamed over the dictation while the handle was
  // closed is never written into.
  if (check_wave_file_identity("by mmioOpen() reopen after close in write") != FFD_NOERROR)
    kel_throw(FFD_FILE_IO_ERROR);
  TRACE_VALUE("new m_hMmio", "%p", m_hMmio);
  if (ffdCheckpoint != FFD_NOERROR) {
    TRACE_ERROR(ffdCheckpoint, "failed flush at the checkpoint");
    kel_throw(ffdCheckpoint);
  }
}
