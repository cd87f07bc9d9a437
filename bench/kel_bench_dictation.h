// A dictation for the benchmarks of recording, playback and editing: a new
// file in a temporary directory, opened for reading and writing through
// CKelwav, with a host callback so that the disk-space check measures.
#ifndef KEL_BENCH_DICTATION_H
#define KEL_BENCH_DICTATION_H

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KELWAVE.h"

namespace kelbench {

struct BenchDir {
  std::string path;
  BenchDir() {
    char templ[] = "/tmp/kelwav-bench-XXXXXX";
    path = mkdtemp(templ);
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

inline void FFDCALL ignore_callback(void *, uint32_t, uintptr_t, uintptr_t, uintptr_t) {}

inline std::vector<uint8_t> block_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return b;
}

class BenchDictation {
 public:
  BenchDictation(const BenchDir &dir, FFD_OPEN_INFO info, const char *name = "memo.wav")
      : path_(dir.path + "/" + name), k_(std::make_unique<CKelwav>()) {
    FFD_CALLBACK_PARAMS cb{};
    cb.hDriver = reinterpret_cast<void *>(1);
    cb.dwCallback = reinterpret_cast<uintptr_t>(&ignore_callback);
    FFD_RESULT err = 0;
    k_->FFDCreateFile(path_.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info, cb, &err, nullptr);
    ok_ = err == FFD_NOERROR;
  }
  ~BenchDictation() {
    if (ok_) k_->FFDClose();
    destroy();
  }
  bool ok() const { return ok_; }
  CKelwav &k() { return *k_; }
  const std::string &path() const { return path_; }
  std::string dir_path() const { return path_.substr(0, path_.size() - 4) + ".DIR"; }

 private:
  void destroy() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    k_.reset();
#pragma GCC diagnostic pop
  }
  std::string path_;
  std::unique_ptr<CKelwav> k_;
  bool ok_ = false;
};

inline FFD_OPEN_INFO pcm16_mono_16k() { return FFD_OPEN_INFO{FFD_FORMAT_PCM, 1, 16000, 32000, 2, 16}; }
inline FFD_OPEN_INFO gsm_8k() { return FFD_OPEN_INFO{FFD_FORMAT_GSM610, 1, 8000, 1625, 65, 0}; }

}  // namespace kelbench

#endif
