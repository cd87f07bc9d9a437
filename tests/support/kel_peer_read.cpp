#include "kel_peer_read.h"

#include <sndfile.h>

#include "byteorder.h"

namespace keltest {

PeerAudio read_with_libsndfile(const std::string &path) {
  PeerAudio out;
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    out.error = sf_strerror(nullptr);
    return out;
  }
  out.opened = true;
  out.channels = info.channels;
  out.samplerate = info.samplerate;
  out.frames = info.frames;
  if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && info.channels > 0) {
    std::vector<short> s(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = s.empty() ? 0 : sf_read_short(f, s.data(), static_cast<sf_count_t>(s.size()));
    s.resize(got > 0 ? static_cast<size_t>(got) : 0);
    for (short v : s) kel_append_le16(out.pcm16, static_cast<uint16_t>(v));
  }
  sf_close(f);
  return out;
}

}  // namespace keltest
