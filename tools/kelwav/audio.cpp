/*
 * Fills byte buffers in memory with silence or a sine tone, cut to the byte count asked for;
 * is_pcm decides whether a tone is possible.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "byteorder.h"

namespace kelwav {

bool is_pcm(const AudioFormat &f) {
  return f.formatTag == 0x0001 && (f.bitsPerSample == 8 || f.bitsPerSample == 16) && f.channels > 0;
}

std::vector<uint8_t> silence(const AudioFormat &f, uint32_t bytes) {
  return std::vector<uint8_t>(bytes, is_pcm(f) && f.bitsPerSample == 8 ? 0x80 : 0x00);
}

std::vector<uint8_t> pcm_tone(const AudioFormat &f, double hz, uint32_t bytes, double amplitude) {
  if (!is_pcm(f)) throw ToolError("a tone needs a PCM dictation of 8 or 16 bits; use zeros or a wave file");
  const uint32_t sampleBytes = f.bitsPerSample / 8u;
  const uint32_t frameBytes = sampleBytes * f.channels;
  // Rounds down to whole frames: 1001 bytes of 16-bit stereo give 250 frames, and the last resize
  // fills the odd byte.
  const uint32_t frames = bytes / frameBytes;
  const double rate = f.samplesPerSec ? f.samplesPerSec : 8000.0;
  const double fade = std::max(1.0, rate * 0.005);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(frames) * frameBytes);
  for (uint32_t i = 0; i < frames; ++i) {
    // Rises from 0 at the first frame and returns to 0 at the last. At 8000 Hz the fade is 40
    // frames, so frame 10 has a quarter of the level.
    const double env = std::min({1.0, i / fade, (frames - 1 - i) / fade});
    const double v = amplitude * env * std::sin(2.0 * std::numbers::pi * hz * i / rate);
    for (uint32_t c = 0; c < f.channels; ++c) {
      if (sampleBytes == 1) {
        // An amplitude of up to 1 keeps this within 1 to 255.
        out.push_back(static_cast<uint8_t>(std::lround(128.0 + 127.0 * v)));
      } else {
        const int16_t s = static_cast<int16_t>(std::lround(32767.0 * v));
        kel_append_le16(out, static_cast<uint16_t>(s));
      }
    }
  }
  out.resize(bytes, sampleBytes == 1 ? 0x80 : 0x00);  // a partial frame stays silent
  return out;
}

}  // namespace kelwav
