// vazuriv_internal.h - the pieces of the trace library behind its seven
// calls: the configuration file, the rendering of values and lines, and the
// output file. Nothing here is exported.
#ifndef KEL_VAZURIV_INTERNAL_H
#define KEL_VAZURIV_INTERNAL_H

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vazuriv_capture.h"

namespace vazuriv::detail {

// ---- Configuration file ----------------------------------------------------

struct Config {
  bool enabled = false;
  std::string file;                  // resolved trace file path, or "stderr"
  bool all_modules = true;           // Modules missing or "*"
  std::vector<std::string> modules;  // otherwise the names listed
};

// Parses the text of a configuration file. configDir resolves a relative
// File value (empty: leave it relative).
Config parse_config(const std::string &text, const std::string &configDir);

// True when the module is selected by the configuration (names compare
// without regard to case, as the driver's module names are DLL names).
bool module_selected(const Config &config, const char *module);

// The path to read for a configuration path handed over by the driver: the
// path itself if it exists, else, when it holds '\' separators (the driver
// joins the system directory and the file name with one), the path with '/'.
std::string config_path_on_disk(const char *configPath);

// ---- Values and lines ------------------------------------------------------

enum class ValueFormat { Pointer, String, Int, Unsigned, Long, ULong, Hex8, Unknown };

ValueFormat classify_format(const char *format);

// A value rendered by its format. text points either at the caller's string,
// at a fixed text, or into digits; it is valid as long as the object and the
// caller's arguments are.
struct FormattedValue {
  const char *text = "";
  char digits[40] = {};
};

// Reads the one vararg the format names (none for an unknown format) and
// renders it.
void format_value(const char *format, va_list ap, FormattedValue &out);

// One trace call, as the seven calls hand it on.
struct Event {
  Kind kind = Kind::Message;
  const char *module = nullptr;
  const char *file = nullptr;
  int line = 0;
  const char *label = nullptr;  // Warning
  const char *text = nullptr;   // Enter, Warning, Message, Error; Init: config path
  const char *name = nullptr;   // Param, Value
  const char *value = nullptr;  // Param, Value: formatted
  uint32_t code = 0;            // Error
};

// Longest line written, newline included: a write of at most this many bytes
// to a pipe is never split.
constexpr size_t kMaxLine = 4096;

// Renders the event as one line ending in '\n' into buf (kMaxLine bytes);
// returns its length. Control characters are escaped, so the line stays one
// line; an overlong line is cut and ends in "...".
size_t format_line(const Event &event, int64_t unixMicros, pid_t pid, pid_t tid, char *buf);

// Microseconds since 1970 (UTC).
int64_t now_micros();

// ---- Output file -----------------------------------------------------------

// The trace file lines are appended to. Opened on the first line after it is
// chosen; a file that cannot be opened drops lines until the next check.
// While held, lines gather in memory and go out together, whole lines in
// one write of at most kMaxLine bytes: when the next line would not fit,
// at flush() and before the file is closed or changed. A socket always gets
// one send per line, as a datagram reader expects.
class Sink {
 public:
  Sink() = default;
  ~Sink() { close(); }
  Sink(const Sink &) = delete;
  Sink &operator=(const Sink &) = delete;

  // Chooses the trace file ("" none, "stderr" or "-" standard error). The
  // same path again re-checks it: a file that could not be opened is tried
  // again, a file that was removed or replaced is reopened.
  void choose(const std::string &path);
  bool active() const { return !path_.empty(); }
  // Appends the line (len at most kMaxLine), at once or, while held, with
  // the lines around it; a failed write drops what it held.
  void write_line(const char *buf, size_t len);
  // Holding on or off; turning it off writes what is held.
  void hold(bool on);
  // Writes what is held.
  void flush();
  // Forgets what is held (a forked child: its parent writes it).
  void discard() { heldLen_ = 0; }
  void close();

 private:
  bool open();
  bool is_open() const;
  bool line_by_line() const;  // a socket: never held
  bool vanished() const;
  void write_out(const char *buf, size_t len);

  bool held_ = false;
  size_t heldLen_ = 0;
  char heldLines_[kMaxLine];

  std::string path_;
  bool owned_ = false;   // the file is ours to close (not standard error)
  bool failed_ = false;  // open failed; retried after the next choose
#ifdef _WIN32
  // A file handle opened for appending only, and the file's identity.
  void *handle_ = nullptr;
  unsigned long volume_ = 0;
  uint64_t index_ = 0;
#else
  enum class Type { Regular, Pipe, Socket };
  int fd_ = -1;
  Type type_ = Type::Regular;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
#endif
};

}  // namespace vazuriv::detail

#endif
