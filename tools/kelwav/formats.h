// The driver's format codes as the tool names them, and the open info of a
// new dictation built from the command line.
#ifndef KELWAV_FORMATS_H
#define KELWAV_FORMATS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "ffd.h"

namespace kelwav {

struct FormatCode {
  uint16_t code;
  const char *name;    // short name accepted by --format
  const char *title;   // what the coding is
  uint16_t formatTag;  // the tag written into the file
  bool creatable;      // new files can be made in it
};

// The known codes, ended by an entry with code 0.
const FormatCode *format_codes();
const FormatCode *find_format_code(uint16_t code);
// Looks up a code by number ("8") or name ("gsm"), without case.
std::optional<uint16_t> parse_format_code(const std::string &text);
// "GSM 6.10" for a code, "unknown" otherwise.
std::string format_title(uint16_t code);
// A format tag's name as wave files know it ("GSM 6.10 (0x0031)").
std::string format_tag_text(uint16_t tag);
// The same for a whole format record (fmt chunk body or stored record): an
// extensible record is named by its sub-format ("extensible, PCM (0xFFFE)").
std::string format_record_text(const std::vector<uint8_t> &fmt);
// Why the driver refuses a file of this format record, in words
// ("24-bit PCM is not supported by the driver"); empty when nothing in the
// record explains it.
std::string unsupported_format_reason(const std::vector<uint8_t> &fmt);
// The same for the format of a new file as kelwav asks for it.
std::string unsupported_open_info_reason(const FFD_OPEN_INFO &info);

// Samples one block of a format record decodes to, for the codings of
// blocks of a fixed number of samples (IMA ADPCM, GSM 6.10): the record's
// own count, else the one its block size gives; 0 for every other record.
uint32_t samples_per_block(const std::vector<uint8_t> &fmt);
// The block and times of a format record as read from a file.
Granularity granularity_of_record(const std::vector<uint8_t> &fmt);

// Where the bytes of the format record `source` mean other than those of
// `target`, field by field in words ("the sample rate: 16000 Hz against
// 8000 Hz"); empty when the audio of one can be recorded into the other.
// The coding is an extensible record's sub-format and a tag's as the
// driver reads it (LPC BB's other tags); the fields are those that decide
// what the bytes mean (channels, rate, bits, block size, samples per
// block), not the byte rate, which other programs fill wrongly.
std::vector<std::string> format_differences(const std::vector<uint8_t> &source,
                                            const std::vector<uint8_t> &target);

// The open info of a new file. Only PCM and speex read the other fields;
// the driver derives the rest itself for the fixed codings.
struct NewFormatRequest {
  uint16_t code = FFD_FORMAT_PCM;
  std::optional<uint32_t> rate, channels, bits, blockAlign;
};
FFD_OPEN_INFO make_open_info(const NewFormatRequest &r);

}  // namespace kelwav

#endif
