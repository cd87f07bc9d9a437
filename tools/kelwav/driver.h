// The driver as a host sees it: the library loaded at run time, its one
// function table, and one open dictation per Dictation object. Every call
// goes through FFD_Function_Table; a failing call becomes a DriverError that
// names the call and the result code.
#ifndef KELWAV_DRIVER_H
#define KELWAV_DRIVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "ffd.h"

namespace kelwav {

// "FFD_GRANULARITY_ERROR (18)"; unknown codes as "result 77".
std::string result_text(FFD_RESULT code);
// The bare name ("FFD_GRANULARITY_ERROR"), or an empty string when unknown.
std::string result_name(FFD_RESULT code);

// What the file system says about a failed call of the driver on a file:
// "not a RIFF file", "no space left on the device", "the file is in use by
// another program", ...; empty when nothing is known. `write` tells
// whether the file was opened (or is to be made) for writing.
std::string failure_cause(const std::string &path, FFD_RESULT code, bool write);
// True for the codes by which the driver refuses a format.
bool is_format_refusal(FFD_RESULT code);

class DriverError : public ToolError {
 public:
  DriverError(const std::string &what, FFD_RESULT code)
      : ToolError(what + ": " + result_text(code)), code_(code) {}
  // With the cause the file system tells, when one is known.
  DriverError(const std::string &what, FFD_RESULT code, const std::string &path, bool write)
      : ToolError(with_cause(what + ": " + result_text(code), failure_cause(path, code, write))),
        code_(code) {}
  // With a cause the caller knows ("24-bit PCM is not supported by the
  // driver" for a format it asked for).
  DriverError(const std::string &what, FFD_RESULT code, const std::string &cause)
      : ToolError(with_cause(what + ": " + result_text(code), cause)), code_(code) {}
  FFD_RESULT code() const { return code_; }

 private:
  static std::string with_cause(const std::string &what, const std::string &cause) {
    return cause.empty() ? what : what + ": " + cause;
  }
  FFD_RESULT code_;
};

// Where the library comes from: the --driver option, else the environment
// variable KELWAV_DRIVER, else DUVUREVI.so in the library directory next to
// the executable (../lib, or the installed library directory).
std::string locate_driver(const std::string &option);

// The loaded library. One per process; it stays loaded until exit.
class Driver {
 public:
  explicit Driver(const std::string &path);
  ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;
  const FFD_FUNCTION_TABLE &table() const { return *table_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  void *lib_ = nullptr;
  const FFD_FUNCTION_TABLE *table_ = nullptr;
};

// The audio format of an open dictation, from FFDGetAudioInfo and FFDGetWfx.
struct AudioFormat {
  uint16_t code = 0;       // FFD format code
  uint16_t formatTag = 0;  // the file's format tag
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  std::vector<uint8_t> wfx;  // the whole format record, extra bytes included
  // Its block and its times (a block coding's from its samples per block).
  Granularity granularity() const;
};

// One open file. The destructor closes it (FFDClose) unless it was closed or
// abandoned before.
class Dictation {
 public:
  enum class Access { Read, ReadWrite };
  static Dictation open(const Driver &d, const std::string &path, Access access);
  static Dictation create(const Driver &d, const std::string &path, const FFD_OPEN_INFO &info);

  Dictation(Dictation &&other) noexcept;
  Dictation &operator=(Dictation &&) = delete;
  ~Dictation();

  const std::string &path() const { return path_; }
  FFD_HANDLE handle() const { return handle_; }
  const FFD_FUNCTION_TABLE &table() const { return *table_; }

  // Queries; each throws DriverError when the driver refuses.
  uint32_t position() const;
  uint32_t length() const;
  uint32_t finished_size() const;
  uint32_t download_length() const;
  AudioFormat format() const;

  uint32_t seek(uint32_t pos);
  // Reads up to `bytes` from the current position in playback order,
  // telling `progress` the bytes read so far.
  std::vector<uint8_t> read(uint32_t bytes, Progress *progress = nullptr);
  // Reads everything from the current position to the end.
  std::vector<uint8_t> read_to_end();
  // Writes in blocks of blockBytes (a whole number of blocks).
  void write(const uint8_t *data, size_t size, bool overwrite, uint32_t blockBytes);
  // Single calls, results returned unchanged (sessions show them).
  FFD_RESULT write_call(const uint8_t *data, uint32_t size, bool overwrite);
  FFD_RESULT delete_call(uint32_t length);
  FFD_RESULT undo_call();
  FFD_RESULT store_call();
  FFD_RESULT restore_call();
  FFD_RESULT saveas_call(const std::string &newPath);
  // Whether this session edited the file as the driver's kind of close
  // counts it: a write of some bytes, an undo, or a delete that got past
  // its checks of access and granularity (the driver counts it even when
  // it then fails).
  bool edited() const { return edited_; }

  // FFDClose; the handle is gone afterwards whatever the result.
  FFD_RESULT close();
  // Leaves the file open in the driver, as a host that stops without closing.
  void abandon();

 private:
  Dictation(const FFD_FUNCTION_TABLE *t, FFD_HANDLE h, std::string path, bool write)
      : table_(t), handle_(h), path_(std::move(path)), write_(write) {}
  void check(FFD_RESULT r, const char *call) const;
  // One 32-bit answer of an entry point that takes the handle and an
  // out-parameter (all of them have the type of FFDGetCurrentPos).
  uint32_t query(FFD_PFN_GetCurrentPos entry, const char *call) const;

  const FFD_FUNCTION_TABLE *table_;
  FFD_HANDLE handle_;
  std::string path_;
  bool write_ = false;
  bool edited_ = false;
};

// Callback parameters with a non-null driver handle and no callback: the
// tool does not ask for disk-space messages.
FFD_CALLBACK_PARAMS tool_callback_params();

}  // namespace kelwav

#endif
