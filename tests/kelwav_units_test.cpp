// The pieces of kelwav that need no driver: amounts in bytes and time, the
// raw RIFF and ".DIR" readers on well-formed and broken files, the decision
// whether a close rebuilds, the directory picture and the JSON writer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "byteorder.h"
#include "cli.h"
#include "formats.h"
#include "json.h"
#include "kel_test_util.h"
#include "kel_wave_builder.h"
#include "picture.h"
#include "riff.h"
#include "sidefiles.h"

using namespace kelwav;
using keltest::Bytes;
using keltest::chunk;
using keltest::fmt_body;
using keltest::riff;

namespace {

// ---- Amounts -----------------------------------------------------------------

struct AmountCase {
  const char *text;
  // The block size and the stated bytes per second, the first two values of the Granularity the
  // test builds. An avg of 0 is a record that states no byte rate.
  uint32_t align, avg;
  int64_t expected;  // -1: usage error, -2: tool error (no byte rate)
  uint32_t rate = 0;
  // When this is set, amounts are counted through whole blocks and avg no longer matters: "0.2"
  // gives 768 with avg 16000 and with avg 0 alike. It needs rate instead, so the last case, with
  // rate 0, is a tool error.
  uint32_t samplesPerBlock = 0;
};

class AmountTest : public ::testing::TestWithParam<AmountCase> {};

// The sign of expected picks the branch: -1 and -2 name the kind of exception, any other value is
// the number of bytes parse_amount must return.
TEST_P(AmountTest, ParsesAsSoxAndRoundsDownToWholeBlocks) {
  const AmountCase &c = GetParam();
  const Granularity g{c.align, c.avg, c.rate, c.samplesPerBlock};
  if (c.expected == -1) {
    EXPECT_THROW(parse_amount(c.text, g, "length"), UsageError) << c.text;
  } else if (c.expected == -2) {
    // Caught by hand rather than with EXPECT_THROW because the text is checked too, and because a
    // usage error here must fail the case under its own message.
    try {
      parse_amount(c.text, g, "length");
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const UsageError &) {
      ADD_FAILURE() << c.text << " is a usage error";
    } catch (const ToolError &e) {
      EXPECT_NE(std::string(e.what()).find("no byte rate"), std::string::npos);
    }
  } else {
    // expected is 64 bits wide so that 4294967295 fits beside the negative markers; here it is
    // known to be in range and can be narrowed.
    EXPECT_EQ(parse_amount(c.text, g, "length"), static_cast<uint32_t>(c.expected)) << c.text;
  }
}

// Amounts are cut to whole blocks, not rounded. "999ms" at 1625 bytes a second is 1623 bytes, 24
// blocks of 65, so 1560. "0.0001" at 32000 is 3.2 bytes, so 2. With 505 samples per block, "0.2"
// at 8000 Hz is 1600 samples, 3 blocks of 256, so 768. "3000000" seconds exceed 32 bits and are
// refused. A plain "0" needs no byte rate, while "1.5" without one is a tool error.
INSTANTIATE_TEST_SUITE_P(
    Amounts, AmountTest,
    ::testing::Values(
        // Bytes have their own unit.
        AmountCase{"4000b", 1, 0, 4000}, AmountCase{"4000b", 65, 1625, 3965},  // 61 blocks of 65
        AmountCase{"100b", 65, 1625, 65}, AmountCase{"64b", 65, 1625, 0},
        AmountCase{"4294967295b", 1, 0, 4294967295LL}, AmountCase{"4294967296b", 1, 0, -1},
        AmountCase{"1.5b", 1, 0, -1},
        // A bare number is seconds, as in sox.
        AmountCase{"2", 2, 32000, 64000}, AmountCase{"1.5", 2, 32000, 48000},
        AmountCase{".5", 2, 32000, 16000}, AmountCase{"0.0001", 2, 32000, 2}, AmountCase{"0", 2, 0, 0},
        AmountCase{"4000", 1, 0, -2}, AmountCase{"1500ms", 2, 32000, 48000},
        AmountCase{"1000ms", 65, 1625, 1625}, AmountCase{"999ms", 65, 1625, 1560},
        // The s suffix counts samples, as in sox: 8000s is 8000 samples.
        AmountCase{"8000s", 2, 16000, 16000, 8000}, AmountCase{"8000s", 4, 176400, 32000, 44100},
        AmountCase{"320s", 65, 1625, 65, 8000}, AmountCase{"319s", 65, 1625, 0, 8000},
        AmountCase{"1.5s", 2, 16000, -1, 8000}, AmountCase{"8000s", 65, 0, -2, 8000},
        AmountCase{"4294967296s", 2, 16000, -1, 8000}, AmountCase{"3000000", 2, 32000, -1},
        AmountCase{"", 1, 0, -1}, AmountCase{"abc", 1, 0, -1}, AmountCase{"-5", 1, 0, -1},
        AmountCase{"1e3", 2, 32000, -1}, AmountCase{"1.2.3", 2, 32000, -1}, AmountCase{"ms", 2, 32000, -1},
        AmountCase{"s", 2, 32000, -1, 8000}, AmountCase{"1.5", 2, 0, -2}, AmountCase{"20ms", 65, 0, -2},
        // IMA ADPCM as ffmpeg writes it: 16000 bytes a second stated, 505
        // samples per 256-byte block (4055.4 bytes a second) coded. Times
        // and samples follow the blocks, with or without a stated rate.
        AmountCase{"0.2", 256, 16000, 768, 8000, 505}, AmountCase{"100ms", 256, 16000, 256, 8000, 505},
        AmountCase{"1.325625", 256, 16000, 5376, 8000, 505}, AmountCase{"1010s", 256, 16000, 512, 8000, 505},
        AmountCase{"1009s", 256, 16000, 256, 8000, 505}, AmountCase{"0.2", 256, 0, 768, 8000, 505},
        AmountCase{"0.2", 256, 16000, -2, 0, 505}));

// The third argument is what "end" stands for: the edge itself for a position, the longest
// possible length for a length. "start" has a meaning only as a position. "101b" shows that
// positions are cut to the 2-byte block as well.
TEST(PositionTest, StartAndEndNameTheEdges) {
  const Granularity g{2, 32000};
  EXPECT_EQ(parse_position("start", g, 9000, "position"), 0u);
  EXPECT_EQ(parse_position("end", g, 9000, "position"), 9000u);
  EXPECT_EQ(parse_position("101b", g, 9000, "position"), 100u);
  EXPECT_EQ(parse_length("end", g, 5000, "length"), 5000u);
  EXPECT_THROW(parse_length("start", g, 5000, "length"), UsageError);
}

// "--at 1" and "--at=2" are two spellings of one option, so together they count as a repetition.
// The constructor itself refuses them, before a value is asked for. The second line shows that the
// first spelling takes just the next argument as its value.
TEST(ArgsTest, AnOptionGivenTwiceIsRefused) {
  EXPECT_THROW(Args({"--at", "1", "x", "--at=2"}, {"--at"}, {}), UsageError);
  EXPECT_EQ(Args({"--at", "1", "x"}, {"--at"}, {}).value("--at"), "1");
}

TEST(DurationTest, TruncatesToMilliseconds) {
  EXPECT_EQ(format_duration(16000, 1625), "9.846 s");
  EXPECT_EQ(format_duration(0, 1625), "0.000 s");
  // Without a byte rate no time can be told, so a dash is shown instead of dividing by zero.
  EXPECT_EQ(format_duration(100, 0), "-");
}

// A block coding's bytes count in blocks of its samples per block, not at
// the byte rate its record states: 21 blocks of ffmpeg's IMA ADPCM are
// 10605 samples, 1.325625 s, as sox, ffprobe and libsndfile say.
TEST(DurationTest, ABlockCodingCountsItsBlocks) {
  const Granularity ima{256, 16000, 8000, 505};
  EXPECT_EQ(ima.samples_of(21 * 256), 10605u);
  // The exact time is 1325.625 ms; cutting it gives 1325 where rounding would give 1326.
  EXPECT_EQ(ima.ms_of(21 * 256), 1325u);
  EXPECT_DOUBLE_EQ(ima.seconds_of(21 * 256), 1.325625);
  EXPECT_EQ(format_duration(21 * 256, ima), "1.325 s");
  // The way back from samples to bytes must meet the same block edge: 10605 / 505 is exactly 21
  // blocks.
  EXPECT_EQ(ima.bytes_of_samples(10605), 21u * 256);
  const Granularity pcm{2, 16000, 8000};
  EXPECT_EQ(pcm.samples_of(16000), 8000u);
  // The samples per block are known here but the sample rate is 0, so there is still no duration.
  EXPECT_EQ(format_duration(21 * 256, Granularity{256, 0, 0, 505}), "-");
}

struct BlockCase {
  const char *name;
  // The body of a "fmt " chunk, without the chunk's id and size.
  Bytes fmt;
  // 0 means that the record has no usable number of samples per block.
  uint32_t samplesPerBlock;
};

class SamplesPerBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(SamplesPerBlockTest, ComeFromTheRecordOrItsBlockSize) {
  EXPECT_EQ(samples_per_block(GetParam().fmt), GetParam().samplesPerBlock);
}

// The extra bytes that state the samples per block, low byte first: 505 becomes F9 01.
Bytes spb_extra(uint16_t n) {
  Bytes b;
  kel_append_le16(b, n);
  return b;
}

// Where an IMA record states no count, or states 0, it follows from the block: each channel has a
// 4-byte header holding one sample, then two samples a byte. Mono 256 gives (256 - 4) * 2 + 1 =
// 505, and stereo 512 has 256 bytes per channel and gives the same. A stereo block of 8 is all
// header, so the answer is 0. GSM falls back to 320 for its 65-byte block.
INSTANTIATE_TEST_SUITE_P(
    Records, SamplesPerBlockTest,
    ::testing::Values(
        BlockCase{"ImaStated", fmt_body(0x11, 1, 8000, 16000, 256, 4, true, spb_extra(505)), 505},
        BlockCase{"ImaStereoStated", fmt_body(0x11, 2, 8000, 8110, 1024, 4, true, spb_extra(1017)), 1017},
        BlockCase{"ImaWithoutExtra", fmt_body(0x11, 1, 8000, 4055, 256, 4, false), 505},
        BlockCase{"ImaStereoZeroCount", fmt_body(0x11, 2, 8000, 4055, 512, 4, true, spb_extra(0)), 505},
        BlockCase{"ImaBlockTooSmall", fmt_body(0x11, 2, 8000, 4055, 8, 4, false), 0},
        BlockCase{"Gsm", fmt_body(0x31, 1, 8000, 1625, 65, 0, true, spb_extra(320)), 320},
        BlockCase{"GsmWithoutExtra", fmt_body(0x31, 1, 8000, 1625, 65, 0, false), 320},
        BlockCase{"Pcm", fmt_body(1, 1, 8000, 16000, 2, 16), 0}, BlockCase{"TooShort", Bytes(14, 0), 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Records whose bytes mean the same although their fields are written
// otherwise: the driver's other tags of LPC BB, a PCM block alignment that
// is no frame (read as channels times bytes per sample), MPEG frames,
// whose block alignment is no grid; and a byte rate, which decides nothing.
TEST(FormatDifferencesTest, FieldsThatDecideNothingAreNotCompared) {
  const struct {
    const char *name;
    Bytes source, target;
    // The expected texts in the order they are reported, the source's value before the target's;
    // an empty list means that the two records count as the same format.
    std::vector<std::string> differences;
  } cases[] = {
      {"LpcBbOldTag", fmt_body(0x69, 1, 16000, 12150, 243, 0), fmt_body(0x98, 1, 16000, 12150, 243, 0), {}},
      {"PcmAlignNoFrame", fmt_body(1, 2, 8000, 32000, 65535, 16), fmt_body(1, 2, 8000, 32000, 4, 16), {}},
      {"Mp3Frames", fmt_body(0x55, 1, 22050, 4000, 576, 0), fmt_body(0x55, 1, 22050, 4000, 1152, 0), {}},
      {"ByteRate", fmt_body(0x11, 1, 8000, 16000, 256, 4), fmt_body(0x11, 1, 8000, 4055, 256, 4), {}},
      {"ChannelsAndBits",
       fmt_body(1, 2, 8000, 16000, 2, 8),
       fmt_body(1, 1, 8000, 16000, 2, 16),
       {"the channels: 2 against 1", "the bits per sample: 8 against 16"}},
  };
  // Whole lists are compared, so a missing, an additional or a reordered difference fails the
  // case. ChannelsAndBits has the same block alignment and byte rate on both sides and must still
  // be told apart.
  for (const auto &c : cases) EXPECT_EQ(format_differences(c.source, c.target), c.differences) << c.name;
}

// ---- Raw RIFF layout -----------------------------------------------------------

class RawLayoutTest : public ::testing::Test {
 protected:
  // Puts the bytes into the test's own folder and returns the path. Calls with the same name reuse
  // one file, which keeps the loop over random files to two files; a second name is needed where
  // two must stand side by side.
  std::string write(const Bytes &b, const char *name = "f.wav") {
    const std::string p = dir_.file(name);
    keltest::write_bytes(p, b);
    return p;
  }
  // A LIST body starts with its four-letter type, and the sub-chunks follow it directly. ISBJ has
  // 8 bytes with its zero, INAM has 5, so one text needs padding and the other does not.
  static Bytes info_list() {
    Bytes body;
    keltest::put_text(body, "INFO");
    const Bytes isbj = chunk("ISBJ", Bytes{'T', 'e', 'r', 'v', 'a', 'l', 'o', 0});
    const Bytes inam = chunk("INAM", Bytes{'m', 'e', 'm', 'o', 0});  // odd: pad byte
    body.insert(body.end(), isbj.begin(), isbj.end());
    body.insert(body.end(), inam.begin(), inam.end());
    return chunk("LIST", body);
  }
  // The claimed number of points and the size of the body are set apart, with zeros filling the
  // rest. A consistent chunk needs 4 + 24 bytes for each point, as the callers pass; bodySize must
  // be at least 4 to keep the count whole.
  static Bytes cue(uint32_t points, size_t bodySize) {
    Bytes b;
    kel_append_le32(b, points);
    b.resize(bodySize, 0);
    return chunk("cue ", b);
  }
  keltest::TempDir dir_;
};

TEST_F(RawLayoutTest, ListsEveryChunkWithOffsetsTextsAndCuePoints) {
  const Bytes file = riff("WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16)),
                                   chunk("data", Bytes(101, 7)), info_list(), cue(2, 4 + 2 * 24)});
  const RawLayout l = inspect_riff(write(file));
  EXPECT_TRUE(l.isRiff);
  EXPECT_EQ(l.formType, "WAVE");
  // The streamed front() is evaluated only if the check fails, which is when the list has a first
  // element.
  EXPECT_TRUE(l.problems.empty()) << l.problems.front();
  // ASSERT rather than EXPECT, because the lines below index six chunks.
  ASSERT_EQ(l.chunks.size(), 6u);
  // Each offset is that of the chunk's id. "fmt " follows the 12-byte RIFF header and takes 8 + 18
  // bytes, so "data" is at 38. Its 101 bytes end at 147 and a pad byte moves LIST to 148. ISBJ
  // stands behind LIST's 8-byte header and the 4-byte type, at 160. INAM's 5 bytes are padded to
  // 6, which puts "cue " at 190.
  const std::pair<const char *, uint64_t> expected[] = {{"fmt ", 12},  {"data", 38},  {"LIST", 148},
                                                        {"ISBJ", 160}, {"INAM", 176}, {"cue ", 190}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(l.chunks[i].id, expected[i].first);
    EXPECT_EQ(l.chunks[i].offset, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(l.chunks[2].listType, "INFO");
  // Sub-chunks are listed flat, right behind the LIST that holds them; only the depth tells them
  // from chunks of the top level.
  EXPECT_EQ(l.chunks[3].depth, 1);
  ASSERT_EQ(l.infoTexts.size(), 2u);
  // The text ends before its terminating zero, and the pad byte is no part of it.
  EXPECT_EQ(l.infoTexts[0].text, "Tervalo");
  EXPECT_EQ(l.infoTexts[1].text, "memo");
  EXPECT_EQ(l.cuePoints, 2u);
  EXPECT_EQ(l.dataOffset, 46u);
  // The size is the one the chunk states: the pad byte behind the 101 bytes is not counted.
  EXPECT_EQ(l.dataSize, 101u);
  EXPECT_EQ(l.fmt.size(), 18u);
}

struct BrokenCase {
  const char *name;
  Bytes file;
  const char *problem;  // a part of the expected problem text
};

// Takes write() and the temporary folder from RawLayoutTest and adds only the parameter.
class BrokenLayoutTest : public RawLayoutTest, public ::testing::WithParamInterface<BrokenCase> {};

// One defect may lead to several problems, so it is enough that one of them holds the expected
// words. The closing loop checks that no chunk is credited with more bytes than it claims, however
// the file is damaged.
TEST_P(BrokenLayoutTest, ReportsTheDefectWithoutReadingOutside) {
  const BrokenCase &c = GetParam();
  const RawLayout l = inspect_riff(write(c.file));
  bool found = false;
  for (const auto &p : l.problems) found = found || p.find(c.problem) != std::string::npos;
  EXPECT_TRUE(found) << c.name << ": no problem mentions '" << c.problem << "'";
  for (const auto &ch : l.chunks) EXPECT_LE(ch.present, ch.size);
}

// Shortens a copy and leaves the sizes in its headers alone, so that they claim more than is
// there. kGood cut to 500 keeps 454 of its 1000 data bytes, since the data starts at 46.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes with_riff_size(Bytes b, uint32_t size) {
  // The RIFF size is the little-endian number at bytes 4 to 7, so the file needs at least 8 bytes.
  kel_put_le32(&b[4], size);
  return b;
}

// Four bytes inside the RIFF chunk behind its last chunk: too few for a header.
Bytes stray(Bytes b) {
  // The RIFF size must grow along with the file. Left as it was, it would put the four bytes
  // behind the RIFF chunk, where they count as trailing bytes and not as stray ones.
  b.insert(b.end(), 4, 0);
  return with_riff_size(b, static_cast<uint32_t>(b.size() - 8));
}

const Bytes kGood =
    riff("WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16)), chunk("data", Bytes(1000, 1))});

// Several sizes are chosen to break 32-bit sums. 0xFFFFFFF0 behind a header at offset 12 ends at
// 2^32 + 4, which would wrap to 4 and look harmless, and 0xFFFFFFFF cue points of 24 bytes
// overflow as a product. The sub-chunk in the LIST claims 65535 bytes where none are left.
INSTANTIATE_TEST_SUITE_P(
    Broken, BrokenLayoutTest,
    ::testing::Values(
        BrokenCase{"empty", {}, "too short"}, BrokenCase{"not riff", Bytes(64, 'x'), "not a RIFF"},
        BrokenCase{"data cut short", cut(kGood, 500), "claims 1000 bytes"},
        BrokenCase{"riff size too big", with_riff_size(kGood, 100000), "RIFF size says"},
        BrokenCase{"no data", riff("WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16))}),
                   "no data chunk"},
        BrokenCase{"huge chunk size", riff("WAVE", {chunk("fmt ", Bytes(18, 0), 0xFFFFFFF0u)}), "claims"},
        BrokenCase{"stray bytes", stray(kGood), "stray bytes"},
        BrokenCase{"list sub-chunk too big",
                   riff("WAVE", {chunk("data", {}), chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'N', 'A',
                                                                        'M', 0xFF, 0xFF, 0, 0})}),
                   "its LIST holds"},
        BrokenCase{"cue count too big",
                   riff("WAVE", {chunk("data", {}), chunk("cue ", Bytes{0xFF, 0xFF, 0xFF, 0xFF})}),
                   "cue chunk claims"}),
    [](const auto &info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter's name, so the
      // blanks of the readable names are replaced. The names must still differ afterwards.
      std::string n = info.param.name;
      for (char &ch : n) {
        // isalnum is undefined for negative values, which a plain char can have; hence the cast.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST_F(RawLayoutTest, BytesBehindTheRiffChunkAreCounted) {
  Bytes file = kGood;
  // The RIFF size is not adjusted, so these ten bytes lie outside the RIFF chunk: they are counted
  // but not listed as a chunk.
  file.insert(file.end(), 10, 0xAA);
  const RawLayout l = inspect_riff(write(file));
  EXPECT_EQ(l.trailingBytes, 10u);
  EXPECT_EQ(l.chunks.size(), 2u);
}

TEST_F(RawLayoutTest, RandomAndMutatedFilesNeverReadOutside) {
  // A fixed seed makes the same 400 files on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  const Bytes base = riff("WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16)),
                                   chunk("data", Bytes(300, 3)), info_list(), cue(1, 28)});
  for (int i = 0; i < 400; ++i) {
    Bytes b = base;
    // Four kinds of damage in turn, a hundred files each: a cut at any length including 0 and the
    // full size, six random byte changes, one 32-bit number overwritten, and pure noise.
    const int kind = i % 4;
    if (kind == 0) {
      b.resize(rng() % (base.size() + 1));
    } else if (kind == 1) {
      for (int k = 0; k < 6; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    } else if (kind == 2) {
      // The position need not fall on a field. Subtracting 3 leaves room for all four bytes.
      const size_t at = rng() % (b.size() - 3);
      const uint32_t v = rng();
      for (int k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
    } else {
      b.assign(rng() % 200, 0);
      for (auto &x : b) x = static_cast<uint8_t>(rng());
      // About half of the noise files get the RIFF mark, so that the reader goes on past its first
      // check instead of turning all of them away.
      if (b.size() >= 4 && (rng() & 1)) b[0] = 'R', b[1] = 'I', b[2] = 'F', b[3] = 'F';
    }
    const RawLayout l = inspect_riff(write(b));
    // A listed chunk must have its whole 8-byte header in the file, and the bytes reported as
    // present must end within the file too. The first miss stops the test, while the file that
    // caused it is still the last one written.
    for (const auto &c : l.chunks) ASSERT_LE(c.offset + 8 + c.present, l.fileSize);
    if (l.dataOffset) {
      ASSERT_LE(*l.dataOffset + l.dataPresent, l.fileSize);
    }
    // The same bytes are also read as an edit directory, which has no mark to be recognised by. It
    // can hold at most as many entries as whole slots fit into the file.
    DirFile d = read_dir_file(write(b, "f.DIR"));
    ASSERT_LE(d.entries.size(), b.size() / kDirEntrySize);
  }
}

// ---- Edit directory file ---------------------------------------------------------

// The status bytes the driver writes, by kelwav's names of their bits.
constexpr uint8_t kValid = kDirValid, kDeleted = kDirValid | kDirDeleted, kUndoable = kDeleted | kDirUndoable;

// Writes 12 bytes per entry: the status, three zero bytes, then start and end with the low byte
// first. Zeros fill the rest up to total, and the first zero status ends the list. A total no
// larger than the entries cuts nothing and leaves them without a terminator.
Bytes dir_bytes(const std::vector<DirEntry> &entries, size_t total) {
  Bytes b;
  for (const auto &e : entries) {
    b.push_back(e.status);
    b.insert(b.end(), 3, 0);
    kel_append_le32(b, e.start);
    kel_append_le32(b, e.end);
  }
  b.resize(std::max(total, b.size()), 0);
  return b;
}

TEST(DirFileTest, PathReplacesOnlyTheLastExtension) {
  EXPECT_EQ(dir_file_path("/x/memo12.wav"), "/x/memo12.DIR");
  EXPECT_EQ(dir_file_path("/x/a.b.wav"), "/x/a.b.DIR");
  EXPECT_EQ(dir_file_path("memo"), "memo.DIR");
  EXPECT_EQ(dir_file_path("/x.d/memo"), "/x.d/memo.DIR") << "a dot in a folder is no extension";
  EXPECT_EQ(dir_file_path("/x/memo."), "/x/memo.DIR");
  // As for the driver, which refuses to open these for writing: no name in
  // front of the extension, no directory file.
  EXPECT_EQ(dir_file_path("/x/.wav"), "");
  EXPECT_EQ(dir_file_path("/x/"), "");
}

// The driver writes the path into buffers of its own size: all of it with
// the terminating zero, or nothing.
TEST(DirFileTest, PathGoesIntoABufferOnlyWhole) {
  const char *wave = "/x/memo12.wav";  // "/x/memo12.DIR": 13 characters
  char buf[14];
  std::memset(buf, 'z', sizeof buf);
  ASSERT_TRUE(kel_format_dir_file_path(buf, 14, wave));
  EXPECT_STREQ(buf, "/x/memo12.DIR");
  // Filled again so that the path from the successful call cannot pass for a result of this one.
  std::memset(buf, 'z', sizeof buf);
  // One byte short: the 13 characters would fit, but not their terminating zero. The buffer is
  // then left as an empty string rather than a shortened path.
  EXPECT_FALSE(kel_format_dir_file_path(buf, 13, wave));
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'z') << "nothing written past what is answered";
  EXPECT_FALSE(kel_format_dir_file_path(buf, 0, wave));
  EXPECT_FALSE(kel_format_dir_file_path(buf, sizeof buf, "/x/.wav"));
  EXPECT_EQ(buf[0], '\0');
}

// The copies the driver would take: "<name>_<UUID>.recovery" with a UUID of
// hex digits in groups of 8-4-4-4-12, nothing else of that length.
TEST(DirFileTest, RecoveryFilesAreThoseTheDriverRecognises) {
  keltest::TempDir t;
  const std::string wave = t.file("memo.wav");
  const std::vector<std::string> named = {"memo.wav_0b2c3d4e-1111-2222-3333-444455556666.recovery",
                                          "memo.wav_0B2C3D4E-AAAA-BBBB-CCCC-DDDDEEEEFFFF.recovery"};
  // Each name misses the pattern in one way: a last digit that is not hex, misplaced hyphens, a
  // last group two digits short, a hyphen in place of the underscore, and a longer file name in
  // front.
  const std::vector<std::string> others = {"memo.wav_0b2c3d4e-1111-2222-3333-44445555666x.recovery",
                                           "memo.wav_0b2c3d4e11112-222-3333-444455556666.recovery",
                                           "memo.wav_0b2c3d4e-1111-2222-3333-4444555566.recovery",
                                           "memo.wav-0b2c3d4e-1111-2222-3333-444455556666.recovery",
                                           "xmemo.wav_0b2c3d4e-1111-2222-3333-444455556666.recovery"};
  for (const auto &n : named) keltest::write_bytes(t.file(n), Bytes(4, 0));
  for (const auto &n : others) keltest::write_bytes(t.file(n), Bytes(4, 0));
  std::vector<std::string> expected;
  for (const auto &n : named) expected.push_back(t.file(n));
  // The result is compared in order, so recovery_files must answer sorted. The list above is not:
  // capital letters sort before small ones, which puts "0B2C..." ahead of "0b2c...".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recovery_files(wave), expected);
}

TEST(DirFileTest, ReadsEntriesUpToTheTerminator) {
  keltest::TempDir t;
  const std::string p = t.file("m.DIR");
  // The four entries take 48 bytes of the 65536; the zero status in the fifth slot ends the list.
  keltest::write_bytes(
      p, dir_bytes({{kValid, 0, 4000}, {kDeleted, 4000, 6000}, {kUndoable, 6000, 7000}, {kValid, 7000, 9000}},
                   65536));
  const DirFile d = read_dir_file(p);
  EXPECT_TRUE(d.exists);
  EXPECT_TRUE(d.terminated);
  EXPECT_TRUE(d.problems.empty());
  ASSERT_EQ(d.entries.size(), 4u);
  // Only the two valid entries play, 4000 + 2000 bytes. covered_bytes counts the deleted ones as
  // well, 2000 + 1000 more.
  EXPECT_EQ(d.playback_length(), 6000u);
  EXPECT_EQ(d.covered_bytes(), 9000u);
}

// A damaged entry is reported but stays in the list, as the expected counts show. 24 bytes are
// exactly two slots: two entries fill them and leave no terminator, while one entry leaves a zero
// slot that ends the list. In the last case 5 bytes remain behind the first entry, and their zero
// status is enough.
TEST(DirFileTest, FlagsDamagedContent) {
  keltest::TempDir t;
  struct Case {
    Bytes content;
    const char *problem;
    size_t entries;
  } cases[] = {
      {dir_bytes({{kValid, 0, 10}, {kValid, 10, 20}}, 24), "no terminating entry", 2},
      {dir_bytes({{5, 0, 10}}, 24), "unknown status", 1},
      {dir_bytes({{kValid, 10, 0}}, 24), "starts behind its end", 1},
      {dir_bytes({{kValid, 0, 10}}, 17), "", 1},  // a short last slot that starts with 0 ends it
  };
  for (const auto &c : cases) {
    const std::string p = t.file("m.DIR");
    keltest::write_bytes(p, c.content);
    const DirFile d = read_dir_file(p);
    EXPECT_EQ(d.entries.size(), c.entries) << c.problem;
    if (*c.problem) {
      ASSERT_FALSE(d.problems.empty()) << c.problem;
      EXPECT_NE(d.problems.front().find(c.problem), std::string::npos) << d.problems.front();
    } else {
      EXPECT_TRUE(d.problems.empty());
    }
  }
  // A file that is not there is an ordinary answer, not an error.
  EXPECT_FALSE(read_dir_file(t.file("none.DIR")).exists);
}

struct RebuildCase {
  const char *name;
  std::vector<DirEntry> entries;
  // The size of the data chunk, which the entries may cover wholly or only in part.
  uint64_t dataSize;
  bool rebuild;
  bool edited = false;      // the closing session wrote, deleted or undid something
  uint32_t blockAlign = 2;  // 16-bit mono PCM
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of RebuildCase.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const RebuildCase &c, std::ostream *os) { *os << c.name; }

class RebuildTest : public ::testing::TestWithParam<RebuildCase> {};

// The function takes the block alignment before the edited flag, the struct holds them the other
// way round.
TEST_P(RebuildTest, FollowsTheDriversKindOfClose) {
  DirFile d;
  d.entries = GetParam().entries;
  EXPECT_EQ(close_needs_rebuild(d, GetParam().dataSize, GetParam().blockAlign, GetParam().edited),
            GetParam().rebuild)
      << GetParam().name;
}

// No rebuild is needed when the live entries, in list order, run from 0 to the end of the data
// without a gap. The one exception is a deleted tail shorter than a block: 1 byte at 9000 with
// blocks of 2, or 63 bytes at 6400 with blocks of 64. It must come last, start where the audio
// ends, reach the end of the data and belong to an unedited session. Two deleted bytes are a whole
// block, so they are a real deletion.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RebuildTest,
    ::testing::Values(
        RebuildCase{"one run over all", {{kValid, 0, 9000}}, 9000, false},
        RebuildCase{"runs in order", {{kValid, 0, 4000}, {kValid, 4000, 9000}}, 9000, false},
        RebuildCase{"last ends early", {{kValid, 0, 4000}}, 9000, true},
        RebuildCase{"deleted entry", {{kValid, 0, 4000}, {kDeleted, 4000, 9000}}, 9000, true},
        RebuildCase{"out of order", {{kValid, 4000, 9000}, {kValid, 0, 4000}}, 9000, true},
        RebuildCase{"empty, empty data", {}, 0, false}, RebuildCase{"empty, some data", {}, 10, true},
        // The partial last block an opening leaves out of the
        // audio: the file stays as its writer left it, as long
        // as nothing was edited.
        RebuildCase{"partial block left out", {{kValid, 0, 9000}, {kDeleted, 9000, 9001}}, 9001, false},
        RebuildCase{"partial block of 64-byte blocks",
                    {{kValid, 0, 6400}, {kDeleted, 6400, 6463}},
                    6463,
                    false,
                    false,
                    64},
        RebuildCase{"partial block, edited", {{kValid, 0, 9000}, {kDeleted, 9000, 9001}}, 9001, true, true},
        RebuildCase{"deleted last block is whole", {{kValid, 0, 9000}, {kDeleted, 9000, 9002}}, 9002, true},
        RebuildCase{"partial block not last",
                    {{kValid, 0, 4000}, {kDeleted, 4000, 4001}, {kValid, 4001, 9001}},
                    9001,
                    true},
        RebuildCase{"partial block off the audio's end",
                    {{kValid, 0, 9000}, {kValid, 9001, 9002}, {kDeleted, 9000, 9001}},
                    9002,
                    true},
        RebuildCase{"partial block, data behind it", {{kValid, 0, 9000}, {kDeleted, 9000, 9001}}, 9003, true},
        RebuildCase{"no block alignment: one byte is a block",
                    {{kValid, 0, 9000}, {kDeleted, 9000, 9001}},
                    9001,
                    true,
                    false,
                    0}));

TEST(SnapshotTest, ReadsOnlyFilesOfTheStoredShape) {
  keltest::TempDir t;
  Bytes b;
  // The number of entries comes first and fixes the size of the file: 4 + 2 * 12 + 8 + 12 = 48
  // bytes here.
  kel_append_le32(b, 2);
  const Bytes e = dir_bytes({{kValid, 0, 100}, {kUndoable, 100, 200}}, 0);
  b.insert(b.end(), e.begin(), e.end());
  b.insert(b.end(), 8, 0);  // creation time
  kel_append_le32(b, 50);
  kel_append_le32(b, 100);
  kel_append_le32(b, 6);
  keltest::write_bytes(t.file("1700000000.csf"), b);
  const auto s = find_snapshot(t.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries.size(), 2u);
  EXPECT_EQ(s->position, 50u);
  EXPECT_EQ(s->length, 100u);
  // One byte more and the size no longer agrees with the count. The file is written under the same
  // name, so the folder holds no other candidate and nothing may be found.
  b.push_back(0);
  keltest::write_bytes(t.file("1700000000.csf"), b);
  EXPECT_FALSE(find_snapshot(t.path()));
}

// ---- Picture -------------------------------------------------------------------

TEST(PictureTest, ShowsFileOrderAndPlaybackOrderOnOneScale) {
  DirView v;
  v.entries = {{kValid, 0, 4000}, {kDeleted, 4000, 6000}, {kValid, 6000, 9000}};
  v.dataSize = 9000;
  v.time = Granularity{1, 1000};
  v.position = 4000;
  // 18 columns for 9000 bytes make 500 bytes a column: 8 of A, 4 deleted, 6 of B. The playback
  // line keeps this scale, so its 7000 bytes take 14 columns and are not stretched to the full
  // width.
  const std::string pic = render_dir_picture(v, 18);
  EXPECT_NE(pic.find("|AAAAAAAA----BBBBBB|  9000 bytes"), std::string::npos) << pic;
  EXPECT_NE(pic.find("|AAAAAAAABBBBBB|  7000 bytes, 7.000 s"), std::string::npos) << pic;
  EXPECT_NE(pic.find("^ position 4000 (4.000 s)"), std::string::npos) << pic;
  EXPECT_NE(pic.find("- deleted"), std::string::npos);
  const std::string table = render_dir_table(v);
  // The deleted entry takes no playing time, so the second live one, 3000 bytes long, plays from
  // 4000 to 7000.
  EXPECT_NE(table.find("4000 .. 7000"), std::string::npos) << table;
}

TEST(PictureTest, ShortRangesStillShowAndUndoableDeletionsAreMarked) {
  DirView v;
  v.entries = {{kValid, 0, 5000},
               {kUndoable, 5000, 50000},
               {kValid, 50000, 50010},
               {kDeleted, 50010, 100000},
               {kValid, 100000, 100010}};
  v.dataSize = 100010;
  // A column stands for about 2500 bytes, and B and C have 10 each. Drawn to scale they would
  // vanish, so each must still get a column.
  const std::string pic = render_dir_picture(v, 40);
  // Only the first line is searched, because the letters occur again in the lines below it and
  // would hide a range missing here.
  const std::string dataLine = pic.substr(0, pic.find('\n'));
  EXPECT_NE(dataLine.find('B'), std::string::npos) << pic;
  EXPECT_NE(dataLine.find('C'), std::string::npos) << pic;
  EXPECT_NE(dataLine.find('~'), std::string::npos) << pic;
  EXPECT_NE(pic.find("undo brings it back"), std::string::npos);
  EXPECT_EQ(live_label(0), 'A');
  // Live entries are lettered A to Z and go on with small letters from index 26; far beyond the
  // alphabet they share one star.
  EXPECT_EQ(live_label(26), 'a');
  EXPECT_EQ(live_label(1000), '*');
}

TEST(PictureTest, EmptyDirectoryHasNoBars) {
  DirView v;
  EXPECT_NE(render_dir_picture(v).find("(empty)"), std::string::npos);
  EXPECT_NE(render_dir_table(v).find("(no entries)"), std::string::npos);
}

// ---- JSON ----------------------------------------------------------------------

TEST(JsonTest, EscapesEveryByteIntoValidText) {
  EXPECT_EQ(Json::quote("a\"b\\c\n\x01\xe9"), "\"a\\\"b\\\\c\\n\\u0001\\u00e9\"");
  // UTF-8 (a file name) passes unchanged; a byte that is not part of a
  // well-formed sequence is shown as its Latin-1 character.
  struct Case {
    const char *in, *out;
  };
  // Sequences of two, three and four bytes pass as they are. The others are not well formed: a
  // lead byte with nothing behind it, an overlong form, and an encoded surrogate. Each of their
  // bytes is escaped on its own.
  for (const Case c :
       {Case{"m\xc3\xbcller", "\"m\xc3\xbcller\""}, Case{"\xe2\x82\xac", "\"\xe2\x82\xac\""},
        Case{"\xf0\x9f\x8e\x99", "\"\xf0\x9f\x8e\x99\""}, Case{"\xc3", "\"\\u00c3\""},
        Case{"\xc0\xaf", "\"\\u00c0\\u00af\""}, Case{"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""}})
    EXPECT_EQ(Json::quote(c.in), c.out) << c.in;
  Json j;
  j.begin_object().value("n", uint64_t{3}).value("ok", true).null("none");
  j.begin_array("list").element("x").element(uint64_t{2}).end_array();
  j.begin_array("empty").end_array().end_object();
  // The comparison covers the layout too: two blanks for each level, commas only between members,
  // an empty array kept on one line, and a line end behind the outermost brace.
  EXPECT_EQ(j.str(),
            "{\n  \"n\": 3,\n  \"ok\": true,\n  \"none\": null,\n  \"list\": [\n    \"x\",\n    2\n  ],\n"
            "  \"empty\": []\n}\n");
}

}  // namespace
