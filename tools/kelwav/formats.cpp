#include "formats.h"

#include <cctype>
#include <cstdio>

namespace kelwav {

namespace {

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

std::optional<uint16_t> parse_format_code(const std::string &text) {
  const std::string t = lower(text);
  for (const FormatCode *f = kCodes; f->name; ++f)
    if (t == f->name) return f->code;
  if (t == "a-law") return FFD_FORMAT_ALAW;
  if (t == "mu-law" || t == "ulaw") return FFD_FORMAT_MULAW;
  if (t == "gsm610") return FFD_FORMAT_GSM610;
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
  std::snprintf(buf, sizeof buf, "%s (0x%04X)", name ? name : "unknown", tag);
  return buf;
}

FFD_OPEN_INFO make_open_info(const NewFormatRequest &r) {
  FFD_OPEN_INFO oi{};
  oi.wFormatTag = r.code;
  oi.nChannels = static_cast<uint16_t>(r.channels.value_or(1));
  oi.nSamplesPerSec = r.rate.value_or(r.code == FFD_FORMAT_PCM ? 16000 : 8000);
  if (r.code == FFD_FORMAT_PCM) {
    oi.wBitsPerSample = static_cast<uint16_t>(r.bits.value_or(16));
    const uint32_t align = r.blockAlign.value_or(oi.wBitsPerSample / 8u * oi.nChannels);
    oi.nBlockAlign = static_cast<uint16_t>(align);
    oi.nAvgBytesPerSec = oi.nBlockAlign * oi.nSamplesPerSec;
  } else if (r.code == FFD_FORMAT_SPEEX) {
    // Narrow-band speex in the two block sizes the driver knows.
    oi.nBlockAlign = static_cast<uint16_t>(r.blockAlign.value_or(103));
    oi.wBitsPerSample = static_cast<uint16_t>(r.bits.value_or(0));
    oi.nAvgBytesPerSec = oi.nBlockAlign == 103 ? 2575 : 1225;
  } else {
    oi.wBitsPerSample = static_cast<uint16_t>(r.bits.value_or(0));
    oi.nBlockAlign = static_cast<uint16_t>(r.blockAlign.value_or(0));
  }
  return oi;
}

}  // namespace kelwav
