/*
 * FORMATS.h - the codings the wave driver knows, one row per FFD format
 * code: the format tag, the fixed parameters, the block, the samples per
 * block, the extra bytes of the format record and the checks of a new
 * file's open info and of an opened file's format record. Everything the
 * driver does differently per coding is looked up here.
 */
#ifndef KEL_KELWAVE_FORMATS_H
#define KEL_KELWAVE_FORMATS_H

#include <cstdint>

#include "FFDBASE.h"
#include "ffd.h"
#include "kelplatform.h"

// The highest PCM sample rate taken (the highest that recorders make). A
// header with a rate of megahertz is damaged: its rebuilt header, whose
// byte rate follows the rate, would be one that peers refuse.
#define KELWAVE_MAX_PCM_SAMPLES_PER_SEC 768000u

// The bytes of a new file's RIFF, fmt, fact and data chunk headers with a
// format record of no extra bytes: the header of a file is this and the
// extra bytes of its coding.
#define KELWAVE_SKELETON_SIZE 58u

// Most extra bytes a format record the driver writes from its members has.
#define KELWAVE_MAX_WRITTEN_EXTRA_BYTES 14u

// What a row says of its coding beyond its fields.
#define KELWAVE_FORMAT_NEW_FILES 0x01u    // FFDCreateFile makes files of it
#define KELWAVE_FORMAT_HOST_RECORD 0x02u  // a new file has the host's five parameters
#define KELWAVE_FORMAT_FRAMES 0x04u       // block alignment and byte rate follow from channels, bits, rate
#define KELWAVE_FORMAT_HALF_RATE_BYTES 0x08u  // the record written has a byte rate of half the rate
#define KELWAVE_FORMAT_STORED_RECORD 0x10u    // written again only as the record the file was stored with
#define KELWAVE_FORMAT_EXTENSIBLE 0x20u       // also taken as the sub-format of an extensible record
// Frames of varying size: the record's block alignment is no byte grid of
// the data, whose grid is one byte.
#define KELWAVE_FORMAT_FREE_FRAMES 0x40u

// A sample rate of a coding with the byte rate that goes with it.
struct KELWAVE_RATE {
  DWORD dwSamplesPerSec = 0;
  DWORD dwAvgBytesPerSec = 0;
};

// A block size of a coding with modes (speex): the byte rate and the mode
// number of the extra bytes follow from it.
struct KELWAVE_MODE {
  WORD wBlockAlign = 0;
  DWORD dwAvgBytesPerSec = 0;
  DWORD dwMode = 0;
};

// Another format tag that opened files carry for a coding, with the text
// traced when a file has it.
struct KELWAVE_TAG_ALIAS {
  WORD wTag = 0;
  const char *pszCaution = nullptr;
};

// One coding. A field of 0 holds no fixed value: the host's open info or
// the opened file gives it, or the flags say how it follows.
struct KELWAVE_FORMAT {
  WORD wCode = 0;  // FFD format code (m_byCodtype)
  WORD wTag = 0;   // format tag of the record the driver writes
  const char *pszName = nullptr;
  DWORD dwFlags = 0;  // KELWAVE_FORMAT_...
  WORD wChannels = 0;
  WORD wBitsPerSample = 0;
  WORD wBlockAlign = 0;         // bytes per block
  KELWAVE_RATE aRates[3] = {};  // the rates taken; the first stands in for one not listed
  KELWAVE_MODE aModes[2] = {};  // the block sizes of a coding with modes, the only ones written
  KELWAVE_TAG_ALIAS aAliases[2] = {};
  DWORD dwSamplesPerBlock = 0;         // samples one block decodes to; 0: counted from the byte rate
  WORD wExtraBytes = 0;                // cbSize of the record written; the header size follows
  const char *pszExtraText = nullptr;  // trace text of a failed write of the extra bytes
  // The extra bytes of the record written (wExtraBytes of them); none: zeros.
  void (*pfnPutExtra)(const KELWAVE_FORMAT &row_p, const WAVEFORMATEX &wfx_p, BYTE *pbyExtra_p) = nullptr;
  // The check of a new file's open info; none: every value is taken.
  FFD_RESULT (*pfnCheckOpenInfo)(const KELWAVE_FORMAT &row_p, const FFD_OPEN_INFO &info_p) = nullptr;
  // The check of an opened file's format record: 0 or the code of the first
  // failed test, which the caller traces (a repair traces what it repairs).
  FFD_RESULT (*pfnCheckRecord)(const KELWAVE_FORMAT &row_p, WAVEFORMATEX *pWfx_p) = nullptr;
};

