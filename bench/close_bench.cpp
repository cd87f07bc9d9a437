// Close with a rebuild of a dictation of 64 MB (PCM16 8 kHz, about 67
// minutes) whose directory holds 1000 entries out of file order, against
// the least I/O of the same copy in the same run: the file read and written
// to a new one in 1 MiB pieces, then made durable with one fsync (the close
// too makes its copy durable before the original goes). The counters give
// both per close and their ratio; copy_MBps is the plain copy's speed, and
// ratio_with_delete counts the deletion of a file of that size to the
// baseline, as the close deletes the original.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KELWAVE.h"
#include "byteorder.h"
#include "ffd.h"

namespace {

constexpr uint32_t kBytesPerSecond = 16000;
constexpr uint32_t kDataBytes = 64u * 1000u * 1000u;
constexpr uint32_t kEntries = 1000;

std::string bench_dir() {
  const char *tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/kelwav-close-bench-" + std::to_string(getpid());
}

void text(std::vector<uint8_t> &b, const char *s) { b.insert(b.end(), s, s + 4); }

// The wave file of an interrupted session and its directory file: 1000
// equal ranges in an order that is not the file's, every other one reversed
// with its neighbour.
void write_dictation(const std::string &wav, const std::string &dirfile) {
  std::vector<uint8_t> head;
  text(head, "RIFF");
  kel_append_le32(head, 50 + kDataBytes);
  text(head, "WAVE");
  text(head, "fmt ");
  kel_append_le32(head, 18);
  kel_append_le16(head, 1);
  kel_append_le16(head, 1);
  kel_append_le32(head, 8000);
  kel_append_le32(head, kBytesPerSecond);
  kel_append_le16(head, 2);
  kel_append_le16(head, 16);
  kel_append_le16(head, 0);
  text(head, "fact");
  kel_append_le32(head, 4);
  kel_append_le32(head, 0);
  text(head, "data");
  kel_append_le32(head, kDataBytes);
  FILE *f = std::fopen(wav.c_str(), "wb");
  std::fwrite(head.data(), 1, head.size(), f);
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
  for (uint32_t left = kDataBytes; left > 0;) {
    const uint32_t n = left < block.size() ? left : static_cast<uint32_t>(block.size());
    std::fwrite(block.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);

  std::vector<DIR_ENTRY> entries(kEntries);
  const uint32_t range = kDataBytes / kEntries;
  for (uint32_t i = 0; i < kEntries; ++i) {
    const uint32_t r = (i % 2 == 0 && i + 1 < kEntries) ? i + 1 : (i % 2 == 1 ? i - 1 : i);
    entries[i] = DIR_ENTRY{DIR_ENTRY_VALID, {0, 0, 0}, r * range, (r + 1) * range};
  }
  std::vector<uint8_t> image(KELWAVE_DIR_IMAGE_SIZE, 0);
  std::memcpy(image.data(), entries.data(), entries.size() * sizeof(DIR_ENTRY));
  f = std::fopen(dirfile.c_str(), "wb");
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
}

double seconds_since(const struct timespec &start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         1e-9 * static_cast<double>(now.tv_nsec - start.tv_nsec);
}

// The baseline: read and write in 1 MiB pieces, one fsync, close.
bool copy_with_fsync(const std::string &from, const std::string &to) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> buffer(1 << 20);
  bool ok = in >= 0 && out >= 0;
  while (ok) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write(out, buffer.data(), static_cast<size_t>(n)) == n;
  }
  ok = ok && fsync(out) == 0;
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

void BM_CloseWithRebuild(benchmark::State &state) {
  const std::string dir = bench_dir();
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("no bench directory");
    return;
  }
  const std::string wav = dir + "/dictation.wav";
  const std::string dirfile = dir + "/dictation.DIR";
  const std::string copy = dir + "/copy.wav";
  double close_seconds = 0, copy_seconds = 0, delete_seconds = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write_dictation(wav, dirfile);
    FFD_CALLBACK_PARAMS cb{};
    cb.hDriver = reinterpret_cast<void *>(1);
    FFD_RESULT err = 0;
    auto k = std::make_unique<CKelwav>();
    k->FFDCreateFile(wav.c_str(), FFD_ACCESS_READWRITE, FFD_OPEN_EXISTING, nullptr, cb, &err, nullptr);
    if (err != FFD_NOERROR) {
      state.SkipWithError("opening failed");
      break;
    }
    // Both sides start from a warm page cache and a clean disk, and take
    // turns at going first (the copy reads the dictation or, after the
    // close, its rebuilt file of the same size).
    const bool close_first = round++ % 2 == 1;
    struct timespec start {};
    bool copied = true;
    auto time_copy = [&] {
      sync();
      clock_gettime(CLOCK_MONOTONIC, &start);
      copied = copy_with_fsync(wav, copy);
      copy_seconds += seconds_since(start);
      // The close also deletes the original; deleting the copy costs the same.
      clock_gettime(CLOCK_MONOTONIC, &start);
      std::remove(copy.c_str());
      delete_seconds += seconds_since(start);
    };
    if (!close_first) time_copy();
    sync();
    state.ResumeTiming();

    clock_gettime(CLOCK_MONOTONIC, &start);
    const FFD_RESULT closed = k->FFDClose();
    close_seconds += seconds_since(start);

    state.PauseTiming();
    if (close_first) time_copy();
    k.reset();
    if (closed != FFD_NOERROR || !copied) {
      state.SkipWithError("close or copy failed");
      break;
    }
    state.ResumeTiming();
  }
  cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) state.SkipWithError("bench directory not removed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataBytes);
  if (close_seconds > 0 && copy_seconds > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["project_ms"] = close_seconds / n * 1e3;
    state.counters["baseline_ms"] = copy_seconds / n * 1e3;
    state.counters["ratio"] = close_seconds / copy_seconds;
    state.counters["ratio_with_delete"] = close_seconds / (copy_seconds + delete_seconds);
    state.counters["copy_MBps"] = kDataBytes / 1e6 * n / copy_seconds;
  }
}
BENCHMARK(BM_CloseWithRebuild)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
