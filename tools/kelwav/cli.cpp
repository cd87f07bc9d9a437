/*
 * Turns the words of a command line into options, operands and numbers, and converts between
 * bytes, samples and time. Args sorts the words first; the parse functions then read the option
 * texts it hands out. Positions and lengths deal with their own keywords and pass the rest to
 * parse_amount, which takes the unit from the text, converts through Granularity and rounds to the
 * block. A malformed amount raises UsageError, one the format cannot convert a plain ToolError.
 * Granularity follows the samples per block when that is set, and the stated byte rate otherwise.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kelwav {

namespace {

bool contains(const std::vector<std::string> &list, const std::string &s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Strictly parsed decimal without sign; false on anything else or overflow.
bool parse_u64(const std::string &text, uint64_t &out) {
  // Nineteen digits stay below 2^64, so the loop cannot overflow. Leading zeros count towards the
  // limit.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// A decimal number with an optional fraction ("1", "1.5", ".5"); no sign,
// no exponent.
bool parse_decimal(const std::string &text, double &out) {
  if (text.empty() || text.size() > 30) return false;
  bool digits = false, dot = false;
  // Checking the characters first keeps signs, exponents, hexadecimal and "inf" from strtod, which
  // would accept them. "1." passes, a lone "." does not.
  for (char c : text) {
    if (c >= '0' && c <= '9') digits = true;
    else if (c == '.' && !dot) dot = true;
    else return false;
  }
  if (!digits) return false;
  out = std::strtod(text.c_str(), nullptr);
  return std::isfinite(out);
}

// "[[hh:]mm:]ss[.frac]" as sox writes times: seconds, false when malformed.
bool parse_clock(const std::string &text, double &seconds) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
    parts.push_back(text.substr(start, colon - start));
  parts.push_back(text.substr(start));
  if (parts.size() < 2 || parts.size() > 3) return false;
  double ss = 0;
  // parse_decimal must come first: it refuses an empty part, on which front() would be undefined.
  if (!parse_decimal(parts.back(), ss) || ss >= 60 || parts.back().front() == '.') return false;
  uint64_t mm = 0, hh = 0;
  if (!parse_u64(parts[parts.size() - 2], mm)) return false;
  // Minutes are held below 60 only when hours are given: "90:00" is 5400 seconds, while "1:90:00"
  // is refused. "1:02:03.5" gives 3723.5.
  if (parts.size() == 3) {
    if (!parse_u64(parts[0], hh) || mm >= 60 || hh > 1000000) return false;
  } else if (mm > 60000000) {
    return false;
  }
  seconds = static_cast<double>(hh) * 3600 + static_cast<double>(mm) * 60 + ss;
  return true;
}

// The forms an amount may take, for the message about a malformed one.
const char kAmountForms[] =
    " (seconds as 2.5, [[hh:]mm:]ss[.frac] as 1:30.5, milliseconds as 1500ms, samples as 8000s, bytes as 4000b)";

bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Walks the words once, and each becomes an operand, a flag or an option with its value; the first
// one that fits nowhere throws. A repeated flag is accepted, a repeated value option is not.
Args::Args(std::vector<std::string> argv, const std::vector<std::string> &valueOptions,
           const std::vector<std::string> &flagOptions) {
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string &a = argv[i];
    if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
      operands_.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = a, inlineValue;
    bool hasInline = false;
    // Only names with two dashes are split, at the first '=': "--from=a=b" has the value "a=b". A
    // word such as "-o=x" is looked up whole.
    if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      inlineValue = a.substr(eq + 1);
      hasInline = true;
    }
    if (contains(valueOptions, name)) {
      // Which of two values was meant cannot be told; neither is taken.
      for (const auto &[given, v] : values_)
        if (given == name)
          throw UsageError("option " + name + " given twice ('" + v + "' and another value)");
      if (hasInline) {
        values_.emplace_back(name, inlineValue);
      } else {
        if (i + 1 >= argv.size()) throw UsageError("option " + name + " needs a value");
        // The next word is taken whatever it looks like, so "--at -0:05" works; the increment
        // keeps it from being read again as an option.
        values_.emplace_back(name, argv[++i]);
      }
    } else if (contains(flagOptions, name) && !hasInline) {
      flags_.push_back(name);
    } else {
      throw UsageError("unknown option " + a);
    }
  }
}

bool Args::flag(const std::string &name) const { return contains(flags_, name); }

std::optional<std::string> Args::value(const std::string &name) const {
  std::optional<std::string> last;
  for (const auto &[n, v] : values_)
    if (n == name) last = v;
  return last;
}

void Args::expect_operands(size_t n, const char *what) const {
  if (operands_.size() < n) throw UsageError(std::string("missing ") + what);
  if (operands_.size() > n) throw UsageError("unexpected argument " + operands_[n]);
}

void Args::expect_operands_at_least(size_t n, const char *what) const {
  if (operands_.size() < n) throw UsageError(std::string("missing ") + what);
}

// The result may be 0 for an amount that was not zero, when it is less than one block, so callers
// that need some audio must test for it.
uint32_t parse_amount(const std::string &text, const Granularity &g, const char *what) {
  const uint32_t align = g.blockAlign ? g.blockAlign : 1;
  uint64_t bytes = 0, samples = 0;
  double seconds = 0;
  enum { kBytes, kSamples, kTime } unit = kTime;
  const auto bad = [&] { return UsageError(std::string("bad ") + what + " '" + text + "'" + kAmountForms); };
  // The order of these tests matters: "1500ms" also ends in "s", so milliseconds are tried before
  // samples.
  if (text.find(':') != std::string::npos) {
    if (!parse_clock(text, seconds)) throw bad();
  } else if (ends_with(text, "ms")) {
    double ms = 0;
    if (!parse_decimal(text.substr(0, text.size() - 2), ms)) throw bad();
    seconds = ms / 1000.0;
  } else if (ends_with(text, "s")) {
    // As sox counts: whole samples (of every channel at once).
    if (!parse_u64(text.substr(0, text.size() - 1), samples)) {
      // Parsed only to choose the message: "2.5s" gets the hint about whole samples, "xs" the
      // general list of forms.
      double dummy = 0;
      if (parse_decimal(text.substr(0, text.size() - 1), dummy))
        throw UsageError(std::string("bad ") + what + " '" + text +
                         "': a count of samples (the s suffix) is whole; " +
                         "give seconds without a suffix (" + text.substr(0, text.size() - 1) + ")");
      throw bad();
    }
    unit = kSamples;
  } else if (ends_with(text, "b")) {
    if (!parse_u64(text.substr(0, text.size() - 1), bytes)) throw bad();
    unit = kBytes;
  } else if (!parse_decimal(text, seconds)) {
    throw bad();
  }
  // Zero needs no rate, so it is answered before the checks that refuse formats without one.
  if ((unit == kSamples && samples == 0) || (unit == kTime && seconds == 0)) return 0;
  if (unit == kSamples) {
    if (!g.counted())
      throw ToolError(std::string("cannot convert the ") + what + " '" + text +
                      "' to bytes: the format has no byte rate; give bytes (as 4000b)");
    // Bounding the count before the conversion keeps its 64-bit product of two 32-bit factors from
    // wrapping.
    if (samples > UINT32_MAX) throw UsageError(std::string(what) + " '" + text + "' is too large");
    bytes = g.bytes_of_samples(samples);
  } else if (unit == kTime) {
    if (!g.timed())
      throw ToolError(std::string("cannot convert the ") + what + " '" + text +
                      "' to bytes: the format has no byte rate; give bytes (as 4000b)");
    // The small addend makes up for binary fractions: 0.29 s at 100 bytes a second comes out just
    // below 29 and would otherwise floor to 28.
    const double b = std::floor(seconds * g.bytes_per_second() + 1e-9);
    // Tested while still a double, because casting a value too large for the integer type is
    // undefined.
    if (b > 4294967295.0) throw UsageError(std::string(what) + " '" + text + "' is too large");
    bytes = static_cast<uint64_t>(b);
  }
  if (bytes > UINT32_MAX) throw UsageError(std::string(what) + " '" + text + "' is too large");
  return static_cast<uint32_t>(bytes - bytes % align);
}

// Only a position counted back is checked against endValue; any other may lie past the end, and
// the caller must compare. A lone "=" or "-" reaches parse_amount and is refused there.
uint32_t parse_position(const std::string &text, const Granularity &g, uint32_t endValue, const char *what) {
  if (text == "start") return 0;
  if (text == "end") return endValue;
  // As sox's trim: "=2.5" is from the start, "-0:05" back from the end.
  if (text.size() > 1 && text[0] == '=') return parse_amount(text.substr(1), g, what);
  if (text.size() > 1 && text[0] == '-') {
    const uint32_t back = parse_amount(text.substr(1), g, what);
    // Without this test the unsigned subtraction below would wrap round to a huge position.
    if (back > endValue)
      throw ToolError(std::string(what) + " '" + text + "' lies before the start: the audio is " +
                      plural(endValue, "byte") + " long");
    const uint32_t align = g.blockAlign ? g.blockAlign : 1;
    const uint32_t at = endValue - back;
    // The end need not lie on a block boundary, so the difference is rounded again: with blocks of
    // 4, 100 bytes back from 1001 is 901, which gives 900.
    return at - at % align;
  }
  return parse_amount(text, g, what);
}

// An amount longer than toEnd is returned as it is; the caller has to compare.
uint32_t parse_length(const std::string &text, const Granularity &g, uint32_t toEnd, const char *what) {
  if (text == "end") return toEnd;
  return parse_amount(text, g, what);
}

uint32_t parse_number(const std::string &text, const char *what, uint32_t max) {
  uint64_t v = 0;
  if (!parse_u64(text, v) || v > max) throw UsageError(std::string("bad ") + what + " '" + text + "'");
  return static_cast<uint32_t>(v);
}

std::string plural(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " +
         (n == 1 ? std::string(one)
          : many ? std::string(many)
                 : std::string(one) + "s");
}

// Above 400 parse_number raises a UsageError; below 8 the ToolError here names the range, with the
// ordinary failure status.
int parse_width(const std::optional<std::string> &text) {
  constexpr uint32_t kMin = 8, kMax = 400;
  if (!text) return 64;
  const uint32_t w = parse_number(*text, "width", kMax);
  if (w < kMin)
    throw ToolError("width " + *text + " is too narrow for a picture; give " + std::to_string(kMin) + " to " +
                    std::to_string(kMax) + " columns");
  return static_cast<int>(w);
}

double Granularity::bytes_per_second() const {
  if (!timed()) return 0;
  if (samplesPerBlock == 0) return avgBytesPerSec;
  // 8000 samples a second in 256-byte blocks of 505 samples give about 4055.4. The cast comes
  // first so that the product is not taken in 32 bits.
  return static_cast<double>(samplesPerSec) * (blockAlign ? blockAlign : 1) / samplesPerBlock;
}

uint64_t Granularity::ms_of(uint64_t bytes) const {
  if (!timed()) return 0;
  if (samplesPerBlock == 0) return bytes * 1000 / avgBytesPerSec;
  // Truncates twice, to samples and then to milliseconds: 256 bytes are 505 samples, at 8000 a
  // second 63 ms. With a block coding, timed() already ensures that samplesPerSec is not zero.
  return samples_of(bytes) * 1000 / samplesPerSec;
}

double Granularity::seconds_of(uint64_t bytes) const {
  if (!timed()) return 0;
  if (samplesPerBlock == 0) return static_cast<double>(bytes) / avgBytesPerSec;
  return static_cast<double>(samples_of(bytes)) / samplesPerSec;
}

uint64_t Granularity::samples_of(uint64_t bytes) const {
  if (!counted()) return 0;
  if (samplesPerBlock == 0) return bytes * samplesPerSec / avgBytesPerSec;
  // Multiplying before dividing counts part of a block in proportion: 128 bytes of a 256-byte
  // block with 505 samples give 252.
  return bytes * samplesPerBlock / (blockAlign ? blockAlign : 1);
}

uint64_t Granularity::bytes_of_samples(uint64_t samples) const {
  if (!counted()) return 0;
  if (samplesPerBlock == 0) return samples * avgBytesPerSec / samplesPerSec;
  // 505 samples give the full 256 bytes but 504 only 255, which parse_amount then rounds down to
  // no block at all.
  return samples * (blockAlign ? blockAlign : 1) / samplesPerBlock;
}

uint64_t bytes_to_ms(uint64_t bytes, uint32_t avgBytesPerSec) {
  // Leaving samplesPerBlock at 0 selects the conversion by byte rate.
  return Granularity{1, avgBytesPerSec}.ms_of(bytes);
}

std::string format_duration(uint64_t bytes, uint32_t avgBytesPerSec) {
  return format_duration(bytes, Granularity{1, avgBytesPerSec});
}

std::string format_duration(uint64_t bytes, const Granularity &g) {
  if (!g.timed()) return "-";
  const uint64_t ms = g.ms_of(bytes);
  char buf[48];
  // Padding the remainder to three digits keeps 1050 ms as "1.050 s" rather than "1.50 s".
  std::snprintf(buf, sizeof buf, "%llu.%03llu s", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

}  // namespace kelwav
