// A small JSON writer for --json output: objects, arrays, strings, numbers
// and booleans, written in order with commas and indentation handled here.
#ifndef KELWAV_JSON_H
#define KELWAV_JSON_H

#include <cstdint>
#include <string>
#include <vector>

namespace kelwav {

class Json {
 public:
  Json &begin_object(const char *key = nullptr);
  Json &end_object();
  Json &begin_array(const char *key = nullptr);
  Json &end_array();
  Json &value(const char *key, const std::string &v);
  Json &value(const char *key, const char *v) { return value(key, std::string(v)); }
  Json &value(const char *key, uint64_t v);
  Json &value(const char *key, int64_t v);
  Json &value(const char *key, uint32_t v) { return value(key, static_cast<uint64_t>(v)); }
  Json &value(const char *key, int v) { return value(key, static_cast<int64_t>(v)); }
  Json &value(const char *key, bool v);
  Json &null(const char *key);
  // Array elements.
  Json &element(const std::string &v) { return value(nullptr, v); }
  Json &element(uint64_t v) { return value(nullptr, v); }

  // All on one line, without the line end at the end.
  Json &compact() {
    compact_ = true;
    return *this;
  }
  const std::string &str() const { return out_; }
  static std::string quote(const std::string &s);
  // Whether a string is well-formed UTF-8 (quote passes only that through).
  static bool is_utf8(const std::string &s);

 private:
  void key(const char *k);
  // A line end and the indentation of the open containers.
  void new_line();
  std::string out_;
  std::vector<bool> hasItems_;  // per open container
  bool compact_ = false;
};

}  // namespace kelwav

#endif
