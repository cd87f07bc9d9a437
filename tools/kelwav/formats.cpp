/*
 * Translates between the driver's format codes, the format records stored in files and the words
 * shown to a user, without calling the driver. Records are raw little-endian bytes: tag at offset
 * 0, channels at 2, rate at 4, average bytes at 8, block alignment at 12, bits at 14 and the size
 * of the extra bytes at 16. Refusal texts and record comparison first resolve an extensible record
 * to its sub-format's tag. The driver's limits are written out here, so they have to be kept in
 * step with it.
 */
#include "formats.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "byteorder.h"

namespace kelwav {

namespace {

// The row with the null name ends the lookup loops and must stay last. Names have to be lower
// case, because parse_format_code lowers its input before comparing. Two rows share tag 0x0120, so
// a tag alone does not identify a code.
constexpr FormatCode kCodes[] = {
    {FFD_FORMAT_PCM, "pcm", "PCM", 0x0001, true},
    {FFD_FORMAT_LPC_BB, "lpc-bb", "LPC BB speech codec", 0x0098, true},
    {FFD_FORMAT_CELP, "celp", "CELP, 24-byte blocks", 0x0120, true},
    {FFD_FORMAT_GSM610, "gsm", "GSM 6.10", 0x0031, true},
    {FFD_FORMAT_IMA_ADPCM, "ima-adpcm", "IMA ADPCM", 0x0011, true},
    {FFD_FORMAT_CELP_FB, "celp-fb", "CELP FB, 40-byte blocks", 0x0120, true},
    {FFD_FORMAT_MPEGLAYER3, "mp3", "MPEG layer 3", 0x0055, false},
    {FFD_FORMAT_131, "c131", "18-byte blocks at 8000 or 11025 Hz", 0x1C07, true},
    {FFD_FORMAT_TRUESPEECH, "truespeech", "TrueSpeech", 0x0022, false},
    {FFD_FORMAT_ALAW, "alaw", "A-law", 0x0006, true},
    {FFD_FORMAT_MULAW, "mulaw", "mu-law", 0x0007, true},
    {FFD_FORMAT_135, "c135", "3-bit coding at 8000 Hz", 0x0017, true},
    {FFD_FORMAT_SPEEX, "speex", "speex", 0x7258, true},
    {FFD_FORMAT_29273, "c29273", "format 29273", 0x7259, false},
    {0, nullptr, nullptr, 0, false},
};

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const FormatCode *format_codes() { return kCodes; }

const FormatCode *find_format_code(uint16_t code) {
  for (const FormatCode *f = kCodes; f->name; ++f)
    if (f->code == code) return f;
  return nullptr;
}

// Tries the table's names, then the aliases, then a decimal number. A number is not looked up in
// the table, so a code without a row is accepted too.
std::optional<uint16_t> parse_format_code(const std::string &text) {
  const std::string t = lower(text);
  for (const FormatCode *f = kCodes; f->name; ++f)
    if (t == f->name) return f->code;
  if (t == "a-law") return FFD_FORMAT_ALAW;
  if (t == "mu-law" || t == "ulaw") return FFD_FORMAT_MULAW;
  if (t == "gsm610") return FFD_FORMAT_GSM610;
  // Allowing only digits, at most five, keeps std::stoul from throwing. 65536 still gets this far
  // and is turned away by the range test.
  if (!t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long v = std::stoul(t);
    if (v <= 0xFFFF) return static_cast<uint16_t>(v);
  }
  return std::nullopt;
}

std::string format_title(uint16_t code) {
  const FormatCode *f = find_format_code(code);
  return f ? f->title : "unknown";
}

std::string format_tag_text(uint16_t tag) {
  const char *name = nullptr;
  switch (tag) {
    case 0x0001: name = "PCM"; break;
    case 0x0006: name = "A-law"; break;
    case 0x0007: name = "mu-law"; break;
    case 0x0011: name = "IMA ADPCM"; break;
    case 0x0017: name = "3-bit coding"; break;
    case 0x0022: name = "TrueSpeech"; break;
    case 0x0031: name = "GSM 6.10"; break;
    case 0x0055: name = "MPEG layer 3"; break;
    case 0x0069: name = "LPC BB (old tag)"; break;
    case 0x0098: name = "LPC BB"; break;
    case 0x0120: name = "CELP"; break;
    case 0x1C07: name = "18-byte block coding"; break;
    case 0x7258: name = "speex"; break;
    case 0x7259: name = "format 29273"; break;
    case 0xFFFE: name = "LPC BB (development tag)"; break;
    default: break;
  }
  char buf[64];
  // The tag in parentheses has to stay at the end, as in "IMA ADPCM (0x0011)", because
  // format_record_text cuts the text at the last opening parenthesis.
  std::snprintf(buf, sizeof buf, "%s (0x%04X)", name ? name : "unknown", tag);
  return buf;
}

namespace {

uint16_t fmt16(const std::vector<uint8_t> &b, size_t o) { return kel_get_le16(&b[o]); }
uint32_t fmt32(const std::vector<uint8_t> &b, size_t o) { return kel_get_le32(&b[o]); }

// The tag of an extensible record's sub-format when its GUID is one of
// the tag-based ones ({tag-0000-0010-8000-00AA00389B71}), else 0.
uint16_t extensible_sub_tag(const std::vector<uint8_t> &fmt) {
  static const uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // The GUID fills bytes 24 to 39, hence the 40 bytes in all and at least 22 extra bytes after the
  // 18-byte base.
  if (fmt.size() < 40 || fmt16(fmt, 0) != 0xFFFE || fmt16(fmt, 16) < 22) return 0;
  // The last 12 bytes of the GUID are compared; its first four hold the tag, so 01 00 00 00 there
  // means PCM.
  if (std::memcmp(fmt.data() + 28, kGuidTail, sizeof kGuidTail) != 0) return 0;
  const uint32_t tag = fmt32(fmt, 24);
  // A larger value gives 0 instead of being cut to 16 bits, where 0x10001 would pass for PCM.
  return tag <= 0xFFFF ? static_cast<uint16_t>(tag) : 0;
}

// The highest PCM rate the driver takes for a new file.
constexpr uint32_t kMaxPcmRate = 768000;

// Names the first obstacle found, with the channel limit tested ahead of the tag's own rules. Mono
// mu-law at 16000 Hz gives "mu-law at 16000 Hz is not supported by the driver (8000 Hz only)". An
// empty string means that no obstacle is known here, not that the driver will accept the format.
std::string reason(uint16_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
  const std::string driver = " not supported by the driver";
  if (channels > 2) return std::to_string(channels) + " channels are" + driver;
  switch (tag) {
    case 0x0001:
      if (bits != 8 && bits != 16)
        return std::to_string(bits) + "-bit PCM is" + driver + " (8 or 16 bits only)";
      return {};
    case 0x0003: return std::to_string(bits) + "-bit floating-point PCM is" + driver;
    case 0x0006:
    case 0x0007: {
      const std::string name = tag == 6 ? "A-law" : "mu-law";
      if (channels != 1)
        return name + " with " + std::to_string(channels) + " channels is" + driver + " (mono only)";
      if (rate != 8000) return name + " at " + std::to_string(rate) + " Hz is" + driver + " (8000 Hz only)";
      if (bits != 8) return std::to_string(bits) + "-bit " + name + " is" + driver + " (8 bits only)";
      return {};
    }
    default: return {};
  }
}

}  // namespace

std::string format_record_text(const std::vector<uint8_t> &fmt) {
  // A record too short to hold a tag is shown as tag 0, "unknown (0x0000)".
  if (fmt.size() < 2) return format_tag_text(0);
  const uint16_t tag = fmt16(fmt, 0);
  // 0xFFFE also serves as LPC BB's development tag, so a record without the full extension is
  // shown under that name, not as extensible.
  if (tag != 0xFFFE || fmt.size() < 40 || fmt16(fmt, 16) < 22) return format_tag_text(tag);
  const uint16_t sub = extensible_sub_tag(fmt);
  std::string name = "other sub-format";
  if (sub == 0x0003) {
    name = "floating-point PCM";
  } else if (sub != 0) {
    name = format_tag_text(sub);
    // Searching from the end removes only the number: "LPC BB (old tag) (0x0069)" keeps its "(old
    // tag)".
    name = name.substr(0, name.rfind(" ("));
  }
  return "extensible, " + name + " (0xFFFE)";
}

std::string unsupported_format_reason(const std::vector<uint8_t> &fmt) {
  if (fmt.size() < 16) return {};
  uint16_t tag = fmt16(fmt, 0);
  if (tag == 0xFFFE) {
    tag = extensible_sub_tag(fmt);
    // Without a tag-based sub-format there is nothing to judge, so no reason is given.
    if (tag == 0) return {};
  }
  const std::string r = reason(tag, fmt16(fmt, 2), fmt32(fmt, 4), fmt16(fmt, 14));
  // Tags 0x0069, 0x0098 and 0x0120 are let through by number, whatever the lookup answers for
  // them, so they never get the general text below.
  if (!r.empty() || find_format_code(tag) || tag == 0x0069 || tag == 0x0098 || tag == 0x0120) return r;
  return "format tag " + format_tag_text(tag) + " is not supported by the driver";
}

std::string unsupported_open_info_reason(const FFD_OPEN_INFO &info) {
  // For A-law and mu-law only a rate of 0 gets a text. Any other request returns an empty string,
  // and Dictation::create then looks for a cause in the file system.
  if (info.wFormatTag == FFD_FORMAT_ALAW || info.wFormatTag == FFD_FORMAT_MULAW)
    return info.nSamplesPerSec == 0 ? "a rate of 0 Hz is not supported by the driver (8000 Hz only)"
                                    : std::string();
  if (info.wFormatTag != FFD_FORMAT_PCM) return {};
  std::string r = reason(0x0001, info.nChannels, info.nSamplesPerSec, info.wBitsPerSample);
  // The rate is tested last, so a fault in channels or bits is the one reported. 768000 Hz passes
  // and 768001 Hz does not.
  if (r.empty() && (info.nSamplesPerSec == 0 || info.nSamplesPerSec > kMaxPcmRate))
    r = "a rate of " + std::to_string(info.nSamplesPerSec) +
        " Hz is not supported by the driver (PCM takes 1 to " + std::to_string(kMaxPcmRate) + " Hz)";
  return r;
}

// Returns 0 when the count is unknown or the coding is neither IMA ADPCM nor GSM 6.10. A mono IMA
// block of 256 bytes without a stored count gives (256 - 4) * 2 / 1 + 1 = 505. The test before
// that formula prevents a division by zero channels and an unsigned wrap when the block is no
// larger than its header.
uint32_t samples_per_block(const std::vector<uint8_t> &fmt) {
  if (fmt.size() < 16) return 0;
  const uint16_t tag = fmt16(fmt, 0), channels = fmt16(fmt, 2), blockAlign = fmt16(fmt, 12);
  if (tag != 0x0011 && tag != 0x0031) return 0;
  // A nonzero count stored in the extra bytes wins over the computed one; it is read only if the
  // record is long enough and declares at least 2 extra bytes.
  if (fmt.size() >= 20 && fmt16(fmt, 16) >= 2 && fmt16(fmt, 18) != 0) return fmt16(fmt, 18);
  // IMA ADPCM: a header of 4 bytes per channel holds the first sample, the
  // rest two samples per byte and channel. GSM 6.10: 320 samples in 65 bytes.
  if (tag == 0x0011)
    return channels && blockAlign > 4u * channels ? (blockAlign - 4u * channels) * 2u / channels + 1 : 0;
  return blockAlign == 65 ? 320 : 0;
}

// Gives the same four values as AudioFormat::granularity, but straight from a record. A block
// alignment of 0 becomes 1, and a record under 16 bytes gives a default Granularity.
Granularity granularity_of_record(const std::vector<uint8_t> &fmt) {
  if (fmt.size() < 16) return {};
  const uint16_t blockAlign = fmt16(fmt, 12);
  return {blockAlign ? blockAlign : 1u, fmt32(fmt, 8), fmt32(fmt, 4), samples_per_block(fmt)};
}

namespace {

// The coding of a record as the driver opens it.
uint16_t coding_of(const std::vector<uint8_t> &fmt) {
  const uint16_t tag = fmt16(fmt, 0);
  if (tag == 0xFFFE) {
    // Resolving the sub-format makes an extensible PCM record equal to a plain PCM one when two
    // files are compared.
    if (const uint16_t sub = extensible_sub_tag(fmt)) return sub;
    return 0x0098;  // LPC BB's development tag
  }
  return tag == 0x0069 ? 0x0098 : tag;
}

// A frame of PCM, A-law or mu-law is channels times the bytes of a sample,
// whatever the record's block alignment says (the driver reads it so).
uint32_t block_of(const std::vector<uint8_t> &fmt, uint16_t coding) {
  // Bits are rounded up to whole bytes: 12-bit stereo counts as 2 * ((12 + 7) / 8) = 4 bytes.
  if (coding == 0x0001 || coding == 0x0006 || coding == 0x0007)
    return fmt16(fmt, 2) * ((fmt16(fmt, 14) + 7u) / 8u);
  return fmt16(fmt, 12);
}

}  // namespace

// An empty result means that no compared field differs. The average byte rate is not compared, and
// block sizes are taken from block_of, so a differing alignment field in PCM records goes
// unreported.
std::vector<std::string> format_differences(const std::vector<uint8_t> &source,
                                            const std::vector<uint8_t> &target) {
  if (source.size() < 16 || target.size() < 16) return {"the format record: too short to tell"};
  std::vector<std::string> out;
  // Adds a line only when the values differ, such as "the sample rate: 8000 Hz against 16000 Hz".
  const auto differ = [&](const char *what, uint64_t a, uint64_t b, const char *unit) {
    if (a != b)
      out.push_back(std::string("the ") + what + ": " + std::to_string(a) + unit + " against " +
                    std::to_string(b) + unit);
  };
  const uint16_t codingS = coding_of(source), codingT = coding_of(target);
  if (codingS != codingT) {
    out.push_back("the coding: " + format_record_text(source) + " against " + format_record_text(target));
    return out;  // the other fields mean other things then
  }
  differ("channels", fmt16(source, 2), fmt16(target, 2), "");
  differ("sample rate", fmt32(source, 4), fmt32(target, 4), " Hz");
  differ("bits per sample", fmt16(source, 14), fmt16(target, 14), "");
  // The frames of MPEG layer 3 vary in size: its block alignment is no grid.
  if (codingS != 0x0055) differ("block size", block_of(source, codingS), block_of(target, codingT), " bytes");
  // Codings without a known count give 0 on both sides, so nothing is added for them.
  differ("samples per block", samples_per_block(source), samples_per_block(target), "");
  return out;
}

// Fills in what the request leaves open: mono, and 16000 Hz for PCM or 8000 Hz for other codings.
// wFormatTag receives the driver's format code here, not the tag a file stores.
FFD_OPEN_INFO make_open_info(const NewFormatRequest &r) {
  FFD_OPEN_INFO oi{};
  oi.wFormatTag = r.code;
  oi.nChannels = static_cast<uint16_t>(r.channels.value_or(1));
  oi.nSamplesPerSec = r.rate.value_or(r.code == FFD_FORMAT_PCM ? 16000 : 8000);
  if (r.code == FFD_FORMAT_PCM) {
    oi.wBitsPerSample = static_cast<uint16_t>(r.bits.value_or(16));
    // 16-bit stereo gives 16 / 8 * 2 = 4 bytes, and at 16000 Hz an average of 64000 bytes per
    // second. An explicit block alignment replaces the computed one and also changes that average.
    const uint32_t align = r.blockAlign.value_or(oi.wBitsPerSample / 8u * oi.nChannels);
    oi.nBlockAlign = static_cast<uint16_t>(align);
    oi.nAvgBytesPerSec = oi.nBlockAlign * oi.nSamplesPerSec;
  } else if (r.code == FFD_FORMAT_SPEEX) {
    // Narrow-band speex in the two block sizes the driver knows.
    oi.nBlockAlign = static_cast<uint16_t>(r.blockAlign.value_or(103));
    oi.wBitsPerSample = static_cast<uint16_t>(r.bits.value_or(0));
    // Any block size other than 103 gets the lower rate.
    oi.nAvgBytesPerSec = oi.nBlockAlign == 103 ? 2575 : 1225;
  } else {
    // For the remaining codings, bits and block alignment stay 0 unless requested, and the average
    // byte rate keeps the 0 it was initialised with.
    oi.wBitsPerSample = static_cast<uint16_t>(r.bits.value_or(0));
    oi.nBlockAlign = static_cast<uint16_t>(r.blockAlign.value_or(0));
  }
  return oi;
}

}  // namespace kelwav
