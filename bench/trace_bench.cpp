// Cost of a trace call: with the trace off (every driver function pays this)
// and with it on, written to /dev/null (formatting, locking and the write).
#include <unistd.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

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
  if (write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) state.SkipWithError("write failed");
  close(fd);
  for (auto _ : state) LogInit("RADADERAZ", kSrc, __LINE__, path);
  unlink(path);
  trace_off();
}
BENCHMARK(BM_LogInitSameConfig);

}  // namespace

BENCHMARK_MAIN();
