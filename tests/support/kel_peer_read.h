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

}  // namespace keltest

#endif
