/*
 * FORMATS.cpp - the table of the codings the wave driver knows, one row per
 * FFD format code, with its lookups: the parameters of a new file, the
 * format record and extra bytes written, the samples per block and the
 * header size; and the format checks of a new file's open info and of an
 * opened file's format record.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "FORMATS.h"

#include <cstring>

#include "byteorder.h"
#include "keltrace.h"

namespace {

// ---- Extra bytes of the records written ----

// GSM 6.10 and IMA ADPCM: the samples per block, 16 bits.
void put_samples_per_block(const KELWAVE_FORMAT &row_p, const WAVEFORMATEX &, BYTE *pbyExtra_p) {
  kel_put_le16(pbyExtra_p, static_cast<WORD>(row_p.dwSamplesPerBlock));
}

// The platform's MPEG layer-3 record: id, flags, block size, frames per
// block, codec delay. No rate gives no block size.
void put_mpeg_layer3(const KELWAVE_FORMAT &, const WAVEFORMATEX &wfx_p, BYTE *pbyExtra_p) {
  DWORD dwBlockSize = 0;
  if (wfx_p.nSamplesPerSec != 0) dwBlockSize = wfx_p.nAvgBytesPerSec * 1152u / wfx_p.nSamplesPerSec;
  WORD wBlockSize = static_cast<WORD>(dwBlockSize);
  if (wfx_p.nSamplesPerSec <= 24000) wBlockSize = static_cast<WORD>(wBlockSize >> 1);
  kel_put_le16(pbyExtra_p, 1);
  kel_put_le32(pbyExtra_p + 2, 0);
  kel_put_le16(pbyExtra_p + 6, wBlockSize);
  kel_put_le16(pbyExtra_p + 8, 1);
  kel_put_le16(pbyExtra_p + 10, 1393);
}

// Speex: three 32-bit values, the second the mode of the block size, and a
// 16-bit zero.
void put_speex_mode(const KELWAVE_FORMAT &row_p, const WAVEFORMATEX &wfx_p, BYTE *pbyExtra_p) {
  const KELWAVE_MODE *pMode = KELWAVE_format_mode(row_p, wfx_p.nBlockAlign);
  kel_put_le32(pbyExtra_p, 0x00020200u);
  kel_put_le32(pbyExtra_p + 4, pMode ? pMode->dwMode : 0);
  kel_put_le32(pbyExtra_p + 8, 0x000301F4u);
  kel_put_le16(pbyExtra_p + 12, 0);
}

// ---- Checks of the open info of a new file ----

// PCM of a new file and of an existing one: the same tests.
FFD_RESULT check_pcm_format(WORD nChannels_p, WORD wBits_p, WORD nBlockAlign_p, DWORD nSamplesPerSec_p) {
  if (nChannels_p != 1 && nChannels_p != 2) return FFD_INVALID_CHANNELS;
  if (wBits_p != 8 && wBits_p != 16) return FFD_INVALID_BITS_PER_SAMPLE;
  if (nBlockAlign_p == 0) return FFD_INVALID_BLOCKALIGN;
  if (nSamplesPerSec_p > KELWAVE_MAX_PCM_SAMPLES_PER_SEC) return FFD_INVALID_SAMPLES_PER_SEC;
  return FFD_NOERROR;
}

// Any sample rate up to the highest that recorders make, but not none: a
// file of 0 Hz would take audio that no player can play.
FFD_RESULT check_pcm_open_info(const KELWAVE_FORMAT &, const FFD_OPEN_INFO &info_p) {
  const FFD_RESULT result =
      check_pcm_format(info_p.nChannels, info_p.wBitsPerSample, info_p.nBlockAlign, info_p.nSamplesPerSec);
  if (result != FFD_NOERROR) return result;
  return info_p.nSamplesPerSec == 0 ? FFD_INVALID_SAMPLES_PER_SEC : FFD_NOERROR;
}

// A coding whose other parameters the creation derives: a rate must be
// given (the creation writes the coding's own).
FFD_RESULT check_rate_given(const KELWAVE_FORMAT &, const FFD_OPEN_INFO &info_p) {
  return info_p.nSamplesPerSec == 0 ? FFD_INVALID_SAMPLES_PER_SEC : FFD_NOERROR;
}

// Only the listed rates, which an opening takes again (GSM 6.10: at any
// other the byte rate would be 0 and the file could not be opened).
FFD_RESULT check_listed_rate(const KELWAVE_FORMAT &row_p, const FFD_OPEN_INFO &info_p) {
  return KELWAVE_format_rate(row_p, info_p.nSamplesPerSec) ? FFD_NOERROR : FFD_INVALID_SAMPLES_PER_SEC;
}

// ---- Checks of the format record of an opened file ----

// Result of one field test of a format check: the code, after tracing it
// with its text.
FFD_RESULT format_field_error(FFD_RESULT ffdCode_p) {
  switch (ffdCode_p) {
    case FFD_INVALID_CHANNELS: TRACE_ERROR(ffdCode_p, "FFD_INVALID_CHANNELS"); break;
    case FFD_INVALID_BITS_PER_SAMPLE: TRACE_ERROR(ffdCode_p, "FFD_INVALID_BITS_PER_SAMPLE"); break;
    case FFD_INVALID_SAMPLES_PER_SEC: TRACE_ERROR(ffdCode_p, "FFD_INVALID_SAMPLES_PER_SEC"); break;
    case FFD_INVALID_BLOCKALIGN: TRACE_ERROR(ffdCode_p, "FFD_INVALID_BLOCKALIGN"); break;
    case FFD_INVALID_FORMATTAG: TRACE_ERROR(ffdCode_p, "FFD_INVALID_FORMATTAG"); break;
    default: break;
  }
  return ffdCode_p;
}

// Taken as it is: the driver writes back what it read.
FFD_RESULT accept_record(const KELWAVE_FORMAT &, WAVEFORMATEX *) { return FFD_NOERROR; }

FFD_RESULT check_pcm_record(const KELWAVE_FORMAT &, WAVEFORMATEX *pWfx_p) {
  return check_pcm_format(pWfx_p->nChannels, pWfx_p->wBitsPerSample, pWfx_p->nBlockAlign,
                          pWfx_p->nSamplesPerSec);
}

// The fixed parameters of a coding: each field must hold the row's value,
// the rate one of the row's rates.
FFD_RESULT check_fixed_record(const KELWAVE_FORMAT &row_p, WAVEFORMATEX *pWfx_p) {
  if (pWfx_p->nChannels != row_p.wChannels) return FFD_INVALID_CHANNELS;
  if (pWfx_p->wBitsPerSample != row_p.wBitsPerSample) return FFD_INVALID_BITS_PER_SAMPLE;
  if (!KELWAVE_format_rate(row_p, pWfx_p->nSamplesPerSec)) return FFD_INVALID_SAMPLES_PER_SEC;
  if (pWfx_p->nBlockAlign != row_p.wBlockAlign) return FFD_INVALID_BLOCKALIGN;
  return FFD_NOERROR;
}

// GSM 6.10: the fixed parameters, but earlier creations made files at other
// rates with a byte rate of 0; they open, so that what was recorded into
// them is not lost.
FFD_RESULT check_gsm_record(const KELWAVE_FORMAT &row_p, WAVEFORMATEX *pWfx_p) {
  if (pWfx_p->nChannels != row_p.wChannels) return FFD_INVALID_CHANNELS;
  if (pWfx_p->wBitsPerSample != row_p.wBitsPerSample) return FFD_INVALID_BITS_PER_SAMPLE;
  const bool bListedRate = KELWAVE_format_rate(row_p, pWfx_p->nSamplesPerSec) != nullptr;
  if (!bListedRate && pWfx_p->nAvgBytesPerSec != 0) return FFD_INVALID_SAMPLES_PER_SEC;
  if (!bListedRate) TRACE_MSG("GSM 6.10 at another rate without a byte rate, as earlier creations made it");
  if (pWfx_p->nBlockAlign != row_p.wBlockAlign) return FFD_INVALID_BLOCKALIGN;
  return FFD_NOERROR;
}

// MPEG layer 3: up to two channels, and a complete record of the platform.
FFD_RESULT check_mpeg_layer3_record(const KELWAVE_FORMAT &row_p, WAVEFORMATEX *pWfx_p) {
  if (pWfx_p->nChannels > 2) return FFD_INVALID_CHANNELS;
  if (pWfx_p->cbSize != row_p.wExtraBytes) {
    TRACE_ERROR(FFD_INVALID_FORMAT, "FFD_INVALID_FORMAT: cbSize != 12");
    return FFD_INVALID_FORMAT;
  }
  return FFD_NOERROR;
}

// Tag 7175 is written by recorders that fill channels, sample width and, at
// 11025 Hz, block alignment wrongly; those fields are repaired in place.
FFD_RESULT repair_7175_record(const KELWAVE_FORMAT &row_p, WAVEFORMATEX *pWfx_p) {
  if (pWfx_p->nChannels != row_p.wChannels) {
    format_field_error(FFD_INVALID_CHANNELS);
    pWfx_p->nChannels = row_p.wChannels;
  }
  if (pWfx_p->wBitsPerSample != row_p.wBitsPerSample) {
    format_field_error(FFD_INVALID_BITS_PER_SAMPLE);
    pWfx_p->wBitsPerSample = row_p.wBitsPerSample;
  }
  const DWORD nRate = pWfx_p->nSamplesPerSec;
  if (!KELWAVE_format_rate(row_p, nRate)) return FFD_INVALID_SAMPLES_PER_SEC;
  if (pWfx_p->nBlockAlign == row_p.wBlockAlign) return FFD_NOERROR;
  if (nRate == 8000) return FFD_INVALID_BLOCKALIGN;
  format_field_error(FFD_INVALID_BLOCKALIGN);
  pWfx_p->nBlockAlign = row_p.wBlockAlign;
  return FFD_NOERROR;
}

// ---- The table ----

constexpr KELWAVE_FORMAT kFormats[] = {
    {.wCode = FFD_FORMAT_PCM,
     .wTag = 0x0001,
     .pszName = "PCM",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES | KELWAVE_FORMAT_FRAMES | KELWAVE_FORMAT_EXTENSIBLE,
     .pfnCheckOpenInfo = check_pcm_open_info,
     .pfnCheckRecord = check_pcm_record},
    {.wCode = FFD_FORMAT_LPC_BB,
     .wTag = 0x0098,
     .pszName = "LPC BB speech codec",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES,
     .wChannels = 1,
     .wBlockAlign = 243,
     .aRates = {{16000, 12150}},
     .aAliases = {{0x0069, "CAUTION! wFormatTag == WAVE_FORMAT_KEL_ERROR_MICROSOFT_LPC_BB"},
                  {0xFFFE, "CAUTION! wFormatTag == WAVE_FORMAT_DEVELOPMENT_KEL_LPC_BB"}},
     .wExtraBytes = 2,
     .pszExtraText = "mmioWrite() KEL_LPC_BB_CBSIZE -> FFD_FILE_IO_ERROR",
     .pfnCheckRecord = check_fixed_record},
    {.wCode = FFD_FORMAT_CELP,
     .wTag = 0x0120,
     .pszName = "CELP speech codec, 24-byte blocks",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES,
     .wChannels = 1,
     .wBlockAlign = 24,
     .aRates = {{16000, 2400}, {8000, 2400}},
     .wExtraBytes = 2,
     .pszExtraText = "mmioWrite() KEL_CELP_CBSIZE -> FFD_FILE_IO_ERROR",
     .pfnCheckRecord = check_fixed_record},
    {.wCode = FFD_FORMAT_GSM610,
     .wTag = 0x0031,
     .pszName = "GSM 6.10",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES,
     .wChannels = 1,
     .wBlockAlign = 65,
     .aRates = {{8000, 1625}, {11025, 2239}, {16000, 3250}},
     .dwSamplesPerBlock = 320,
     .wExtraBytes = 2,
     .pszExtraText = "mmioWrite() cbSize-Info -> FFD_FILE_IO_ERROR",
     .pfnPutExtra = put_samples_per_block,
     .pfnCheckOpenInfo = check_listed_rate,
     .pfnCheckRecord = check_gsm_record},
    // A block of mono IMA ADPCM holds the first sample in its header and two
    // per byte of the other 252 bytes.
    {.wCode = FFD_FORMAT_IMA_ADPCM,
     .wTag = 0x0011,
     .pszName = "IMA ADPCM",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES,
     .wChannels = 1,
     .wBitsPerSample = 4,
     .wBlockAlign = 256,
     .aRates = {{8000, 4055}},
     .dwSamplesPerBlock = (256 - 4) * 2 + 1,
     .wExtraBytes = 2,
     .pszExtraText = "mmioWrite() cbSize-Info -> FFD_FILE_IO_ERROR",
     .pfnPutExtra = put_samples_per_block,
     .pfnCheckRecord = check_fixed_record},
    {.wCode = FFD_FORMAT_CELP_FB,
     .wTag = 0x0120,
     .pszName = "CELP FB speech codec, 40-byte blocks",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES,
     .wChannels = 1,
     .wBlockAlign = 40,
     .aRates = {{16000, 4000}},
     .wExtraBytes = 2,
     .pszExtraText = "mmioWrite() KEL_CELP_FB_CBSIZE -> FFD_FILE_IO_ERROR",
     .pfnCheckRecord = check_fixed_record},
    // Its nBlockAlign (576 or 1152 from ffmpeg) is no size of its frames,
    // which vary: every byte is audio.
    {.wCode = FFD_FORMAT_MPEGLAYER3,
     .wTag = 0x0055,
     .pszName = "MPEG layer 3",
     .dwFlags = KELWAVE_FORMAT_FREE_FRAMES,
     .wExtraBytes = 12,
     .pszExtraText = "mmioWrite() KEL_CELP_FB_CBSIZE -> FFD_FILE_IO_ERROR",
     .pfnPutExtra = put_mpeg_layer3,
     .pfnCheckRecord = check_mpeg_layer3_record},
    {.wCode = FFD_FORMAT_131,
     .wTag = 0x1C07,
     .pszName = "coding in 18-byte blocks at 8000 or 11025 Hz",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES,
     .wChannels = 1,
     .wBlockAlign = 18,
     .aRates = {{11025, 1653}, {8000, 1200}},
     .pfnCheckRecord = repair_7175_record},
    // Opened and edited, never written from the members: its record is
    // written again as the file stored it.
    {.wCode = FFD_FORMAT_TRUESPEECH,
     .wTag = 0x0022,
     .pszName = "TrueSpeech",
     .dwFlags = KELWAVE_FORMAT_STORED_RECORD,
     .wChannels = 1,
     .wBitsPerSample = 1,
     .wBlockAlign = 32,
     .aRates = {{8000, 1067}},
     .wExtraBytes = 32,
     .pfnCheckRecord = check_fixed_record},
    {.wCode = FFD_FORMAT_ALAW,
     .wTag = 0x0006,
     .pszName = "A-law",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES | KELWAVE_FORMAT_EXTENSIBLE,
     .wChannels = 1,
     .wBitsPerSample = 8,
     .wBlockAlign = 1,
     .aRates = {{8000, 8000}},
     .pfnCheckOpenInfo = check_rate_given,
     .pfnCheckRecord = check_fixed_record},
    {.wCode = FFD_FORMAT_MULAW,
     .wTag = 0x0007,
     .pszName = "mu-law",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES | KELWAVE_FORMAT_EXTENSIBLE,
     .wChannels = 1,
     .wBitsPerSample = 8,
     .wBlockAlign = 1,
     .aRates = {{8000, 8000}},
     .pfnCheckOpenInfo = check_rate_given,
     .pfnCheckRecord = check_fixed_record},
    // The record announces two extra bytes; they are written, as zeros.
    {.wCode = FFD_FORMAT_135,
     .wTag = 0x0017,
     .pszName = "3-bit coding at 8000 Hz",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES,
     .wChannels = 1,
     .wBitsPerSample = 3,
     .wBlockAlign = 48,
     .aRates = {{8000, 3000}},
     .wExtraBytes = 2,
     .pszExtraText = "mmioWrite() cbSize-Info -> FFD_FILE_IO_ERROR",
     .pfnCheckRecord = check_fixed_record},
    // Only the two modes of 103 and 49 bytes per block are written; a file
    // in another mode is written again as it was stored.
    {.wCode = FFD_FORMAT_SPEEX,
     .wTag = 0x7258,
     .pszName = "speex",
     .dwFlags = KELWAVE_FORMAT_NEW_FILES | KELWAVE_FORMAT_HOST_RECORD,
     .aModes = {{103, 2575, 6}, {49, 1225, 3}},
     .wExtraBytes = 14,
     .pszExtraText = "mmioWrite() cbSize-Info -> FFD_FILE_IO_ERROR",
     .pfnPutExtra = put_speex_mode,
     .pfnCheckRecord = accept_record},
    {.wCode = FFD_FORMAT_29273,
     .wTag = 0x7259,
     .pszName = "format 29273",
     .dwFlags = KELWAVE_FORMAT_HALF_RATE_BYTES,
     .pfnCheckRecord = accept_record},
};

// Every row can be checked when opened; the records written from the
// members fit the extra bytes' buffer; a coding of fixed parameters lists
// the rate a new file stands in with.
constexpr bool formats_are_complete() {
  for (const KELWAVE_FORMAT &row : kFormats) {
    if (row.pfnCheckRecord == nullptr || row.pszName == nullptr) return false;
    if (!(row.dwFlags & KELWAVE_FORMAT_STORED_RECORD) &&
        (row.wExtraBytes > KELWAVE_MAX_WRITTEN_EXTRA_BYTES ||
         (row.wExtraBytes != 0 && row.pszExtraText == nullptr)))
      return false;
    if ((row.dwFlags & KELWAVE_FORMAT_NEW_FILES) &&
        !(row.dwFlags & (KELWAVE_FORMAT_HOST_RECORD | KELWAVE_FORMAT_FRAMES)) &&
        row.aRates[0].dwSamplesPerSec == 0)
      return false;
  }
  return true;
}
static_assert(formats_are_complete(), "a row of the format table lacks what its flags need");

// The row of a format tag: the one row of the tag, of a tag that several
// codings share the one of the block alignment, or the row of an alias
// (*ppszCaution_p its text). *pbTagKnown_p: some row has the tag.
const KELWAVE_FORMAT *row_of_tag(WORD wTag_p, WORD wBlockAlign_p, bool *pbTagKnown_p,
                                 const char **ppszCaution_p) {
  const KELWAVE_FORMAT *pOnly = nullptr;
  const KELWAVE_FORMAT *pOfBlockAlign = nullptr;
  unsigned nWithTag = 0;
  for (const KELWAVE_FORMAT &row : kFormats) {
    if (row.wTag == wTag_p) {
      ++nWithTag;
      pOnly = &row;
      if (row.wBlockAlign == wBlockAlign_p) pOfBlockAlign = &row;
      continue;
    }
    for (const KELWAVE_TAG_ALIAS &alias : row.aAliases) {
      if (alias.pszCaution == nullptr || alias.wTag != wTag_p) continue;
      *pbTagKnown_p = true;
      if (ppszCaution_p) *ppszCaution_p = alias.pszCaution;
      return &row;
    }
  }
  *pbTagKnown_p = nWithTag != 0;
  return nWithTag == 1 ? pOnly : pOfBlockAlign;
}

}  // namespace

// ==== Lookups ====

const KELWAVE_FORMAT *KELWAVE_format_of_code(WORD wCode_p) {
  for (const KELWAVE_FORMAT &row : kFormats)
    if (row.wCode == wCode_p) return &row;
  return nullptr;
}

const KELWAVE_FORMAT *KELWAVE_format_of_record(const WAVEFORMATEX *pWfx_p, const char **ppszCaution_p) {
  if (ppszCaution_p) *ppszCaution_p = nullptr;
  bool bTagKnown = false;
  if (const WORD wSubFormat = KELWAVE_extensible_sub_format(pWfx_p))
    return row_of_tag(wSubFormat, pWfx_p->nBlockAlign, &bTagKnown, nullptr);
  return row_of_tag(pWfx_p->wFormatTag, pWfx_p->nBlockAlign, &bTagKnown, ppszCaution_p);
}

const KELWAVE_RATE *KELWAVE_format_rate(const KELWAVE_FORMAT &row_p, DWORD dwSamplesPerSec_p) {
  for (const KELWAVE_RATE &rate : row_p.aRates)
    if (rate.dwSamplesPerSec != 0 && rate.dwSamplesPerSec == dwSamplesPerSec_p) return &rate;
  return nullptr;
}

const KELWAVE_MODE *KELWAVE_format_mode(const KELWAVE_FORMAT &row_p, WORD wBlockAlign_p) {
  for (const KELWAVE_MODE &mode : row_p.aModes)
    if (mode.wBlockAlign != 0 && mode.wBlockAlign == wBlockAlign_p) return &mode;
  return nullptr;
}

FFD_SAMPINFO KELWAVE_new_file_sampinfo(const KELWAVE_FORMAT &row_p, const FFD_OPEN_INFO &info_p) {
  FFD_SAMPINFO s{};
  if (row_p.dwFlags & KELWAVE_FORMAT_HOST_RECORD) {
    s = {info_p.nChannels, info_p.wBitsPerSample, info_p.nAvgBytesPerSec, info_p.nSamplesPerSec,
         info_p.nBlockAlign};
  } else if (row_p.dwFlags & KELWAVE_FORMAT_FRAMES) {
    s.wChannels = info_p.nChannels;
    s.dwSamplingRate = info_p.nSamplesPerSec;
    s.wBitsPerSample = info_p.wBitsPerSample;
    s.wBlockAlign = static_cast<WORD>((info_p.wBitsPerSample >> 3) * info_p.nChannels);
    s.nAvgBytesPerSec = s.wBlockAlign * info_p.nSamplesPerSec;
  } else {
    // The rate asked when the coding has it, else the coding's first.
    const KELWAVE_RATE *pRate = KELWAVE_format_rate(row_p, info_p.nSamplesPerSec);
    if (pRate == nullptr) pRate = &row_p.aRates[0];
    s = {row_p.wChannels, row_p.wBitsPerSample, pRate->dwAvgBytesPerSec, pRate->dwSamplesPerSec,
         row_p.wBlockAlign};
  }
  return s;
}

FFD_RESULT KELWAVE_record_of_sampinfo(const KELWAVE_FORMAT *pRow_p, const FFD_SAMPINFO &sampinfo_p,
                                      WAVEFORMATEX *pWfx_p) {
  pWfx_p->nChannels = sampinfo_p.wChannels;
  pWfx_p->nSamplesPerSec = sampinfo_p.dwSamplingRate;
  pWfx_p->nAvgBytesPerSec = sampinfo_p.nAvgBytesPerSec;
  pWfx_p->nBlockAlign = sampinfo_p.wBlockAlign;
  pWfx_p->wBitsPerSample = sampinfo_p.wBitsPerSample;
  pWfx_p->cbSize = 0;
  if (pRow_p == nullptr || (pRow_p->dwFlags & KELWAVE_FORMAT_STORED_RECORD)) return FFD_INVALID_FORMATTAG;
  const KELWAVE_FORMAT &row = *pRow_p;
  pWfx_p->wFormatTag = row.wTag;
  pWfx_p->cbSize = row.wExtraBytes;
  if (row.dwFlags & KELWAVE_FORMAT_FRAMES) {
    pWfx_p->nBlockAlign = static_cast<WORD>((sampinfo_p.wBitsPerSample >> 3) * sampinfo_p.wChannels);
    pWfx_p->nAvgBytesPerSec = pWfx_p->nBlockAlign * sampinfo_p.dwSamplingRate;
  }
  if (const KELWAVE_MODE *pMode = KELWAVE_format_mode(row, sampinfo_p.wBlockAlign))
    pWfx_p->nAvgBytesPerSec = pMode->dwAvgBytesPerSec;
  if (row.dwFlags & KELWAVE_FORMAT_HALF_RATE_BYTES) pWfx_p->nAvgBytesPerSec = sampinfo_p.dwSamplingRate >> 1;
  return FFD_NOERROR;
}

void KELWAVE_put_extra_bytes(const KELWAVE_FORMAT &row_p, const WAVEFORMATEX &wfx_p, BYTE *pbyExtra_p) {
  std::memset(pbyExtra_p, 0, row_p.wExtraBytes);
  if (row_p.pfnPutExtra) row_p.pfnPutExtra(row_p, wfx_p, pbyExtra_p);
}

DWORD KELWAVE_samples_per_block(const KELWAVE_FORMAT *pRow_p, const FFD_SAMPINFO &sampinfo_p) {
  if (pRow_p == nullptr || pRow_p->dwSamplesPerBlock == 0) return 0;
  if (sampinfo_p.wBlockAlign != pRow_p->wBlockAlign || sampinfo_p.wChannels != pRow_p->wChannels) return 0;
  return pRow_p->dwSamplesPerBlock;
}

DWORD KELWAVE_header_size(const KELWAVE_FORMAT *pRow_p) {
  return KELWAVE_SKELETON_SIZE + (pRow_p ? pRow_p->wExtraBytes : 0u);
}

// ==== Format checks ====

WORD KELWAVE_extensible_sub_format(const WAVEFORMATEX *pWfx_p) {
  // The extension: valid bits per sample, channel mask, then the sub-format
  // GUID, whose first four bytes hold the format tag and whose other twelve
  // are those of every GUID made from a format tag.
  static const BYTE abyTagGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                          0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  if (pWfx_p->wFormatTag != 0xFFFE || pWfx_p->cbSize < 22) return 0;
  const BYTE *pGuid = reinterpret_cast<const BYTE *>(pWfx_p) + sizeof(WAVEFORMATEX) + 6;
  if (std::memcmp(pGuid + 4, abyTagGuidTail, sizeof abyTagGuidTail) != 0) return 0;
  const DWORD dwSubTag = static_cast<DWORD>(pGuid[0]) | (static_cast<DWORD>(pGuid[1]) << 8) |
                         (static_cast<DWORD>(pGuid[2]) << 16) | (static_cast<DWORD>(pGuid[3]) << 24);
  if (dwSubTag > 0xFFFF) return 0;
  bool bTagKnown = false;
  const KELWAVE_FORMAT *pRow =
      row_of_tag(static_cast<WORD>(dwSubTag), pWfx_p->nBlockAlign, &bTagKnown, nullptr);
  if (pRow == nullptr || !(pRow->dwFlags & KELWAVE_FORMAT_EXTENSIBLE) || pRow->wTag != dwSubTag) return 0;
  // The tests of a plain record of that coding, on a copy (they trace
  // nothing themselves).
  WAVEFORMATEX probe = *pWfx_p;
  return pRow->pfnCheckRecord(*pRow, &probe) == FFD_NOERROR ? pRow->wTag : 0;
}

FFD_RESULT KELWAVE_check_open_info(const FFD_OPEN_INFO *lpffdOpenInfo_p) {
  TRACE_ENTER("-----KELWAVE_check_open_info(.)");
  if (lpffdOpenInfo_p == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER lpffdOpenInfo == NULL");
    return FFD_INVALID_PARAMETER;
  }
  TRACE_PARAM("lpffdOpenInfo_p->wFormatTag", "%ld", lpffdOpenInfo_p->wFormatTag);
  TRACE_PARAM("lpffdOpenInfo_p->nChannels", "%ld", lpffdOpenInfo_p->nChannels);
  TRACE_PARAM("lpffdOpenInfo_p->wBitsPerSample", "%ld", lpffdOpenInfo_p->wBitsPerSample);
  TRACE_PARAM("lpffdOpenInfo_p->nSamplesPerSec", "%ld", lpffdOpenInfo_p->nSamplesPerSec);
  TRACE_PARAM("lpffdOpenInfo_p->nBlockAlign", "%ld", lpffdOpenInfo_p->nBlockAlign);

  const KELWAVE_FORMAT *pRow = KELWAVE_format_of_code(lpffdOpenInfo_p->wFormatTag);
  if (pRow == nullptr || !(pRow->dwFlags & KELWAVE_FORMAT_NEW_FILES))
    return format_field_error(FFD_INVALID_FORMATTAG);
  // Without a check of its own the creation derives every parameter of the
  // coding itself (speex: it refuses a mode it does not know).
  if (pRow->pfnCheckOpenInfo == nullptr) return FFD_NOERROR;
  return format_field_error(pRow->pfnCheckOpenInfo(*pRow, *lpffdOpenInfo_p));
}

FFD_RESULT KELWAVE_check_wave_format(WAVEFORMATEX *pWaveFormatEx_p) {
  TRACE_ENTER("-----KELWAVE_check_wave_format(..)");
  TRACE_PARAM("pWaveFormatEx_p->wFormatTag", "%ld", pWaveFormatEx_p->wFormatTag);
  TRACE_PARAM("pWaveFormatEx_p->nChannels", "%ld", pWaveFormatEx_p->nChannels);
  TRACE_PARAM("pWaveFormatEx_p->wBitsPerSample", "%ld", pWaveFormatEx_p->wBitsPerSample);
  TRACE_PARAM("pWaveFormatEx_p->nSamplesPerSec", "%ld", pWaveFormatEx_p->nSamplesPerSec);
  TRACE_PARAM("pWaveFormatEx_p->nBlockAlign", "%ld", pWaveFormatEx_p->nBlockAlign);

  // Tag 0xFFFE is LPC BB's development tag, or an extensible record of
  // other programs.
  if (const WORD wSubFormat = KELWAVE_extensible_sub_format(pWaveFormatEx_p)) {
    TRACE_VALUE("WAVE_FORMAT_EXTENSIBLE, sub-format", "%u", wSubFormat);
    return FFD_NOERROR;
  }
  bool bTagKnown = false;
  const KELWAVE_FORMAT *pRow =
      row_of_tag(pWaveFormatEx_p->wFormatTag, pWaveFormatEx_p->nBlockAlign, &bTagKnown, nullptr);
  // Codings that share a tag (288: CELP and CELP FB) are told apart by the
  // block alignment, which is therefore tested first.
  if (pRow == nullptr) return format_field_error(bTagKnown ? FFD_INVALID_BLOCKALIGN : FFD_INVALID_FORMATTAG);
  return format_field_error(pRow->pfnCheckRecord(*pRow, pWaveFormatEx_p));
}
