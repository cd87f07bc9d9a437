// kelwav dir --svg/--png: the picture of a known session read back from the
// drawing's elements, rendered by rsvg-convert and headless Chromium, the
// picture of a closed file, and a directory of 10,000 entries.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <set>

#include "byteorder.h"
#include "kel_process.h"
#include "kel_test_util.h"
#include "kel_wave_builder.h"
#include "svg.h"

using keltest::Bytes;
using keltest::ProcessResult;

namespace {

const std::string kKelwav = std::string(KEL_TEST_BIN_DIR) + "/kelwav";
constexpr uint32_t kRate = 8000;  // PCM, mono, 16 bits: 16000 bytes per second

std::string read_text(const std::string &path) {
  const Bytes b = keltest::read_bytes(path);
  return std::string(b.begin(), b.end());
}

// One element of a lane: its classes ("s1 live"), left edge, width and fill.
struct LaneRun {
  std::string classes;
  double x = 0, width = 0;
  std::string fill;
};

// The file lane's ranges (<rect class="range ...">) in document order.
std::vector<LaneRun> file_runs(const std::string &svg) {
  std::vector<LaneRun> out;
  static const std::regex re(
      "<rect class=\"range ([^\"]*)\" x=\"([0-9.]+)\" y=\"[0-9.]+\" width=\"([0-9.]+)\" height=\"[0-9.]+\" fill=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1], std::stod((*it)[2]), std::stod((*it)[3]), (*it)[4]});
  return out;
}

// The playback lane's bands (<rect class="band ...">, one per run of a
// source) with the waveform's fill of the same run.
std::vector<LaneRun> playback_runs(const std::string &svg) {
  std::vector<LaneRun> out;
  static const std::regex band(
      "<rect class=\"band ([^\"]*)\" x=\"([0-9.]+)\" y=\"[0-9.]+\" width=\"([0-9.]+)\"");
  static const std::regex wave("<polygon class=\"wave ([^\"]*)\" fill=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), band); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1], std::stod((*it)[2]), std::stod((*it)[3]), ""});
  size_t i = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), wave); it != std::sregex_iterator();
       ++it, ++i) {
    if (i >= out.size() || out[i].classes != (*it)[1].str()) return {};  // a wave without its band
    out[i].fill = (*it)[2];
  }
  return i == out.size() ? out : std::vector<LaneRun>{};
}

// ---- A PNG reader, enough for what rsvg-convert and Chromium write ----------

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel
  std::string error;
  std::string pixel(uint32_t x, uint32_t y) const {
    char buf[8];
    const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", p[0], p[1], p[2]);
    return buf;
  }
};

Image read_png(const std::string &path) {
  Image img;
  const Bytes b = keltest::read_bytes(path);
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() < 33 || std::memcmp(b.data(), kSig, 8) != 0) return img.error = "not a PNG file", img;
  auto be32 = [&](size_t o) {
    return uint32_t{b[o]} << 24 | uint32_t{b[o + 1]} << 16 | uint32_t{b[o + 2]} << 8 | b[o + 3];
  };
  Bytes idat;
  uint8_t depth = 0, type = 0, interlace = 0;
  for (size_t o = 8; o + 12 <= b.size();) {
    const uint32_t n = be32(o);
    const std::string id(b.begin() + static_cast<long>(o + 4), b.begin() + static_cast<long>(o + 8));
    if (o + 12 + n > b.size()) return img.error = "cut short", img;
    if (id == "IHDR") {
      img.width = be32(o + 8);
      img.height = be32(o + 12);
      depth = b[o + 16];
      type = b[o + 17];
      interlace = b[o + 20];
    } else if (id == "IDAT") {
      idat.insert(idat.end(), b.begin() + static_cast<long>(o + 8), b.begin() + static_cast<long>(o + 8 + n));
    }
    o += 12 + n;
  }
  if (depth != 8 || (type != 2 && type != 6) || interlace != 0) return img.error = "unexpected PNG kind", img;
  const size_t bpp = type == 6 ? 4 : 3, stride = img.width * bpp;
  Bytes raw((stride + 1) * img.height);
  uLongf rawSize = raw.size();
  if (uncompress(raw.data(), &rawSize, idat.data(), idat.size()) != Z_OK || rawSize != raw.size())
    return img.error = "bad image data", img;
  Bytes prev(stride, 0), cur(stride);
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t *line = &raw[y * (stride + 1) + 1];
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= bpp ? cur[i - bpp] : 0, up = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      int pred = 0;
      switch (filter) {
        case 1: pred = a; break;
        case 2: pred = up; break;
        case 3: pred = (a + up) / 2; break;
        case 4: {
          const int p = a + up - c, pa = std::abs(p - a), pb = std::abs(p - up), pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
          break;
        }
        default: break;
      }
      cur[i] = static_cast<uint8_t>(line[i] + pred);
    }
    for (uint32_t x = 0; x < img.width; ++x)
      for (int k = 0; k < 3; ++k)
        img.rgb[(static_cast<size_t>(y) * img.width + x) * 3 + k] = cur[x * bpp + k];
    std::swap(prev, cur);
  }
  return img;
}