// The row of an FFD format code; null for a code the driver does not know.
const KELWAVE_FORMAT *KELWAVE_format_of_code(WORD wCode_p);

// The row of an opened file's format record, as its tag says: the row of
// the tag or of one of its aliases, of a tag that several codings share the
// one of the record's block alignment, of an extensible record its
// sub-format's. Null for a tag no coding has. *ppszCaution_p, when asked,
// gets the text to trace for an alias, else null. Traces nothing.
const KELWAVE_FORMAT *KELWAVE_format_of_record(const WAVEFORMATEX *pWfx_p,
                                               const char **ppszCaution_p = nullptr);

// The listed rate of a row, or null.
const KELWAVE_RATE *KELWAVE_format_rate(const KELWAVE_FORMAT &row_p, DWORD dwSamplesPerSec_p);

// The mode of a row's block size, or null (also for a row without modes).
const KELWAVE_MODE *KELWAVE_format_mode(const KELWAVE_FORMAT &row_p, WORD wBlockAlign_p);
inline bool KELWAVE_format_has_modes(const KELWAVE_FORMAT &row_p) { return row_p.aModes[0].wBlockAlign != 0; }

// The sample information of a new file of the row's coding for the host's
// open info (which passed KELWAVE_check_open_info).
FFD_SAMPINFO KELWAVE_new_file_sampinfo(const KELWAVE_FORMAT &row_p, const FFD_OPEN_INFO &info_p);

// The format record, without its extra bytes, that the driver writes for
// the sample information; FFD_INVALID_FORMATTAG, untraced, for a coding
// whose record it cannot write (no row, or KELWAVE_FORMAT_STORED_RECORD).
FFD_RESULT KELWAVE_record_of_sampinfo(const KELWAVE_FORMAT *pRow_p, const FFD_SAMPINFO &sampinfo_p,
                                      WAVEFORMATEX *pWfx_p);

// The wExtraBytes extra bytes of the row's record written as wfx_p.
void KELWAVE_put_extra_bytes(const KELWAVE_FORMAT &row_p, const WAVEFORMATEX &wfx_p, BYTE *pbyExtra_p);

// Samples one block decodes to for the sample information, 0 where the
// fact chunk is counted from the byte rate.
DWORD KELWAVE_samples_per_block(const KELWAVE_FORMAT *pRow_p, const FFD_SAMPINFO &sampinfo_p);

// Bytes of the header of a file of the coding (RIFF, fmt, fact and the data
// chunk's header); an unknown coding has a record without extra bytes.
DWORD KELWAVE_header_size(const KELWAVE_FORMAT *pRow_p);

// Format checks: 0 or the FFD code of the first failed test.
FFD_RESULT KELWAVE_check_open_info(const FFD_OPEN_INFO *lpffdOpenInfo_p);
FFD_RESULT KELWAVE_check_wave_format(WAVEFORMATEX *pWaveFormatEx_p);
// The format tag (1 PCM, 6 A-law, 7 mu-law) of an extensible record (tag
// 0xFFFE, the extension complete) whose sub-format is that coding with
// parameters the driver takes for it; 0 for every other record, which
// keeps the tag's LPC BB meaning. Traces nothing.
WORD KELWAVE_extensible_sub_format(const WAVEFORMATEX *pWfx_p);

#endif
