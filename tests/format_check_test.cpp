// The format checks of new and existing files, and the mapping of
// multimedia errors to result codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KELWAVE/INTERNAL.h"
#include "kel_trace_util.h"

namespace {

using keltest::TraceCapture;
using Errors = std::vector<std::pair<uint32_t, std::string>>;

// Each pair is one expected trace entry, the error number first and its text second. The number is
// also the result the tables expect when that test refuses the input, as 38 goes with kRate. Trace
// entries are compared as whole vectors, so a changed text, a second entry or another order fails
// the case.
const std::pair<uint32_t, std::string> kChannels{36, "FFD_INVALID_CHANNELS"};
const std::pair<uint32_t, std::string> kBits{37, "FFD_INVALID_BITS_PER_SAMPLE"};
const std::pair<uint32_t, std::string> kRate{38, "FFD_INVALID_SAMPLES_PER_SEC"};
const std::pair<uint32_t, std::string> kAlign{39, "FFD_INVALID_BLOCKALIGN"};
const std::pair<uint32_t, std::string> kTag{35, "FFD_INVALID_FORMATTAG"};

// ---- Open information of a new file

struct OpenInfoCase {
  // Becomes the last part of the test name, so it must be unique within its table and may hold
  // only letters, digits and underscores, as GoogleTest demands of parameter names.
  const char *label;
  // Filled by position, so a change to the field order of the record would silently shift the
  // values of the table.
  FFD_OPEN_INFO info;  // wFormatTag, nChannels, nSamplesPerSec, nAvgBytesPerSec, nBlockAlign, bits
  FFD_RESULT expected;
  // Empty where the input is accepted. A refused input has one entry even if several of its fields
  // are wrong, because the check stops at the first failed test.
  Errors errors;
};

class CheckOpenInfo : public ::testing::TestWithParam<OpenInfoCase> {};

// Runs once for each row of the table and holds three things together: the returned code, the
// traced errors and the traced entry into the function.
TEST_P(CheckOpenInfo, AnswersFirstFailedTestAndTracesIt) {
  const OpenInfoCase &c = GetParam();
  // Must exist before the call, since the expectations below read what was traced while the check
  // ran.
  TraceCapture trace;
  EXPECT_EQ(KELWAVE_check_open_info(&c.info), c.expected);
  EXPECT_EQ(trace.errors(), c.errors);
  // The whole list is compared, so the check may show no other traced function entry than its own.
  EXPECT_EQ(trace.enters(), std::vector<std::string>{"-----KELWAVE_check_open_info(.)"});
}

// Builds a row that must be accepted although channels, rate, alignment and width are all zero. If
// the check began to test one of these fields for such a code, its row would fail.
OpenInfoCase derived(const char *label, uint16_t code) {
  // Every other field zero: the creation derives these codings itself.
  return OpenInfoCase{label, FFD_OPEN_INFO{code, 0, 0, 0, 0, 0}, FFD_NOERROR, {}};
}

// Rows with two faults fix the order of the PCM tests: channels, width, alignment, rate. Three
// channels with width 12 answer 36, width 24 with alignment 0 answers 37, and alignment 0 with
// rate 0 answers 39. Reordering the tests in the check changes these answers. The rate limits are
// fixed from both sides: 1 and 768000 pass, 0 and 768001 answer 38.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckOpenInfo,
    ::testing::Values(OpenInfoCase{"PcmStereo16At44100", {1, 2, 44100, 176400, 4, 16}, FFD_NOERROR, {}},
                      OpenInfoCase{"PcmMono8AtAnyRate", {1, 1, 1, 1, 1, 8}, FFD_NOERROR, {}},
                      // Up to the highest rate recorders make; a file made at more would
                      // not open again.
                      OpenInfoCase{"PcmStereo16At768000", {1, 2, 768000, 3072000, 4, 16}, FFD_NOERROR, {}},
                      OpenInfoCase{"PcmMono8At768001", {1, 1, 768001, 768001, 1, 8}, 38, {kRate}},
                      OpenInfoCase{"PcmMono8At67MHz", {1, 1, 67116864, 8000, 1, 8}, 38, {kRate}},
                      OpenInfoCase{"PcmBlockAlignZero", {1, 2, 44100, 176400, 0, 16}, 39, {kAlign}},
                      OpenInfoCase{"PcmThreeChannelsBeforeBadWidth", {1, 3, 8000, 0, 4, 12}, 36, {kChannels}},
                      OpenInfoCase{"PcmNoChannels", {1, 0, 8000, 0, 2, 16}, 36, {kChannels}},
                      OpenInfoCase{"PcmWidth12", {1, 1, 8000, 0, 2, 12}, 37, {kBits}},
                      OpenInfoCase{"PcmWidth24BeforeAlignZero", {1, 1, 8000, 0, 0, 24}, 37, {kBits}},
                      OpenInfoCase{"Mpeg130", {130, 1, 8000, 0, 1, 0}, 35, {kTag}},
                      OpenInfoCase{"TrueSpeech132", {132, 1, 8000, 0, 32, 1}, 35, {kTag}},
                      OpenInfoCase{"Code0", {0, 1, 8000, 0, 2, 16}, 35, {kTag}},
                      OpenInfoCase{"Code29273", {29273, 1, 8000, 0, 2, 16}, 35, {kTag}},
                      OpenInfoCase{"Code3", {3, 1, 8000, 0, 2, 16}, 35, {kTag}},
                      // GSM 6.10 only at the rates whose byte rate is known, which the
                      // opening takes again.
                      OpenInfoCase{"Gsm8At8000", {8, 0, 8000, 0, 0, 0}, FFD_NOERROR, {}},
                      OpenInfoCase{"Gsm8At11025", {8, 0, 11025, 0, 0, 0}, FFD_NOERROR, {}},
                      OpenInfoCase{"Gsm8At16000", {8, 0, 16000, 0, 0, 0}, FFD_NOERROR, {}},
                      OpenInfoCase{"Gsm8At12000", {8, 1, 12000, 0, 0, 0}, 38, {kRate}},
                      OpenInfoCase{"Gsm8WithoutRate", {8, 0, 0, 0, 0, 0}, 38, {kRate}}, derived("LpcBb2", 2),
                      derived("Celp4", 4), derived("ImaAdpcm128", 128), derived("CelpFb129", 129),
                      derived("Code131", 131), derived("Code135", 135),
                      // A-law and mu-law take their fixed parameters from the creation but
                      // need a rate, as PCM does.
                      OpenInfoCase{"Alaw133At8000", {133, 0, 8000, 0, 0, 0}, FFD_NOERROR, {}},
                      OpenInfoCase{"Mulaw134At8000", {134, 0, 8000, 0, 0, 0}, FFD_NOERROR, {}},
                      OpenInfoCase{"Alaw133WithoutRate", {133, 0, 0, 0, 0, 0}, 38, {kRate}},
                      OpenInfoCase{"Mulaw134WithoutRate", {134, 0, 0, 0, 0, 0}, 38, {kRate}},
                      OpenInfoCase{"PcmWithoutRate", {1, 1, 0, 0, 2, 16}, 38, {kRate}},
                      OpenInfoCase{"PcmWithoutRateAfterAlignZero", {1, 1, 0, 0, 0, 16}, 39, {kAlign}},
                      derived("Speex29272", 29272)),
    [](const ::testing::TestParamInfo<OpenInfoCase> &i) { return std::string(i.param.label); });

