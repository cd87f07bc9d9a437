/*
 * vazuriv_capture.h - lets a test collect the trace of its own process in
 * memory. While a capture runs every module and every thread is traced into
 * it, whether the trace is on or off (a configured trace file still gets its
 * lines). One capture exists per process.
 *
 * Records keep the texts as the caller gave them (no escaping, no cut); a
 * null text, module, file or name is recorded as "". A warning with a
 * non-empty label has the text "<label>: <text>". The value of Param and
 * Value is rendered as in the trace file: "%d" "%u" "%ld" "%lu" in decimal,
 * "%p" as "0x" and lower-case hex ("0x0" for null), "%s" as the string
 * ("(null)" for null), "%0x8" as eight lower-case hex digits, and any other
 * format as the format text itself.
 */
#ifndef KEL_VAZURIV_CAPTURE_H
#define KEL_VAZURIV_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vazuriv.h"

namespace vazuriv {

enum class Kind { Init, Enter, Param, Warning, Message, Value, Error };

struct Record {
  Kind kind;
  std::string module;
  std::string file;
  int line;
  std::string text;   // Enter, Warning, Message, Error: the text; Init: the config path
  std::string name;   // Param, Value: the name
  std::string value;  // Param, Value: the value formatted by its format
  uint32_t code;      // Error: the code
};

// Starts a capture (discarding an earlier one).
VAZURIV_API void capture_begin();
// Ends the capture and hands over what it collected.
VAZURIV_API std::vector<Record> capture_end();
// What the running capture has collected so far.
VAZURIV_API std::vector<Record> capture_snapshot();

}  // namespace vazuriv

#endif
