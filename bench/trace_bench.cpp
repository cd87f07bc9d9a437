// Cost of a trace call: with the trace off (every driver function pays this)
// and with it on, written to /dev/null (formatting, locking and the write);
// and what the trace costs the driver's own calls: recording a block with
// the trace on against the same with it off, and edits and reads deep in a
// long directory with the trace off.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "MAIN.h"
#include "kel_bench_dictation.h"
#include "keltrace.h"
#include "vazuriv.h"

namespace {

constexpr const char *kMod = "DUVUREVI.DLL";
constexpr const char *kSrc = "trace_bench.cpp";

void trace_off() {
  unsetenv("VAZURIV_TRACE");
  LogInit(kMod, kSrc, __LINE__, "/nonexistent/RADADERAZ.INI");
}

void trace_on() {
  setenv("VAZURIV_TRACE", "/dev/null", 1);
  LogInit(kMod, kSrc, __LINE__, nullptr);
}

void BM_LogEnterOff(benchmark::State &state) {
  trace_off();
  for (auto _ : state) LogEnter(kMod, kSrc, __LINE__, "-----CKelwav::FFDReadData(..)");
}
BENCHMARK(BM_LogEnterOff);

void BM_LogValueOff(benchmark::State &state) {
  trace_off();
  unsigned long v = 0;
  for (auto _ : state) LogValue(kMod, kSrc, __LINE__, "m_ffdCurrentPosInBy", "%lu", ++v);
}
BENCHMARK(BM_LogValueOff);

void BM_LogEnterOn(benchmark::State &state) {
  trace_on();
  for (auto _ : state) LogEnter(kMod, kSrc, __LINE__, "-----CKelwav::FFDReadData(..)");
  trace_off();
}
BENCHMARK(BM_LogEnterOn);

void BM_LogValueOn(benchmark::State &state) {
  trace_on();
  unsigned long v = 0;
  for (auto _ : state) LogValue(kMod, kSrc, __LINE__, "m_ffdCurrentPosInBy", "%lu", ++v);
  trace_off();
}
BENCHMARK(BM_LogValueOn);

// The same while a driver call holds the trace: lines go out 4 KiB at a
// time.
void BM_LogEnterOnHeld(benchmark::State &state) {
  trace_on();
  LogHold();
  for (auto _ : state) LogEnter(kMod, kSrc, __LINE__, "-----CKelwav::FFDReadData(..)");
  LogRelease();
  trace_off();
}
BENCHMARK(BM_LogEnterOnHeld);

void BM_LogValueOnHeld(benchmark::State &state) {
  trace_on();
  LogHold();
  unsigned long v = 0;
  for (auto _ : state) LogValue(kMod, kSrc, __LINE__, "m_ffdCurrentPosInBy", "%lu", ++v);
  LogRelease();
  trace_off();
}
BENCHMARK(BM_LogValueOnHeld);

void BM_LogValueOnThreads(benchmark::State &state) {
  if (state.thread_index() == 0) trace_on();
  unsigned long v = 0;
  for (auto _ : state) LogValue(kMod, kSrc, __LINE__, "m_ffdCurrentPosInBy", "%lu", ++v);
  if (state.thread_index() == 0) trace_off();
}
BENCHMARK(BM_LogValueOnThreads)->Threads(4);

// LogInit runs once per opened file; after the first time the parse of the
// same unchanged configuration file is reused.
void BM_LogInitSameConfig(benchmark::State &state) {
  char path[] = "/tmp/trace-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  const char text[] = "[Trace]\nEnabled=0\nFile=/dev/null\nModules=RADADERAZ,DUVUREVI.DLL\n";
  if (write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1))
    state.SkipWithError("write failed");
  close(fd);
  for (auto _ : state) LogInit("RADADERAZ", kSrc, __LINE__, path);
  unlink(path);
  trace_off();
}
BENCHMARK(BM_LogInitSameConfig);

// ---- The driver's calls ------------------------------------------------------