// A plain TEST, so it runs once as CheckOpenInfo, while the rows above run as Table/CheckOpenInfo.
// The separate suite names let it do without the parameterized fixture. The traced text here
// carries the failed condition after the name of the code.
TEST(CheckOpenInfo, NullPointerIsAnInvalidParameter) {
  TraceCapture trace;
  EXPECT_EQ(KELWAVE_check_open_info(nullptr), FFD_INVALID_PARAMETER);
  EXPECT_EQ(trace.errors(), (Errors{{25, "FFD_INVALID_PARAMETER lpffdOpenInfo == NULL"}}));
}

// The traced order is not that of the record: the width comes before the rate and the alignment,
// and the byte rate is not traced at all. The five values differ from one another, so two swapped
// fields would be noticed.
TEST(CheckOpenInfo, TracesFiveFieldsInOrder) {
  const FFD_OPEN_INFO info{1, 2, 22050, 88200, 4, 16};
  TraceCapture trace;
  KELWAVE_check_open_info(&info);
  std::vector<std::pair<std::string, std::string>> params;
  // Keeps only name and value of each traced parameter, in the order of the trace. An additional
  // parameter would make the vector longer and fail the comparison.
  for (const auto &r : trace.of(vazuriv::Kind::Param)) params.emplace_back(r.name, r.value);
  EXPECT_EQ(params,
            (std::vector<std::pair<std::string, std::string>>{{"lpffdOpenInfo_p->wFormatTag", "1"},
                                                              {"lpffdOpenInfo_p->nChannels", "2"},
                                                              {"lpffdOpenInfo_p->wBitsPerSample", "16"},
                                                              {"lpffdOpenInfo_p->nSamplesPerSec", "22050"},
                                                              {"lpffdOpenInfo_p->nBlockAlign", "4"}}));
}

