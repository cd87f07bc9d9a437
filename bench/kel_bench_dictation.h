// A dictation for the benchmarks of recording, playback and editing: a new
// file in a temporary directory, opened for reading and writing through
// CKelwav, with a host callback so that the disk-space check measures.
#ifndef KEL_BENCH_DICTATION_H
#define KEL_BENCH_DICTATION_H

#include <stdlib.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KELWAVE.h"
#include "sidefiles.h"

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
  std::string dir_path() const { return kel_dir_file_path(path_); }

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

inline FFD_OPEN_INFO pcm16_mono_8k() { return FFD_OPEN_INFO{FFD_FORMAT_PCM, 1, 8000, 16000, 2, 16}; }
inline FFD_OPEN_INFO pcm16_mono_16k() { return FFD_OPEN_INFO{FFD_FORMAT_PCM, 1, 16000, 32000, 2, 16}; }
inline FFD_OPEN_INFO gsm_8k() { return FFD_OPEN_INFO{FFD_FORMAT_GSM610, 1, 8000, 1625, 65, 0}; }

// The system calls and bytes of this process so far, as the kernel counts
// them (/proc/self/io): wchar is every byte handed to a write, syscw and
// syscr the write and read calls.
struct IoCount {
  uint64_t wchar = 0, syscw = 0, syscr = 0;
  static IoCount now() {
    IoCount c;
    if (FILE *f = std::fopen("/proc/self/io", "r")) {
      char key[32];
      unsigned long long v = 0;
      while (std::fscanf(f, "%31s %llu", key, &v) == 2) {
        const std::string k = key;
        if (k == "wchar:") c.wchar = v;
        if (k == "syscw:") c.syscw = v;
        if (k == "syscr:") c.syscr = v;
      }
      std::fclose(f);
    }
    return c;
  }
};

// One step of the project against the least I/O of the same step, measured
// in the same run: rounds of the project's step alternate with rounds of
// the baseline, so that both see the same load of a shared machine. Each
// side's time, system calls and bytes are counted per operation; the
// counters give both and their ratios ("ratio" for time, "bytes_ratio" for
// the bytes written).
class Paired {
 public:
  enum Side { kProject = 0, kBaseline = 1 };

  // The read calls that taking a count costs itself, seen by the next one.
  Paired() {
    const IoCount a = IoCount::now();
    const IoCount b = IoCount::now();
    own_reads_ = b.syscr - a.syscr;
  }

  // Runs op n times for one side; false as soon as op fails.
  template <class Op>
  bool round(Side side, int n, Op &&op) {
    const IoCount before = IoCount::now();
    const double start = seconds();
    for (int i = 0; i < n; ++i)
      if (!op()) return false;
    seconds_[side] += seconds() - start;
    const IoCount after = IoCount::now();
    io_[side].syscr += after.syscr - before.syscr - own_reads_;
    io_[side].syscw += after.syscw - before.syscw;
    io_[side].wchar += after.wchar - before.wchar;
    ops_[side] += static_cast<uint64_t>(n);
    return true;
  }

  void report(benchmark::State &state, bool with_bytes) const {
    if (ops_[kProject] == 0 || ops_[kBaseline] == 0) return;
    const double p = per_op(kProject), b = per_op(kBaseline);
    state.counters["project_us"] = p * 1e6;
    state.counters["baseline_us"] = b * 1e6;
    state.counters["ratio"] = b > 0 ? p / b : 0;
    state.counters["project_rw_calls"] = calls(kProject);
    state.counters["baseline_rw_calls"] = calls(kBaseline);
    if (with_bytes) {
      const double pb = bytes(kProject), bb = bytes(kBaseline);
      state.counters["project_bytes"] = pb;
      state.counters["baseline_bytes"] = bb;
      state.counters["bytes_ratio"] = bb > 0 ? pb / bb : 0;
    }
  }

  double per_op(Side side) const { return seconds_[side] / static_cast<double>(ops_[side]); }

 private:
  static double seconds() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
  // Read and write calls per operation (other calls, such as statfs, are
  // not counted by the kernel here).
  double calls(Side side) const {
    return static_cast<double>(io_[side].syscr + io_[side].syscw) / static_cast<double>(ops_[side]);
  }
  double bytes(Side side) const {
    return static_cast<double>(io_[side].wchar) / static_cast<double>(ops_[side]);
  }

  double seconds_[2] = {0, 0};
  IoCount io_[2];
  uint64_t ops_[2] = {0, 0};
  uint64_t own_reads_ = 0;
};

}  // namespace kelbench

#endif
