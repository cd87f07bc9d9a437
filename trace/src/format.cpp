// format.cpp - rendering values by their format and events as trace lines.
// Every rendering is bounded; nothing here allocates or calls the C
// library's formatting.
#include <time.h>

#include <climits>
#include <cstdint>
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

namespace {

// Digits of v in the given base, at least width of them (zero-padded), at
// the end of the 40-byte digits buffer; returns where they begin.
char *render_unsigned(uint64_t v, unsigned base, int width, char *end) {
  static const char hex[] = "0123456789abcdef";
  char *p = end;
  *--p = 0;
  int n = 0;
  do {
    *--p = hex[v % base];
    v /= base;
    ++n;
  } while (v != 0 || n < width);
  return p;
}

const char *render_signed(int64_t v, char *end) {
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char *p = render_unsigned(magnitude, 10, 1, end);
  if (v < 0) *--p = '-';
  return p;
}

}  // namespace

void format_value(const char *format, va_list ap, FormattedValue &out) {
  char *end = out.digits + sizeof out.digits;
  switch (classify_format(format)) {
    case ValueFormat::Pointer: {
      char *p = render_unsigned(reinterpret_cast<uintptr_t>(va_arg(ap, const void *)), 16, 1, end);
      *--p = 'x';
      *--p = '0';
      out.text = p;
      break;
    }
    case ValueFormat::String: {
      const char *s = va_arg(ap, const char *);
      out.text = s ? s : "(null)";
      break;
    }
    case ValueFormat::Int: out.text = render_signed(va_arg(ap, int), end); break;
    case ValueFormat::Unsigned: out.text = render_unsigned(va_arg(ap, unsigned int), 10, 1, end); break;
    case ValueFormat::Long: out.text = render_signed(va_arg(ap, long), end); break;
    case ValueFormat::ULong: out.text = render_unsigned(va_arg(ap, unsigned long), 10, 1, end); break;
    // "%0x8" is meant as eight zero-padded hex digits.
    case ValueFormat::Hex8: out.text = render_unsigned(va_arg(ap, unsigned int), 16, 8, end); break;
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
    while (*s && !cut_) {
      // The run of printable characters in one copy.
      const size_t run = printable_run(s);
      if (run > 0) {
        const size_t fits = run < kRoom - len_ ? run : kRoom - len_;
        std::memcpy(buf_ + len_, s, fits);
        len_ += fits;
        s += fits;
        if (fits < run) cut_ = true;
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(*s++);
      if (len_ + 4 <= kRoom) {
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
  // A fixed text of n characters, none of them a control character.
  void plain(const char *s, size_t n) {
    if (n > kRoom - len_) {
      n = kRoom - len_;
      cut_ = true;
    }
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  // Decimal digits, at least width of them (zero-padded).
  void digits(uint64_t v, int width = 1) {
    char d[24];
    char *p = d + sizeof d;
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || d + sizeof d - p < width);
    plain(p, static_cast<size_t>(d + sizeof d - p));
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
  static bool printable(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c != 0x7f;
  }

  // The number of printable characters s begins with, eight at a time
  // while no byte of the eight is a control character.
  static size_t printable_run(const char *s) {
    const size_t n = std::strlen(s);
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      const uint64_t below20 = (w - 0x20 * kOnes) & ~w & kHighs;
      const uint64_t del = w ^ (0x7f * kOnes);
      const uint64_t is7f = (del - kOnes) & ~del & kHighs;
      if ((below20 | is7f) != 0) break;
    }
    while (i < n && printable(s[i])) ++i;
    return i;
  }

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

void put_second(LineBuf &b, int64_t secs);

// "YYYY-MM-DDTHH:MM:SS." of one second, kept per thread, since the lines
// of a call mostly fall into the same second.
struct SecondText {
  int64_t secs = INT64_MIN;
  size_t len = 0;
  char text[40];
};

void put_time(LineBuf &b, int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  static thread_local SecondText cached;
  if (cached.secs != secs) {
    char scratch[kMaxLine];
    LineBuf t(scratch);
    put_second(t, secs);
    cached.len = t.finish() - 1;  // without the newline
    std::memcpy(cached.text, scratch, cached.len);
    cached.secs = secs;
  }
  b.plain(cached.text, cached.len);
  b.digits(static_cast<uint64_t>(frac), 6);
  b.put('Z');
}

void put_second(LineBuf &b, int64_t secs) {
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
}

// " <pid> <tid> " of the thread, kept while they stay the same.
struct IdsText {
  pid_t pid = -1;
  pid_t tid = -1;
  size_t len = 0;
  char text[64];
};

}  // namespace

size_t format_line(const Event &e, int64_t unixMicros, pid_t pid, pid_t tid, char *buf) {
  LineBuf b(buf);
  put_time(b, unixMicros);
  static thread_local IdsText ids;
  if (ids.pid != pid || ids.tid != tid) {
    char scratch[kMaxLine];
    LineBuf t(scratch);
    t.put(' ');
    t.number(pid);
    t.put(' ');
    t.number(tid);
    t.put(' ');
    ids.len = t.finish() - 1;
    std::memcpy(ids.text, scratch, ids.len);
    ids.pid = pid;
    ids.tid = tid;
  }
  b.plain(ids.text, ids.len);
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
    case Kind::Message: b.text(e.text); break;
  }
  return b.finish();
}

}  // namespace vazuriv::detail
