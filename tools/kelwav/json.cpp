#include "json.h"

#include <cstdio>

namespace kelwav {

std::string Json::quote(const std::string &s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Bytes beyond ASCII are shown as their Latin-1 character, so that
          // the output is always valid UTF-8 whatever the file held.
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

void Json::new_line() {
  out_ += '\n';
  out_.append(2 * hasItems_.size(), ' ');
}

void Json::key(const char *k) {
  if (!hasItems_.empty()) {
    if (hasItems_.back()) out_ += ",";
    hasItems_.back() = true;
    new_line();
  }
  if (k) out_ += quote(k) + ": ";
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
  if (items) new_line();
  out_ += "}";
  if (hasItems_.empty()) out_ += "\n";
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
  if (hasItems_.empty()) out_ += "\n";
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
