/*
 * INTERNAL.cpp - free functions of the wave driver: the mapping of
 * multimedia errors to FFD codes, and the settings a process gives the
 * driver through its environment (checkpoint interval, encrypted form).
 * Chunk navigation is in CHUNKS.cpp, file input and output in FILEIO.cpp,
 * the free space of a volume in DISKSPACE.cpp.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "INTERNAL.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FFDBASE.h"
#include "convert.h"
#include "keltrace.h"

// ==== Format checks ====

namespace {

// Result of one field test of a format check: 0, or the code after tracing
// it with its text.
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

// The fixed parameters of a coding: each field must hold its one value.
FFD_RESULT check_fixed_format(const WAVEFORMATEX *pWfx_p, WORD nChannels_p, WORD wBits_p,
                              DWORD nSamplesPerSec_p, WORD nBlockAlign_p) {
  if (pWfx_p->nChannels != nChannels_p) return format_field_error(FFD_INVALID_CHANNELS);
  if (pWfx_p->wBitsPerSample != wBits_p) return format_field_error(FFD_INVALID_BITS_PER_SAMPLE);
  if (pWfx_p->nSamplesPerSec != nSamplesPerSec_p)
    return format_field_error(FFD_INVALID_SAMPLES_PER_SEC);
  if (pWfx_p->nBlockAlign != nBlockAlign_p) return format_field_error(FFD_INVALID_BLOCKALIGN);
  return FFD_NOERROR;
}

// The rates of GSM 6.10 whose byte rate the creation knows.
bool kelwave_is_gsm_rate(DWORD nSamplesPerSec_p) {
  return nSamplesPerSec_p == 8000 || nSamplesPerSec_p == 11025 || nSamplesPerSec_p == 16000;
}

// PCM of a new file and of an existing one: the same three tests.
FFD_RESULT check_pcm_format(WORD nChannels_p, WORD wBits_p, WORD nBlockAlign_p, DWORD nSamplesPerSec_p) {
  if (nChannels_p != 1 && nChannels_p != 2) return format_field_error(FFD_INVALID_CHANNELS);
  if (wBits_p != 8 && wBits_p != 16) return format_field_error(FFD_INVALID_BITS_PER_SAMPLE);
  if (nBlockAlign_p == 0) return format_field_error(FFD_INVALID_BLOCKALIGN);
  if (nSamplesPerSec_p > KELWAVE_MAX_PCM_SAMPLES_PER_SEC) return format_field_error(FFD_INVALID_SAMPLES_PER_SEC);
  return FFD_NOERROR;
}

// Tag 288 carries two codings told apart by the block alignment, which is
// therefore tested first.
FFD_RESULT check_celp_format(const WAVEFORMATEX *pWfx_p) {
  const WORD nBlockAlign = pWfx_p->nBlockAlign;
  if (nBlockAlign != 24 && nBlockAlign != 40) return format_field_error(FFD_INVALID_BLOCKALIGN);
  if (pWfx_p->nChannels != 1) return format_field_error(FFD_INVALID_CHANNELS);
  if (pWfx_p->wBitsPerSample != 0) return format_field_error(FFD_INVALID_BITS_PER_SAMPLE);
  const DWORD nRate = pWfx_p->nSamplesPerSec;
  const bool bRateOk = (nBlockAlign == 24) ? (nRate == 16000 || nRate == 8000) : (nRate == 16000);
  if (!bRateOk) return format_field_error(FFD_INVALID_SAMPLES_PER_SEC);
  return FFD_NOERROR;
}

// Tag 7175 is written by recorders that fill channels, sample width and, at
// 11025 Hz, block alignment wrongly; those fields are repaired in place.
FFD_RESULT repair_7175_format(WAVEFORMATEX *pWfx_p) {
  if (pWfx_p->nChannels != 1) {
    format_field_error(FFD_INVALID_CHANNELS);
    pWfx_p->nChannels = 1;
  }
  if (pWfx_p->wBitsPerSample != 0) {
    format_field_error(FFD_INVALID_BITS_PER_SAMPLE);
    pWfx_p->wBitsPerSample = 0;
  }
  const DWORD nRate = pWfx_p->nSamplesPerSec;
  if (nRate != 11025 && nRate != 8000) return format_field_error(FFD_INVALID_SAMPLES_PER_SEC);
  if (pWfx_p->nBlockAlign == 18) return FFD_NOERROR;
  format_field_error(FFD_INVALID_BLOCKALIGN);
  if (nRate == 8000) return FFD_INVALID_BLOCKALIGN;
  pWfx_p->nBlockAlign = 18;
  return FFD_NOERROR;
}

}  // namespace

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
  const WORD nChannels = pWfx_p->nChannels, wBits = pWfx_p->wBitsPerSample;
  switch (dwSubTag) {
    case 1:  // PCM: the tests of a plain PCM record
      if ((nChannels == 1 || nChannels == 2) && (wBits == 8 || wBits == 16) && pWfx_p->nBlockAlign != 0 &&
          pWfx_p->nSamplesPerSec <= KELWAVE_MAX_PCM_SAMPLES_PER_SEC)
        return 1;
      return 0;
    case 6:  // A-law
    case 7:  // mu-law
      if (nChannels == 1 && wBits == 8 && pWfx_p->nSamplesPerSec == 8000 && pWfx_p->nBlockAlign == 1)
        return static_cast<WORD>(dwSubTag);
      return 0;
    default:
      return 0;
  }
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

  switch (lpffdOpenInfo_p->wFormatTag) {
    case FFD_FORMAT_PCM:
      // Any sample rate up to the highest that recorders make.
      return check_pcm_format(lpffdOpenInfo_p->nChannels, lpffdOpenInfo_p->wBitsPerSample,
                              lpffdOpenInfo_p->nBlockAlign, lpffdOpenInfo_p->nSamplesPerSec);
    case FFD_FORMAT_GSM610:
      // Only the rates an opening takes again: at any other the byte rate
      // would be 0 and the file could not be opened.
      if (!kelwave_is_gsm_rate(lpffdOpenInfo_p->nSamplesPerSec))
        return format_field_error(FFD_INVALID_SAMPLES_PER_SEC);
      return FFD_NOERROR;
    case FFD_FORMAT_LPC_BB:
    case FFD_FORMAT_CELP:
    case FFD_FORMAT_IMA_ADPCM:
    case FFD_FORMAT_CELP_FB:
    case FFD_FORMAT_131:
    case FFD_FORMAT_ALAW:
    case FFD_FORMAT_MULAW:
    case FFD_FORMAT_135:
    case FFD_FORMAT_SPEEX:
      // The creation derives every parameter of these codings itself.
      return FFD_NOERROR;
    default:
      return format_field_error(FFD_INVALID_FORMATTAG);
  }
}

FFD_RESULT KELWAVE_check_wave_format(WAVEFORMATEX *pWaveFormatEx_p) {
  TRACE_ENTER("-----KELWAVE_check_wave_format(..)");
  TRACE_PARAM("pWaveFormatEx_p->wFormatTag", "%ld", pWaveFormatEx_p->wFormatTag);
  TRACE_PARAM("pWaveFormatEx_p->nChannels", "%ld", pWaveFormatEx_p->nChannels);
  TRACE_PARAM("pWaveFormatEx_p->wBitsPerSample", "%ld", pWaveFormatEx_p->wBitsPerSample);
  TRACE_PARAM("pWaveFormatEx_p->nSamplesPerSec", "%ld", pWaveFormatEx_p->nSamplesPerSec);
  TRACE_PARAM("pWaveFormatEx_p->nBlockAlign", "%ld", pWaveFormatEx_p->nBlockAlign);

  const WAVEFORMATEX *pWfx = pWaveFormatEx_p;
  switch (pWfx->wFormatTag) {
    case 29272:  // speex
    case 29273:
      return FFD_NOERROR;
    case 1:  // PCM
      return check_pcm_format(pWfx->nChannels, pWfx->wBitsPerSample, pWfx->nBlockAlign, pWfx->nSamplesPerSec);
    case 65534:  // LPC BB, development tag; or an extensible record of other programs
      if (const WORD wSubFormat = KELWAVE_extensible_sub_format(pWfx)) {
        TRACE_VALUE("WAVE_FORMAT_EXTENSIBLE, sub-format", "%u", wSubFormat);
        return FFD_NOERROR;
      }
      return check_fixed_format(pWfx, 1, 0, 16000, 243);
    case 152:  // LPC BB
    case 105:  // LPC BB, tag written by mistake
      return check_fixed_format(pWfx, 1, 0, 16000, 243);
    case 49: {  // GSM 6.10
      if (pWfx->nChannels != 1) return format_field_error(FFD_INVALID_CHANNELS);
      if (pWfx->wBitsPerSample != 0) return format_field_error(FFD_INVALID_BITS_PER_SAMPLE);
      // Earlier creations made files at other rates with a byte rate of 0;
      // they open, so that what was recorded into them is not lost.
      if (!kelwave_is_gsm_rate(pWfx->nSamplesPerSec) && pWfx->nAvgBytesPerSec != 0)
        return format_field_error(FFD_INVALID_SAMPLES_PER_SEC);
      if (!kelwave_is_gsm_rate(pWfx->nSamplesPerSec))
        TRACE_MSG("GSM 6.10 at another rate without a byte rate, as earlier creations made it");
      if (pWfx->nBlockAlign != 65) return format_field_error(FFD_INVALID_BLOCKALIGN);
      return FFD_NOERROR;
    }
    case 17:  // IMA ADPCM
      return check_fixed_format(pWfx, 1, 4, 8000, 256);
    case 288:  // CELP, CELP FB
      return check_celp_format(pWfx);
    case 85:  // MPEG layer 3
      if (pWfx->nChannels > 2) return format_field_error(FFD_INVALID_CHANNELS);
      if (pWfx->cbSize != 12) {
        TRACE_ERROR(FFD_INVALID_FORMAT, "FFD_INVALID_FORMAT: cbSize != 12");
        return FFD_INVALID_FORMAT;
      }
      return FFD_NOERROR;
    case 7175:
      return repair_7175_format(pWaveFormatEx_p);
    case 34:  // TrueSpeech
      return check_fixed_format(pWfx, 1, 1, 8000, 32);
    case 6:  // A-law
    case 7:  // mu-law
      return check_fixed_format(pWfx, 1, 8, 8000, 1);
    case 23:
      return check_fixed_format(pWfx, 1, 3, 8000, 48);
    default:
      return format_field_error(FFD_INVALID_FORMATTAG);
  }
}

// ==== Error mapping ====

// The FFD code of a multimedia error other than MMSYSERR_NOERROR, with the
// mapping traced.
static FFD_RESULT kelwave_map_mmio_error(UINT mmResult_p) {
  struct Mapping {
    UINT mmResult;
    FFD_RESULT ffdResult;
    const char *pszText;
  };
  static constexpr Mapping kMappings[] = {
      {MMIOERR_FILENOTFOUND, FFD_FILE_NOT_FOUND, "MMIOERR_FILENOTFOUND -> FFD_FILE_NOT_FOUND"},
      {MMIOERR_OUTOFMEMORY, FFD_ERROR_OUTOFMEMORY, "MMIOERR_OUTOFMEMORY -> FFD_ERROR_OUTOFMEMORY"},
      {MMIOERR_CANNOTOPEN, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTOPEN -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTCLOSE, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTCLOSE -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTREAD, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTREAD -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTWRITE, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTWRITE -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTSEEK, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTSEEK -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CANNOTEXPAND, FFD_FILE_IO_ERROR, "MMIOERR_CANNOTEXPAND -> FFD_FILE_IO_ERROR"},
      {MMIOERR_CHUNKNOTFOUND, FFD_FILE_IO_ERROR, "MMIOERR_CHUNKNOTFOUND -> FFD_FILE_IO_ERROR"},
      {MMIOERR_UNBUFFERED, FFD_FILE_IO_ERROR, "MMIOERR_UNBUFFERED -> FFD_FILE_IO_ERROR"},
      {MMIOERR_PATHNOTFOUND, FFD_INVALID_PATH, "MMIOERR_PATHNOTFOUND -> FFD_INVALID_PATH"},
      {MMIOERR_ACCESSDENIED, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_ACCESSDENIED -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_SHARINGVIOLATION, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_SHARINGVIOLATION -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_NETWORKERROR, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_NETWORKERROR -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_TOOMANYOPENFILES, FFD_ERROR_ACCESS_DENIED,
       "MMIOERR_TOOMANYOPENFILES -> FFD_ERROR_ACCESS_DENIED"},
      {MMIOERR_INVALIDFILE, FFD_ERROR_INVALIDFILE, "MMIOERR_INVALIDFILE -> FFD_ERROR_INVALIDFILE"},
  };

  for (const Mapping &m : kMappings) {
    if (m.mmResult == mmResult_p) {
      TRACE_ERROR(mmResult_p, m.pszText);
      return m.ffdResult;
    }
  }
  TRACE_ERROR(mmResult_p, "case default: no MMIOERR_ matched -> FFD_FILE_IO_ERROR");
  return FFD_FILE_IO_ERROR;
}

void KELWAVE_map_mmio_to_ffd_error_and_throw(UINT mmResult_p) {
  TRACE_ENTER("-----KELWAVE_map_mmio_to_ffd_error_and_throw(.)");
  if (mmResult_p == MMSYSERR_NOERROR) {
    TRACE_MSG("MMSYSERR_NOERROR -> no error will be thrown");
    return;
  }
  kel_throw(kelwave_map_mmio_error(mmResult_p));
}

FFD_RESULT KELWAVE_map_mmio_to_ffd_error(UINT mmResult_p) {
  return mmResult_p == MMSYSERR_NOERROR ? FFD_NOERROR : kelwave_map_mmio_error(mmResult_p);
}

// ==== Checkpoint interval ====

DWORD KELWAVE_checkpoint_interval_ms() {
  TRACE_ENTER("-----KELWAVE_checkpoint_interval_ms()");
  char szValue[16] = {};
  const DWORD dwLen = GetEnvironmentVariableA(KELWAVE_CHECKPOINT_VARIABLE, szValue, sizeof szValue);
  if (dwLen == 0) return KELWAVE_CHECKPOINT_DEFAULT_MS;
  unsigned long ulValue = 0;
  bool bValid = dwLen < sizeof szValue;
  for (DWORD i = 0; bValid && i < dwLen; ++i) {
    bValid = szValue[i] >= '0' && szValue[i] <= '9';
    if (bValid) ulValue = ulValue * 10 + static_cast<unsigned long>(szValue[i] - '0');
    if (ulValue > KELWAVE_CHECKPOINT_MAX_MS) bValid = false;
  }
  if (!bValid) {
    TRACE_WARN("Invalid checkpoint interval: default taken");
    return KELWAVE_CHECKPOINT_DEFAULT_MS;
  }
  TRACE_VALUE("checkpoint interval ms", "%lu", ulValue);
  return static_cast<DWORD>(ulValue);
}

// ==== Encryption switch ====

DWORD KELWAVE_check_encryption_enabled(BYTE *pbyEncryptionValue_p) {
  TRACE_ENTER("-----KELWAVE_check_encryption_enabled(.)");
  char szValue[100] = {};
  const DWORD dwLen = GetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, szValue, sizeof szValue);
  if (dwLen == 0) {
    TRACE_MSG("No encryption enabled");
    return 0;
  }
  // A value that does not fit the buffer, or has no "_" between a process id
  // and a value, cannot be read as "pid_value".
  const char *pszUnderscore = std::strchr(szValue, '_');
  if (dwLen >= sizeof szValue || pszUnderscore == nullptr ||
      std::strspn(szValue, "_") == std::strlen(szValue)) {
    TRACE_WARN("Invalid encryption value: token");
    return 0;
  }
  const long long llProcessId = std::strtoll(szValue, nullptr, 10);
  if (llProcessId != static_cast<long long>(GetCurrentProcessId())) {
    TRACE_MSG("Not the correct process id");
    return 0;
  }
  const char *pszValue = pszUnderscore + 1;
  if (std::strlen(pszValue) > 3) {
    TRACE_WARN("Invalid encryption value: value");
    return 0;
  }
  const long lValue = std::strtol(pszValue, nullptr, 10);
  *pbyEncryptionValue_p = static_cast<BYTE>(lValue & 0xFF);
  TRACE_MSG("Encryption enabled");
  return 1;
}
