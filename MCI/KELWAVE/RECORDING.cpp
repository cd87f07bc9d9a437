/*
 * RECORDING.cpp - appending a block to the data chunk, with the periodic
 * reopen of the wave file's handle, and the checkpoint when checkpoints run
 * on the caller's thread (FLUSHER.cpp has the flushing thread's).
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "KELWAVE.h"

#include <cstdlib>
#include <vector>

#include "INTERNAL.h"
#include "byteorder.h"
#include "convert.h"
#include "keltrace.h"

// Most bytes from the RIFF chunk's size to the data that an append writes
// in one piece to put both sizes into the file; with more chunks in front
// of the data it writes the two sizes one by one.
static constexpr DWORD KELWAVE_SIZES_SPAN_MAX = 512;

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
  // The file, its closing chunks with it, stays below 4 GiB, where 32-bit
  // positions reach every byte: a block that would pass it finds the file
  // full, as a full disk would, and the host ends the recording there.
  const uint64_t qwNewEnd = static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize + dwBufferSize_p;
  if (qwNewEnd + (qwNewEnd & 1u) + closing_chunks_room() > KELWAVE_MAX_FILE_OFFSET + 1) {
    TRACE_ERROR(FFD_ERR_NOT_ENOUGH_DSPACE,
                "data chunk would pass the largest file offset -> FFD_ERR_NOT_ENOUGH_DSPACE");
    kel_throw(FFD_ERR_NOT_ENOUGH_DSPACE);
  }
  keep_room_for_closing_chunks(qwNewEnd);  // rule (1d)
  if (!within_mmio(qwNewEnd, qwNewEnd & 1u)) {
    append_far(lpBuffer_p, dwBufferSize_p, mmckRiff, mmckData, pdwDataChunkSize_p);
    reopen_and_checkpoint(dwBufferSize_p);
    return;
  }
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

// An append whose block ends past the multimedia services' reach: the block
// (with the pad byte of an odd size), then the data chunk's size, then the
// RIFF size, through the kernel (rule (1b)). The records end as an ascent
// would leave them; once the data chunk's size is written the block is
// part of it, whatever fails after.
void CKelwav::append_far(const void *lpBuffer_p, DWORD dwBufferSize_p, MMCKINFO &mmckRiff_p,
                         MMCKINFO &mmckData_p, DWORD *pdwDataChunkSize_p) {
  const uint64_t qwAt = static_cast<uint64_t>(mmckData_p.dwDataOffset) + mmckData_p.cksize;
  const DWORD dwNewSize = mmckData_p.cksize + dwBufferSize_p;
  std::vector<BYTE> vecBlock(static_cast<const BYTE *>(lpBuffer_p),
                             static_cast<const BYTE *>(lpBuffer_p) + dwBufferSize_p);
  if (m_bEncrypted == 1) {
    for (BYTE &by : vecBlock) by ^= m_byEncryptionValue;
  }
  if (dwNewSize & 1u) vecBlock.push_back(0);
  const DWORD dwRiffSize = static_cast<DWORD>(qwAt + vecBlock.size() - mmckRiff_p.dwDataOffset);
  BYTE abyDataSize[4] = {};
  BYTE abyRiffSize[4] = {};
  kel_put_le32(abyDataSize, dwNewSize);
  kel_put_le32(abyRiffSize, dwRiffSize);
  const KELWAVE_FAR_PIECE aPieces[] = {
      {qwAt, vecBlock.data(), static_cast<DWORD>(vecBlock.size())},
      {mmckData_p.dwDataOffset - 4u, abyDataSize, sizeof abyDataSize},
      {mmckRiff_p.dwDataOffset - 4u, abyRiffSize, sizeof abyRiffSize},
  };
  size_t nWritten = 0;
  const FFD_RESULT ffdResult = write_wave_file_far(aPieces, sizeof aPieces / sizeof aPieces[0], &nWritten);
  if (nWritten >= 2) *pdwDataChunkSize_p = dwNewSize;
  if (ffdResult != FFD_NOERROR) {
    TRACE_ERROR(ffdResult, "by write_wave_file_far() write data");
    kel_throw(ffdResult);
  }
  mmckData_p.cksize = dwNewSize;
  mmckRiff_p.cksize = dwRiffSize;
  TRACE_VALUE("mmckData.cksize", "%lu", mmckData_p.cksize);
  TRACE_VALUE("mmckRiff.cksize", "%lu", mmckRiff_p.cksize);
  if (m_hMmio != nullptr) remember_data_chunk(mmckRiff_p, mmckData_p);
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
// sooner when checkpoints on the caller's thread come more often. It costs
// one opening per reopen, and on Windows it is the close of a handle that
// puts the file's grown size into the folder's entry (what a listing of
// the folder shows while recording goes on). Checkpoints are the flushing
// thread's (FLUSHER.cpp); only when they run on the caller's thread is
// one taken here, before the handle is closed (rule (8a)).
void CKelwav::reopen_and_checkpoint(DWORD dwBufferSize_p) {
  m_dwBytesSinceReopen = kel_add_saturated(m_dwBytesSinceReopen, dwBufferSize_p);
  m_dwBytesSinceCheckpoint = kel_add_saturated(m_dwBytesSinceCheckpoint, dwBufferSize_p);
  const bool bInline = m_bFlushInline && m_dwCheckpointMs != 0;
  DWORD dwReopenThreshold = static_cast<DWORD>(static_cast<double>(m_ffdSampinfo.nAvgBytesPerSec) * 0.96);
  const DWORD dwCheckpointThreshold =
      !bInline ? 0
               : static_cast<DWORD>(static_cast<double>(m_ffdSampinfo.nAvgBytesPerSec) * m_dwCheckpointMs /
                                    1000.0);
  if (bInline && dwCheckpointThreshold < dwReopenThreshold) dwReopenThreshold = dwCheckpointThreshold;
  if (m_dwBytesSinceReopen < dwReopenThreshold) return;
  // A checkpoint that holds a handle of the wave file would refuse the
  // opening: the reopen waits for a later block rather than for the flush.
  if (m_bFlushHoldsWave) return;
  m_dwBytesSinceReopen = 0;
  FFD_RESULT ffdCheckpoint = FFD_NOERROR;
  if (bInline && m_dwBytesSinceCheckpoint >= dwCheckpointThreshold) {
    // The directory as the last edit left it, then the wave file with its
    // audio and sizes: on the disk the directory never lags behind the
    // audio by more than this block. A failed flush is kept
    // (m_bWaveFlushLost, m_bDirFlushLost), answered by this write and tried
    // again at the next reopen.
    DWORD dwError = 0;
    ffdCheckpoint = checkpoint_round(nullptr, &dwError);
    if (ffdCheckpoint == FFD_NOERROR) {
      m_dwBytesSinceCheckpoint = 0;
    } else {
      TRACE_ERROR(dwError, "by KELWAVE_make_file_durable(m_szFilePath) checkpoint");
      TRACE_MSG("checkpoint left for the next reopen");
    }
  }
  const MMRESULT mmClose = close_wave_file_handle();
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
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmioInfo.wErrorRet ? mmioInfo.wErrorRet : MMIOERR_CANNOTOPEN);
  }
  // A file another program renamed over the dictation while the handle was
  // closed is never written into.
  if (check_reopened_wave_file_identity("by mmioOpen() reopen after close in write") != FFD_NOERROR)
    kel_throw(FFD_FILE_IO_ERROR);
  TRACE_VALUE("new m_hMmio", "%p", m_hMmio);
  if (ffdCheckpoint != FFD_NOERROR) {
    TRACE_ERROR(ffdCheckpoint, "failed flush at the checkpoint");
    kel_throw(ffdCheckpoint);
  }
}
