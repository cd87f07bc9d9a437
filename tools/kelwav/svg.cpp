/*
 * Draws an edit directory as one SVG picture: a playback lane in directory order, a file lane in
 * byte order, bands linking the two, a time axis and a legend. Callers fill an SvgInput through
 * svg_input, add the audio in playback order if it can be read, and pass it to render_dir_svg,
 * which returns the whole text. entry_sources decides which entries belong to the same recorded
 * block, and that number picks colour and class in each part of the drawing. Both lanes share one
 * Scale, so equal widths mean equal byte counts. write_dir_pictures writes the SVG and has
 * rsvg-convert turn a temporary copy into the PNG.
 */
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "byteorder.h"
#include "commands.h"
#include "os.h"

namespace fs = std::filesystem;

namespace kelwav {

namespace {

// Marks entries of zero length and columns that lie in no entry. Adding 1 to it wraps to 0, so
// code that counts sources as highest number plus one tests for it first.
constexpr size_t kNoSource = SIZE_MAX;

// The drawing's geometry.
constexpr int kLeft = 80, kLaneWidth = 1000, kRight = 40;
// Vertical positions depend on each other: the playback lane ends at 196, the tick labels have
// their baseline at 213, the link bands run from 218 to the file lane at 300, and that lane's
// captions sit at 358, above the legend at 392.
constexpr int kPlayTop = 76, kPlayHeight = 120;
constexpr int kFileTop = 300, kFileHeight = 44;
constexpr int kLegendTop = 392, kLegendRow = 22;
constexpr size_t kLegendSources = 8;  // listed one by one; the rest are summed up

// The first colour is reserved for source 0; source_colour draws on the other nine for sources
// past the end of the palette.
constexpr const char *kPalette[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#b07aa1",
                                    "#edc948", "#76b7b2", "#ff9da7", "#9c755f", "#8cd17d"};
constexpr const char *kUncoveredColour = "#d9d9d9";
constexpr const char *kDamagedColour = "#555555";

// Appends printf-style text.
void add(std::string &out, const char *format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// Tries a stack buffer first and formats a second time only when the text does not fit, as long
// polygon point lists may not. A formatting error appends nothing.
void add(std::string &out, const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length without the terminating zero, so n equal to the buffer size
  // already means the text was cut off.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again before the second
  // pass.
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  out.append(big.data(), static_cast<size_t>(n));
}

// Text for XML: markup characters escaped, control characters replaced;
// a name that is not UTF-8 is shown as Latin-1.
std::string xml_text(const std::string &s) {
  // Decided once for the whole string: if it is valid UTF-8 its high bytes pass through unchanged,
  // otherwise each high byte is converted on its own.
  const bool utf8 = Json::is_utf8(s);
  std::string out;
  for (unsigned char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c < 0x20) out += '?';
    else if (c < 0x80 || utf8) out += static_cast<char>(c);
    else {
      // Two-byte UTF-8 form of a Latin-1 character: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// "[hh:]mm:ss", with tenths when the step of the axis is below a second.
std::string clock(double seconds, bool tenths) {
  // Rounding to tenths happens before the split into seconds, so carries come out right: 59.96
  // gives 600 tenths and shows as 01:00, while 59.94 gives 599 and shows as 00:59, or 00:59.9 with
  // tenths.
  const uint64_t ds = static_cast<uint64_t>(std::llround(seconds * 10));
  const uint64_t s = ds / 10;
  char buf[48];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  std::string out = buf;
  if (tenths) out.append(".").append(std::to_string(ds % 10));
  return out;
}

// What a column of the file lane shows.
enum class State { Uncovered, Live, Deleted, Undoable, Damaged };

// The class of a source in the drawing: "s0", "s1", ...; "none" for bytes
// of no entry.
std::string source_class(size_t source) {
  // Bands, waveforms, file ranges and links of one source carry the same class, so a style or
  // script can address them together.
  return source == kNoSource ? std::string("none") : std::string("s").append(std::to_string(source));
}

const char *state_class(State s) {
  switch (s) {
    case State::Live: return "live";
    case State::Deleted: return "deleted";
    case State::Undoable: return "undoable";
    case State::Damaged: return "damaged";
    default: return "uncovered";
  }
}

// The unknown status has to be tested first: live() is false for it too, and its remaining bits
// would otherwise be read as deleted or undoable.
State state_of(const DirEntry &e) {
  if (!known_status(e.status)) return State::Damaged;
  if (e.live()) return State::Live;
  return (e.status & kDirUndoable) ? State::Undoable : State::Deleted;
}

// One pixel column of the file lane. Neighbouring columns that compare equal are merged into a
// single rectangle.
struct Column {
  size_t source = kNoSource;
  State state = State::Uncovered;
  bool operator==(const Column &o) const { return source == o.source && state == o.state; }
};

// The bytes of audio at pixel scale: byte b lies at column b * width / total.
struct Scale {
  // Divisor of the conversions below, so it must never be 0; render_dir_svg sets it to at least 1.
  uint64_t total = 1;
  double x(uint64_t byte) const {
    return kLeft + static_cast<double>(byte) * kLaneWidth / static_cast<double>(total);
  }
  // The byte at the middle of a column.
  uint64_t mid(size_t c) const { return ((2 * c + 1) * total) / (2 * kLaneWidth); }
  // Columns covered by `bytes` from 0, at least one for any bytes.
  size_t columns(uint64_t bytes) const {
    if (bytes == 0) return 0;
    // Rounds up: with a total of 10000, 25 bytes take 3 columns and a single byte still takes 1.
    return std::clamp<size_t>(static_cast<size_t>((bytes * kLaneWidth + total - 1) / total), 1, kLaneWidth);
  }
};

// Minimum and maximum of the samples of each column, as -1..1.
struct Envelope {
  // Both are empty when there is no waveform to draw, which render_dir_svg tests for; otherwise
  // they hold one value per column.
  std::vector<float> lo, hi;
};

// Expects the audio in playback order, since columns are turned into playback byte ranges and used
// as indexes directly. Channels are not separated: the samples of all channels in a column go into
// the same minimum and maximum.
Envelope envelope(const SvgInput &in, const Scale &sc, size_t columns, uint64_t playback) {
  Envelope env;
  if (!in.audio || !envelope_format(in.formatTag, in.bitsPerSample, in.channels) || columns == 0) return env;
  const std::vector<uint8_t> &a = *in.audio;
  // envelope_format has let only 8 and 16 bits through, so this is 1 or 2.
  const size_t sampleBytes = in.bitsPerSample / 8u;
  env.lo.assign(columns, 0.0f);
  env.hi.assign(columns, 0.0f);
  // The audio read may be shorter than the directory's playback length; columns past its end stay
  // at zero.
  const uint64_t have = std::min<uint64_t>(a.size(), playback);
  for (size_t c = 0; c < columns; ++c) {
    // The start moves down to a sample boundary and the end stays as it is. With 16-bit samples
    // and a total of 5000, column 0 covers bytes 0 to 5 and reads the samples at 0 and 2; column 1
    // starts at 5, moves to 4 and takes the sample that straddles the border. Below 1000 bytes in
    // total some ranges are empty and leave a flat line.
    uint64_t from = c * sc.total / kLaneWidth, to = (c + 1) * sc.total / kLaneWidth;
    from -= from % sampleBytes;
    to = std::min(to, have);
    int lo = 0, hi = 0;
    // The first sample sets both limits. Starting from 0 instead would stretch a column whose
    // samples all lie on one side of the centre line back to it.
    bool any = false;
    if (sampleBytes == 1) {
      for (uint64_t i = from; i < to; ++i) {
        // 8-bit PCM is unsigned with silence at 128, whereas the 16-bit samples below are signed.
        const int v = static_cast<int>(a[i]) - 128;
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
      env.lo[c] = static_cast<float>(lo) / 128.0f;
      env.hi[c] = static_cast<float>(hi) / 128.0f;
    } else {
      for (uint64_t i = from; i + 2 <= to; i += 2) {
        const int v = static_cast<int16_t>(kel_get_le16(&a[i]));
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
      env.lo[c] = static_cast<float>(lo) / 32768.0f;
      env.hi[c] = static_cast<float>(hi) / 32768.0f;
    }
  }
  return env;
}

// A step of the time axis that gives about eight to twelve ticks.
double axis_step(double seconds) {
  // Takes the smallest step that divides the time into at most twelve intervals: for 100 seconds a
  // step of 5 would give 20, so 10 is chosen. The list must stay in ascending order. Beyond 432000
  // seconds the step is one day.
  static const double kSteps[] = {0.1, 0.2, 0.5, 1,   2,    5,    10,   15,    30,   60,
                                  120, 300, 600, 900, 1800, 3600, 7200, 18000, 36000};
  for (double s : kSteps)
    if (seconds / s <= 12) return s;
  return 86400;
}

// The hatching of deleted ranges and of the last deletion (undo brings it
// back): one pattern each, over the range's own colour.
const char *kDefs =
    "<defs>\n"
    "<pattern id=\"deleted\" patternUnits=\"userSpaceOnUse\" width=\"8\" height=\"8\">"
    "<rect width=\"8\" height=\"8\" fill=\"#ffffff\" fill-opacity=\"0.55\"/>"
    "<path d=\"M-2,2 l4,-4 M0,8 l8,-8 M6,10 l4,-4\" stroke=\"#333333\" stroke-width=\"1.5\"/></pattern>\n"
    "<pattern id=\"undoable\" patternUnits=\"userSpaceOnUse\" width=\"8\" height=\"8\">"
    "<rect width=\"8\" height=\"8\" fill=\"#ffffff\" fill-opacity=\"0.35\"/>"
    "<path d=\"M0,0 l8,8 M-2,6 l4,4 M6,-2 l4,4\" stroke=\"#333333\" stroke-width=\"1.2\"/>"
    "<circle cx=\"6\" cy=\"2\" r=\"1.1\" fill=\"#333333\"/></pattern>\n"
    "</defs>\n";

}  // namespace

// Tells whether envelope can read the samples. The callers ask it before they read any audio, and
// render_dir_svg asks it again to explain a lane without a waveform, so all of them must use this
// one rule.
bool envelope_format(uint16_t formatTag, uint16_t bitsPerSample, uint16_t channels) {
  return formatTag == 0x0001 && (bitsPerSample == 8 || bitsPerSample == 16) && channels > 0;
}

// Depends on the source number alone, so a block has the same colour in the lanes, the links and
// the legend.
std::string source_colour(size_t source) {
  if (source == kNoSource) return kUncoveredColour;
  constexpr size_t kColours = sizeof kPalette / sizeof kPalette[0];
  if (source < kColours) return kPalette[source];
  // Past the palette the blocks' colours are scattered rather than cycled:
  // columns that merge many thin blocks sample them at a regular stride,
  // which a cycle would show as one colour. The recording's colour is
  // never reused.
  const uint64_t h = (static_cast<uint64_t>(source) * 0x9E3779B97F4A7C15ull) >> 32;
  // The remainder is 0 to 8, so the index runs from 1 to 9 and leaves out the colour of source 0.
  return kPalette[1 + h % (kColours - 1)];
}

// Finds which entries are pieces of one block split by later edits. Going through the entries by
// file position, a piece continues the previous one if it starts where that one ends, comes later
// in the directory, and everything listed between them lies further on in the file. For [0,40),
// [100,150), [40,100) the sources are 0, 1, 0: the block inserted at 40 splits the recording. A
// block that directly follows its file neighbour in the directory too, as in [0,100), [100,150),
// shares its source.
std::vector<size_t> entry_sources(const std::vector<DirEntry> &entries) {
  const size_t n = entries.size();
  std::vector<size_t> source(n, kNoSource);
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i)
    if (entries[i].length() > 0) order.push_back(i);
  // Equal starts are ordered by directory index, which keeps the numbering the same from run to
  // run.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].start != entries[b].start ? entries[a].start < entries[b].start : a < b;
  });
  // The lowest start among entries i..j of the directory, for the check of
  // what lies between two pieces (a sparse table: the check stays fast for
  // directories of many thousand entries).
  std::vector<std::vector<uint32_t>> lowest(1, std::vector<uint32_t>(n));
  // Entries without length get the highest value, so they never separate two pieces.
  for (size_t i = 0; i < n; ++i)
    lowest[0][i] = entries[i].length() > 0 ? entries[i].start : std::numeric_limits<uint32_t>::max();
  // Level k holds the minimum of each window of 2^k entries, built from two windows of the level
  // below.
  for (size_t k = 1; (size_t{1} << k) <= n; ++k) {
    lowest.emplace_back(n - (size_t{1} << k) + 1);
    for (size_t i = 0; i + (size_t{1} << k) <= n; ++i)
      lowest[k][i] = std::min(lowest[k - 1][i], lowest[k - 1][i + (size_t{1} << (k - 1))]);
  }
  auto lowest_between = [&](size_t from, size_t to) {  // entries from..to-1
    // Nothing lies between neighbours in the directory; the highest value lets the check for the
    // end succeed.
    if (from >= to) return std::numeric_limits<uint32_t>::max();
    size_t k = 0;
    while ((size_t{2} << k) <= to - from) ++k;
    // Two windows that may overlap cover the range, which does no harm to a minimum: five entries
    // are covered by the first four and the last four.
    return std::min(lowest[k][from], lowest[k][to - (size_t{1} << k)]);
  };
  size_t next = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    bool same = false;
    if (k > 0) {
      const size_t p = order[k - 1];
      same = entries[p].end == entries[i].start && p < i && lowest_between(p + 1, i) >= entries[i].end;
    }
    // New numbers are given out in order of file position, so source 0 is the block that starts
    // lowest in the file, the one the legend calls the first recording.
    source[i] = same ? source[order[k - 1]] : next++;
  }
  return source;
}

// Works out the size of the picture without drawing it. render_dir_svg takes its width and height
// from here, so the row count must agree with the way the legend is filled.
SvgLayout svg_layout(const SvgInput &in) {
  size_t sources = 0;
  for (size_t s : entry_sources(in.view.entries))
    if (s != kNoSource) sources = std::max(sources, s + 1);
  // Four legend items fit in a row, and one further row is kept for the marks. Ten sources give
  // eight items and a summary line, thus three rows plus one, and a height of 496.
  const size_t rows = (std::min(sources, kLegendSources) + (sources > kLegendSources ? 1 : 0) + 3) / 4 + 1;
  SvgLayout l;
  l.width = kLeft + kLaneWidth + kRight;
  l.height = kLegendTop + static_cast<int>(rows) * kLegendRow + 16;
  l.laneLeft = kLeft;
  l.laneWidth = kLaneWidth;
  l.playTop = kPlayTop;
  l.playHeight = kPlayHeight;
  l.fileTop = kFileTop;
  l.fileHeight = kFileHeight;
  return l;
}

// Builds the picture from top to bottom in one string; later elements are painted over earlier
// ones, so the order of the sections matters. Text that comes from outside, such as the title or
// an error message, has to go through xml_text before it is added.
std::string render_dir_svg(const SvgInput &in) {
  const DirView &v = in.view;
  const std::vector<size_t> src = entry_sources(v.entries);
  uint64_t playback = 0, maxEnd = 0;
  size_t sources = 0;
  for (size_t i = 0; i < v.entries.size(); ++i) {
    const DirEntry &e = v.entries[i];
    if (e.live()) playback += e.length();
    maxEnd = std::max<uint64_t>(maxEnd, e.end);
    if (src[i] != kNoSource) sources = std::max(sources, src[i] + 1);
  }
  // Entries may point past the end of the data chunk; the lane is widened to show them, while the
  // captions still give the chunk's own size.
  const uint64_t dataSize = std::max<uint64_t>(v.dataSize, maxEnd);
  Scale sc;
  // Overlapping live entries can play more bytes than the file holds, so the longer of the two
  // lengths sets the scale. The 1 prevents a division by zero for an empty dictation.
  sc.total = std::max<uint64_t>({dataSize, playback, 1});
  const SvgLayout lay = svg_layout(in);
  const Granularity &avg = v.time;

  std::string out;
  out.reserve(64 * 1024);
  add(out,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n",
      lay.width, lay.height, lay.width, lay.height);
  out.append("<title>").append(xml_text(in.title)).append(": the edit directory</title>\n");
  out += kDefs;
  add(out, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", lay.width, lay.height);
  size_t live = 0, deleted = 0;
  for (const auto &e : v.entries) (e.live() ? live : deleted) += 1;
  out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"24\" font-size=\"15\" font-weight=\"bold\">" +
         xml_text(in.title) + "</text>\n";
  std::string summary = plural(v.entries.size(), "entry", "entries") + " (" + std::to_string(live) +
                        " live, " + std::to_string(deleted) + " deleted), plays " + plural(playback, "byte");
  if (avg.timed()) summary.append(" (").append(format_duration(playback, avg)).append(")");
  summary.append("; data chunk ").append(plural(v.dataSize, "byte"));
  add(out, "<text x=\"%d\" y=\"44\" fill=\"#333333\">%s</text>\n", kLeft, xml_text(summary).c_str());

  // ---- Playback lane: the envelope, coloured by source ----
  const size_t pw = sc.columns(playback);
  std::vector<size_t> playSource(pw, kNoSource);
  {
    size_t i = 0;
    uint64_t at = 0;  // playback start of entry i
    for (size_t c = 0; c < pw; ++c) {
      // The middle of the last column can fall on the end: with a total of 10000 and 25 bytes of
      // playback, column 2 gives byte 25, which is clamped to 24.
      const uint64_t m = std::min(sc.mid(c), playback ? playback - 1 : 0);
      // The middles only rise from column to column, so i and at move forward and never restart.
      // Deleted entries are passed over without adding to the playback position.
      while (i < v.entries.size() && (!v.entries[i].live() || at + v.entries[i].length() <= m)) {
        if (v.entries[i].live()) at += v.entries[i].length();
        ++i;
      }
      if (i < v.entries.size()) playSource[c] = src[i];
    }
  }
  const Envelope env = envelope(in, sc, pw, playback);
  // The two pixels taken off keep a full-scale wave clear of the lane's border.
  const double mid = kPlayTop + kPlayHeight / 2.0, half = kPlayHeight / 2.0 - 2;
  add(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\" fill=\"#333333\">playback</text>\n", kLeft - 8,
      kPlayTop + kPlayHeight / 2 + 4);
  add(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f7f7f7\" stroke=\"#cccccc\"/>\n",
      kLeft, kPlayTop, kLaneWidth, kPlayHeight);
  out += "<g id=\"playback\">\n";
  for (size_t c = 0; c < pw;) {
    // Columns of the same source are drawn as one run, so the number of elements follows the
    // changes of source and not the width of the lane.
    size_t e = c;
    while (e < pw && playSource[e] == playSource[c]) ++e;
    const std::string colour = source_colour(playSource[c]);
    // A pale band over the run, so that silence shows where it lies.
    add(out,
        "<rect class=\"band %s\" x=\"%d\" y=\"%d\" width=\"%zu\" height=\"%d\" fill=\"%s\" fill-opacity=\"0.18\"/>\n",
        source_class(playSource[c]).c_str(), kLeft + static_cast<int>(c), kPlayTop, e - c, kPlayHeight,
        colour.c_str());
    if (!env.hi.empty()) {
      // The outline: the maxima left to right, the minima back; a point in
      // the middle of a level stretch (silence, a steady tone) adds nothing.
      std::vector<std::pair<size_t, double>> outline;
      outline.reserve(4 * (e - c));
      for (size_t k = c; k < e; ++k) {
        // The outline keeps at least half a pixel on either side of the centre, so silence still
        // shows as a thin line.
        const double top = std::min(mid - 0.5, mid - env.hi[k] * half);
        outline.push_back({kLeft + k, top});
        outline.push_back({kLeft + k + 1, top});
      }
      // Counts down from e - 1 to c; the test comes before the decrement takes effect, which makes
      // it work for an unsigned index with c at 0.
      for (size_t k = e; k-- > c;) {
        const double bottom = std::max(mid + 0.5, mid - env.lo[k] * half);
        outline.push_back({kLeft + k + 1, bottom});
        outline.push_back({kLeft + k, bottom});
      }
      std::string pts;
      pts.reserve(outline.size() * 8);
      for (size_t k = 0; k < outline.size(); ++k) {
        const double y = std::round(outline[k].second * 10) / 10;
        // Heights are compared as rounded for output, so points that would print the same are
        // recognised as level. The first and last points are always kept.
        if (k > 0 && k + 1 < outline.size() && std::round(outline[k - 1].second * 10) / 10 == y &&
            std::round(outline[k + 1].second * 10) / 10 == y)
          continue;
        add(pts, "%zu,%g ", outline[k].first, y);
      }
      // Removes the blank behind the last point; there is one, because the first point is always
      // written.
      pts.pop_back();
      add(out, "<polygon class=\"wave %s\" fill=\"%s\" points=\"%s\"/>\n",
          source_class(playSource[c]).c_str(), colour.c_str(), pts.c_str());
    }
    c = e;
  }
  out += "</g>\n";
  if (env.hi.empty() && playback > 0) {
    const std::string why = !envelope_format(in.formatTag, in.bitsPerSample, in.channels)
                                ? "the waveform is drawn for PCM of 8 or 16 bits only"
                            : !in.noAudio.empty() ? in.noAudio
                                                  : "the audio was not read";
    add(out, "<text x=\"%d\" y=\"%d\" fill=\"#555555\">no waveform: %s</text>\n", kLeft + 6, kPlayTop + 16,
        xml_text(why).c_str());
  }
  // The current state's length: the end of the audio.
  {
    const double x = sc.x(playback);
    std::string len = std::string("length ").append(plural(playback, "byte"));
    if (avg.timed())
      len = std::string("length ")
                .append(clock(avg.seconds_of(playback), false))
                .append(" (")
                .append(format_duration(playback, avg))
                .append(")");
    add(out,
        "<line class=\"length\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#000000\" stroke-width=\"1.5\"/>\n",
        x, kPlayTop - 6, x, kPlayTop + kPlayHeight + 6);
    // In the last 200 pixels of the lane the label moves to the left of the line so that it does
    // not run out of the picture.
    const bool right = x > kLeft + kLaneWidth - 200;
    add(out, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"%s\">%s</text>\n", right ? x - 4 : x + 4, kPlayTop - 8,
        right ? "end" : "start", xml_text(len).c_str());
  }
  if (v.position) {
    // A position beyond the scale is drawn at the lane's end, whereas a cue point beyond it is
    // left out below.
    const double x = sc.x(std::min<uint64_t>(*v.position, sc.total));
    add(out,
        "<line class=\"position\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#d62728\" "
        "stroke-width=\"1.5\" stroke-dasharray=\"4,3\"/>\n",
        x, kPlayTop, x, kPlayTop + kPlayHeight);
    add(out, "<text x=\"%.1f\" y=\"%d\" fill=\"#d62728\" font-size=\"11\">position</text>\n", x + 3,
        kPlayTop + kPlayHeight - 4);
  }
  // Cue points: their sample positions in playback order.
  if (avg.counted()) {
    for (const CuePoint &c : in.cues) {
      const uint64_t byte = avg.bytes_of_samples(c.position);
      if (byte > sc.total) continue;
      const double x = sc.x(byte);
      add(out, "<path class=\"cue\" d=\"M%.1f,%d l-5,-9 h10 z\" fill=\"#222222\"/>", x, kPlayTop);
      add(out, "<text x=\"%.1f\" y=\"%d\" font-size=\"10\" text-anchor=\"middle\">cue %u</text>\n", x,
          kPlayTop - 20, c.id);
    }
  }

  // ---- Time axis under the playback lane ----
  {
    const int y = kPlayTop + kPlayHeight;
    add(out, "<g id=\"axis\" font-size=\"10\" fill=\"#333333\">\n");
    if (avg.timed()) {
      // The axis spans the full scale, not only the playback length, because the lane behind it is
      // that wide.
      const double seconds = static_cast<double>(sc.total) / avg.bytes_per_second();
      const double step = axis_step(seconds);
      for (int k = 0;; ++k) {
        // Multiplying rather than adding up steps keeps rounding errors from growing; the small
        // tolerance below keeps a tick that falls exactly on the end.
        const double t = k * step;
        if (t > seconds + 1e-9) break;
        const double x = kLeft + t / seconds * kLaneWidth;
        add(out, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#666666\"/>", x, y, x, y + 5);
        add(out, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"%s\">%s</text>\n", x, y + 17,
            k == 0 ? "start" : "middle", clock(t, step < 1).c_str());
      }
    } else {
      add(out, "<text x=\"%d\" y=\"%d\">no byte rate: bytes only</text>\n", kLeft, y + 17);
    }
    out += "</g>\n";
  }

  // ---- File lane: the data chunk in file order ----
  std::vector<size_t> byStart;
  // Sorted by start, the entries can be matched to the columns in a single forward pass.
  for (size_t i = 0; i < v.entries.size(); ++i)
    if (v.entries[i].length() > 0) byStart.push_back(i);
  std::sort(byStart.begin(), byStart.end(),
            [&](size_t a, size_t b) { return v.entries[a].start < v.entries[b].start; });
  const size_t fw = sc.columns(dataSize);
  std::vector<Column> fileCol(fw);
  {
    size_t k = 0;
    for (size_t c = 0; c < fw; ++c) {
      // The subtraction cannot wrap: for a size of 0 there are no columns and the loop does not
      // run.
      const uint64_t m = std::min(sc.mid(c), dataSize - 1);
      while (k < byStart.size() && v.entries[byStart[k]].end <= m) ++k;
      // If the next entry starts behind this byte, the column lies in a gap and stays uncovered.
      // Where entries overlap, the one that starts first is shown up to its end.
      if (k < byStart.size() && v.entries[byStart[k]].start <= m)
        fileCol[c] = {src[byStart[k]], state_of(v.entries[byStart[k]])};
    }
  }
  add(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\" fill=\"#333333\">file</text>\n", kLeft - 8,
      kFileTop + kFileHeight / 2 + 4);
  out += "<g id=\"file\">\n";
  for (size_t c = 0; c < fw;) {
    size_t e = c;
    while (e < fw && fileCol[e] == fileCol[c]) ++e;
    const Column &col = fileCol[c];
    // A damaged range gets one fixed colour instead of its source's, though its class still names
    // the source.
    const char *fill = col.state == State::Damaged ? kDamagedColour : nullptr;
    const std::string colour = fill ? fill
                                    : source_colour(col.state == State::Uncovered ? kNoSource : col.source);
    add(out, "<rect class=\"range %s %s\" x=\"%d\" y=\"%d\" width=\"%zu\" height=\"%d\" fill=\"%s\"/>\n",
        source_class(col.source).c_str(), state_class(col.state), kLeft + static_cast<int>(c), kFileTop,
        e - c, kFileHeight, colour.c_str());
    if (col.state == State::Deleted || col.state == State::Undoable || col.state == State::Damaged)
      add(out, "<rect x=\"%d\" y=\"%d\" width=\"%zu\" height=\"%d\" fill=\"url(#%s)\"/>\n",
          kLeft + static_cast<int>(c), kFileTop, e - c, kFileHeight,
          col.state == State::Undoable ? "undoable" : "deleted");
    c = e;
  }
  out += "</g>\n";
  add(out, "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"none\" stroke=\"#888888\"/>\n", kLeft,
      kFileTop, sc.x(dataSize) - kLeft, kFileHeight);
  {
    std::string end = std::string("data chunk, file order: ").append(plural(v.dataSize, "byte"));
    if (avg.timed()) end.append(" (").append(format_duration(v.dataSize, avg)).append(")");
    add(out, "<text x=\"%d\" y=\"%d\" font-size=\"10\" fill=\"#333333\">0</text>", kLeft,
        kFileTop + kFileHeight + 14);
    add(out, "<text x=\"%.1f\" y=\"%d\" font-size=\"10\" fill=\"#333333\" text-anchor=\"end\">%s</text>\n",
        sc.x(dataSize), kFileTop + kFileHeight + 14, xml_text(end).c_str());
  }

  // ---- Where each playback range lies in the file ----
  // One band per live range; of ranges that start in the same column of the
  // playback lane only the first, so that thousands of entries stay light.
  out += "<g id=\"links\" stroke-width=\"0.6\" fill-opacity=\"0.16\">\n";
  {
    uint64_t at = 0;
    long lastColumn = -1;
    const int y0 = kPlayTop + kPlayHeight + 22, y1 = kFileTop;
    for (size_t i = 0; i < v.entries.size(); ++i) {
      const DirEntry &e = v.entries[i];
      if (!e.live() || e.length() == 0) continue;
      // Column of the playback lane in which this range begins, used to thin out the bands.
      const long column = static_cast<long>(std::floor(sc.x(at))) - kLeft;
      if (column != lastColumn) {
        lastColumn = column;
        const std::string colour = source_colour(src[i]);
        add(out,
            "<path class=\"link %s\" d=\"M%.1f,%d L%.1f,%d L%.1f,%d L%.1f,%d Z\" fill=\"%s\" stroke=\"%s\"/>\n",
            source_class(src[i]).c_str(), sc.x(at), y0, sc.x(at + e.length()), y0, sc.x(e.end), y1,
            sc.x(e.start), y1, colour.c_str(), colour.c_str());
      }
      // Must also happen for ranges whose band was left out, or the bands after them would start
      // too far left.
      at += e.length();
    }
  }
  out += "</g>\n";

  // ---- Legend ----
  out += "<g id=\"legend\" font-size=\"11\">\n";
  {
    int row = 0, col = 0;
    // Hands out the next legend cell and moves on, starting a new row after four. y is the text's
    // baseline, which is why the colour boxes are drawn 10 higher.
    auto slot = [&](int &x, int &y) {
      x = kLeft + col * 250;
      y = kLegendTop + row * kLegendRow;
      if (++col == 4) col = 0, ++row;
    };
    for (size_t s = 0; s < std::min(sources, kLegendSources); ++s) {
      int x, y;
      slot(x, y);
      add(out, "<rect x=\"%d\" y=\"%d\" width=\"18\" height=\"12\" fill=\"%s\"/>", x, y - 10,
          source_colour(s).c_str());
      const std::string text = s == 0 ? std::string("the first recording")
                                      : std::string("appended block ").append(std::to_string(s));
      add(out, "<text x=\"%d\" y=\"%d\">%s</text>\n", x + 24, y, text.c_str());
    }
    if (sources > kLegendSources) {
      int x, y;
      slot(x, y);
      add(out, "<text x=\"%d\" y=\"%d\">and %zu more appended blocks (colours repeat)</text>\n", x, y,
          sources - kLegendSources);
    }
    // The marks begin a new row unless the sources have just filled one; svg_layout counts the
    // rows in the same way.
    if (col != 0) col = 0, ++row;
    // The marks of the file lane that occur in this picture.
    auto occurs = [&](State st) {
      // Judged by the drawn columns, so an entry too thin to get a column of its own adds no mark
      // to the legend.
      return std::any_of(fileCol.begin(), fileCol.end(), [&](const Column &c) { return c.state == st; });
    };
    // Four marks fill exactly the one row that svg_layout keeps for them; a fifth would need a
    // change there.
    const struct {
      State state;
      const char *fill;
      const char *text;
    } marks[] = {{State::Deleted, "url(#deleted)", "deleted"},
                 {State::Undoable, "url(#undoable)", "deleted, undo brings it back"},
                 {State::Uncovered, kUncoveredColour, "in no entry"},
                 {State::Damaged, kDamagedColour, "damaged entry (unknown status)"}};
    for (const auto &m : marks) {
      if (!occurs(m.state)) continue;
      int x, y;
      slot(x, y);
      // The hatchings are partly transparent, so a grey box goes underneath to stand in for a
      // source's colour.
      add(out, "<rect x=\"%d\" y=\"%d\" width=\"18\" height=\"12\" fill=\"#bbbbbb\"/>", x, y - 10);
      add(out, "<rect x=\"%d\" y=\"%d\" width=\"18\" height=\"12\" fill=\"%s\" stroke=\"#888888\"/>", x,
          y - 10, m.fill);
      add(out, "<text x=\"%d\" y=\"%d\">%s</text>\n", x + 24, y, m.text);
    }
  }
  out += "</g>\n</svg>\n";
  return out;
}

// Reads the whole dictation into memory in playback order, the order envelope expects. Reading
// moves the position, so it is noted before and set again afterwards.
std::vector<uint8_t> playback_audio(Dictation &d) {
  const uint32_t pos = d.position();
  d.seek(0);
  std::vector<uint8_t> audio = d.read(d.length());
  d.seek(pos);
  return audio;
}

void write_text_file(const std::string &path, const std::string &text) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) throw ToolError(path + ": cannot write: " + std::strerror(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the condition so that the file is closed even after a short write; it
  // also reports errors that appear only when buffered data is flushed.
  if (std::fclose(f) != 0 || !ok) throw ToolError(path + ": cannot write: " + std::strerror(errno));
}

std::optional<std::string> png_converter() { return os::find_program("rsvg-convert"); }

void svg_to_png(const std::string &svgPath, const std::string &pngPath) {
  const auto rsvg = png_converter();
  if (!rsvg)
    throw ToolError(pngPath +
                    ": no converter to PNG: rsvg-convert is not installed (apt-get install librsvg2-bin)");
  const os::RunResult r = os::run_program({*rsvg, "-o", pngPath, svgPath});
  if (r.status != 0)
    throw ToolError(pngPath + ": rsvg-convert failed (exit status " + std::to_string(r.status) + ")");
}

// Fills in everything except the audio, which the callers add, and the reason for its absence,
// which write_dir_pictures records. A fmt body under 16 bytes is too short for the fields read
// here, and the format members then keep their initial values.
SvgInput svg_input(const std::string &path, const EffectiveDirectory &e) {
  SvgInput in;
  in.title = fs::path(path).filename().string();
  in.view = e.view;
  in.cues = e.layout.cues;
  const std::vector<uint8_t> &fmt = e.layout.fmt;
  if (fmt.size() >= 16) {
    in.formatTag = kel_get_le16(&fmt[0]);
    in.channels = kel_get_le16(&fmt[2]);
    in.samplesPerSec = kel_get_le32(&fmt[4]);
    in.blockAlign = kel_get_le16(&fmt[12]);
    in.bitsPerSample = kel_get_le16(&fmt[14]);
  }
  return in;
}

// Uses a dictation that is already open. A failure while reading its audio goes to the caller,
// unlike in write_dir_pictures, which then draws without a waveform.
std::string open_dictation_svg(Dictation &d, const EffectiveDirectory &e) {
  SvgInput in = svg_input(d.path(), e);
  if (envelope_format(in.formatTag, in.bitsPerSample, in.channels)) in.audio = playback_audio(d);
  return render_dir_svg(in);
}

// Returns one line of text per picture written. Output paths and the converter are checked before
// anything is written, so a refused path or a missing converter leaves no half-finished set of
// pictures.
std::vector<std::string> write_dir_pictures(
    Context &ctx, const std::string &path, const EffectiveDirectory &e,
    const std::optional<std::string> &svgOut, const std::optional<std::string> &pngOut) {
  std::vector<std::string> said;
  if (!svgOut && !pngOut) return said;
  for (const auto *out : {&svgOut, &pngOut})
    if (*out) refuse_output_over_dictation(**out, path);
  std::optional<std::string> rsvg;
  // The path found is kept, because the message about the PNG names it.
  if (pngOut && !(rsvg = png_converter()))
    throw ToolError(*pngOut +
                    ": no converter to PNG: rsvg-convert is not installed (apt-get install librsvg2-bin)");
  SvgInput in = svg_input(path, e);
  // The audio as a host hears it, through the driver: a read-only opening
  // plays a pending session's edits and leaves the session as it is. A file the driver cannot read (damaged, or encrypted without its key)
  // is still drawn from its directory, without the waveform.
  if (envelope_format(in.formatTag, in.bitsPerSample, in.channels)) {
    try {
      Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::Read);
      in.audio = playback_audio(d);
      d.close();
    } catch (const ToolError &err) {
      // The message ends up in the picture itself, as the reason shown in the empty playback lane.
      in.noAudio = err.what();
    }
  }
  // Rendered once, so the SVG file and the PNG show the same state.
  const std::string svg = render_dir_svg(in);
  if (svgOut) {
    write_text_file(*svgOut, svg);
    said.push_back("picture " + *svgOut + " (SVG, " + plural(svg.size(), "byte") + ")");
  }
  if (pngOut) {
    // The converter reads from a file, so the PNG needs a temporary one even if no SVG was asked
    // for. It is removed after success and after a failed conversion alike.
    const std::string tmp = *pngOut + ".svg.tmp";
    write_text_file(tmp, svg);
    std::error_code ec;
    try {
      svg_to_png(tmp, *pngOut);
    } catch (...) {
      // The form with an error code does not throw, so a failed removal cannot replace the
      // conversion's own error.
      fs::remove(tmp, ec);
      throw;
    }
    fs::remove(tmp, ec);
    said.push_back("picture " + *pngOut + " (PNG, drawn by " + *rsvg + ")");
  }
  return said;
}

}  // namespace kelwav