// ---- Format chunk of an existing file

struct Fields {
  // The rows fill these by position as tag, channels, rate, alignment, width, cbSize. The byte
  // rate has no member because make_wfx sets the same one for every row.
  WORD tag, channels;
  DWORD rate;
  WORD align, bits, cbSize;
};

WAVEFORMATEX make_wfx(const Fields &f) {
  WAVEFORMATEX w{};
  w.wFormatTag = f.tag;
  w.nChannels = f.channels;
  w.nSamplesPerSec = f.rate;
  // Does not fit the rows: PcmMono8 would need 8000 and is still accepted, so a check that
  // compared the PCM byte rate would fail here. It is also not zero, which matters for GSM: the
  // round trip tests open a file at 12000 Hz with byte rate 0 but see one at 22050 Hz with a byte
  // rate refused.
  w.nAvgBytesPerSec = 1234;
  w.nBlockAlign = f.align;
  w.wBitsPerSample = f.bits;
  w.cbSize = f.cbSize;
  return w;
}

// The tags here are those stored in files and differ from the codes for new files above. GSM is 8
// there and 49 here, code 2 is accepted there and refused here, and 29273 the other way round.
struct WaveFormatCase {
  const char *label;
  // The rows give plain numbers, so renumbering a result code fails the table even if its name
  // stays.
  Fields in;
  FFD_RESULT expected;
  Errors errors;
};

class CheckWaveFormat : public ::testing::TestWithParam<WaveFormatCase> {};

TEST_P(CheckWaveFormat, AnswersFirstFailedTestAndChangesNothing) {
  const WaveFormatCase &c = GetParam();
  WAVEFORMATEX w = make_wfx(c.in);
  // The check takes a pointer it may write through, and for tag 7175 it does correct fields. This
  // copy shows that the rows of this table come back byte for byte the same, refused ones
  // included. So the tags 65534 and 105 are accepted without being rewritten to 152.
  const WAVEFORMATEX before = w;
  TraceCapture trace;
  EXPECT_EQ(KELWAVE_check_wave_format(&w), c.expected);
  EXPECT_EQ(trace.errors(), c.errors);
  EXPECT_EQ(std::memcmp(&w, &before, sizeof w), 0) << "the record was changed";
}

