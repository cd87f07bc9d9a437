// Creating and opening a dictation file, and the edit directory operations
// every edit runs: the search of a full image and the write-back of the
// directory file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KELWAVE.h"
#include "byteorder.h"
#include "kel_kelwav_friend.h"
#include "kel_bench_dictation.h"

using KA = CKelwavTestAccess;

namespace {

using kelbench::BenchDir;

FFD_CALLBACK_PARAMS callback_params() {
  FFD_CALLBACK_PARAMS cb{};
  cb.hDriver = reinterpret_cast<void *>(1);
  return cb;
}

FFD_OPEN_INFO pcm_info() {
  FFD_OPEN_INFO oi{};
  oi.wFormatTag = FFD_FORMAT_PCM;
  oi.nChannels = 1;
  oi.nSamplesPerSec = 16000;
  oi.nBlockAlign = 2;
  oi.wBitsPerSample = 16;
  return oi;
}

void finish(CKelwav &k) {
  if (KA::m_hMmio(k)) mmioClose(KA::m_hMmio(k), 0);
  KA::m_hMmio(k) = nullptr;
}

void write_pcm_file(const std::string &path, uint32_t data_size) {
  std::vector<uint8_t> b;
  auto put32 = [&](uint32_t v) { kel_append_le32(b, v); };
  auto put16 = [&](uint16_t v) { kel_append_le16(b, v); };
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put32(4 + 26 + 8 + data_size);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(18);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  put16(0);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(data_size);
  b.resize(b.size() + data_size, 0x11);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

void BM_CreateNewFile(benchmark::State &state) {
  BenchDir dir;
  const std::string wav = dir.path + "/new.wav";
  FFD_OPEN_INFO oi = pcm_info();
  for (auto _ : state) {
    FFD_RESULT err = 0;
    {
      CKelwav k;
      k.FFDCreateFile(wav.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &oi, callback_params(), &err,
                      nullptr);
      finish(k);
    }
    if (err) state.SkipWithError("creation failed");
    state.PauseTiming();
    std::remove(wav.c_str());
    std::remove((dir.path + "/new.DIR").c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateNewFile);

void BM_OpenExistingFile(benchmark::State &state) {
  BenchDir dir;
  const std::string wav = dir.path + "/old.wav";
  write_pcm_file(wav, 1u << 20);
  const uint32_t access = uint32_t(state.range(0));
  for (auto _ : state) {
    FFD_RESULT err = 0;
    {
      CKelwav k;
      k.FFDCreateFile(wav.c_str(), access, FFD_OPEN_EXISTING, nullptr, callback_params(), &err, nullptr);
      finish(k);
    }
    if (err) state.SkipWithError("opening failed");
    state.PauseTiming();
    std::remove((dir.path + "/old.DIR").c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenExistingFile)->Arg(FFD_ACCESS_READ)->Arg(FFD_ACCESS_READWRITE);

// An object with a fresh directory of a new file, filled with n live entries.
struct FullDirectory {
  BenchDir dir;
  CKelwav k;
  FullDirectory(DWORD n) {
    FFD_OPEN_INFO oi = pcm_info();
    FFD_RESULT err = 0;
    const std::string wav = dir.path + "/d.wav";
    k.FFDCreateFile(wav.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &oi, callback_params(), &err, nullptr);
    DIR_ENTRY *p = KA::m_pDirHeader(k);
    for (DWORD i = 0; i < n; ++i) {
      p[i].Status = DIR_ENTRY_VALID;
      p[i].Startpos = i * 2;
      p[i].Endpos = i * 2 + 2;
    }
  }
  ~FullDirectory() { finish(k); }
};

// The walk from the first entry to the last, as after a change that resets
// the read cursor (a search from the cursor takes a step or two).
void BM_GetDirEntryFullImage(benchmark::State &state) {
  FullDirectory d(5461);
  DWORD start = 0;
  for (auto _ : state) {
    KA::reset_dir_cursor(d.k);
    benchmark::DoNotOptimize(KA::get_dir_entry(d.k, 5461 * 2, &start));
  }
}
BENCHMARK(BM_GetDirEntryFullImage);

// A write-back of the whole image, and one of a single changed entry (what
// an edit at the end of the directory writes).
void BM_FlushDirFile(benchmark::State &state) {
  FullDirectory d(5461);
  for (auto _ : state) {
    KA::mark_dir_changed_all(d.k);
    if (KA::flush_dir_file(d.k) != FFD_NOERROR) state.SkipWithError("flush failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * KELWAVE_DIR_IMAGE_SIZE);
}
BENCHMARK(BM_FlushDirFile);

void BM_FlushDirFileOneEntry(benchmark::State &state) {
  FullDirectory d(5461);
  for (auto _ : state) {
    KA::mark_dir_changed(d.k, KA::m_pDirHeader(d.k) + 5460, 1);
    if (KA::flush_dir_file(d.k) != FFD_NOERROR) state.SkipWithError("flush failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * sizeof(DIR_ENTRY));
}
BENCHMARK(BM_FlushDirFileOneEntry);

}  // namespace

BENCHMARK_MAIN();