// A dictation opened through the entry points, as a host opens it.
class HostDictation {
 public:
  HostDictation(const kelbench::BenchDir &dir, FFD_OPEN_INFO info) {
    FFD_CALLBACK_PARAMS cb{};
    cb.hDriver = reinterpret_cast<void *>(1);
    cb.dwCallback = reinterpret_cast<uintptr_t>(&kelbench::ignore_callback);
    FFD_RESULT err = 0;
    const std::string path = dir.path + "/memo.wav";
    handle_ = FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info, cb, &err, nullptr);
    if (err != FFD_NOERROR) handle_ = nullptr;
  }
  ~HostDictation() {
    if (handle_) FFDClose(handle_);
  }
  HostDictation(const HostDictation &) = delete;
  HostDictation &operator=(const HostDictation &) = delete;
  FFD_HANDLE handle() const { return handle_; }

 private:
  FFD_HANDLE handle_ = nullptr;
};

// 20 ms blocks of PCM16 at 8 kHz.
FFD_OPEN_INFO pcm16_8k() { return FFD_OPEN_INFO{FFD_FORMAT_PCM, 1, 8000, 16000, 2, 16}; }
constexpr uint32_t kBlock20ms = 320;

using Clock = std::chrono::steady_clock;

// N entries: every block goes in at position 0, in front of the others.
constexpr uint32_t kEntryBytes = 64;
bool build(FFD_HANDLE h, uint32_t entries) {
  const std::vector<uint8_t> b = kelbench::block_bytes(kEntryBytes, 3);
  for (uint32_t i = 0; i < entries; ++i) {
    if (FFDAudioSeek(h, 0, nullptr) != FFD_NOERROR ||
        FFDWriteData(h, FFD_METHOD_INSERT, kEntryBytes, b.data()) != FFD_NOERROR)
      return false;
  }
  return true;
}

// Recording a block at the end of a dictation of one entry (or of a
// directory of many), with the trace on (every module, into a file) against
// the same with the trace off. The two alternate in batches, so that both
// see the same machine; the time is that of a block with the trace on, the
// counters give the block with the trace off, the ratio, and the bytes of
// trace per second of audio.
void record_trace_on_vs_off(benchmark::State &state, uint32_t entries) {
  constexpr int kBatch = 32;
  kelbench::BenchDir dir;
  const std::string traceFile = dir.path + "/duvurevi.trace";
  trace_off();
  HostDictation d(dir, pcm16_8k());
  uint32_t length = 0;
  if (!d.handle() || (entries > 1 && !build(d.handle(), entries)) ||
      FFDGetSoundDataLength(d.handle(), &length) != FFD_NOERROR ||
      FFDAudioSeek(d.handle(), length, nullptr) != FFD_NOERROR) {
    state.SkipWithError("FFDCreateFile or building the dictation failed");
    return;
  }
  const std::vector<uint8_t> b = kelbench::block_bytes(kBlock20ms, 1);
  double traceBytes = 0;
  auto batch = [&](Clock::duration &spent) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (FFDWriteData(d.handle(), FFD_METHOD_INSERT, kBlock20ms, b.data()) != FFD_NOERROR) return false;
    }
    spent += Clock::now() - t0;
    return true;
  };
  Clock::duration on{}, off{};
  int64_t batches = 0;
  for (auto _ : state) {
    trace_off();
    if (!batch(off)) {
      state.SkipWithError("FFDWriteData failed");
      break;
    }
    setenv("VAZURIV_TRACE", traceFile.c_str(), 1);
    LogInit(kMod, kSrc, __LINE__, nullptr);
    const Clock::duration before = on;
    if (!batch(on)) {
      state.SkipWithError("FFDWriteData failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(on - before).count() / kBatch);
    trace_off();
    struct stat st {};
    if (stat(traceFile.c_str(), &st) == 0) traceBytes += static_cast<double>(st.st_size);
    // The trace file starts again, so that the run does not fill the disk.
    truncate(traceFile.c_str(), 0);
    ++batches;
  }
  trace_off();
  if (batches > 0) {
    const double onUs = std::chrono::duration<double, std::micro>(on).count() / (batches * kBatch);
    const double offUs = std::chrono::duration<double, std::micro>(off).count() / (batches * kBatch);
    state.counters["on_us"] = onUs;
    state.counters["off_us"] = offUs;
    state.counters["on/off"] = offUs > 0 ? onUs / offUs : 0;
    // A block is 20 ms: 50 per second of audio.
    state.counters["trace_bytes_per_audio_s"] = traceBytes / static_cast<double>(batches * kBatch) * 50;
  }
}
void BM_Record_1Entry_TraceOnVsOff(benchmark::State &state) { record_trace_on_vs_off(state, 1); }
void BM_Record_1000Entries_TraceOnVsOff(benchmark::State &state) { record_trace_on_vs_off(state, 1000); }
BENCHMARK(BM_Record_1Entry_TraceOnVsOff)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Record_1000Entries_TraceOnVsOff)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The optional calls the driver uses while a benchmark runs: as found, or
// none (a library that cannot be asked: every dump is made, whose calls
// then return at once, as before the driver could ask).
class DumpsScope {
 public:
  explicit DumpsScope(bool everyDump) : saved_(keltrace::g_optionalCalls) {
    if (everyDump) keltrace::g_optionalCalls = keltrace::OptionalCalls{};
  }
  ~DumpsScope() { keltrace::g_optionalCalls = saved_; }
  DumpsScope(const DumpsScope &) = delete;
  DumpsScope &operator=(const DumpsScope &) = delete;

