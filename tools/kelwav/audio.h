// Generated audio for sessions and the demo: silence in any format, tones
// in PCM.
#ifndef KELWAV_AUDIO_H
#define KELWAV_AUDIO_H

#include <cstdint>
#include <vector>

#include "driver.h"

namespace kelwav {

bool is_pcm(const AudioFormat &f);
// `bytes` of silence: the PCM zero level (0x80 for 8 bits), zero bytes for
// every other coding.
std::vector<uint8_t> silence(const AudioFormat &f, uint32_t bytes);
// A sine tone in PCM, 8 or 16 bits, every channel alike; fades in and out
// over 5 ms so that joins do not click. Throws for other codings.
std::vector<uint8_t> pcm_tone(const AudioFormat &f, double hz, uint32_t bytes, double amplitude = 0.3);

}  // namespace kelwav

#endif
