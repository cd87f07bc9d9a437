// The picture of a dictation as an SVG drawing: the audio in playback order
// as a waveform envelope, the data chunk in file order under it, each range
// coloured by the recording it comes from, deleted ranges hatched, cue
// points, the length and a time axis. Plain SVG 1.1, no script, so that
// browsers and converters such as rsvg-convert draw it alike.
#ifndef KELWAV_SVG_H
#define KELWAV_SVG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "picture.h"
#include "riff.h"

namespace kelwav {

class Context;
class Dictation;
struct EffectiveDirectory;

struct SvgInput {
  std::string title;  // the file's name
  DirView view;
  std::vector<CuePoint> cues;
  // The format, for the envelope and the cue points' byte positions.
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint16_t bitsPerSample = 0;
  uint16_t blockAlign = 0;
  uint32_t samplesPerSec = 0;
  // The audio in playback order; absent (or not PCM) draws the ranges
  // without a waveform.
  std::optional<std::vector<uint8_t>> audio;
  std::string noAudio;  // why the audio could not be read, when it could not
};

// Which recording each entry's bytes come from, by the entry's index: 0 for
// the one at the start of the data chunk (the recording the session began
// with), then 1, 2, ... for the blocks appended later, in file order. The
// driver appends every new piece at the end of the data chunk and never
// reorders entries, so the pieces of one recording lie back to back in the
// file in entry order, with only later (higher) audio between them in the
// directory. Empty entries get none (SIZE_MAX).
std::vector<size_t> entry_sources(const std::vector<DirEntry> &entries);

// The fill colour of a source ("#4e79a7"); past ten, colours repeat.
std::string source_colour(size_t source);

// The SVG document. Its size does not grow with the entries beyond the
// picture's width: ranges thinner than a pixel column merge.
std::string render_dir_svg(const SvgInput &in);

// The picture's lanes in pixels, for those who look at the drawing.
struct SvgLayout {
  int width, height;
  int laneLeft, laneWidth;
  int playTop, playHeight;
  int fileTop, fileHeight;
};
SvgLayout svg_layout(const SvgInput &in);

// Reads the audio in playback order through an open dictation; the position
// is put back afterwards.
std::vector<uint8_t> playback_audio(Dictation &d);
// Whether the envelope can be drawn from the format's bytes (PCM, 8 or 16 bits).
bool envelope_format(uint16_t formatTag, uint16_t bitsPerSample, uint16_t channels);

// Writes the SVG to `path`; throws ToolError when it cannot.
void write_text_file(const std::string &path, const std::string &text);
// rsvg-convert's path, when installed.
std::optional<std::string> png_converter();
// Converts an SVG file into a PNG with rsvg-convert; throws ToolError when
// it is missing or fails.
void svg_to_png(const std::string &svgPath, const std::string &pngPath);

// The picture's input for a file: its name, directory, cue points and
// format; no audio yet.
SvgInput svg_input(const std::string &path, const EffectiveDirectory &e);
// The picture of a dictation open in this process, the directory as `e`
// shows it, the audio read through `d` (its position is kept).
std::string open_dictation_svg(Dictation &d, const EffectiveDirectory &e);

// The picture of a file for 'kelwav dir --svg/--png': the directory as
// `e` shows it, the audio through the driver (a pending session as edited,
// as 'kelwav play' reads it). Returns one line per file written.
std::vector<std::string> write_dir_pictures(
    Context &ctx, const std::string &path, const EffectiveDirectory &e,
    const std::optional<std::string> &svgOut, const std::optional<std::string> &pngOut);

}  // namespace kelwav

#endif
