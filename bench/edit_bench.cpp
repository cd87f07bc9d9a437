// Editing deep into a long dictation: an insert and a delete in the middle
// of a directory of N entries, per operation, for growing N.
#include <benchmark/benchmark.h>

#include <vector>

#include "kel_bench_dictation.h"

using namespace kelbench;

namespace {

constexpr uint32_t kBlock = 64;  // bytes per entry of the long dictation

// N entries: every block goes in at position 0, in front of the others.
bool build(BenchDictation &d, uint32_t entries) {
  for (uint32_t i = 0; i < entries; ++i) {
    d.k().FFDAudioSeek(0, nullptr);
    const std::vector<uint8_t> b = block_bytes(kBlock, i);
    if (d.k().FFDWriteData(FFD_METHOD_INSERT, kBlock, b.data()) != FFD_NOERROR) return false;
  }
  return true;
}

// Inside an entry half way through the audio, off its borders.
uint32_t middle(CKelwav &k) {
  uint32_t length = 0;
  k.FFDGetSoundDataLength(&length);
  return (length / 2 / kBlock) * kBlock + kBlock / 2;
}

void BM_InsertMiddle(benchmark::State &state) {
  BenchDir dir;
  BenchDictation d(dir, pcm16_mono_16k());
  if (!d.ok() || !build(d, static_cast<uint32_t>(state.range(0)))) {
    state.SkipWithError("building the dictation failed");
    return;
  }
  const std::vector<uint8_t> b = block_bytes(2, 7);
  for (auto _ : state) {
    d.k().FFDAudioSeek(middle(d.k()), nullptr);
    if (d.k().FFDWriteData(FFD_METHOD_INSERT, 2, b.data()) != FFD_NOERROR) {
      state.SkipWithError("FFDWriteData failed");
      break;
    }
  }
}
// A bounded number of edits, so that the directory grows by a few percent
// at most while it is measured.
BENCHMARK(BM_InsertMiddle)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->Iterations(200);

void BM_DeleteMiddle(benchmark::State &state) {
  BenchDir dir;
  BenchDictation d(dir, pcm16_mono_16k());
  if (!d.ok() || !build(d, static_cast<uint32_t>(state.range(0)))) {
    state.SkipWithError("building the dictation failed");
    return;
  }
  for (auto _ : state) {
    d.k().FFDAudioSeek(middle(d.k()), nullptr);
    if (d.k().FFDDeleteData(2) != FFD_NOERROR) {
      state.SkipWithError("FFDDeleteData failed");
      break;
    }
  }
}
BENCHMARK(BM_DeleteMiddle)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
