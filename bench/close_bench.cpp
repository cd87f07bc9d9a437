// Close with a rebuild of a 60-minute 16 kHz 16-bit PCM dictation (about
// 115 MB) whose directory holds 1000 entries out of file order, against a
// copy of a file of the same size with cp in the same run. The counter
// "vs_cp" is the close's throughput as a share of cp's, "vs_cp_sync" the
// same against cp followed by a sync of the copy (the close makes its copy
// durable before the original is deleted).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KELWAVE.h"
#include "ffd.h"

namespace {

constexpr uint32_t kBytesPerSecond = 32000;
constexpr uint32_t kDataBytes = 60u * 60u * kBytesPerSecond;  // 115 200 000
constexpr uint32_t kEntries = 1000;

std::string bench_dir() {
  const char *tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/kelwav-close-bench-" + std::to_string(getpid());
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void text(std::vector<uint8_t> &b, const char *s) { b.insert(b.end(), s, s + 4); }

// The wave file of an interrupted session and its directory file: 1000
// equal ranges in an order that is not the file's, every other one reversed
// with its neighbour.
void write_dictation(const std::string &wav, const std::string &dirfile) {
  std::vector<uint8_t> head;
  text(head, "RIFF");
  put32(head, 50 + kDataBytes);
  text(head, "WAVE");
  text(head, "fmt ");
  put32(head, 18);
  put16(head, 1);
  put16(head, 1);
  put32(head, 16000);
  put32(head, kBytesPerSecond);
  put16(head, 2);
  put16(head, 16);
  put16(head, 0);
  text(head, "fact");
  put32(head, 4);
  put32(head, 0);
  text(head, "data");
  put32(head, kDataBytes);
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

bool run(const char *program, const std::string &a, const std::string &b = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    if (b.empty()) execlp(program, program, a.c_str(), static_cast<char *>(nullptr));
    else execlp(program, program, a.c_str(), b.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds_since(const struct timespec &start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec - start.tv_nsec);
}

void BM_CloseWithRebuildAgainstCp(benchmark::State &state) {
  const std::string dir = bench_dir();
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("no bench directory");
    return;
  }
  const std::string wav = dir + "/dictation.wav";
  const std::string dirfile = dir + "/dictation.DIR";
  double close_seconds = 0, cp_seconds = 0, cp_sync_seconds = 0;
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
    // cp copies the same bytes while the page cache is as warm; the close
    // also puts its copy on the disk before the original goes, so cp is
    // timed once more followed by a sync of its copy.
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool copied = run("cp", wav, dir + "/copy.wav");
    cp_seconds += seconds_since(start);
    std::remove((dir + "/copy.wav").c_str());
    clock_gettime(CLOCK_MONOTONIC, &start);
    copied = copied && run("cp", wav, dir + "/copy.wav") && run("sync", dir + "/copy.wav");
    cp_sync_seconds += seconds_since(start);
    state.ResumeTiming();

    clock_gettime(CLOCK_MONOTONIC, &start);
    const FFD_RESULT closed = k->FFDClose();
    close_seconds += seconds_since(start);

    state.PauseTiming();
    k.reset();
    std::remove((dir + "/copy.wav").c_str());
    if (closed != FFD_NOERROR || !copied) {
      state.SkipWithError("close or cp failed");
      break;
    }
    state.ResumeTiming();
  }
  cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) state.SkipWithError("bench directory not removed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataBytes);
  if (close_seconds > 0) {
    state.counters["close_MBps"] = kDataBytes / 1e6 * static_cast<double>(state.iterations()) / close_seconds;
    state.counters["cp_MBps"] = kDataBytes / 1e6 * static_cast<double>(state.iterations()) / cp_seconds;
    state.counters["vs_cp"] = cp_seconds / close_seconds;
    state.counters["vs_cp_sync"] = cp_sync_seconds / close_seconds;
  }
}
BENCHMARK(BM_CloseWithRebuildAgainstCp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