class KelwavSvgTest : public ::testing::Test {
 public:
  ProcessResult run(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), kKelwav);
    ProcessResult r = keltest::run_process(args, input, {"TMPDIR=" + dir_.path()}, dir_.path());
    EXPECT_FALSE(keltest::sanitizer_report(r)) << r.err;
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    return r;
  }
  std::string file(const std::string &name) const { return dir_.file(name); }

  keltest::TempDir dir_;
};

// ---- The known session -------------------------------------------------------

// One second of recording (16000 bytes), three inserts, a delete, a second
// delete taken back by undo, and a third delete left undoable (tones high
// enough that every pixel column of the waveform spans a whole period). In file
// order: the recording [0, 16000), the inserts [16000, 20000),
// [20000, 22000), [22000, 24000); the first delete is [1600, 2400) of the
// recording, the last [16800, 18400) of the first insert.
const char *kKnownScript =
    "write tone:1000 1\n"
    "seek 4000b\n"
    "write tone:1500 4000b\n"  // inside the recording, at 0.25 s
    "seek 16000b\n"
    "write tone:2000 2000b\n"  // inside the recording's second part
    "seek end\n"
    "write tone:2500 2000b\n"  // behind everything
    "seek 1600b\n"
    "delete 800b\n"
    "seek 8000b\n"
    "delete 800b\n"
    "undo\n"
    "seek 4000b\n"
    "delete 1600b\n"
    "seek 0b\n";

class KnownSessionTest : public KelwavSvgTest {
 protected:
  void SetUp() override {
    run({"new", "a.wav", "--rate", std::to_string(kRate)});
    run({"session", "a.wav", "-", "--keep-open", "--no-picture"}, kKnownScript);
    const ProcessResult r = run({"dir", "a.wav", "--svg", "a.svg"});
    EXPECT_NE(r.out.find("picture a.svg (SVG, "), std::string::npos) << r.out;
    svg_ = read_text(file("a.svg"));
  }
  // 1000 columns over 24000 bytes: 24 bytes a column, from x = 80.
  static double x_of(uint32_t byte) { return 80 + byte / 24.0; }

  std::string svg_;
};

struct ExpectedRun {
  size_t source;
  const char *state;  // file lane only
  uint32_t from, to;  // bytes (file offsets or playback positions)
};

// The data chunk in file order.
const ExpectedRun kFileRuns[] = {{0, "live", 0, 1600},          {0, "deleted", 1600, 2400},
                                 {0, "live", 2400, 16000},      {1, "live", 16000, 16800},
                                 {1, "undoable", 16800, 18400}, {1, "live", 18400, 20000},
                                 {2, "live", 20000, 22000},     {3, "live", 22000, 24000}};
// The audio in playback order (21600 bytes): the recording's start, the
// first insert around its deletion, the recording, the second insert, the
// recording's end, the third insert.
const ExpectedRun kPlayRuns[] = {{0, "", 0, 3200},      {1, "", 3200, 5600},   {0, "", 5600, 13600},
                                 {2, "", 13600, 15600}, {0, "", 15600, 19600}, {3, "", 19600, 21600}};

