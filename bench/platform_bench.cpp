// Costs of the platform seam: the fault-injection hook with nothing armed
// (paid by every service call), small reads and writes through handles, and
// an opening with its share-mode locks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../platform/src/internal.h"
#include "winlayer.h"
#include "winlayer_test.h"

namespace {

// Each benchmark prepares its state before the timed loop, so the measured cost is that of the
// loop body alone. The fault-hook pair works on process-wide fault state, which each clears before
// it starts. The others work through handles on a scratch file in TMPDIR, or /tmp if that is unset
// or empty. The process id in its name keeps concurrent runs apart, and delete-on-close removes
// it.
std::string bench_file(const char *name) {
  const char *tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-" + std::to_string(getpid());
}

void BM_FaultHookUnarmed(benchmark::State &state) {
  kelplat_fault_clear();
  DWORD error = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kelplat::fault_hit("ReadFile", &error));
}
BENCHMARK(BM_FaultHookUnarmed);

void BM_FaultHookOtherServiceArmed(benchmark::State &state) {
  kelplat_fault_clear();
  kelplat_fault_arm("WriteFile", 1u << 30, ERROR_DISK_FULL, 1);
  DWORD error = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kelplat::fault_hit("ReadFile", &error));
  // A fault left armed here would carry over into BM_WriteFile, which calls that service later in
  // the same process.
  kelplat_fault_clear();
}
BENCHMARK(BM_FaultHookOtherServiceArmed);

void BM_ReadFile(benchmark::State &state) {
  const std::string path = bench_file("kelplat-read");
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  std::string block(static_cast<size_t>(state.range(0)), 'x');
  DWORD n = 0;
  WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr);
  for (auto _ : state) {
    // The filling write left the pointer at the end, so without this rewind each read would return
    // 0 bytes. The seek is part of the measured time.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    ReadFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  CloseHandle(h);
}
BENCHMARK(BM_ReadFile)->Arg(12)->Arg(4096);

void BM_WriteFile(benchmark::State &state) {
  const std::string path = bench_file("kelplat-write");
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  std::string block(static_cast<size_t>(state.range(0)), 'x');
  DWORD n = 0;
  for (auto _ : state) {
    // Rewinding overwrites the same block, so the file stays at 12 or 4096 bytes instead of
    // growing with each iteration.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  CloseHandle(h);
}
BENCHMARK(BM_WriteFile)->Arg(12)->Arg(4096);

void BM_OpenAndCloseWithShareLocks(benchmark::State &state) {
  const std::string path = bench_file("kelplat-open");
  // This handle keeps the file in existence for the OPEN_EXISTING calls below. Both sides must
  // share read and delete, as this one reads and is delete-on-close; otherwise the second opening
  // fails with a sharing violation.
  HANDLE keep = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  for (auto _ : state) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    CloseHandle(h);
  }
  CloseHandle(keep);
}
BENCHMARK(BM_OpenAndCloseWithShareLocks);

}  // namespace

BENCHMARK_MAIN();