// The order of the tests depends on the tag. PCM tests alignment before rate, but GSM at 22050
// with alignment 0 answers 38, so there the rate comes first. Tag 288 starts with the alignment,
// because the permitted rates depend on it: 24 goes with 8000 and 16000, 40 only with 16000. Its
// row with alignment 30 therefore answers 39 although channels, rate and width are wrong too.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckWaveFormat,
    ::testing::Values(
        // tag, channels, rate, align, bits, cbSize
        WaveFormatCase{"Speex29272Anything", {29272, 9, 1, 0, 77, 5}, 0, {}},
        WaveFormatCase{"Tag29273Anything", {29273, 0, 0, 0, 0, 0}, 0, {}},
        WaveFormatCase{"PcmMono8", {1, 1, 8000, 1, 8, 0}, 0, {}},
        WaveFormatCase{"PcmStereo16At44100", {1, 2, 44100, 4, 16, 0}, 0, {}},
        WaveFormatCase{"PcmThreeChannels", {1, 3, 8000, 0, 12, 0}, 36, {kChannels}},
        WaveFormatCase{"PcmWidth12", {1, 1, 8000, 0, 12, 0}, 37, {kBits}},
        WaveFormatCase{"PcmAlignZero", {1, 1, 8000, 0, 16, 0}, 39, {kAlign}},
        WaveFormatCase{"PcmAt768000", {1, 2, 768000, 4, 16, 0}, 0, {}},
        // A rate of megahertz is a damaged header: its rebuilt header would
        // be one peers refuse.
        WaveFormatCase{"PcmAt768001", {1, 1, 768001, 2, 16, 0}, 38, {kRate}},
        WaveFormatCase{"PcmAt67MHz", {1, 1, 67116864, 1, 8, 0}, 38, {kRate}},
        WaveFormatCase{"PcmAlignZeroBeforeTheRate", {1, 1, 67116864, 0, 8, 0}, 39, {kAlign}},
        WaveFormatCase{"LpcBb152", {152, 1, 16000, 243, 0, 0}, 0, {}},
        WaveFormatCase{"LpcBbDevelopment65534", {65534, 1, 16000, 243, 0, 0}, 0, {}},
        WaveFormatCase{"LpcBbMistaken105", {105, 1, 16000, 243, 0, 0}, 0, {}},
        WaveFormatCase{"LpcBbStereo", {152, 2, 8000, 0, 4, 0}, 36, {kChannels}},
        WaveFormatCase{"LpcBbWidth16", {65534, 1, 8000, 0, 16, 0}, 37, {kBits}},
        WaveFormatCase{"LpcBbAt8000", {105, 1, 8000, 0, 0, 0}, 38, {kRate}},
        WaveFormatCase{"LpcBbAlign244", {152, 1, 16000, 244, 0, 0}, 39, {kAlign}},
        WaveFormatCase{"GsmAt8000", {49, 1, 8000, 65, 0, 2}, 0, {}},
        WaveFormatCase{"GsmAt11025", {49, 1, 11025, 65, 0, 2}, 0, {}},
        WaveFormatCase{"GsmAt16000", {49, 1, 16000, 65, 0, 2}, 0, {}},
        WaveFormatCase{"GsmAt22050", {49, 1, 22050, 0, 0, 2}, 38, {kRate}},
        WaveFormatCase{"GsmAlign64", {49, 1, 8000, 64, 0, 2}, 39, {kAlign}},
        WaveFormatCase{"GsmWidth8", {49, 1, 8000, 65, 8, 2}, 37, {kBits}},
        WaveFormatCase{"ImaAdpcm", {17, 1, 8000, 256, 4, 2}, 0, {}},
        WaveFormatCase{"ImaAdpcmWidth3", {17, 1, 8000, 256, 3, 2}, 37, {kBits}},
        WaveFormatCase{"ImaAdpcmAt11025", {17, 1, 11025, 256, 4, 2}, 38, {kRate}},
        WaveFormatCase{"CelpAlign24At8000", {288, 1, 8000, 24, 0, 0}, 0, {}},
        WaveFormatCase{"CelpAlign24At16000", {288, 1, 16000, 24, 0, 0}, 0, {}},
        WaveFormatCase{"CelpAlign40At16000", {288, 1, 16000, 40, 0, 0}, 0, {}},
        WaveFormatCase{"CelpAlign40At8000", {288, 1, 8000, 40, 0, 0}, 38, {kRate}},
        WaveFormatCase{"CelpAlignTestedFirst", {288, 2, 11025, 30, 16, 0}, 39, {kAlign}},
        WaveFormatCase{"CelpStereo", {288, 2, 16000, 24, 0, 0}, 36, {kChannels}},
        WaveFormatCase{"CelpWidth16", {288, 1, 16000, 40, 16, 0}, 37, {kBits}},
        WaveFormatCase{"Mpeg3Stereo", {85, 2, 44100, 1, 0, 12}, 0, {}},
        WaveFormatCase{"Mpeg3CbSize22",
                       {85, 2, 44100, 1, 0, 22},
                       26,
                       {{26, "FFD_INVALID_FORMAT: cbSize != 12"}}},
        WaveFormatCase{"Mpeg3ThreeChannels", {85, 3, 44100, 1, 0, 12}, 36, {kChannels}},
        WaveFormatCase{"TrueSpeech", {34, 1, 8000, 32, 1, 32}, 0, {}},
        WaveFormatCase{"TrueSpeechAt16000", {34, 1, 16000, 32, 1, 32}, 38, {kRate}},
        WaveFormatCase{"Alaw", {6, 1, 8000, 1, 8, 0}, 0, {}},
        WaveFormatCase{"Mulaw", {7, 1, 8000, 1, 8, 0}, 0, {}},
        WaveFormatCase{"MulawAlign2", {7, 1, 8000, 2, 8, 0}, 39, {kAlign}},
        WaveFormatCase{"Tag23", {23, 1, 8000, 48, 3, 2}, 0, {}},
        WaveFormatCase{"Tag23Stereo", {23, 2, 8000, 48, 3, 2}, 36, {kChannels}},
        WaveFormatCase{"Tag7175Valid", {7175, 1, 8000, 18, 0, 0}, 0, {}},
        WaveFormatCase{"Tag7175At16000", {7175, 1, 16000, 18, 0, 0}, 38, {kRate}},
        // A valid code for a new file, but no format tag of an existing one.
        WaveFormatCase{"Tag2", {2, 1, 8000, 2, 16, 0}, 35, {kTag}},
        WaveFormatCase{"Tag0", {0, 1, 8000, 2, 16, 0}, 35, {kTag}}),
    [](const ::testing::TestParamInfo<WaveFormatCase> &i) { return std::string(i.param.label); });