TEST_F(KnownSessionTest, LanesShowTheRangesInOrderWithTheirSourcesColours) {
  const std::vector<LaneRun> file = file_runs(svg_);
  ASSERT_EQ(file.size(), std::size(kFileRuns)) << svg_;
  for (size_t i = 0; i < file.size(); ++i) {
    const ExpectedRun &e = kFileRuns[i];
    SCOPED_TRACE("file run " + std::to_string(i));
    EXPECT_EQ(file[i].classes, "s" + std::to_string(e.source) + " " + e.state);
    EXPECT_EQ(file[i].fill, kelwav::source_colour(e.source));
    // Column edges: a range starts in the column of its first byte's middle.
    EXPECT_NEAR(file[i].x, x_of(e.from), 1.0);
    EXPECT_NEAR(file[i].x + file[i].width, x_of(e.to), 1.0);
  }
  const std::vector<LaneRun> play = playback_runs(svg_);
  ASSERT_EQ(play.size(), std::size(kPlayRuns)) << svg_;
  for (size_t i = 0; i < play.size(); ++i) {
    const ExpectedRun &e = kPlayRuns[i];
    SCOPED_TRACE("playback run " + std::to_string(i));
    EXPECT_EQ(play[i].classes, "s" + std::to_string(e.source));
    EXPECT_EQ(play[i].fill, kelwav::source_colour(e.source));
    EXPECT_NEAR(play[i].x, x_of(e.from), 1.0);
    EXPECT_NEAR(play[i].x + play[i].width, x_of(e.to), 1.0);
  }
  // Four sources, four distinct colours.
  std::set<std::string> colours;
  for (size_t s = 0; s < 4; ++s) colours.insert(kelwav::source_colour(s));
  EXPECT_EQ(colours.size(), 4u);
  // One link per live entry (none of them starts in the same column as
  // another), the length and the legend's marks.
  const std::string json = run({"dir", "--json", "a.wav"}).out;
  const std::regex liveEntry("\"state\": \"live\""), link("<path class=\"link s[0-9]+\"");
  EXPECT_EQ(std::distance(std::sregex_iterator(svg_.begin(), svg_.end(), link), std::sregex_iterator()),
            std::distance(std::sregex_iterator(json.begin(), json.end(), liveEntry), std::sregex_iterator()));
  EXPECT_NE(svg_.find("length 00:01 (1.350 s)"), std::string::npos);
  EXPECT_NE(svg_.find(">appended block 3<"), std::string::npos);
  EXPECT_NE(svg_.find(">deleted<"), std::string::npos);
  EXPECT_NE(svg_.find(">deleted, undo brings it back<"), std::string::npos);
  EXPECT_EQ(svg_.find("<script"), std::string::npos);
  // The pending session is as it was: the picture read a copy.
  EXPECT_NE(json.find("\"pending_session\": true"), std::string::npos);
}

// The drawing as two renderers make it: no error, the document's size, and
// each live range's colour in the middle of its place in both lanes.
struct Renderer {
  const char *name;
  const char *program;
};

class RenderTest : public KnownSessionTest, public ::testing::WithParamInterface<Renderer> {};

