// Playback from start to end of a dictation whose directory holds N entries
// in an order unlike the file's (PCM16 8 kHz, 320-byte entries): per
// FFDGetSizeOfData and FFDReadData of 20 ms (320 bytes) or of 64 KiB,
// against pread of the same byte ranges, measured in the same run (Paired).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "kel_bench_dictation.h"

using namespace kelbench;

namespace {

constexpr uint32_t kBlock = 320;
constexpr off_t kDataOffset = 58;  // a PCM file's data chunk starts here
constexpr int kRound = 64;         // reads per round of either side

// Every block goes in at position 0, so playback order runs backwards
// through the file, one entry per block.
bool build(BenchDictation &d, uint32_t entries) {
  for (uint32_t i = 0; i < entries; ++i) {
    d.k().FFDAudioSeek(0, nullptr);
    const std::vector<uint8_t> b = block_bytes(kBlock, i);
    if (d.k().FFDWriteData(FFD_METHOD_INSERT, kBlock, b.data()) != FFD_NOERROR) return false;
  }
  return true;
}

using Ranges = std::vector<std::pair<off_t, size_t>>;

// File ranges of each request of `request` bytes, read from the directory
// file.
std::vector<Ranges> request_ranges(const std::string &dir_path, size_t request) {
  std::ifstream in(dir_path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  Ranges playback;
  for (size_t off = 0; off + sizeof(DIR_ENTRY) <= image.size(); off += sizeof(DIR_ENTRY)) {
    DIR_ENTRY e;
    std::memcpy(&e, image.data() + off, sizeof e);
    if (e.Status == 0) break;
    if (!(e.Status & DIR_ENTRY_DELETED))
      playback.emplace_back(kDataOffset + e.Startpos, e.Endpos - e.Startpos);
  }
  std::vector<Ranges> requests(1);
  size_t in_request = 0;
  for (auto [off, len] : playback) {
    while (len > 0) {
      const size_t take = std::min(len, request - in_request);
      requests.back().emplace_back(off, take);
      off += static_cast<off_t>(take);
      len -= take;
      in_request += take;
      if (in_request == request) {
        requests.emplace_back();
        in_request = 0;
      }
    }
  }
  if (requests.back().empty()) requests.pop_back();
  return requests;
}

void play(benchmark::State &state, uint32_t entries, uint32_t request) {
  BenchDir dir;
  BenchDictation d(dir, pcm16_mono_8k());
  if (!d.ok() || !build(d, entries)) {
    state.SkipWithError("building the dictation failed");
    return;
  }
  const std::vector<Ranges> requests = request_ranges(d.dir_path(), request);
  const int fd = open(d.path().c_str(), O_RDONLY);
  uint32_t length = 0;
  d.k().FFDGetSoundDataLength(&length);
  std::vector<uint8_t> buffer(request);
  d.k().FFDAudioSeek(0, nullptr);
  uint32_t pos = 0;
  size_t next = 0;
  // The driver plays on from where it stands, from the start again at the end.
  auto project = [&] {
    if (pos >= length) {
      d.k().FFDAudioSeek(0, nullptr);
      pos = 0;
    }
    FFD_READ_HANDLE *h = nullptr;
    if (d.k().FFDGetSizeOfData(request, &h) != FFD_NOERROR ||
        d.k().FFDReadData(h, request, buffer.data()) != FFD_NOERROR)
      return false;
    pos += h->RealSizeInBytes;
    benchmark::DoNotOptimize(buffer.data());
    return true;
  };
  auto baseline = [&] {
    size_t filled = 0;
    for (auto [off, len] : requests[next]) {
      if (pread(fd, buffer.data() + filled, len, off) != static_cast<ssize_t>(len)) return false;
      filled += len;
    }
    next = (next + 1) % requests.size();
    benchmark::DoNotOptimize(buffer.data());
    return true;
  };
  Paired paired;
  for (auto _ : state) {
    if (fd < 0 || !paired.round(Paired::kProject, kRound, project) ||
        !paired.round(Paired::kBaseline, kRound, baseline)) {
      state.SkipWithError("read failed");
      break;
    }
  }
  paired.report(state, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRound * request);
  if (fd >= 0) close(fd);
}

void BM_Play20ms(benchmark::State &state) { play(state, static_cast<uint32_t>(state.range(0)), kBlock); }
BENCHMARK(BM_Play20ms)->Arg(1000)->Arg(5000);

void BM_Play64KiB(benchmark::State &state) { play(state, static_cast<uint32_t>(state.range(0)), 64 * 1024); }
BENCHMARK(BM_Play64KiB)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
