// format.cpp - rendering values by their format and events as trace lines.
// Every rendering is bounded; nothing here allocates.
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "vazuriv_internal.h"

namespace vazuriv::detail {

ValueFormat classify_format(const char *f) {
  if (!f || f[0] != '%') return ValueFormat::Unknown;
  if (std::strcmp(f + 1, "p") == 0) return ValueFormat::Pointer;
  if (std::strcmp(f + 1, "s") == 0) return ValueFormat::String;
  if (std::strcmp(f + 1, "d") == 0) return ValueFormat::Int;
  if (std::strcmp(f + 1, "u") == 0) return ValueFormat::Unsigned;
  if (std::strcmp(f + 1, "ld") == 0) return ValueFormat::Long;
  if (std::strcmp(f + 1, "lu") == 0) return ValueFormat::ULong;
  if (std::strcmp(f + 1, "0x8") == 0) return ValueFormat::Hex8;
  return ValueFormat::Unknown;
}

void format_value(const char *format, va_list ap, FormattedValue &out) {
  char *d = out.digits;
  const size_t n = sizeof out.digits;
  out.text = d;
  switch (classify_format(format)) {
    case ValueFormat::Pointer:
      std::snprintf(d, n, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(va_arg(ap, const void *)));
      break;
    case ValueFormat::String: {
      const char *s = va_arg(ap, const char *);
      out.text = s ? s : "(null)";
      break;
    }
    case ValueFormat::Int: std::snprintf(d, n, "%d", va_arg(ap, int)); break;
    case ValueFormat::Unsigned: std::snprintf(d, n, "%u", va_arg(ap, unsigned int)); break;
    case ValueFormat::Long: std::snprintf(d, n, "%ld", va_arg(ap, long)); break;
    case ValueFormat::ULong: std::snprintf(d, n, "%lu", va_arg(ap, unsigned long)); break;
    // "%0x8" is meant as eight zero-padded hex digits.
    case ValueFormat::Hex8: std::snprintf(d, n, "%08x", va_arg(ap, unsigned int)); break;
    // A format we do not know names no type we could read safely.
    case ValueFormat::Unknown: out.text = format ? format : "(null)"; break;
  }
}

int64_t now_micros() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

// Appends to a fixed buffer of kMaxLine bytes, keeping room for "...\n".
class LineBuf {
 public:
  explicit LineBuf(char *buf) : buf_(buf) {}

  void put(char c) {
    if (len_ < kRoom) buf_[len_++] = c;
    else cut_ = true;
  }
  // Text from the caller: control characters become \xNN.
  void text(const char *s) {
    if (!s) s = "(null)";
    for (; *s && !cut_; ++s) {
      const unsigned char c = static_cast<unsigned char>(*s);
      if (c >= 0x20 && c != 0x7f) {
        put(static_cast<char>(c));
      } else if (len_ + 4 <= kRoom) {
        static const char hex[] = "0123456789abcdef";
        buf_[len_++] = '\\';
        buf_[len_++] = 'x';
        buf_[len_++] = hex[c >> 4];
        buf_[len_++] = hex[c & 15];
      } else {
        cut_ = true;
      }
    }
  }
  // Decimal digits, at least width of them (zero-padded).
  void digits(uint64_t v, int width = 1) {
    char d[24];
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || n < width);
    while (n > 0) put(d[--n]);
  }
  void number(int64_t v) {
    if (v < 0) put('-');
    digits(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  }
  size_t finish() {
    if (cut_) {
      std::memcpy(buf_ + len_, "...", 3);
      len_ += 3;
    }
    buf_[len_++] = '\n';
    return len_;
  }

 private:
  static constexpr size_t kRoom = kMaxLine - 4;
  char *buf_;
  size_t len_ = 0;
  bool cut_ = false;
};

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::Init: return "INIT";
    case Kind::Enter: return "ENTER";
    case Kind::Param: return "PARAM";
    case Kind::Warning: return "WARN";
    case Kind::Message: return "MSG";
    case Kind::Value: return "VALUE";
    case Kind::Error: return "ERROR";
  }
  return "?";
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// algorithm); no library call, so no time-zone lock on the trace path.
void civil_from_days(int64_t z, int &y, unsigned &m, unsigned &d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

void put_time(LineBuf &b, int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  int y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  b.digits(static_cast<uint64_t>(y), 4);
  b.put('-');
  b.digits(mo, 2);
  b.put('-');
  b.digits(d, 2);
  b.put('T');
  b.digits(static_cast<uint64_t>(sod / 3600), 2);
  b.put(':');
  b.digits(static_cast<uint64_t>(sod / 60 % 60), 2);
  b.put(':');
  b.digits(static_cast<uint64_t>(sod % 60), 2);
  b.put('.');
  b.digits(static_cast<uint64_t>(frac), 6);
  b.put('Z');
}

}  // namespace

size_t format_line(const Event &e, int64_t unixMicros, pid_t pid, pid_t tid, char *buf) {
  LineBuf b(buf);
  put_time(b, unixMicros);
  b.put(' ');
  b.number(pid);
  b.put(' ');
  b.number(tid);
  b.put(' ');
  b.text(e.module);
  b.put(' ');
  b.text(e.file);
  b.put(':');
  b.number(e.line);
  b.put(' ');
  b.text(kind_name(e.kind));
  b.put(' ');
  switch (e.kind) {
    case Kind::Init:
      b.text("config=");
      b.text(e.text);
      break;
    case Kind::Param:
    case Kind::Value:
      b.text(e.name);
      b.put('=');
      b.text(e.value);
      break;
    case Kind::Warning:
      if (e.label && *e.label) {
        b.text(e.label);
        b.text(": ");
      }
      b.text(e.text);
      break;
    case Kind::Error:
      b.text("code=");
      b.digits(e.code);
      b.put(' ');
      b.text(e.text);
      break;
    case Kind::Enter:
    case Kind::Message:
      b.text(e.text);
      break;
  }
  return b.finish();
}

}  // namespace vazuriv::detail