// Unlike in the tables above, an entry in errors does not mean a refusal here: a corrected field
// is traced as an error as well, and the result can still be 0.
struct RepairCase {
  const char *label;
  Fields in;
  FFD_RESULT expected;
  Errors errors;
  // The record expected after the call, also when it is refused, since corrections made before the
  // refusal stay in it. Its tag is not compared.
  Fields out;
};

class RepairTag7175 : public ::testing::TestWithParam<RepairCase> {};

// Compares field by field instead of by memory, as the record is meant to change. Rate and cbSize
// are included to show that the corrections leave them alone.
TEST_P(RepairTag7175, RepairsChannelsWidthAndAlignAt11025) {
  const RepairCase &c = GetParam();
  WAVEFORMATEX w = make_wfx(c.in);
  TraceCapture trace;
  EXPECT_EQ(KELWAVE_check_wave_format(&w), c.expected);
  EXPECT_EQ(trace.errors(), c.errors);
  EXPECT_EQ(w.nChannels, c.out.channels);
  EXPECT_EQ(w.wBitsPerSample, c.out.bits);
  EXPECT_EQ(w.nSamplesPerSec, c.out.rate);
  EXPECT_EQ(w.nBlockAlign, c.out.align);
  EXPECT_EQ(w.cbSize, c.out.cbSize);
}

// Channels and width are corrected at whatever rate the rows have, the alignment only at 11025.
// Stereo with alignment 20 becomes mono with 18 at 11025 and answers 0; at 8000 it becomes mono
// too, but 20 stays and the answer is 39. At 16000 the width 4 becomes 0, then the rate refuses
// with 38. Alignment 20 is not traced there, so the rate is tested before it.
INSTANTIATE_TEST_SUITE_P(
    Table, RepairTag7175,
    ::testing::Values(RepairCase{"StereoAt11025Align20",
                                 {7175, 2, 11025, 20, 0, 0},
                                 0,
                                 {kChannels, kAlign},
                                 {7175, 1, 11025, 18, 0, 0}},
                      RepairCase{"StereoWidth4At11025Align20",
                                 {7175, 2, 11025, 20, 4, 0},
                                 0,
                                 {kChannels, kBits, kAlign},
                                 {7175, 1, 11025, 18, 0, 0}},
                      RepairCase{"StereoAt8000Align20",
                                 {7175, 2, 8000, 20, 0, 0},
                                 39,
                                 {kChannels, kAlign},
                                 {7175, 1, 8000, 20, 0, 0}},
                      RepairCase{"Width4At16000",
                                 {7175, 1, 16000, 20, 4, 0},
                                 38,
                                 {kBits, kRate},
                                 {7175, 1, 16000, 20, 0, 0}}),
    [](const ::testing::TestParamInfo<RepairCase> &i) { return std::string(i.param.label); });

TEST(CheckWaveFormat, TracesFiveFieldsInOrder) {
  // The width 0 must appear in the trace as "0" and not be left out. The byte rate 1234 and the
  // cbSize 2 set here must not appear.
  WAVEFORMATEX w = make_wfx({49, 1, 8000, 65, 0, 2});
  TraceCapture trace;
  KELWAVE_check_wave_format(&w);
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto &r : trace.of(vazuriv::Kind::Param)) params.emplace_back(r.name, r.value);
  EXPECT_EQ(params,
            (std::vector<std::pair<std::string, std::string>>{{"pWaveFormatEx_p->wFormatTag", "49"},
                                                              {"pWaveFormatEx_p->nChannels", "1"},
                                                              {"pWaveFormatEx_p->wBitsPerSample", "0"},
                                                              {"pWaveFormatEx_p->nSamplesPerSec", "8000"},
                                                              {"pWaveFormatEx_p->nBlockAlign", "65"}}));
  EXPECT_EQ(trace.enters(), std::vector<std::string>{"-----KELWAVE_check_wave_format(..)"});
}

// ---- Multimedia error mapping

struct MmioCase {
  // The number passed in, which is also the number expected in the trace. Only the thrown code is
  // the mapped one: 257 is traced as 257 but raises 23.
  UINT mmResult;
  FFD_RESULT raised;
  const char *text;
};

