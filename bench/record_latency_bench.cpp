// The recording call's tail latency: FFDWriteData of 20 ms PCM16 blocks at
// the end of a dictation with the default durability (checkpoints on),
// paced as a recorder hands them over (at 4x real time: one block every
// 5 ms), each call timed, against one pwrite of the same block at the end of
// a file, timed between the same calls. A host must get the call back long
// before its next block; the percentiles and the longest call say whether it
// does. A second row takes checkpoints off (DUVUREVI_CHECKPOINT_MS=0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "kel_bench_dictation.h"
#include "kel_kelwav_friend.h"

using namespace kelbench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 320;  // 20 ms of PCM16 at 8 kHz
constexpr int kBlocks = 1000;   // 20 s of audio, 5 s paced
constexpr auto kPace = std::chrono::microseconds(5000);

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The p-th percentile (0..1) of sorted samples.
double percentile(const std::vector<double> &sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

void report(benchmark::State &state, const char *side, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::string s(side);
  state.counters[s + "_p50_us"] = percentile(samples, 0.50);
  state.counters[s + "_p99_us"] = percentile(samples, 0.99);
  state.counters[s + "_p999_us"] = percentile(samples, 0.999);
  state.counters[s + "_max_us"] = samples.empty() ? 0 : samples.back();
}

void paced_recording(benchmark::State &state, const char *checkpointMs) {
  BenchDir dir;
  if (checkpointMs) setenv("DUVUREVI_CHECKPOINT_MS", checkpointMs, 1);
  BenchDictation d(dir, pcm16_mono_8k());
  unsetenv("DUVUREVI_CHECKPOINT_MS");
  const int wave = open((dir.path + "/baseline.wav").c_str(), O_RDWR | O_CREAT, 0600);
  if (!d.ok() || wave < 0) {
    state.SkipWithError("FFDCreateFile or open failed");
    if (wave >= 0) close(wave);
    return;
  }
  const std::vector<uint8_t> b = block_bytes(kBlock, 1);
  std::vector<double> calls, pwrites;
  calls.reserve(kBlocks);
  pwrites.reserve(kBlocks);
  off_t end = 58;
  const Clock::time_point started = Clock::now();
  for (auto _ : state) {
    Clock::time_point next = Clock::now();
    for (int i = 0; i < kBlocks; ++i) {
      const Clock::time_point t0 = Clock::now();
      const bool ok = d.k().FFDWriteData(FFD_METHOD_INSERT, static_cast<uint32_t>(kBlock), b.data()) ==
                      FFD_NOERROR;
      const Clock::time_point t1 = Clock::now();
      const bool put = pwrite(wave, b.data(), kBlock, end) == static_cast<ssize_t>(kBlock);
      const Clock::time_point t2 = Clock::now();
      end += static_cast<off_t>(kBlock);
      if (!ok || !put) {
        state.SkipWithError("FFDWriteData or pwrite failed");
        close(wave);
        return;
      }
      calls.push_back(micros(t1 - t0));
      pwrites.push_back(micros(t2 - t1));
      next += kPace;
      std::this_thread::sleep_until(next);
    }
  }
  // The dictation's checkpoints per second of wall time: about one with
  // the default durability.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  state.counters["checkpoints_per_s"] = seconds > 0 ? CKelwavTestAccess::flush_rounds(d.k()) / seconds : 0;
  report(state, "write", calls);
  report(state, "pwrite", pwrites);
  std::sort(calls.begin(), calls.end());
  std::sort(pwrites.begin(), pwrites.end());
  const double p99 = percentile(pwrites, 0.99), p999 = percentile(pwrites, 0.999);
  state.counters["p99_ratio"] = p99 > 0 ? percentile(calls, 0.99) / p99 : 0;
  state.counters["p999_ratio"] = p999 > 0 ? percentile(calls, 0.999) / p999 : 0;
  close(wave);
}

void BM_RecordPaced_Pcm320_Default(benchmark::State &state) { paced_recording(state, nullptr); }
void BM_RecordPaced_Pcm320_CheckpointsOff(benchmark::State &state) { paced_recording(state, "0"); }

BENCHMARK(BM_RecordPaced_Pcm320_Default)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordPaced_Pcm320_CheckpointsOff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