TEST_P(RenderTest, RendersAtItsSizeWithTheLanesColours) {
  const Renderer &r = GetParam();
  const std::string png = file(std::string(r.name) + ".png");
  static const std::regex size("<svg [^>]*width=\"([0-9]+)\" height=\"([0-9]+)\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg_, m, size));
  const uint32_t width = std::stoul(m[1]), height = std::stoul(m[2]);
  ProcessResult out;
  if (std::string(r.name) == "rsvg") {
    if (keltest::run_process({"sh", "-c", "command -v rsvg-convert"}).status != 0)
      GTEST_SKIP() << "rsvg-convert is not installed (apt-get install librsvg2-bin)";
    out = keltest::run_process({"rsvg-convert", "-o", png, file("a.svg")});
  } else {
    if (keltest::run_process({"sh", "-c", "command -v chromium"}).status != 0)
      GTEST_SKIP()
          << "chromium is not installed (apt-get install chromium): the browser's rendering is not checked";
    out = keltest::run_process({"timeout", "60", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                "--hide-scrollbars", "--force-device-scale-factor=1",
                                "--user-data-dir=" + file("chromium-profile"),
                                "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                "--screenshot=" + png, "file://" + file("a.svg")},
                               "", {"HOME=" + dir_.path()});
    if (out.status != 0 || !keltest::file_exists(png))
      GTEST_SKIP() << "headless chromium could not run here (status " << out.status
                   << "): " << out.err.substr(0, 300);
  }
  ASSERT_EQ(out.status, 0) << out.err;
  const Image img = read_png(png);
  ASSERT_EQ(img.error, "");
  EXPECT_EQ(img.width, width);
  EXPECT_EQ(img.height, height);
  const kelwav::SvgLayout lay = kelwav::svg_layout(kelwav::SvgInput{});
  for (const ExpectedRun &e : kFileRuns) {
    if (std::string(e.state) != "live") continue;
    const uint32_t x = static_cast<uint32_t>(x_of((e.from + e.to) / 2));
    EXPECT_EQ(img.pixel(x, lay.fileTop + lay.fileHeight / 2), kelwav::source_colour(e.source))
        << "file lane at " << x;
  }
  for (const ExpectedRun &e : kPlayRuns) {
    const uint32_t x = static_cast<uint32_t>(x_of((e.from + e.to) / 2));
    EXPECT_EQ(img.pixel(x, lay.playTop + lay.playHeight / 2), kelwav::source_colour(e.source))
        << "playback lane at " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Renderers, RenderTest,
    ::testing::Values(Renderer{"rsvg", "rsvg-convert"}, Renderer{"chromium", "chromium"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A closed file -------------------------------------------------------------

TEST_F(KelwavSvgTest, ClosedFileIsOneRangeAndPngSaysItsConverter) {
  run({"new", "c.wav", "--rate", std::to_string(kRate)});
  run({"session", "c.wav", "-", "--no-picture"}, "write tone:440 0.5\nseek 0\nwrite tone:880 0.25\n");
  ASSERT_FALSE(keltest::file_exists(file("c.DIR")));
  const bool rsvg = keltest::run_process({"sh", "-c", "command -v rsvg-convert"}).status == 0;
  std::vector<std::string> args = {"dir", "c.wav", "--svg", "c.svg"};
  if (rsvg) args.insert(args.end(), {"--png", "c.png"});
  const ProcessResult r = run(args);
  const std::string svg = read_text(file("c.svg"));
  const std::vector<LaneRun> fileLane = file_runs(svg), play = playback_runs(svg);
  ASSERT_EQ(fileLane.size(), 1u);
  EXPECT_EQ(fileLane[0].classes, "s0 live");
  EXPECT_NEAR(fileLane[0].width, 1000, 0.5);
  ASSERT_EQ(play.size(), 1u);
  EXPECT_NEAR(play[0].width, 1000, 0.5);
  EXPECT_NE(svg.find("length 00:00 (0.750 s)"), std::string::npos);
  EXPECT_EQ(svg.find(">deleted<"), std::string::npos);  // no marks that do not occur
  if (rsvg) {
    EXPECT_NE(r.out.find("picture c.png (PNG, drawn by "), std::string::npos) << r.out;
    EXPECT_EQ(read_png(file("c.png")).error, "");
    EXPECT_FALSE(keltest::file_exists(file("c.png.svg.tmp")));
  }
  // Cue points of a wave file stand over the playback lane at their
  // sample positions.
  Bytes cue(4, 0);
  kel_put_le32(cue.data(), 1);
  Bytes point(24, 0);
  kel_put_le32(&point[0], 7);
  kel_put_le32(&point[4], 2000);  // samples: 4000 bytes, a quarter of the second
  std::memcpy(&point[8], "data", 4);
  kel_put_le32(&point[20], 2000);
  cue.insert(cue.end(), point.begin(), point.end());
  keltest::write_bytes(
      file("cue.wav"),
      keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, kRate, kRate * 2, 2, 16)),
                             keltest::chunk("data", Bytes(16000, 0)), keltest::chunk("cue ", cue)}));
  run({"dir", "cue.wav", "--svg", "cue.svg"});
  const std::string cueSvg = read_text(file("cue.svg"));
  EXPECT_NE(cueSvg.find("<path class=\"cue\" d=\"M330.0,"), std::string::npos);
  EXPECT_NE(cueSvg.find(">cue 7<"), std::string::npos);
  EXPECT_EQ(cueSvg.find("no waveform"), std::string::npos);

  // A coding other than PCM is drawn without its waveform, saying so.
  run({"new", "g.wav", "--format", "gsm", "--rate", "8000"});
  run({"session", "g.wav", "-", "--no-picture"}, "write zeros 0.5\n");
  run({"dir", "g.wav", "--svg", "g.svg"});
  const std::string gsm = read_text(file("g.svg"));
  EXPECT_NE(gsm.find("no waveform: the waveform is drawn for PCM of 8 or 16 bits only"), std::string::npos);
  EXPECT_EQ(file_runs(gsm).size(), 1u);

  // Without the converter --png fails alone, naming the package.
  ProcessResult noConverter = keltest::run_process({kKelwav, "dir", "c.wav", "--png", "x.png"}, "",
                                                   {"PATH=/nonexistent"}, dir_.path());
  EXPECT_EQ(noConverter.status, 1);
  EXPECT_NE(noConverter.err.find("rsvg-convert is not installed (apt-get install librsvg2-bin)"),
            std::string::npos)
      << noConverter.err;
  EXPECT_EQ(noConverter.out, "");
  EXPECT_FALSE(keltest::file_exists(file("x.png")));

  // The picture goes nowhere near the dictation's own files.
  ProcessResult refused =
      keltest::run_process({kKelwav, "dir", "c.wav", "--svg", "c.DIR"}, "", {}, dir_.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("its edit directory"), std::string::npos) << refused.err;
}

// ---- 10,000 entries ---------------------------------------------------------------

// A pending session of 10,000 entries, made as the driver makes them: a
// recording of a minute, then inserts of two blocks each at random places
// inside a range (each splits it and adds the new audio at the end of the
// data chunk), every seventh entry deleted.
TEST_F(KelwavSvgTest, TenThousandEntriesDrawSmallAndFast) {
  constexpr uint32_t kBlock = 320, kRecording = 16000 * 60;
  struct E {
    uint8_t status;
    uint32_t start, end;
  };
  std::vector<E> dir = {{1, 0, kRecording / 2}, {1, kRecording / 2, kRecording}};  // split once
  uint32_t end = kRecording;
  size_t inserts = 0;
  std::mt19937 rng(27);
  while (dir.size() < 10000) {
    const size_t k = rng() % dir.size();
    const E e = dir[k];
    if (e.end - e.start < 2 * kBlock) continue;
    const uint32_t at = e.start + (1 + rng() % ((e.end - e.start) / kBlock - 1)) * kBlock;
    dir[k] = {1, e.start, at};
    dir.insert(dir.begin() + static_cast<long>(k) + 1, {{1, end, end + 2 * kBlock}, {1, at, e.end}});
    end += 2 * kBlock;
    ++inserts;
  }
  ASSERT_EQ(dir.size(), 10000u);
  Bytes data(end);
  for (uint32_t i = 0; i + 1 < end; i += 2)
    kel_put_le16(&data[i], static_cast<uint16_t>(std::lround(8000 * std::sin(i * 0.01))));
  for (size_t i = 0; i < dir.size(); i += 7) dir[i].status = 3;
  Bytes dirFile(131072, 0);
  for (size_t i = 0; i < dir.size(); ++i) {
    dirFile[i * 12] = dir[i].status;
    kel_put_le32(&dirFile[i * 12 + 4], dir[i].start);
    kel_put_le32(&dirFile[i * 12 + 8], dir[i].end);
  }
  keltest::write_bytes(
      file("big.wav"),
      keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, kRate, kRate * 2, 2, 16)),
                             keltest::chunk("data", data)}));
  keltest::write_bytes(file("big.DIR"), dirFile);

  const auto t0 = std::chrono::steady_clock::now();
  run({"dir", "big.wav", "--svg", "big.svg"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string svg = read_text(file("big.svg"));
  EXPECT_LT(svg.size(), 1000000u);
  std::printf("10000 entries: %zu bytes of SVG, drawn in %.3f s (this build)\n", svg.size(), seconds);
  // Thin ranges merge: no more runs than columns in each lane.
  EXPECT_LE(file_runs(svg).size(), 1000u);
  EXPECT_LE(playback_runs(svg).size(), 1000u);
  EXPECT_GT(playback_runs(svg).size(), 100u);
  // Every insert is a block of its own; the recording's pieces stay one.
  std::vector<kelwav::DirEntry> entries;
  for (const E &e : dir) entries.push_back({e.status, e.start, e.end});
  size_t sources = 0;
  for (size_t s : kelwav::entry_sources(entries)) sources = std::max(sources, s + 1);
  EXPECT_EQ(sources, 1 + inserts);
  EXPECT_NE(svg.find("and " + std::to_string(sources - 8) + " more appended blocks"), std::string::npos);

  // The drawing itself, from the audio in playback order, within a second.
  kelwav::SvgInput in;
  in.title = "big.wav";
  in.view.entries = entries;
  in.view.dataSize = end;
  in.view.time = kelwav::Granularity{2, kRate * 2, kRate};
  in.formatTag = 1;
  in.channels = 1;
  in.bitsPerSample = 16;
  in.blockAlign = 2;
  in.samplesPerSec = kRate;
  in.audio.emplace();
  for (const E &e : dir)
    if (e.status == 1) in.audio->insert(in.audio->end(), data.begin() + e.start, data.begin() + e.end);
  const auto t1 = std::chrono::steady_clock::now();
  const std::string drawn = kelwav::render_dir_svg(in);
  const double drawSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  EXPECT_LT(drawSeconds, 1.0);
  EXPECT_EQ(drawn, svg);  // what the tool drew from the audio the driver read
}

}  // namespace