class MapMmioError : public ::testing::TestWithParam<MmioCase> {};

TEST_P(MapMmioError, RaisesMappedCodeAndTracesText) {
  const MmioCase &c = GetParam();
  TraceCapture trace;
  // Without this flag a call that returns normally would skip the handler, and with it the
  // comparison of the code.
  bool raised = false;
  try {
    KELWAVE_map_mmio_to_ffd_error_and_throw(c.mmResult);
  } catch (FFD_RESULT code) {
    // Reached only if the thrown object has the type FFD_RESULT, since handlers do no integer
    // conversion. Another integer type would pass by this handler and fail the test.
    raised = true;
    EXPECT_EQ(code, c.raised);
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(trace.errors(), (Errors{{c.mmResult, c.text}}));
  EXPECT_EQ(trace.enters(), std::vector<std::string>{"-----KELWAVE_map_mmio_to_ffd_error_and_throw(.)"});
}

constexpr const char *kMmioDefault = "case default: no MMIOERR_ matched -> FFD_FILE_IO_ERROR";

// Several numbers share a code, so the text is what tells their branches apart: 259 to 266 all
// raise 29 and 268 to 271 all raise 5. The numbers around the range, 256 and 273, show where the
// default begins. Test names are made from the number, so a number may occur only once.
INSTANTIATE_TEST_SUITE_P(
    Table, MapMmioError,
    ::testing::Values(MmioCase{257, 23, "MMIOERR_FILENOTFOUND -> FFD_FILE_NOT_FOUND"},
                      MmioCase{258, 27, "MMIOERR_OUTOFMEMORY -> FFD_ERROR_OUTOFMEMORY"},
                      MmioCase{259, 29, "MMIOERR_CANNOTOPEN -> FFD_FILE_IO_ERROR"},
                      MmioCase{260, 29, "MMIOERR_CANNOTCLOSE -> FFD_FILE_IO_ERROR"},
                      MmioCase{261, 29, "MMIOERR_CANNOTREAD -> FFD_FILE_IO_ERROR"},
                      MmioCase{262, 29, "MMIOERR_CANNOTWRITE -> FFD_FILE_IO_ERROR"},
                      MmioCase{263, 29, "MMIOERR_CANNOTSEEK -> FFD_FILE_IO_ERROR"},
                      MmioCase{264, 29, "MMIOERR_CANNOTEXPAND -> FFD_FILE_IO_ERROR"},
                      MmioCase{265, 29, "MMIOERR_CHUNKNOTFOUND -> FFD_FILE_IO_ERROR"},
                      MmioCase{266, 29, "MMIOERR_UNBUFFERED -> FFD_FILE_IO_ERROR"},
                      MmioCase{267, 1, "MMIOERR_PATHNOTFOUND -> FFD_INVALID_PATH"},
                      MmioCase{268, 5, "MMIOERR_ACCESSDENIED -> FFD_ERROR_ACCESS_DENIED"},
                      MmioCase{269, 5, "MMIOERR_SHARINGVIOLATION -> FFD_ERROR_ACCESS_DENIED"},
                      MmioCase{270, 5, "MMIOERR_NETWORKERROR -> FFD_ERROR_ACCESS_DENIED"},
                      MmioCase{271, 5, "MMIOERR_TOOMANYOPENFILES -> FFD_ERROR_ACCESS_DENIED"},
                      MmioCase{272, 41, "MMIOERR_INVALIDFILE -> FFD_ERROR_INVALIDFILE"},
                      MmioCase{256, 29, kMmioDefault},  // the base, below the first error
                      MmioCase{273, 29, kMmioDefault},  // above the last
                      MmioCase{1, 29, kMmioDefault}, MmioCase{0xFFFFFFFFu, 29, kMmioDefault}),
    [](const ::testing::TestParamInfo<MmioCase> &i) { return "Mmio" + std::to_string(i.param.mmResult); });

// Zero is the one input here that returns normally; 1 already falls to the default and raises 29.
// Callers can thus pass a result on without testing it first. The success is traced as a message
// and not as an error, so the error list must stay empty.
TEST(MapMmioError, NoErrorReturnsAndTracesOnlyTheMessage) {
  TraceCapture trace;
  EXPECT_NO_THROW(KELWAVE_map_mmio_to_ffd_error_and_throw(0));
  EXPECT_TRUE(trace.errors().empty());
  EXPECT_TRUE(trace.has_message("MMSYSERR_NOERROR -> no error will be thrown"));
}

}  // namespace