 private:
  keltrace::OptionalCalls saved_;
};

// An insert of one block in the middle of a directory of N entries, with
// the trace off; the second argument 1 makes every dump (the share the
// dumps had of the cost).
void BM_InsertMiddle_TraceOff(benchmark::State &state) {
  kelbench::BenchDir dir;
  trace_off();
  const DumpsScope dumps(state.range(1) != 0);
  HostDictation d(dir, pcm16_8k());
  if (!d.handle() || !build(d.handle(), static_cast<uint32_t>(state.range(0)))) {
    state.SkipWithError("building the dictation failed");
    return;
  }
  uint32_t length = 0;
  FFDGetSoundDataLength(d.handle(), &length);
  const uint32_t middle = (length / 2 / kEntryBytes) * kEntryBytes + kEntryBytes / 2;
  const std::vector<uint8_t> b = kelbench::block_bytes(2, 7);
  for (auto _ : state) {
    if (FFDAudioSeek(d.handle(), middle, nullptr) != FFD_NOERROR ||
        FFDWriteData(d.handle(), FFD_METHOD_INSERT, 2, b.data()) != FFD_NOERROR) {
      state.SkipWithError("FFDWriteData failed");
      break;
    }
  }
}
// A bounded number of edits, so that the directory grows by a few percent.
BENCHMARK(BM_InsertMiddle_TraceOff)
    ->ArgNames({"entries", "every_dump"})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// 20 ms reads from the middle of a directory of N entries, with the trace
// off: a seek to the middle and one granted read; every dump made with the
// second argument 1.
void BM_ReadMiddle_TraceOff(benchmark::State &state) {
  kelbench::BenchDir dir;
  trace_off();
  const DumpsScope dumps(state.range(1) != 0);
  HostDictation d(dir, pcm16_8k());
  if (!d.handle() || !build(d.handle(), static_cast<uint32_t>(state.range(0)))) {
    state.SkipWithError("building the dictation failed");
    return;
  }
  uint32_t length = 0;
  FFDGetSoundDataLength(d.handle(), &length);
  const uint32_t middle = (length / 2 / kEntryBytes) * kEntryBytes;
  std::vector<uint8_t> buffer(kBlock20ms);
  for (auto _ : state) {
    FFD_READ_HANDLE *rh = nullptr;
    if (FFDAudioSeek(d.handle(), middle, nullptr) != FFD_NOERROR ||
        FFDGetSizeOfData(d.handle(), kBlock20ms, &rh) != FFD_NOERROR ||
        FFDReadData(d.handle(), rh, kBlock20ms, buffer.data()) != FFD_NOERROR) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_ReadMiddle_TraceOff)
    ->ArgNames({"entries", "every_dump"})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
