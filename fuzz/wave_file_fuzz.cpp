// Fuzz target: the wave file. The input is a whole file; it is opened for
// reading, then for reading and writing, recorded into, cut and closed.
// Beyond surviving: an opening either fails and leaves the file as it was,
// or gives whole blocks that play exactly as the directory says; the close
// leaves a wave file whose data chunk is the edited playback, which
// libsndfile reads when the file is plain 16-bit PCM.
#include "fuzz_harness.h"

using namespace kelfuzz;

namespace {

// Opened plain 16-bit PCM (fmt tag 1, 16 bits): libsndfile must read what
// the driver leaves.
bool plain_pcm16(const Bytes &file) {
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const uint32_t n = le32(file, pos + 4);
    if (std::memcmp(file.data() + pos, "fmt ", 4) == 0)
      return n >= 16 && pos + 24 <= file.size() && file[pos + 8] == 1 && file[pos + 9] == 0 &&
             file[pos + 22] == 16 && file[pos + 23] == 0;
    pos += 8 + static_cast<size_t>(n) + (n & 1);
  }
  return false;
}

// A data chunk that is not whole blocks (a partial last block, in files
// other programs made) is the opening's to settle: the directory is held to
// the same shape as for any other file.
constexpr DirRules kRules{false, nullptr};

// What libsndfile makes of a file: whether it opens it, and its channels
// and rate.
struct PeerView {
  bool opened = false;
  int channels = 0, rate = 0;
  Bytes pcm16;  // its samples as little-endian 16-bit bytes
};
PeerView peer_view(const std::string &path) {
  SF_INFO info{};
  PeerView v;
  if (SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info)) {
    v.opened = true;
    v.channels = info.channels;
    v.rate = info.samplerate;
    if (info.channels > 0 && info.frames > 0 && info.frames < (1 << 22)) {
      std::vector<short> s(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
      const sf_count_t got = sf_readf_short(f, s.data(), info.frames);
      for (size_t i = 0;
           i < static_cast<size_t>(std::max<sf_count_t>(got, 0)) * static_cast<size_t>(info.channels); ++i)
        kel_append_le16(v.pcm16, static_cast<uint16_t>(s[i]));
    }
    sf_close(f);
  }
  return v;
}

// The number of chunks named id among those of the RIFF chunk at offset 0.
size_t count_chunks(const Bytes &file, const char *id) {
  size_t n = 0, pos = 12;
  while (pos + 8 <= file.size()) {
    const uint32_t size = le32(file, pos + 4);
    n += std::memcmp(file.data() + pos, id, 4) == 0;
    pos += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return n;
}

void run(const uint8_t *data, size_t size) {
  clear_work_dir();
  const std::string path = path_of("w.wav");
  write_file(path, data, size);
  const Bytes input(data, data + size);

  const PeerView peer_before = peer_view(path);
  {
    Opened r(path, FFD_ACCESS_READ);
    if (r.error() == FFD_NOERROR) {
      uint8_t key = 0;
      const Bytes stored = stored_data(r.k(), path, &key, "read-only opening");
      const Bytes model = check_directory(r.k(), stored, key, "read-only opening", kRules);
      if (read_playback(r.k(), "read-only opening") != model)
        fail("read-only opening: playback differs from the directory's ranges");
      if (r.close() != FFD_NOERROR) fail("read-only close fails");
    }
    if (read_file(path) != input) fail("a read-only opening changed the file");
    if (exists(path_of("w.DIR"))) fail("a read-only opening made a .DIR");
  }

  Opened w(path, FFD_ACCESS_READWRITE);
  if (w.error() != FFD_NOERROR) {
    if (read_file(path) != input)
      fail("a refused opening for writing changed the file (%u)", unsigned(w.error()));
    return;
  }
  uint8_t key = 0;
  const Bytes stored = stored_data(w.k(), path, &key, "opening for writing");
  Bytes model = check_directory(w.k(), stored, key, "opening for writing", kRules);
  if (read_playback(w.k(), "opening for writing") != model)
    fail("opening for writing: playback differs from the directory's ranges");
  // Peers are held to the driver's playback when they played the input as
  // the driver does.
  const bool peers_agreed = plain_pcm16(input) && peer_before.opened && peer_before.pcm16 == model;

  // One block recorded at the end, the first block cut: the close rebuilds.
  const WORD block = KA::m_ffdSampinfo(w.k()).wBlockAlign;
  bool edited = false;
  if (block <= 4096) {
    const Bytes more = pattern(block, 7);
    uint32_t reached = 0;
    w.k().FFDAudioSeek(KA::m_ffdDataLengthInBy(w.k()), &reached);
    const FFD_RESULT wr = w.k().FFDWriteData(FFD_METHOD_INSERT, block, more.data());
    if (wr == FFD_NOERROR) model.insert(model.end(), more.begin(), more.end());
    edited = wr == FFD_NOERROR;
    w.k().FFDAudioSeek(0, &reached);
    if (model.size() >= block && w.k().FFDDeleteData(block) == FFD_NOERROR) {
      model.erase(model.begin(), model.begin() + block);
      edited = true;
    }
    const Bytes now = stored_data(w.k(), path, &key, "after the edits");
    DirRules edited_rules = kRules;
    edited_rules.appended_from = stored.size();
    if (check_directory(w.k(), now, key, "after the edits", edited_rules) != model)
      fail("after the edits: the directory plays other audio than the edits made");
    if (read_playback(w.k(), "after the edits") != model)
      fail("after the edits: playback differs from the model");
  }
  const FFD_RESULT closed = w.close();
  if (closed != FFD_NOERROR) fail("the close fails (%u)", unsigned(closed));
  // A close without edits leaves the file as it found it, a partial block
  // in its data chunk included.
  if (!edited) {
    if (exists(path_of("w.DIR"))) fail("the .DIR is left after a close without edits");
    return;
  }
  // libsndfile's samples are compared for plain PCM that it read before.
  check_closed(path, model, key, peers_agreed, "closed after the edits", edited);
  if (edited && count_chunks(read_file(path), "data") != 1)
    fail("the closed file has more than one data chunk");
  // A file libsndfile read before the driver rewrote it, it reads after.
  const PeerView peer_after = peer_view(path);
  const bool peer_lost = peer_before.opened && !key &&
                         (!peer_after.opened || peer_after.channels != peer_before.channels ||
                          peer_after.rate != peer_before.rate);
  if (peer_lost)
    fail("libsndfile read the file before the close (%d channels, %d Hz), after it %s", peer_before.channels,
         peer_before.rate, peer_after.opened ? "with another format" : "not at all");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    run(data, size);
  } catch (const Tolerated &) {
  }
  return 0;
}
