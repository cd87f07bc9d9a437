/*
 * MARKERS.cpp - markers that follow their audio: the sample positions of
 * the cue points, of the ranges of an adtl list (ltxt) and of the loops of
 * a smpl chunk name places in the audio as the file held it at the
 * opening. A file written in playback order (the rebuild, Save As) gets
 * them moved with the edits: by what was inserted or deleted in front of
 * them, and a point inside deleted audio to where that audio was.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "KELWAVE.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "FORMATS.h"
#include "byteorder.h"
#include "keltrace.h"

namespace {

// A sample position as a byte of the data chunk and the samples behind the
// start of its block (0 for codings of one sample per frame).
struct KelwaveSampleAt {
  uint64_t qwByte;
  DWORD dwIntoBlock;
};

// Bytes of a cue point entry, of the ltxt sub-chunk's fixed part and of a
// smpl loop; offsets of the fields moved.
constexpr size_t kCuePointSize = 24;
constexpr size_t kCuePosition = 4, kCueSampleOffset = 20;
constexpr size_t kSmplHeaderSize = 36, kSmplLoopCount = 28, kSmplLoopSize = 24;
constexpr size_t kSmplLoopStart = 8, kSmplLoopEnd = 12;
constexpr size_t kLtxtMinSize = 20;

}  // namespace

// How samples and bytes of the data chunk relate for this file's coding:
// by whole blocks where a block decodes to a known number of samples, one
// sample per frame for PCM, A-law and mu-law, else by the byte rate.
static KelwaveSampleAt kelwave_byte_of_sample(DWORD dwSample_p, WORD wCode_p, const FFD_SAMPINFO &info_p) {
  const DWORD dwBlock = info_p.wBlockAlign ? info_p.wBlockAlign : 1;
  const DWORD dwPerBlock = KELWAVE_samples_per_block(KELWAVE_format_of_code(wCode_p), info_p);
  if (dwPerBlock != 0)
    return {static_cast<uint64_t>(dwSample_p / dwPerBlock) * dwBlock, dwSample_p % dwPerBlock};
  if (wCode_p == FFD_FORMAT_PCM || wCode_p == FFD_FORMAT_ALAW || wCode_p == FFD_FORMAT_MULAW ||
      info_p.nAvgBytesPerSec == 0 || info_p.dwSamplingRate == 0)
    return {static_cast<uint64_t>(dwSample_p) * dwBlock, 0};
  const uint64_t qwBytes = static_cast<uint64_t>(dwSample_p) * info_p.nAvgBytesPerSec / info_p.dwSamplingRate;
  return {qwBytes - qwBytes % dwBlock, 0};
}

static DWORD kelwave_sample_of_byte(uint64_t qwByte_p, DWORD dwIntoBlock_p, WORD wCode_p,
                                    const FFD_SAMPINFO &info_p) {
  const DWORD dwBlock = info_p.wBlockAlign ? info_p.wBlockAlign : 1;
  const DWORD dwPerBlock = KELWAVE_samples_per_block(KELWAVE_format_of_code(wCode_p), info_p);
  uint64_t qwSample = 0;
  if (dwPerBlock != 0) {
    qwSample = qwByte_p / dwBlock * dwPerBlock + dwIntoBlock_p;
  } else if (wCode_p == FFD_FORMAT_PCM || wCode_p == FFD_FORMAT_ALAW || wCode_p == FFD_FORMAT_MULAW ||
             info_p.nAvgBytesPerSec == 0 || info_p.dwSamplingRate == 0) {
    qwSample = qwByte_p / dwBlock;
  } else {
    qwSample = qwByte_p * info_p.dwSamplingRate / info_p.nAvgBytesPerSec;
  }
  return qwSample > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(qwSample);
}

DWORD CKelwav::moved_sample_position(DWORD dwSample_p) {
  const KelwaveSampleAt at = kelwave_byte_of_sample(dwSample_p, m_byCodtype, m_ffdSampinfo);
  uint64_t qwPlayed = 0;  // playback position where the entry begins
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry != nullptr && pEntry->Status != 0; ++pEntry) {
    const bool bDeleted = (pEntry->Status & DIR_ENTRY_DELETED) != 0;
    if (at.qwByte >= pEntry->Startpos && at.qwByte < pEntry->Endpos) {
      // Inside deleted audio: where that audio was.
      if (bDeleted) return kelwave_sample_of_byte(qwPlayed, 0, m_byCodtype, m_ffdSampinfo);
      return kelwave_sample_of_byte(qwPlayed + (at.qwByte - pEntry->Startpos), at.dwIntoBlock, m_byCodtype,
                                    m_ffdSampinfo);
    }
    if (!bDeleted) qwPlayed += pEntry->Endpos - pEntry->Startpos;
  }
  // At or behind the end of the audio: the end, as far as the point lay
  // behind it.
  return kelwave_sample_of_byte(qwPlayed, at.dwIntoBlock, m_byCodtype, m_ffdSampinfo);
}

std::vector<BYTE> CKelwav::cue_data_moved() {
  std::vector<BYTE> cue(m_pCueData, m_pCueData + m_dwCueSize);
  if (cue.size() < 4) return cue;
  const uint64_t qwPoints = std::min<uint64_t>(kel_get_le32(cue.data()), (cue.size() - 4) / kCuePointSize);
  for (uint64_t i = 0; i < qwPoints; ++i) {
    BYTE *pPoint = cue.data() + 4 + i * kCuePointSize;
    kel_put_le32(pPoint + kCuePosition, moved_sample_position(kel_get_le32(pPoint + kCuePosition)));
    kel_put_le32(pPoint + kCueSampleOffset, moved_sample_position(kel_get_le32(pPoint + kCueSampleOffset)));
  }
  return cue;
}

std::vector<BYTE> CKelwav::kept_chunks_moved(const std::vector<BYTE> &vecChunks_p) {
  std::vector<BYTE> chunks = vecChunks_p;
  // The sample offsets of the cue points by their names, as the file had
  // them, for the lengths of the ltxt ranges.
  std::map<DWORD, DWORD> cueOffsets;
  if (m_pCueData != nullptr && m_dwCueSize >= 4) {
    const uint64_t qwPoints = std::min<uint64_t>(kel_get_le32(m_pCueData), (m_dwCueSize - 4) / kCuePointSize);
    for (uint64_t i = 0; i < qwPoints; ++i) {
      const BYTE *pPoint = m_pCueData + 4 + i * kCuePointSize;
      cueOffsets[kel_get_le32(pPoint)] = kel_get_le32(pPoint + kCueSampleOffset);
    }
  }
  // The kept chunks lie one behind the other, each with its header and pad
  // byte; only whole ones are looked into.
  size_t nPos = 0;
  while (nPos + 8 <= chunks.size()) {
    BYTE *pChunk = chunks.data() + nPos;
    const DWORD dwSize = kel_get_le32(pChunk + 4);
    if (dwSize > chunks.size() - nPos - 8) break;
    BYTE *pBody = pChunk + 8;
    if (std::memcmp(pChunk, "smpl", 4) == 0 && dwSize >= kSmplHeaderSize) {
      const uint64_t qwLoops = std::min<uint64_t>(kel_get_le32(pBody + kSmplLoopCount),
                                                  (dwSize - kSmplHeaderSize) / kSmplLoopSize);
      for (uint64_t i = 0; i < qwLoops; ++i) {
        BYTE *pLoop = pBody + kSmplHeaderSize + i * kSmplLoopSize;
        kel_put_le32(pLoop + kSmplLoopStart, moved_sample_position(kel_get_le32(pLoop + kSmplLoopStart)));
        kel_put_le32(pLoop + kSmplLoopEnd, moved_sample_position(kel_get_le32(pLoop + kSmplLoopEnd)));
      }
    } else if (std::memcmp(pChunk, "LIST", 4) == 0 && dwSize >= 4 && std::memcmp(pBody, "adtl", 4) == 0) {
      size_t nSub = 4;
      while (nSub + 8 <= dwSize) {
        BYTE *pSub = pBody + nSub;
        const DWORD dwSubSize = kel_get_le32(pSub + 4);
        if (dwSubSize > dwSize - nSub - 8) break;
        if (std::memcmp(pSub, "ltxt", 4) == 0 && dwSubSize >= kLtxtMinSize) {
          // The range starts at its cue point and runs dwSampleLength samples.
          const auto it = cueOffsets.find(kel_get_le32(pSub + 8));
          if (it != cueOffsets.end()) {
            const uint64_t qwEnd = static_cast<uint64_t>(it->second) + kel_get_le32(pSub + 12);
            const DWORD dwStart = moved_sample_position(it->second);
            const DWORD dwEnd =
                moved_sample_position(qwEnd > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(qwEnd));
            kel_put_le32(pSub + 12, dwEnd > dwStart ? dwEnd - dwStart : 0);
          }
        }
        nSub += 8 + dwSubSize + (dwSubSize & 1u);
      }
    }
    nPos += 8 + dwSize + (dwSize & 1u);
  }
  return chunks;
}
