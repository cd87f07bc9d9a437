// Recording into a data chunk: one MiB of audio written in blocks of 65 or
// 640 bytes through a buffered multimedia handle (as the rebuild and Save As
// write), through an unbuffered one, and with plain POSIX write() of the
// same bytes. Each iteration writes a whole file: header, data, sizes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelplatform.h"

namespace {

constexpr int64_t kAudioBytes = 1 << 20;

// Holds a private temporary folder for one benchmark run. The destructor unlinks bench.wav before
// rmdir, because rmdir removes only an empty folder.
class BenchDir {
 public:
  BenchDir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kelwav-bench-XXXXXX";
    path_.assign(templ.begin(), templ.end());
    // mkdtemp replaces the X's in place and file() reads the path as a C string, so the buffer
    // must be writable and end in a zero.
    path_.push_back('\0');
    if (!mkdtemp(path_.data())) path_.assign({'/', 't', 'm', 'p', '\0'});
  }
  ~BenchDir() {
    unlink(file().c_str());
    rmdir(path_.data());
  }
  std::string file() const { return std::string(path_.data()) + "/bench.wav"; }

 private:
  std::vector<char> path_;
};

std::vector<char> block_of(int64_t n) {
  std::vector<char> b(static_cast<size_t>(n));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7);
  return b;
}

// Times whole files, from open to close. The flags alone set the buffered and unbuffered runs
// apart, so both go through the same calls.
void write_with_mmio(benchmark::State &state, DWORD flags) {
  BenchDir dir;
  const std::string path = dir.file();
  const std::vector<char> block = block_of(state.range(0));
  const LONG n = static_cast<LONG>(block.size());
  for (auto _ : state) {
    MMIOINFO info{};
    HMMIO h = mmioOpenA(const_cast<LPSTR>(path.c_str()), &info, flags);
    if (!h) {
      state.SkipWithError("mmioOpenA failed");
      return;
    }
    MMCKINFO riff{}, data{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    mmioCreateChunk(h, &riff, MMIO_CREATERIFF);
    data.ckid = mmioFOURCC('d', 'a', 't', 'a');
    mmioCreateChunk(h, &data, 0);
    // Only whole blocks are written, so the audio can end short of 1 MiB: 65-byte blocks give
    // 16131 * 65 = 1048515 bytes.
    for (int64_t done = 0; done + n <= kAudioBytes; done += n) {
      if (mmioWrite(h, block.data(), n) != n) state.SkipWithError("mmioWrite failed");
    }
    // The data chunk lies inside the RIFF chunk, so it is ascended first. Each ascend puts the
    // chunk's final size into its header, which was created with size 0.
    mmioAscend(h, &data, 0);
    mmioAscend(h, &riff, 0);
    mmioClose(h, 0);
  }
  // The division comes first and drops the remainder, so the count matches the bytes the loop
  // wrote.
  state.SetBytesProcessed(state.iterations() * (kAudioBytes / n) * n);
}

void BM_MmioBufferedChunkWrite(benchmark::State &state) {
  write_with_mmio(state, MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_READWRITE | MMIO_ALLOCBUF);
}
BENCHMARK(BM_MmioBufferedChunkWrite)->Arg(65)->Arg(640);

void BM_MmioUnbufferedChunkWrite(benchmark::State &state) {
  write_with_mmio(state, MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_READWRITE);
}
BENCHMARK(BM_MmioUnbufferedChunkWrite)->Arg(65)->Arg(640);

void put_le32(char *p, uint32_t v) {
  // Lowest byte first, as RIFF stores sizes, whatever the byte order of the machine: 1048515
  // becomes C3 FF 0F 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

void BM_PosixWrite(benchmark::State &state) {
  BenchDir dir;
  const std::string path = dir.file();
  const std::vector<char> block = block_of(state.range(0));
  const int64_t n = static_cast<int64_t>(block.size());
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    // The two zero fields, at offsets 4 and 16, are the RIFF and data sizes, patched once the
    // audio is written.
    char header[20] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0, 0};
    if (write(fd, header, sizeof header) != sizeof header) state.SkipWithError("write failed");
    int64_t done = 0;
    for (; done + n <= kAudioBytes; done += n) {
      if (write(fd, block.data(), static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
    }
    char size[4];
    put_le32(size, static_cast<uint32_t>(done));
    if (pwrite(fd, size, 4, 16) != 4) state.SkipWithError("pwrite failed");
    // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE" and 8 of data header make
    // the 12.
    put_le32(size, static_cast<uint32_t>(done + 12));
    if (pwrite(fd, size, 4, 4) != 4) state.SkipWithError("pwrite failed");
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * (kAudioBytes / n) * n);
}
BENCHMARK(BM_PosixWrite)->Arg(65)->Arg(640);

}  // namespace

BENCHMARK_MAIN();
