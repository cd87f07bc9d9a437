// A new dictation driven through the driver's static copy (keltest::Dictation,
// whose insides a test may look at) or through the library's function table
// as a host loads it (keltest::Driver: DUVUREVI.DLL as shipped under the
// platform), with one set of operations, for tests that run both ways.
#ifndef KEL_SESSION_H
#define KEL_SESSION_H

#include <memory>
#include <string>
#include <vector>

#include "kel_dictation.h"
#include "kel_test_util.h"

namespace keltest {

// Creates a new 8 kHz mono 16-bit PCM recording and lets a test seek, edit, undo, store, save and
// close it without knowing which build of the driver runs underneath. new_session picks the
// implementation, and its constructor creates the file straight away. A failed creation is not
// thrown by HostSession but kept for create_error(), so a test checks that before the other calls.
// seek and length return plain numbers, while the editing calls return the driver's result code.
// HostSession has no destructor that closes its handle, so a test ends with close().
class Session {
 public:
  virtual ~Session() = default;
  virtual FFD_RESULT create_error() const = 0;
  virtual const std::string &path() const = 0;
  virtual uint32_t seek(uint32_t pos) = 0;
  virtual uint32_t length() = 0;
  // The default method belongs to this declaration alone: the overrides don't repeat it, so a call
  // made directly on a StaticSession or HostSession must name the method.
  virtual FFD_RESULT write(const std::vector<uint8_t> &b, uint32_t method = FFD_METHOD_INSERT) = 0;
  virtual FFD_RESULT del(uint32_t n) = 0;
  virtual FFD_RESULT undo() = 0;
  virtual FFD_RESULT store() = 0;
  virtual FFD_RESULT restore() = 0;
  virtual FFD_RESULT save_as(const std::string &name) = 0;
  virtual FFD_RESULT close() = 0;
};

class StaticSession : public Session {
 public:
  StaticSession(const TempDir &dir, const std::string &name)
      : d_(dir, pcm16_mono_8k(), default_callback_params(), name) {}
  // Reachable only through a StaticSession, since new_session hands back a plain Session.
  Dictation &dictation() { return d_; }
  FFD_RESULT create_error() const override { return d_.create_error(); }
  const std::string &path() const override { return d_.path(); }
  uint32_t seek(uint32_t pos) override { return d_.seek(pos); }
  uint32_t length() override { return d_.length(); }
  FFD_RESULT write(const std::vector<uint8_t> &b, uint32_t method) override { return d_.write(b, method); }
  FFD_RESULT del(uint32_t n) override { return d_.del(n); }
  FFD_RESULT undo() override { return d_.k().FFDUndoLast(); }
  FFD_RESULT store() override { return d_.k().FFDStoreActualFileStatus(); }
  FFD_RESULT restore() override { return d_.k().FFDRestoreFileStatus(); }
  FFD_RESULT save_as(const std::string &name) override { return d_.k().FFDSaveAs(nullptr, name.c_str()); }
  FFD_RESULT close() override { return d_.k().FFDClose(); }

 private:
  Dictation d_;
};

class HostSession : public Session {
 public:
  HostSession(const Driver &driver, const TempDir &dir, const std::string &name)
      : t_(driver.table()), path_(dir.file(name)) {
    FFD_OPEN_INFO info = pcm16_mono_8k();
    h_ = t_.FFDCreateFile(path_.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info,
                          default_callback_params(), &error_, nullptr);
  }
  FFD_RESULT create_error() const override { return error_; }
  const std::string &path() const override { return path_; }
  uint32_t seek(uint32_t pos) override {
    // The result code is dropped, so a seek that fails without writing the position reads as 0.
    uint32_t reached = 0;
    t_.FFDAudioSeek(h_, pos, &reached);
    return reached;
  }
  uint32_t length() override {
    uint32_t n = 0;
    t_.FFDGetSoundDataLength(h_, &n);
    return n;
  }
  FFD_RESULT write(const std::vector<uint8_t> &b, uint32_t method) override {
    // The count is in bytes, not samples: 100 samples of this 16-bit mono format are passed as
    // 200.
    return t_.FFDWriteData(h_, method, static_cast<uint32_t>(b.size()), b.data());
  }
  FFD_RESULT del(uint32_t n) override { return t_.FFDDeleteData(h_, n); }
  FFD_RESULT undo() override { return t_.FFDUndoLast(h_); }
  FFD_RESULT store() override { return t_.FFDStoreActualFileStatus(h_); }
  FFD_RESULT restore() override { return t_.FFDRestoreFileStatus(h_); }
  FFD_RESULT save_as(const std::string &name) override { return t_.FFDSaveAs(h_, name.c_str()); }
  FFD_RESULT close() override { return t_.FFDClose(h_); }

 private:
  // Refers to a table inside the loaded library, which ~Driver unloads, so the Driver must outlive
  // the session.
  const FFD_FUNCTION_TABLE &t_;
  std::string path_;
  FFD_HANDLE h_ = nullptr;
  FFD_RESULT error_ = 0;
};

// Through the table of driver when one is given, otherwise on the static copy.
inline std::unique_ptr<Session> new_session(const Driver *driver, const TempDir &dir,
                                            const std::string &name = "memo.wav") {
  if (driver) return std::make_unique<HostSession>(*driver, dir, name);
  return std::make_unique<StaticSession>(dir, name);
}

}  // namespace keltest

#endif
