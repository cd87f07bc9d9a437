// The edit directory shown to a person: a table of entries and a picture of
// which byte ranges of the data chunk play in which order; and the same as
// JSON for scripts.
#ifndef KELWAV_PICTURE_H
#define KELWAV_PICTURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "json.h"
#include "riff.h"

namespace kelwav {

struct DirView {
  std::vector<DirEntry> entries;
  uint64_t dataSize = 0;             // bytes in the data chunk
  Granularity time;                  // for times; one not timed shows bytes only
  std::optional<uint32_t> position;  // current playback position, when open
};

// One line per entry: status, data range, length, where it plays.
std::string render_dir_table(const DirView &v);
// Two bars on one scale, the data chunk in file order and the audio in
// playback order, with a legend and the position when known.
std::string render_dir_picture(const DirView &v, int width = 64);
void dir_json(Json &j, const DirView &v);

// The label of the n-th live entry in playback order (A..Z, a..z, 0..9, *).
char live_label(size_t n);
std::string status_name(uint8_t status);

}  // namespace kelwav

#endif
