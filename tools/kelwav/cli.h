// Command-line conventions of kelwav: the error that ends a command, the
// argument reader every subcommand uses, and amounts given in bytes or time.
#ifndef KELWAV_CLI_H
#define KELWAV_CLI_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelwav {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Ends the running command with one message on standard error.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string &message, int status = kExitFailure)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A wrong command line: reported with a hint to --help, exit status 2.
class UsageError : public ToolError {
 public:
  explicit UsageError(const std::string &message) : ToolError(message, kExitUsage) {}
};

// Set when a dictation is left open in the driver on purpose: the process
// then ends without running the driver's or our destructors, as a host
// that stops does.
extern bool g_leftOpen;

// -q: no progress and no lines but errors and the data a command is asked
// to show.
extern bool g_quiet;
// -S: the progress line also when standard error is no terminal (as sox's).
extern bool g_showProgress;
// A line on standard output that -q silences (printf-style).
void say(const char *format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 1, 2)))  // the C++ runtime's printf is the standard one
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The facts about a format that amounts and times need: its block, its
// rates and, for a coding of blocks that each decode to the same number of
// samples (IMA ADPCM, GSM 6.10), that number. Such a coding's times follow
// its samples per block and its block size, not the byte rate its record
// states, which other programs fill wrongly (ffmpeg's IMA ADPCM states
// 16000 bytes a second where the coding gives about 4055).
struct Granularity {
  uint32_t blockAlign = 1;
  uint32_t avgBytesPerSec = 0;
  uint32_t samplesPerSec = 0;
  uint32_t samplesPerBlock = 0;  // 0: times follow avgBytesPerSec

  // Whether bytes and times convert into each other.
  bool timed() const { return samplesPerBlock ? samplesPerSec != 0 : avgBytesPerSec != 0; }
  // Whether bytes and samples do.
  bool counted() const { return timed() && samplesPerSec != 0; }
  // Bytes per second, fractional for a block coding; 0 when not timed.
  double bytes_per_second() const;
  // Milliseconds of a byte count, truncated; 0 when not timed.
  uint64_t ms_of(uint64_t bytes) const;
  double seconds_of(uint64_t bytes) const;
  // Samples (of every channel at once) of a byte count, and bytes of a
  // sample count, truncated; 0 when not counted.
  uint64_t samples_of(uint64_t bytes) const;
  uint64_t bytes_of_samples(uint64_t samples) const;
};

// Progress of long work on standard error, when it is a terminal (or -S is
// given), the work has taken more than a second and -q is not given: one
// line redrawn in place until the object goes, times as [hh:]mm:ss with the
// time left when the total is known. `total` 0 means the amount is not known
// beforehand; amounts are audio bytes, shown as time when `time` is timed.
class Progress {
 public:
  Progress(std::string label, uint64_t total = 0, const Granularity &time = {}, const char *unit = "byte");
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  void update(uint64_t done);
  // Takes the line away now (before the result of the work is printed).
  void end();

 private:
  struct State;
  State *state_ = nullptr;  // null when nothing is shown
};

// Reads the arguments of one subcommand: options (--name VALUE, --name=VALUE,
// flags) in any order among the operands, "--" ends the options.
class Args {
 public:
  // valueOptions take a value, flagOptions do not; both are given with their
  // dashes ("--at", "-o"). Anything else that starts with '-' is refused
  // ("-" alone is an operand: standard input or output).
  Args(std::vector<std::string> argv, const std::vector<std::string> &valueOptions,
       const std::vector<std::string> &flagOptions);

  bool flag(const std::string &name) const;
  std::optional<std::string> value(const std::string &name) const;
  const std::vector<std::string> &operands() const { return operands_; }

  // Exactly n operands, named for the message.
  void expect_operands(size_t n, const char *what) const;
  void expect_operands_at_least(size_t n, const char *what) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::string> flags_;
  std::vector<std::string> operands_;
};

// Parses an amount of audio as sox writes one: seconds ("2.5", "1:30.5"),
// milliseconds ("1500ms") or whole samples ("8000s"); bytes have their own
// unit ("4000b"). Rounded down to a whole block; time and samples need a
// byte rate.
uint32_t parse_amount(const std::string &text, const Granularity &g, const char *what);

// A position: an amount, "=AMOUNT" (from the start), "-AMOUNT" (back from
// the end, as sox's trim), or "start" / "end" (end gives endValue).
uint32_t parse_position(const std::string &text, const Granularity &g, uint32_t endValue, const char *what);

// A length: an amount, or "end" for all that is left (toEnd).
uint32_t parse_length(const std::string &text, const Granularity &g, uint32_t toEnd, const char *what);

// A plain unsigned number (for --rate and the like).
uint32_t parse_number(const std::string &text, const char *what, uint32_t max = UINT32_MAX);

// "1 byte", "2 bytes": a count and its noun, plural unless it is one.
std::string plural(uint64_t n, const char *one, const char *many = nullptr);

// The width of a picture (--width), 64 by default; a width too narrow to
// show anything is refused.
int parse_width(const std::optional<std::string> &text);

// Milliseconds of a byte count at a byte rate (0 without a rate), truncated.
uint64_t bytes_to_ms(uint64_t bytes, uint32_t avgBytesPerSec);
// "1.234 s" style text of a byte count; "-" without a rate.
std::string format_duration(uint64_t bytes, uint32_t avgBytesPerSec);
// The same in the times of a format.
std::string format_duration(uint64_t bytes, const Granularity &g);

}  // namespace kelwav

#endif
