// Trace capture for tests: collects the records of one scope and answers
// the questions tests ask of them.
#ifndef KEL_TRACE_UTIL_H
#define KEL_TRACE_UTIL_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vazuriv_capture.h"

namespace keltest {

class TraceCapture {
 public:
  TraceCapture() { vazuriv::capture_begin(); }
  ~TraceCapture() { vazuriv::capture_end(); }
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;

  std::vector<vazuriv::Record> records() const { return vazuriv::capture_snapshot(); }

  // Records of one kind, optionally of one module.
  std::vector<vazuriv::Record> of(vazuriv::Kind kind, const std::string &module = "") const {
    std::vector<vazuriv::Record> out;
    for (const auto &r : records())
      if (r.kind == kind && (module.empty() || r.module == module)) out.push_back(r);
    return out;
  }

  // The texts of the entries traced, in order.
  std::vector<std::string> enters() const {
    std::vector<std::string> out;
    for (const auto &r : of(vazuriv::Kind::Enter)) out.push_back(r.text);
    return out;
  }

  // The errors traced, as (code, text), in order.
  std::vector<std::pair<uint32_t, std::string>> errors() const {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const auto &r : of(vazuriv::Kind::Error)) out.emplace_back(r.code, r.text);
    return out;
  }

  bool has_error(uint32_t code, const std::string &text) const {
    const auto e = errors();
    return std::find(e.begin(), e.end(), std::make_pair(code, text)) != e.end();
  }

  size_t count_error(uint32_t code, const std::string &text) const {
    const auto e = errors();
    return static_cast<size_t>(std::count(e.begin(), e.end(), std::make_pair(code, text)));
  }

  bool has_message(const std::string &text) const {
    for (const auto &r : of(vazuriv::Kind::Message))
      if (r.text == text) return true;
    return false;
  }
};

}  // namespace keltest

#endif
