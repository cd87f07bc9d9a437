// Playback: FFDReadData of 64 KiB requests over a dictation whose directory
// holds 1000 entries in an order unlike the file's, against pread of the
// same byte ranges.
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

constexpr uint32_t kEntries = 1000;
constexpr uint32_t kBlock = 4000;
constexpr uint32_t kRequest = 64 * 1024;
constexpr off_t kDataOffset = 58;  // a PCM file's data chunk starts here

// Every block goes in at position 0, so playback order runs backwards
// through the file, one entry per block.
bool build(BenchDictation &d) {
  for (uint32_t i = 0; i < kEntries; ++i) {
    d.k().FFDAudioSeek(0, nullptr);
    const std::vector<uint8_t> b = block_bytes(kBlock, i);
    if (d.k().FFDWriteData(FFD_METHOD_INSERT, kBlock, b.data()) != FFD_NOERROR) return false;
  }
  return true;
}

// File ranges of each 64 KiB request, read from the directory file.
std::vector<std::vector<std::pair<off_t, size_t>>> request_ranges(const std::string &dir_path) {
  std::ifstream in(dir_path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::pair<off_t, size_t>> playback;
  for (size_t off = 0; off + sizeof(DIR_ENTRY) <= image.size(); off += sizeof(DIR_ENTRY)) {
    DIR_ENTRY e;
    std::memcpy(&e, image.data() + off, sizeof e);
    if (e.Status == 0) break;
    if (!(e.Status & DIR_ENTRY_DELETED)) playback.emplace_back(kDataOffset + e.Startpos, e.Endpos - e.Startpos);
  }
  std::vector<std::vector<std::pair<off_t, size_t>>> requests(1);
  size_t in_request = 0;
  for (auto [off, len] : playback) {
    while (len > 0) {
      const size_t take = std::min(len, kRequest - in_request);
      requests.back().emplace_back(off, take);
      off += static_cast<off_t>(take);
      len -= take;
      in_request += take;
      if (in_request == kRequest) {
        requests.emplace_back();
        in_request = 0;
      }
    }
  }
  if (requests.back().empty()) requests.pop_back();
  return requests;
}

void BM_ReadData_64KiB_1000Entries(benchmark::State &state) {
  BenchDir dir;
  BenchDictation d(dir, pcm16_mono_16k());
  if (!d.ok() || !build(d)) {
    state.SkipWithError("building the dictation failed");
    return;
  }
  uint32_t length = 0;
  d.k().FFDGetSoundDataLength(&length);
  std::vector<uint8_t> buffer(kRequest);
  uint32_t pos = 0;
  d.k().FFDAudioSeek(0, nullptr);
  int64_t bytes = 0;
  for (auto _ : state) {
    if (pos >= length) {
      d.k().FFDAudioSeek(0, nullptr);
      pos = 0;
    }
    FFD_READ_HANDLE *h = nullptr;
    if (d.k().FFDGetSizeOfData(kRequest, &h) != FFD_NOERROR ||
        d.k().FFDReadData(h, kRequest, buffer.data()) != FFD_NOERROR) {
      state.SkipWithError("read failed");
      break;
    }
    pos += h->RealSizeInBytes;
    bytes += h->RealSizeInBytes;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadData_64KiB_1000Entries);

void BM_Baseline_Pread_SameRanges(benchmark::State &state) {
  BenchDir dir;
  BenchDictation d(dir, pcm16_mono_16k());
  if (!d.ok() || !build(d)) {
    state.SkipWithError("building the dictation failed");
    return;
  }
  const auto requests = request_ranges(d.dir_path());
  const int fd = open(d.path().c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(kRequest);
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    size_t filled = 0;
    for (auto [off, len] : requests[next]) {
      if (pread(fd, buffer.data() + filled, len, off) != static_cast<ssize_t>(len)) {
        state.SkipWithError("pread failed");
        break;
      }
      filled += len;
    }
    bytes += static_cast<int64_t>(filled);
    next = (next + 1) % requests.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(bytes);
  close(fd);
}
BENCHMARK(BM_Baseline_Pread_SameRanges);

}  // namespace

BENCHMARK_MAIN();
