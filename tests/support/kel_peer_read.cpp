/*
 * Reads a wave file back through libsndfile and copies samples, markers or tags into plain structs
 * that outlive the library handle. Each reader opens and closes its own handle, so they can be
 * called in any order; a failed open leaves the result's defaults, plus an error text from the
 * audio reader.
 */
#include "kel_peer_read.h"

#include <sndfile.h>

#include "byteorder.h"

namespace keltest {

PeerAudio read_with_libsndfile(const std::string &path) {
  PeerAudio out;
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    // With no handle to ask, a null argument fetches the error of the failed open.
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
    // A short read trims the buffer, so no zero samples pass for audio.
    s.resize(got > 0 ? static_cast<size_t>(got) : 0);
    // Sample -2 becomes 0xFFFE, stored as FE FF.
    for (short v : s) kel_append_le16(out.pcm16, static_cast<uint16_t>(v));
  }
  sf_close(f);
  return out;
}

PeerMarkers read_markers_with_libsndfile(const std::string &path) {
  PeerMarkers out;
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return out;
  SF_CUES cues{};
  if (sf_command(f, SFC_GET_CUE, &cues, sizeof cues) == SF_TRUE) {
    // cue_points holds 100 entries, whatever count is reported.
    for (uint32_t i = 0; i < cues.cue_count && i < 100; ++i)
      out.cues.emplace_back(static_cast<uint32_t>(cues.cue_points[i].indx), cues.cue_points[i].sample_offset);
  }
  SF_INSTRUMENT instrument{};
  if (sf_command(f, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE) {
    for (int i = 0; i < instrument.loop_count && i < 16; ++i)
      out.loops.emplace_back(instrument.loops[i].start, instrument.loops[i].end);
  }
  sf_close(f);
  return out;
}

PeerTags read_tags_with_libsndfile(const std::string &path) {
  PeerTags out;
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return out;
  auto text = [f](int which) {
    // Null for an absent tag; the text is copied before sf_close frees it.
    const char *s = sf_get_string(f, which);
    return std::string(s ? s : "");
  };
  out.title = text(SF_STR_TITLE);
  out.artist = text(SF_STR_ARTIST);
  out.date = text(SF_STR_DATE);
  sf_close(f);
  return out;
}

}  // namespace keltest
