// A wave file as a program nobody here wrote reads it: libsndfile opens
// the file and delivers its samples.
#ifndef KEL_PEER_READ_H
#define KEL_PEER_READ_H

#include <cstdint>
#include <string>
#include <vector>

namespace keltest {

struct PeerAudio {
  bool opened = false;  // libsndfile took the file
  std::string error;    // its complaint otherwise
  int channels = 0;
  int samplerate = 0;
  int64_t frames = 0;
  // The 16-bit samples as little-endian bytes, the form of a PCM data
  // chunk (filled for 16-bit PCM files only).
  std::vector<uint8_t> pcm16;
};

PeerAudio read_with_libsndfile(const std::string &path);

// The markers libsndfile reads from a file: the sample offset of each cue
// point, by its name (id), and the start and end of each loop of its smpl
// chunk; empty when it reads none.
struct PeerMarkers {
  std::vector<std::pair<uint32_t, uint32_t>> cues;   // (id, sample offset)
  std::vector<std::pair<uint32_t, uint32_t>> loops;  // (start, end)
};
PeerMarkers read_markers_with_libsndfile(const std::string &path);

// The tags libsndfile reads from a file; empty strings for none.
struct PeerTags {
  std::string title, artist, date;
};
PeerTags read_tags_with_libsndfile(const std::string &path);

}  // namespace keltest

#endif
