// Fuzz target: the ".DIR" beside a valid wave file. The input is the
// directory file left beside a plain 16-bit PCM dictation of 4000 bytes of
// audio; the dictation is opened for writing and closed. Beyond surviving:
// the opening plays whole blocks exactly as the directory it took says,
// that directory is sound (every data byte in one entry, known status
// values, live ranges whole blocks), a directory that was sound already is
// taken as it is (rule (3a)), and the close leaves a wave file whose data
// chunk is what played, which libsndfile reads.
#include "fuzz_harness.h"

using namespace kelfuzz;

namespace {

const Bytes &audio() {
  static const Bytes a = pattern(4000, 3);
  return a;
}

// The playback of the input when it is a sound directory over the data
// chunk; false otherwise.
bool sound_input(const uint8_t *data, size_t size, Bytes *playback) {
  std::vector<uint8_t> cover(audio().size(), 0);
  playback->clear();
  size_t off = 0;
  for (;; off += 12) {
    if (off + 12 > size) return false;  // no terminator inside the image
    const uint8_t status = data[off];
    if (status == 0) break;
    if (status != 1 && status != 3 && status != 11) return false;
    uint32_t start, end;
    std::memcpy(&start, data + off + 4, 4);
    std::memcpy(&end, data + off + 8, 4);
    if (start > end || end > audio().size()) return false;
    if (!(status & 2) && (start % 2 || end % 2)) return false;
    for (uint32_t p = start; p < end; ++p)
      if (cover[p]++) return false;
    if (!(status & 2)) playback->insert(playback->end(), audio().begin() + start, audio().begin() + end);
  }
  for (uint8_t c : cover)
    if (!c) return false;
  return true;
}

constexpr DirRules kRules{false, nullptr};

void run(const uint8_t *data, size_t size) {
  clear_work_dir();
  const std::string path = path_of("d.wav");
  const Bytes wave = pcm16_wave(audio());
  write_file(path, wave.data(), wave.size());
  write_file(path_of("d.DIR"), data, size);

  Opened w(path, FFD_ACCESS_READWRITE);
  if (w.error() != FFD_NOERROR) {
    if (read_file(path) != wave) fail("a refused opening changed the wave file (%u)", unsigned(w.error()));
    return;
  }
  uint8_t key = 0;
  const Bytes stored = stored_data(w.k(), path, &key, "opening");
  const Bytes model = check_directory(w.k(), stored, key, "opening", kRules);
  if (read_playback(w.k(), "opening") != model) fail("opening: playback differs from the directory's ranges");
  Bytes expect;
  if (sound_input(data, size, &expect) && expect != model)
    fail("a sound directory was not taken as it is: plays %zu bytes, it says %zu", model.size(),
         expect.size());
  const FFD_RESULT closed = w.close();
  if (closed != FFD_NOERROR) fail("the close fails (%u)", unsigned(closed));
  check_closed(path, model, 0, true, "closed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    run(data, size);
  } catch (const Tolerated &) {
  }
  return 0;
}
