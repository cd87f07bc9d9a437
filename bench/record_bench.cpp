// Recording: FFDWriteData of 20 ms blocks at the end of a dictation (PCM16
// 8 kHz, 320 bytes; GSM 6.10, 65 bytes), per block, against the least I/O
// of the same step, one pwrite of the block at the end of a file, measured
// in the same run (Paired): time, read and write calls and bytes written
// per block, and their ratios. Checkpoints are on at their default
// interval there, as a host gets them; separate rows give their cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "kel_bench_dictation.h"

using namespace kelbench;

namespace {

constexpr int kRound = 64;  // blocks per round of either side

void record(benchmark::State &state, FFD_OPEN_INFO info, size_t block) {
  BenchDir dir;
  BenchDictation d(dir, info);
  const int wave = open((dir.path + "/baseline.wav").c_str(), O_RDWR | O_CREAT, 0600);
  if (!d.ok() || wave < 0) {
    state.SkipWithError("FFDCreateFile or open failed");
    if (wave >= 0) close(wave);
    return;
  }
  const std::vector<uint8_t> b = block_bytes(block, 1);
  off_t end = 58;
  Paired paired;
  for (auto _ : state) {
    const bool ok = paired.round(Paired::kProject, kRound, [&] {
      return d.k().FFDWriteData(FFD_METHOD_INSERT, static_cast<uint32_t>(block), b.data()) == FFD_NOERROR;
    }) && paired.round(Paired::kBaseline, kRound, [&] {
      const bool put = pwrite(wave, b.data(), block, end) == static_cast<ssize_t>(block);
      end += static_cast<off_t>(block);
      return put;
    });
    if (!ok) {
      state.SkipWithError("FFDWriteData or pwrite failed");
      break;
    }
  }
  paired.report(state, true);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRound);
  close(wave);
}

void BM_RecordAtEnd_Pcm320(benchmark::State &state) { record(state, pcm16_mono_8k(), 320); }
void BM_RecordAtEnd_Gsm65(benchmark::State &state) { record(state, gsm_8k(), 65); }

BENCHMARK(BM_RecordAtEnd_Pcm320);
BENCHMARK(BM_RecordAtEnd_Gsm65);

// The checkpoints' cost: the same recording with checkpoints at the default
// interval (the project side) against one without (DUVUREVI_CHECKPOINT_MS=0,
// the baseline side), two dictations in the same run. "ratio" is the time
// with checkpoints over the time without.
void record_with_and_without_checkpoints(benchmark::State &state, FFD_OPEN_INFO info, size_t block) {
  BenchDir dir;
  setenv("DUVUREVI_CHECKPOINT_MS", "960", 1);
  BenchDictation with(dir, info, "with.wav");
  setenv("DUVUREVI_CHECKPOINT_MS", "0", 1);
  BenchDictation without(dir, info, "without.wav");
  unsetenv("DUVUREVI_CHECKPOINT_MS");
  if (!with.ok() || !without.ok()) {
    state.SkipWithError("FFDCreateFile failed");
    return;
  }
  const std::vector<uint8_t> b = block_bytes(block, 1);
  auto write = [&](BenchDictation &d) {
    return d.k().FFDWriteData(FFD_METHOD_INSERT, static_cast<uint32_t>(block), b.data()) == FFD_NOERROR;
  };
  Paired paired;
  for (auto _ : state) {
    if (!paired.round(Paired::kProject, kRound, [&] { return write(with); }) ||
        !paired.round(Paired::kBaseline, kRound, [&] { return write(without); })) {
      state.SkipWithError("FFDWriteData failed");
      break;
    }
  }
  paired.report(state, true);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRound);
}

void BM_RecordCheckpointsOnVsOff_Pcm320(benchmark::State &state) {
  record_with_and_without_checkpoints(state, pcm16_mono_8k(), 320);
}
void BM_RecordCheckpointsOnVsOff_Gsm65(benchmark::State &state) {
  record_with_and_without_checkpoints(state, gsm_8k(), 65);
}

BENCHMARK(BM_RecordCheckpointsOnVsOff_Pcm320);
BENCHMARK(BM_RecordCheckpointsOnVsOff_Gsm65);

}  // namespace

BENCHMARK_MAIN();
