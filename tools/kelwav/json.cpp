/*
 * Builds JSON by appending to one string, so members come out in call order and cannot be changed
 * afterwards. Every value and opening bracket passes through key, which writes the comma, the line
 * break and the name, guided by the flag stack hasItems_. Each begin needs its matching end, since
 * the end calls pop the top of that stack.
 */
#include "json.h"

#include <cstdio>

namespace kelwav {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t utf8_sequence(const std::string &s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t n = 0;
  // lo and hi bound the second byte only: E0 needs A0 or more to be the shortest form, ED stops at
  // 9F before the surrogates, F0 needs 90 or more, and F4 stops at 8F to stay within U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  // Must come before the reads below: a sequence cut off by the end of the string counts as
  // malformed.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string Json::quote(const std::string &s) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (c >= 0x80) {
          // UTF-8 (file names, mostly) passes unchanged; any other byte is
          // shown as its Latin-1 character, so the output stays valid UTF-8
          // whatever the file held.
          if (const size_t n = utf8_sequence(s, i)) {
            q.append(s, i, n);
            i += n - 1;
            break;
          }
        }
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          q += buf;
        } else {
          q.push_back(static_cast<char>(c));
        }
    }
  }
  return q + "\"";
}

bool Json::is_utf8(const std::string &s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0x80) continue;
    const size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n - 1;
  }
  return true;
}

void Json::new_line() {
  if (compact_) {
    return;
  }
  out_ += '\n';
  out_.append(2 * hasItems_.size(), ' ');
}

// A null k writes no name, which array elements need. The outermost value gets neither comma nor
// line break, as no container is open yet.
void Json::key(const char *k) {
  if (!hasItems_.empty()) {
    if (hasItems_.back()) out_ += ",";
    hasItems_.back() = true;
    new_line();
  }
  if (k) out_ += quote(k) + (compact_ ? ":" : ": ");
}

Json &Json::begin_object(const char *k) {
  key(k);
  out_ += "{";
  hasItems_.push_back(false);
  return *this;
}

Json &Json::end_object() {
  const bool items = hasItems_.back();
  hasItems_.pop_back();
  // The pop comes first so that the closing bracket is indented like the line that opened it; an
  // empty object stays "{}".
  if (items) new_line();
  out_ += "}";
  if (hasItems_.empty() && !compact_) out_ += "\n";
  return *this;
}

Json &Json::begin_array(const char *k) {
  key(k);
  out_ += "[";
  hasItems_.push_back(false);
  return *this;
}

Json &Json::end_array() {
  const bool items = hasItems_.back();
  hasItems_.pop_back();
  if (items) new_line();
  out_ += "]";
  if (hasItems_.empty() && !compact_) out_ += "\n";
  return *this;
}

Json &Json::value(const char *k, const std::string &v) {
  key(k);
  out_ += quote(v);
  return *this;
}

Json &Json::value(const char *k, uint64_t v) {
  key(k);
  out_ += std::to_string(v);
  return *this;
}

Json &Json::value(const char *k, int64_t v) {
  key(k);
  out_ += std::to_string(v);
  return *this;
}

Json &Json::value(const char *k, bool v) {
  key(k);
  out_ += v ? "true" : "false";
  return *this;
}

Json &Json::null(const char *k) {
  key(k);
  out_ += "null";
  return *this;
}

}  // namespace kelwav
