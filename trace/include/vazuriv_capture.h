/*
 * vazuriv_capture.h - lets a test collect the trace of its own process in
 * memory. While a capture runs every module is traced into it (besides any
 * configured output).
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
