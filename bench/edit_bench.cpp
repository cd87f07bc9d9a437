// Editing deep into a long dictation (PCM16 8 kHz, 320-byte blocks): an
// insert of a block and a delete of a block inside an entry half way
// through a directory of N entries, per operation, against the least I/O
// of the same step measured in the same run (Paired): the directory's tail
// moved up in memory and written once at its place in a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kel_bench_dictation.h"

using namespace kelbench;

namespace {

constexpr uint32_t kBlock = 320;  // 20 ms, and bytes per entry of the long dictation
constexpr int kRound = 20;        // edits per round of either side
constexpr int kRounds = 10;       // a directory of 5000 entries stays below 5461 entries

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

// Inserts go half way into the entry behind the one the last insert split,
// so that every insert splits an entry (at the end of the block inserted
// last, the next block would only grow that block's entry): the first part,
// the new block and the second part take three slots, and the entry split
// next lies one slot further.
struct SplittingInserts {
  uint32_t pos = 0, entry = 0;
  void start(CKelwav &k, uint32_t entries) {
    pos = middle(k);
    entry = entries / 2;
  }
  void next() {
    pos += 2 * kBlock;
    entry += 3;
  }
};

// The least work of an edit in the middle: the entries behind the middle
// move up by the two the edit adds, and the moved tail is written once.
class TailBaseline {
 public:
  TailBaseline(const BenchDir &dir, uint32_t entries) : image_(KELWAVE_DIR_IMAGE_SIZE, 0), entries_(entries) {
    fd_ = open((dir.path + "/baseline.DIR").c_str(), O_RDWR | O_CREAT, 0600);
    for (uint32_t i = 0; i < entries_; ++i) {
      const DIR_ENTRY e{DIR_ENTRY_VALID, {0, 0, 0}, i * kBlock, (i + 1) * kBlock};
      std::memcpy(image_.data() + i * sizeof e, &e, sizeof e);
    }
    ok_ = fd_ >= 0 && pwrite(fd_, image_.data(), image_.size(), 0) == static_cast<ssize_t>(image_.size());
  }
  ~TailBaseline() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // The tail from entry `at` (half way when none is given).
  bool edit(uint32_t at = 0) {
    const size_t from = (at ? at : entries_ / 2) * sizeof(DIR_ENTRY);
    const size_t tail = (entries_ + 1) * sizeof(DIR_ENTRY) - from;  // with the terminator
    if (from + tail + 2 * sizeof(DIR_ENTRY) > image_.size()) return false;
    std::memmove(image_.data() + from + 2 * sizeof(DIR_ENTRY), image_.data() + from, tail);
    entries_ += 2;
    const size_t written = tail + 2 * sizeof(DIR_ENTRY);
    benchmark::DoNotOptimize(image_.data());
    return pwrite(fd_, image_.data() + from, written, static_cast<off_t>(from)) ==
           static_cast<ssize_t>(written);
  }

 private:
  std::vector<uint8_t> image_;
  uint32_t entries_;
  int fd_ = -1;
  bool ok_ = false;
};

template <class Edit, class Baseline>
void edit_middle(benchmark::State &state, Edit &&edit, Baseline &&base) {
  BenchDir dir;
  BenchDictation d(dir, pcm16_mono_8k());
  const uint32_t entries = static_cast<uint32_t>(state.range(0));
  TailBaseline baseline(dir, entries);
  if (!d.ok() || !baseline.ok() || !build(d, entries)) {
    state.SkipWithError("building the dictation failed");
    return;
  }
  edit(d.k(), entries, true);
  Paired paired;
  for (auto _ : state) {
    const bool ok = paired.round(Paired::kProject, kRound, [&] { return edit(d.k(), entries, false); }) &&
                    paired.round(Paired::kBaseline, kRound, [&] { return base(baseline); });
    if (!ok) {
      state.SkipWithError("the edit failed");
      break;
    }
  }
  paired.report(state, true);
}

void BM_InsertMiddle(benchmark::State &state) {
  const std::vector<uint8_t> b = block_bytes(kBlock, 7);
  SplittingInserts project, base;
  edit_middle(
      state,
      [&](CKelwav &k, uint32_t entries, bool first) {
        if (first) {
          project.start(k, entries);
          base = project;
          return true;
        }
        const bool ok = k.FFDAudioSeek(project.pos, nullptr) == FFD_NOERROR &&
                        k.FFDWriteData(FFD_METHOD_INSERT, kBlock, b.data()) == FFD_NOERROR;
        project.next();
        return ok;
      },
      [&](TailBaseline &t) {
        const bool ok = t.edit(base.entry);
        base.next();
        return ok;
      });
}
BENCHMARK(BM_InsertMiddle)->Arg(1000)->Arg(5000)->Iterations(kRounds);

void BM_DeleteMiddle(benchmark::State &state) {
  edit_middle(
      state,
      [](CKelwav &k, uint32_t, bool first) {
        return first ||
               (k.FFDAudioSeek(middle(k), nullptr) == FFD_NOERROR && k.FFDDeleteData(kBlock) == FFD_NOERROR);
      },
      [](TailBaseline &t) { return t.edit(); });
}
BENCHMARK(BM_DeleteMiddle)->Arg(1000)->Arg(5000)->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
