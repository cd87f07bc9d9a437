// Recording: FFDWriteData of 20 ms blocks at the end of a dictation, per
// block, against the least I/O the same step must do (one append of the
// block and one write of the directory image), measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "kel_bench_dictation.h"

using namespace kelbench;

namespace {

void record(benchmark::State &state, FFD_OPEN_INFO info, size_t block) {
  BenchDir dir;
  BenchDictation d(dir, info);
  if (!d.ok()) {
    state.SkipWithError("FFDCreateFile failed");
    return;
  }
  const std::vector<uint8_t> b = block_bytes(block, 1);
  for (auto _ : state) {
    if (d.k().FFDWriteData(FFD_METHOD_INSERT, static_cast<uint32_t>(block), b.data()) != FFD_NOERROR) {
      state.SkipWithError("FFDWriteData failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}

// The same step done by hand: the block appended to the wave file, the
// 64 KiB directory image written at the start of the directory file.
void baseline(benchmark::State &state, size_t block) {
  BenchDir dir;
  const int wave = open((dir.path + "/memo.wav").c_str(), O_RDWR | O_CREAT, 0600);
  const int dirf = open((dir.path + "/memo.DIR").c_str(), O_RDWR | O_CREAT, 0600);
  const std::vector<uint8_t> b = block_bytes(block, 1);
  const std::vector<uint8_t> image(KELWAVE_DIR_IMAGE_SIZE, 0);
  off_t end = 58;
  for (auto _ : state) {
    if (pwrite(wave, b.data(), block, end) != static_cast<ssize_t>(block) ||
        pwrite(dirf, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) {
      state.SkipWithError("pwrite failed");
      break;
    }
    end += static_cast<off_t>(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
  close(wave);
  close(dirf);
}

void BM_WriteData_Pcm640(benchmark::State &state) { record(state, pcm16_mono_16k(), 640); }
void BM_Baseline_Pcm640(benchmark::State &state) { baseline(state, 640); }
void BM_WriteData_Gsm65(benchmark::State &state) { record(state, gsm_8k(), 65); }
void BM_Baseline_Gsm65(benchmark::State &state) { baseline(state, 65); }

BENCHMARK(BM_WriteData_Pcm640);
BENCHMARK(BM_Baseline_Pcm640);
BENCHMARK(BM_WriteData_Gsm65);
BENCHMARK(BM_Baseline_Gsm65);

}  // namespace

BENCHMARK_MAIN();
