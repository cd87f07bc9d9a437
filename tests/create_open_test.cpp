// Creating and opening dictation files: the parameter checks, paths, the
// encryption switch, the audio information, files written by other
// programs, share modes, the clean-up of a failed opening, and a sweep that
// fails each platform call of a creation and of an opening once.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KELWAVE/INTERNAL.h"
#include "kel_close_util.h"
#include "kel_kelwav_access.h"
#include "kel_platform_controls.h"
#include "kel_test_util.h"
#include "kel_trace_util.h"
#include "kel_wave_builder.h"

using namespace keltest;

namespace {

using Entries = std::vector<DIR_ENTRY>;

// Builds a PCM description whose block size follows from the other fields: 16 bits and 2 channels
// give 16 / 8 * 2 = 4 bytes. The division comes first, so bits has to be a multiple of 8. Fields
// not named here stay zero.
FFD_OPEN_INFO pcm_info(uint16_t channels = 1, uint32_t rate = 8000, uint16_t bits = 16) {
  FFD_OPEN_INFO oi{};
  oi.wFormatTag = FFD_FORMAT_PCM;
  oi.nChannels = channels;
  oi.nSamplesPerSec = rate;
  oi.wBitsPerSample = bits;
  oi.nBlockAlign = static_cast<uint16_t>(bits / 8 * channels);
  return oi;
}

// The encryption switch in the environment the driver's
// GetEnvironmentVariableA reads, for the life of the object.
struct EnvVar {
#ifdef _WIN32
  explicit EnvVar(const std::string &value) {
    SetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, value.c_str());
  }
  ~EnvVar() { SetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, nullptr); }
#else
  explicit EnvVar(const std::string &value) { setenv(KELWAVE_ENCRYPTION_VARIABLE, value.c_str(), 1); }
  ~EnvVar() { unsetenv(KELWAVE_ENCRYPTION_VARIABLE); }
#endif
};
#ifdef _WIN32
unsigned long process_id() { return GetCurrentProcessId(); }
#else
long process_id() { return getpid(); }
#endif
// The switch is tied to one process: its text is the process id, an underscore and the value, so
// process 1234 with value 5 needs "1234_5". The rows of the EncryptionSwitch table append their
// value to this prefix.
std::string pid_() { return std::to_string(process_id()) + "_"; }

// Gives each test its own folder and one driver object. dir has to be declared before wav and
// dirfile, because their initialisers call it. TearDown runs before the members are destroyed, so
// k is released while the folder still exists.
class CreateOpen : public testing::Test {
 protected:
  TempDir dir;
  std::string wav = dir.file("memo.wav");
  std::string dirfile = dir.file("memo.DIR");
  std::unique_ptr<CKelwav> k;
  FFD_RESULT err = 99;

  void TearDown() override {
    release(k);
    // Runs even when an ASSERT ended the test early, so an armed fault cannot reach the next test.
    // It comes after release, which therefore still runs with the fault settings of the test.
    kelplat_fault_clear();
  }
  void call(const std::string &name, uint32_t access, uint32_t creation, FFD_OPEN_INFO *oi,
            FFD_CALLBACK_PARAMS cb = default_callback_params()) {
    // Assigning a new object to k would construct it before the old one is destroyed. Releasing
    // first lets the earlier object give up its files before they are opened again.
    release(k);
    k = std::make_unique<CKelwav>();
    // The method returns FFD_NOERROR even when it refuses a file; the outcome arrives only through
    // err. Tests therefore look at err and not at the return value.
    EXPECT_EQ(k->FFDCreateFile(name.c_str(), access, creation, oi, cb, &err, nullptr), FFD_NOERROR);
  }
  // Takes oi by value so that a test can pass a changed description. The pointer handed on is
  // valid only during the call.
  void create(const std::string &name, FFD_OPEN_INFO oi = pcm_info()) {
    call(name, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &oi);
  }
  // Passes no open information, since the format of an existing file comes from the file itself.
  void open(const std::string &name, uint32_t access = FFD_ACCESS_READWRITE) {
    call(name, access, FFD_OPEN_EXISTING, nullptr);
  }
};

// ---- Parameter checks --------------------------------------------------------

struct ParamCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char *name;
  uint32_t access, creation;
  // null_driver clears hDriver in the callback parameters and null_info passes no open
  // information. file_exists puts a wave file at the path first, and that file has to survive the
  // refusal unchanged.
  bool null_driver, null_info, file_exists;
  FFD_RESULT result;
  const char *text;
  bool empty_name = false;  // an empty lpFileName instead of the wave path
};

class Params : public CreateOpen, public testing::WithParamInterface<ParamCase> {};

// The order shows in rows that break two rules at once: Creation0 also has a wrong access and
// Creation3 also a null driver, yet both must report the creation value. Moving a check in the
// driver would change which text is traced.
TEST_P(Params, AreCheckedInOrder) {
  const ParamCase &c = GetParam();
  const Bytes existing = pcm_wave(100);
  if (c.file_exists) write_bytes(wav, existing);
  FFD_OPEN_INFO oi = pcm_info();
  FFD_CALLBACK_PARAMS cb = default_callback_params();
  if (c.null_driver) cb.hDriver = nullptr;
  // Has to exist before the call, or the error traced during the call would be missed.
  TraceCapture trace;
  call(c.empty_name ? std::string() : wav, c.access, c.creation, c.null_info ? nullptr : &oi, cb);
  EXPECT_EQ(err, c.result);
  // Several rows share FFD_INVALID_PARAMETER, so only the traced text tells which check refused
  // the call.
  EXPECT_TRUE(trace.has_error(uint32_t(c.result), c.text)) << c.text;
  if (c.file_exists) {
    EXPECT_EQ(read_bytes(wav), existing);
  } else {
    EXPECT_FALSE(file_exists(wav));
  }
  // Holds for rows with and without an existing wave file: a refusal at this stage makes no
  // directory file.
  EXPECT_FALSE(file_exists(dirfile));
}

// The numbers in a row are access, then creation. Creation 1 makes a file and 2 opens one; access
// 1 reads and 2 reads and writes. The three flags that follow are null_driver, null_info and
// file_exists.
INSTANTIATE_TEST_SUITE_P(
    Table, Params,
    testing::Values(
        ParamCase{"Creation0", 7, 0, false, false, false, FFD_INVALID_PARAMETER,
                  "ffdCreation has a wrong value -> FFD_INVALID_PARAMETER"},
        ParamCase{"Creation3", 2, 3, true, false, false, FFD_INVALID_PARAMETER,
                  "ffdCreation has a wrong value -> FFD_INVALID_PARAMETER"},
        ParamCase{"Access0", 0, 1, false, false, false, FFD_INVALID_PARAMETER,
                  "ffdDesiredAccess has a wrong value -> FFD_INVALID_PARAMETER"},
        ParamCase{"Access3", 3, 2, false, false, true, FFD_INVALID_PARAMETER,
                  "ffdDesiredAccess has a wrong value -> FFD_INVALID_PARAMETER"},
        ParamCase{"NullDriverCreating", 2, 1, true, false, false, FFD_INVALID_PARAMETER,
                  "ffdCallbackParams_new.hDriver is NULL -> FFD_INVALID_PARAMETER"},
        ParamCase{"NullDriverOpening", 1, 2, true, false, true, FFD_INVALID_PARAMETER,
                  "ffdCallbackParams_new.hDriver is NULL -> FFD_INVALID_PARAMETER"},
        ParamCase{"NewReadOnly", 1, 1, false, false, false, FFD_INVALID_PARAMETER,
                  "A new file cannot be created with read only -> FFD_INVALID_PARAMETER"},
        ParamCase{"NameExists", 2, 1, false, false, true, FFD_FILE_ALREADY_EXISTS, "FFD_FILE_ALREADY_EXISTS"},
        ParamCase{"NullOpenInfo", 2, 1, false, true, false, FFD_INVALID_PARAMETER,
                  "by KELWAVE_check_open_info(lpffdOpenInfo)"},
        // An empty name lacks its file name part, which is only looked at
        // once the parameters of a new file have passed.
        ParamCase{"EmptyNameNewReadOnly", 1, 1, false, false, false, FFD_INVALID_PARAMETER,
                  "A new file cannot be created with read only -> FFD_INVALID_PARAMETER", true},
        ParamCase{"EmptyNameNullOpenInfo", 2, 1, false, true, false, FFD_INVALID_PARAMETER,
                  "by KELWAVE_check_open_info(lpffdOpenInfo)", true},
        ParamCase{"EmptyNameOpening", 2, 2, false, true, false, FFD_INVALID_PATH,
                  "lpFileName is empty -> FFD_INVALID_PATH", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CreateOpen, AFormatCodeNoHostCreatesIsRefused) {
  FFD_OPEN_INFO oi = pcm_info();
  oi.wFormatTag = FFD_FORMAT_MPEGLAYER3;
  create(wav, oi);
  EXPECT_EQ(err, FFD_INVALID_FORMATTAG);
  // Counts everything in the folder, so a leftover directory file would fail the test as well as a
  // leftover wave file.
  EXPECT_EQ(list_dir(dir.path()).size(), 0u);
}

TEST_F(CreateOpen, OpeningNeedsNoOpenInfo) {
  write_bytes(wav, pcm_wave(100));
  open(wav, FFD_ACCESS_READ);
  EXPECT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(KA::m_bNewFile(*k), 0u);
  EXPECT_EQ(KA::m_bReadOnly(*k), 1u);
}

// ---- Paths --------------------------------------------------------------------

struct PathCase {
  const char *name;
  // A function and not a string, because the folder is made separately for each test, after the
  // table has been built.
  std::function<std::string(const TempDir &)> path;
  uint32_t creation;
  FFD_RESULT result;
  // Looked at only in a _WIN32 build, where a text here skips the row; elsewhere the row runs
  // regardless.
  const char *wine_deviation = nullptr;  // how Wine changes this case's outcome, if it does
};

class Paths : public CreateOpen, public testing::WithParamInterface<PathCase> {};

TEST_P(Paths, AreRefusedWholeWhenTheyCannotBeUsed) {
  const PathCase &c = GetParam();
#ifdef _WIN32
  // KEL_WINE_DEVIATES takes its reason as a literal; this one comes from the table.
  if (c.wine_deviation) {
    GTEST_SKIP() << "Wine deviates from the platform's documented behaviour: " << c.wine_deviation;
  }
#endif
  const std::string path = c.path(dir);
  if (c.creation == FFD_CREATE_NEW) {
    create(path);
  } else {
    open(path);
  }
  EXPECT_EQ(err, c.result);
  // The folder starts empty and has to stay so, whichever of the two files a refused call might
  // have begun.
  EXPECT_EQ(list_dir(dir.path()).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Paths,
    testing::Values(
        PathCase{"MissingFile", [](const TempDir &d) { return d.file("none.wav"); }, 2, FFD_FILE_NOT_FOUND},
        PathCase{"MissingFolder", [](const TempDir &d) { return d.file("no" KEL_PATH_SEPARATOR "none.wav"); },
                 2, FFD_INVALID_PATH,
                 "mmioOpen sets wErrorRet to MMIOERR_FILENOTFOUND for a missing folder, "
                 "where MMIOERR_PATHNOTFOUND is documented"},
        PathCase{"EndsInSeparatorOpening", [](const TempDir &d) { return d.path() + KEL_PATH_SEPARATOR; }, 2,
                 FFD_INVALID_PATH},
        PathCase{"EndsInSeparatorCreating", [](const TempDir &d) { return d.path() + KEL_PATH_SEPARATOR; }, 1,
                 FFD_INVALID_PATH,
                 "mmioOpen with MMIO_EXIST answers TRUE for a folder, which is no file "
                 "(OpenFile with OF_EXIST refuses the same path)"},
        PathCase{"Empty", [](const TempDir &) { return std::string(); }, 1, FFD_INVALID_PATH},
        PathCase{"LongerThan259",
                 [](const TempDir &d) {
                   return d.path() + KEL_PATH_SEPARATOR + std::string(300, 'a') + ".wav";
                 },
                 1, FFD_INVALID_PATH},
        PathCase{"Exactly260",
                 [](const TempDir &d) {
                   std::string p = d.path() + KEL_PATH_SEPARATOR "x";
                   return p + std::string(260 - p.size() - 4, 'b') + ".wav";
                 },
                 1, FFD_INVALID_PATH}),
    [](const auto &info) { return std::string(info.param.name); });

// Runs the body with the process's current directory set to dir.
void in_directory(const std::string &dir, const std::function<void()> &body) {
  // The current directory belongs to the whole process, so it has to be put back before other code
  // uses relative paths. The body must return normally for that; an ASSERT inside a lambda only
  // leaves the lambda.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(old);
}

TEST_F(CreateOpen, ABareFileNameIsPlacedInTheCurrentDirectory) {
  // The system reports the current directory with symbolic links resolved, while the temporary
  // path may contain some. Without canonical the comparisons below could fail on equal folders.
  const std::string cwd = std::filesystem::canonical(dir.path()).string();
  // The checks that follow run after the old directory is back, so they see what the object stored
  // and not what a relative name happens to mean at that moment.
  in_directory(dir.path(), [&] { create("bare.wav"); });
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(KA::m_cstrFilename(*k), "bare.wav");
  EXPECT_EQ(KA::m_cstrFilepath(*k), cwd + KEL_PATH_SEPARATOR);
  EXPECT_EQ(std::string(KA::m_szFilePath(*k)), cwd + KEL_PATH_SEPARATOR "bare.wav");
  EXPECT_EQ(std::string(KA::m_szDirFilePath(*k)), cwd + KEL_PATH_SEPARATOR "bare.DIR");
  EXPECT_TRUE(file_exists(dir.file("bare.DIR")));
}

// Our layer answers the size such a full path needs; the platform's ANSI
// service fails with ERROR_FILENAME_EXCED_RANGE instead. Both are refused.
TEST_F(CreateOpen, ABareFileNameWhoseFullPathIsTooLongIsRefused) {
  // The name alone has 254 characters and stays below the limit tried in the Paths table. Only
  // joining it to the folder makes it too long, so the refusal has to come from the completed
  // path.
  const std::string name = std::string(250, 'n') + ".wav";
  in_directory(dir.path(), [&] { create(name); });
  EXPECT_EQ(err, FFD_INVALID_PATH);
  EXPECT_EQ(list_dir(dir.path()).size(), 0u) << "the half-made wave file went";
}

// Without its full path a bare name would stay relative, and a later
// reopen after a change of the working directory would find another file:
// a failure to form it is refused, never taken for "no folder".
TEST_F(CreateOpen, ABareFileNameWithoutItsFullPathIsRefused) {
  KEL_NEEDS_LAYER_CONTROLS();
  struct Case {
    DWORD error;
    FFD_RESULT expected;
  };
  for (const Case c :
       {Case{ERROR_NOT_ENOUGH_MEMORY, FFD_ERROR_OUTOFMEMORY}, Case{ERROR_ACCESS_DENIED, FFD_INVALID_PATH}}) {
    SCOPED_TRACE("error " + std::to_string(c.error));
    kelplat_fault_clear();
    kelplat_fault_arm("GetFullPathNameA", 1, c.error, 1);
    in_directory(dir.path(), [&] { create("bare.wav"); });
    kelplat_fault_clear();
    EXPECT_EQ(err, c.expected);
    EXPECT_EQ(list_dir(dir.path()).size(), 0u) << "nothing of the creation stays";
  }
}

TEST_F(CreateOpen, APathWithFolderKeepsItsParts) {
  create(wav);
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(KA::m_cstrFilename(*k), "memo.wav");
  EXPECT_EQ(KA::m_cstrFilepath(*k), dir.path() + KEL_PATH_SEPARATOR);
  EXPECT_EQ(std::string(KA::m_szFilePath(*k)), wav);
  EXPECT_EQ(KA::m_bNewFile(*k), 1u);
  EXPECT_EQ(KA::m_ffdCurrentPosInBy(*k), 0u);
  EXPECT_EQ(KA::m_ffdDataLengthInBy(*k), 0u);
  ASSERT_NE(KA::m_pWfx(*k), nullptr) << "the record written";
  EXPECT_EQ(KA::m_pWfx(*k)->wFormatTag, 1u);
}

// ---- Encryption switch -------------------------------------------------------------

struct SwitchCase {
  const char *name;
  // An empty std::function tests as false, which keeps the test from creating an EnvVar at all.
  // That differs from a variable set to some text.
  std::function<std::string()> value;  // null: the variable is not set
  DWORD on;
  // Compared only when on is nonzero; otherwise the output byte has to keep its earlier content.
  BYTE byte;
  const char *trace;  // message or warning
};

class EncryptionSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(EncryptionSwitch, ReadsPidAndValue) {
  const SwitchCase &c = GetParam();
  std::unique_ptr<EnvVar> env;
  if (c.value) env = std::make_unique<EnvVar>(c.value());
  TraceCapture trace;
  // A recognisable start value shows whether the function writes its output. With the switch off,
  // 0xAA has to be found again.
  BYTE value = 0xAA;
  EXPECT_EQ(KELWAVE_check_encryption_enabled(&value), c.on);
  EXPECT_EQ(value, c.on ? c.byte : 0xAA);
  bool traced = trace.has_message(c.trace);
  // Rows do not say whether their text is a message or a warning, so the warnings are searched as
  // well when looking for it.
  for (const auto &r : trace.of(vazuriv::Kind::Warning)) traced |= r.text == c.trace;
  EXPECT_TRUE(traced) << c.trace;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncryptionSwitch,
    testing::Values(
        SwitchCase{"NotSet", nullptr, 0, 0, "No encryption enabled"},
        SwitchCase{"OneDigit", [] { return pid_() + "5"; }, 1, 5, "Encryption enabled"},
        SwitchCase{"ThreeDigits", [] { return pid_() + "255"; }, 1, 255, "Encryption enabled"},
        SwitchCase{"Above255Wraps", [] { return pid_() + "300"; }, 1, 44, "Encryption enabled"},
        SwitchCase{"NothingBehind", [] { return pid_(); }, 1, 0, "Encryption enabled"},
        SwitchCase{"NotANumber", [] { return pid_() + "ab"; }, 1, 0, "Encryption enabled"},
        SwitchCase{"FourCharacters", [] { return pid_() + "1234"; }, 0, 0, "Invalid encryption value: value"},
        SwitchCase{"OtherProcess", [] { return std::to_string(process_id() + 1) + "_5"; }, 0, 0,
                   "Not the correct process id"},
        SwitchCase{"OnlyUnderscores", [] { return std::string("___"); }, 0, 0,
                   "Invalid encryption value: token"},
        SwitchCase{"NoUnderscore", [] { return std::to_string(process_id()); }, 0, 0,
                   "Invalid encryption value: token"},
        SwitchCase{"HundredCharacters", [] { return pid_() + "1" + std::string(120, ' '); }, 0, 0,
                   "Invalid encryption value: token"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Queries -------------------------------------------------------------------------

TEST_F(CreateOpen, AudioInfoWritesOnlyItsFields) {
  create(wav, pcm_info(2, 44100, 16));
  ASSERT_EQ(err, FFD_NOERROR);
  // Filling the buffer with 0xAA makes bytes that the method leaves alone visible in the
  // comparison at the end.
  std::vector<uint8_t> info(32, 0xAA);
  EXPECT_EQ(k->FFDGetAudioInfo(info.data(), uint32_t(info.size())), FFD_NOERROR);
  std::vector<uint8_t> expected(32, 0xAA);
  // Writes the n low bytes of v, lowest first: 44100 is 0xAC44 and becomes 44 AC 00 00 at offset
  // 12. This keeps the expected layout independent of any structure declaration.
  auto put = [&](size_t off, uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) expected[off + i] = uint8_t(v >> (8 * i));
  };
  put(4, 2, 2);
  put(6, 16, 2);
  put(12, 44100, 4);
  // The block size of 16-bit stereo: 16 / 8 * 2 = 4.
  put(16, 4, 2);
  put(20, 0, 1);
  put(22, 1, 2);
  put(24, 0, 1);
  put(25, 0, 1);
  // Compares all 32 bytes, so offsets 0 to 3, 8 to 11, 18, 19, 21 and 26 to 31 have to be
  // untouched.
  EXPECT_EQ(info, expected);
}

TEST_F(CreateOpen, GranularityIsNotSupportedAndTouchesNothing) {
  create(wav);
  ASSERT_EQ(err, FFD_NOERROR);
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(k->FFDGetGranularitySize(buf), FFD_NOT_SUPPORTED);
  // The first and last byte stand for the whole buffer.
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[7], 8);
}

// ---- Files written by other programs -------------------------------------------------

struct SoxCase {
  const char *name;
  const char *encoding;  // sox options
  // The format code the driver has to report in m_byCodtype for this encoding.
  uint16_t code;
};

class SoxFiles : public CreateOpen, public testing::WithParamInterface<SoxCase> {};

TEST_P(SoxFiles, OpenAndReportTheirLength) {
  const SoxCase &c = GetParam();
#ifdef _WIN32
  GTEST_SKIP() << "sox is called through a POSIX shell";
#endif
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  const std::string cmd = std::string("sox -q -n -r 8000 -c 1 ") + c.encoding + " '" + wav +
                          "' synth 0.5 sine 440 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const Bytes file = read_bytes(wav);
  const int64_t data = find_chunk_size(file, "data");
  ASSERT_GT(data, 0);
  for (uint32_t access : {FFD_ACCESS_READ, FFD_ACCESS_READWRITE}) {
    open(wav, access);
    ASSERT_EQ(err, FFD_NOERROR) << access;
    EXPECT_EQ(KA::m_byCodtype(*k), c.code);
    // sox pads an odd number of GSM blocks to an even size: only whole
    // blocks are audio.
    const uint32_t whole = uint32_t(data) / KA::m_ffdSampinfo(*k).wBlockAlign *
                           KA::m_ffdSampinfo(*k).wBlockAlign;
    EXPECT_EQ(KA::m_ffdDataLengthInBy(*k), whole);
    uint32_t length = 0;
    EXPECT_EQ(k->FFDGetSoundDataLength(&length), FFD_NOERROR);
    EXPECT_EQ(length, whole);
    EXPECT_NEAR(double(KA::m_msLength(*k)), 500.0, 50.0);
    release(k);
  }
  EXPECT_EQ(read_bytes(wav), file) << "opening changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, SoxFiles,
                         testing::Values(SoxCase{"Pcm", "-b 16 -e signed-integer", FFD_FORMAT_PCM},
                                         SoxCase{"Alaw", "-b 8 -e a-law", FFD_FORMAT_ALAW},
                                         SoxCase{"Mulaw", "-b 8 -e u-law", FFD_FORMAT_MULAW},
                                         SoxCase{"Gsm610", "-e gsm-full-rate", FFD_FORMAT_GSM610},
                                         SoxCase{"ImaAdpcm", "-e ima-adpcm", FFD_FORMAT_IMA_ADPCM}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Share modes and the directory of an earlier opening ---------------------------------

TEST_F(CreateOpen, ASecondReadWriteOpeningOfAnOpenFileIsRefused) {
  KEL_WINE_DEVIATES(
      "mmioOpen sets wErrorRet to MMIOERR_FILENOTFOUND for a file held by another opening, "
      "where MMIOERR_SHARINGVIOLATION is documented");
  write_bytes(wav, pcm_wave(400));
  open(wav);
  ASSERT_EQ(err, FFD_NOERROR);
  const HandleWatch handles;
  CKelwav second;
  FFD_RESULT err2 = 99;
  second.FFDCreateFile(wav.c_str(), FFD_ACCESS_READWRITE, FFD_OPEN_EXISTING, nullptr,
                       default_callback_params(), &err2, nullptr);
  EXPECT_EQ(err2, FFD_ERROR_ACCESS_DENIED);
  handles.expect_unchanged();
  EXPECT_TRUE(file_exists(dirfile)) << "the first opening keeps its directory file";
  EXPECT_NE(KA::m_hDirFile(*k), nullptr);
}

TEST_F(CreateOpen, ReadingAlongsideAWriterIsAllowed) {
  write_bytes(wav, pcm_wave(400));
  open(wav);
  ASSERT_EQ(err, FFD_NOERROR);
  CKelwav reader;
  FFD_RESULT err2 = 99;
  reader.FFDCreateFile(wav.c_str(), FFD_ACCESS_READ, FFD_OPEN_EXISTING, nullptr, default_callback_params(),
                       &err2, nullptr);
  EXPECT_EQ(err2, FFD_NOERROR);
  EXPECT_EQ(KA::m_ffdDataLengthInBy(reader), 400u);
  // TearDown releases only k, so this separate object's wave handle is closed here. Setting the
  // member to null keeps the object from holding a handle that is already closed.
  mmioClose(KA::m_hMmio(reader), 0);
  KA::m_hMmio(reader) = nullptr;
}

const Entries kTwoRuns = {dir_entry(kValid, 200, 400), dir_entry(kDeleted, 100, 200),
                          dir_entry(kValid, 0, 100)};

TEST_F(CreateOpen, AnEncryptedFileKeepsTheDirectoryOfAnInterruptedSession) {
  // A wave built with "ZOVU" opens only while the switch is set, as the two openings below show.
  write_bytes(wav, pcm_wave(400, "ZOVU"));
  const Bytes on_disk = dir_file_bytes(kTwoRuns);
  write_bytes(dirfile, on_disk);
  {
    // Without the switch the file cannot be read; its directory stays.
    open(wav);
    EXPECT_EQ(err, FFD_FILE_IO_ERROR);
    release(k);
    EXPECT_EQ(read_bytes(dirfile), on_disk);
  }
  // Lives until the end of the test body, so the variable is already gone when TearDown releases
  // k.
  EnvVar env(pid_() + "9");
  open(wav);
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(KA::m_bEncrypted(*k), 1u);
  EXPECT_EQ(dir_entries(*k), kTwoRuns);
  // The length counts only the valid entries and not the 400 bytes stored, which shows that the
  // old directory is really in use.
  EXPECT_EQ(KA::m_ffdDataLengthInBy(*k), 300u);
  // Zero means the directory file was taken over from the earlier session and not made by this
  // opening.
  EXPECT_EQ(KA::m_bNewDirFile(*k), 0u);
}

TEST_F(CreateOpen, AFailedOpeningLeavesTheDirectoryOfAnEarlierOneAlone) {
  // A format this driver refuses, found only after the directory was taken.
  write_bytes(wav,
              riff("WAVE", {chunk("fmt ", fmt_body(2, 1, 8000, 4096, 256, 4)), chunk("data", pattern(400))}));
  const Bytes on_disk = dir_file_bytes(kTwoRuns);
  write_bytes(dirfile, on_disk);
  open(wav);
  EXPECT_EQ(err, FFD_INVALID_FORMATTAG);
  release(k);
  EXPECT_EQ(read_bytes(dirfile), on_disk);
}

TEST_F(CreateOpen, AFailedOpeningRemovesTheDirectoryItMade) {
  write_bytes(wav,
              riff("WAVE", {chunk("fmt ", fmt_body(2, 1, 8000, 4096, 256, 4)), chunk("data", pattern(400))}));
  open(wav);
  EXPECT_EQ(err, FFD_INVALID_FORMATTAG);
  release(k);
  // Needs the shared retry loop of the delete.
  EXPECT_FALSE(file_exists(dirfile));
}

TEST_F(CreateOpen, AFailingCloseOfTheCleanUpIsTracedAsAnError) {
  KEL_NEEDS_LAYER_CONTROLS();
  write_bytes(wav,
              riff("WAVE", {chunk("fmt ", fmt_body(2, 1, 8000, 4096, 256, 4)), chunk("data", pattern(400))}));
  kelplat_fault_clear();
  kelplat_fault_arm("mmioClose", 1, MMIOERR_CANNOTCLOSE, 1);
  TraceCapture trace;
  open(wav);
  EXPECT_EQ(err, FFD_INVALID_FORMATTAG);
  EXPECT_TRUE(trace.has_error(MMIOERR_CANNOTCLOSE, "by mmioClose(m_hMmio)"));
  EXPECT_EQ(KA::m_hMmio(*k), nullptr);
  EXPECT_FALSE(file_exists(dirfile));
}

TEST_F(CreateOpen, AFailedOpeningReleasesTheListAndCueItRead) {
  KEL_NEEDS_LAYER_CONTROLS();
  // The cue chunk's ascent fails after LIST and cue were read.
  write_bytes(
      wav, riff("WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16)), chunk("data", pattern(40)),
                         chunk("LIST", Bytes{'I', 'N', 'F', 'O', 1, 2}), chunk("cue ", Bytes{1, 2, 3, 4})}));
  kelplat_fault_clear();
  open(wav, FFD_ACCESS_READ);
  ASSERT_EQ(err, FFD_NOERROR);
  ASSERT_EQ(KA::m_dwCueSize(*k), 4u);
  const unsigned total = kelplat_fault_calls("mmioAscend");
  release(k);
  kelplat_fault_clear();
  // The last ascent leaves the RIFF chunk.
  kelplat_fault_arm("mmioAscend", total, MMIOERR_CANNOTSEEK, 1);
  open(wav, FFD_ACCESS_READ);
  EXPECT_EQ(err, FFD_FILE_IO_ERROR);
  EXPECT_EQ(KA::m_pLISTData(*k), nullptr);
  EXPECT_EQ(KA::m_pCueData(*k), nullptr);
  EXPECT_EQ(KA::m_dwLISTSize(*k), 0u);
  EXPECT_EQ(KA::m_dwCueSize(*k), 0u);
}

// ---- Through the host's function table ---------------------------------------------------

TEST(HostTable, AFailedCreationGivesANullHandleAndTheCode) {
  // Unlike the method on the class, the function in the table returns the handle itself, so a
  // failure needs a null handle as well as the code in err.
  Driver drv;
  TempDir dir;
  FFD_OPEN_INFO oi = pcm_info();
  FFD_RESULT err = 99;
  FFD_HANDLE h = drv->FFDCreateFile(dir.file("x.wav").c_str(), FFD_ACCESS_READ, FFD_CREATE_NEW, &oi,
                                    default_callback_params(), &err, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err, FFD_INVALID_PARAMETER);
  h = drv->FFDCreateFile(dir.file("none.wav").c_str(), FFD_ACCESS_READ, FFD_OPEN_EXISTING, nullptr,
                         default_callback_params(), &err, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err, FFD_FILE_NOT_FOUND);
}

// ---- Fault sweep -----------------------------------------------------------------------

const std::vector<std::string> kServices = {"CreateFileA",        "WriteFile",        "ReadFile",
                                            "SetFilePointer",     "GetFileSize",      "CloseHandle",
                                            "DeleteFileA",        "GetFullPathNameA", "HeapAlloc",
                                            "CreateFileMappingA", "MapViewOfFile",    "UnmapViewOfFile",
                                            "mmioOpenA",          "mmioClose",        "mmioRead",
                                            "mmioWrite",          "mmioSeek",         "mmioFlush",
                                            "mmioDescend",        "mmioAscend",       "mmioCreateChunk"};

// Finding "mmio" at position 0 means the name starts with it. Those services report codes of their
// own family, the others a Win32 error: mmioRead gets MMIOERR_CANNOTREAD, ReadFile gets
// ERROR_ACCESS_DENIED.
DWORD fault_error(const std::string &service) {
  return service.rfind("mmio", 0) == 0 ? DWORD(MMIOERR_CANNOTREAD) : DWORD(ERROR_ACCESS_DENIED);
}

const std::set<FFD_RESULT> kCodes = {FFD_NOERROR,           FFD_INVALID_PATH,      FFD_ERROR_ACCESS_DENIED,
                                     FFD_FILE_NOT_FOUND,    FFD_ERROR_OUTOFMEMORY, FFD_FILE_IO_ERROR,
                                     FFD_ERROR_INVALIDFILE, FFD_INVALID_FORMAT,    FFD_FILE_ALREADY_EXISTS};

struct Scenario {
  const char *name;
  bool create;
  uint32_t access;
  // Has an effect only when create is false, because prepare leaves the folder empty for a
  // creation.
  bool dir_beside;
};

class FaultSweep : public testing::TestWithParam<Scenario> {
 protected:
  TempDir dir;
  std::string wav = dir.file("s.wav");
  std::string dirfile = dir.file("s.DIR");
  const Bytes wave_bytes =
      riff("WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16)), chunk("data", pattern(400)),
                    chunk("LIST", Bytes{'I', 'N', 'F', 'O', 7, 7}), chunk("cue ", Bytes{1, 2})});
  const Bytes dir_bytes = dir_file_bytes(kTwoRuns);

  // Restores the starting state before each run. Without emptying the folder, a creation that
  // succeeded would make the next one fail because its name exists. It runs before a fault is
  // armed, so the set-up itself is not hit.
  void prepare() {
    for (const auto &f : list_dir(dir.path())) std::filesystem::remove(dir.file(f));
    if (GetParam().create) return;
    write_bytes(wav, wave_bytes);
    if (GetParam().dir_beside) write_bytes(dirfile, dir_bytes);
  }
  // Performs one opening or creation with its release and returns the code. As the release is
  // included, its platform calls are counted and made to fail too.
  FFD_RESULT run() {
    const Scenario &s = GetParam();
    FFD_OPEN_INFO oi = pcm_info();
    FFD_RESULT err = 99;
    auto k = std::make_unique<CKelwav>();
    k->FFDCreateFile(wav.c_str(), s.access, s.create ? FFD_CREATE_NEW : FFD_OPEN_EXISTING, &oi,
                     default_callback_params(), &err, nullptr);
    if (err == FFD_NOERROR) {
      EXPECT_NE(KA::m_hMmio(*k), nullptr);
      EXPECT_NE(KA::m_pDirHeader(*k), nullptr);
    } else {
      // Checked before release, so the failed call itself has to have cleaned up and cannot rely
      // on the later release.
      EXPECT_EQ(KA::m_hMmio(*k), nullptr);
      EXPECT_EQ(KA::m_pDirHeader(*k), nullptr);
      EXPECT_EQ(KA::m_pLISTData(*k), nullptr);
      EXPECT_EQ(KA::m_pCueData(*k), nullptr);
    }
    release(k);
    return err;
  }
  // After a failure, a creation may leave neither file, while an opening has to leave the wave
  // file and an earlier directory file byte for byte as they were. After a success nothing is
  // compared, since files may then rightly exist or differ.
  void check_left_behind(FFD_RESULT err, const std::string &what) {
    const Scenario &s = GetParam();
    if (err == FFD_NOERROR) return;
    if (s.create) {
      EXPECT_FALSE(file_exists(wav)) << what;
      EXPECT_FALSE(file_exists(dirfile)) << what;
      return;
    }
    EXPECT_EQ(read_bytes(wav), wave_bytes) << what;
    if (s.dir_beside) {
      ASSERT_TRUE(file_exists(dirfile)) << what;
      EXPECT_EQ(read_bytes(dirfile), dir_bytes) << what;
    } else {
      EXPECT_FALSE(file_exists(dirfile)) << what;
    }
  }
};

// With a directory beside the file, rule (3h): a ".DIR" that cannot be
// opened fails the opening and stays as it was.
TEST_P(FaultSweep, EachFailingPlatformCallGivesACodeAndLeavesNothingBehind) {
  KEL_NEEDS_LAYER_CONTROLS();
  kelplat_fault_clear();
  prepare();
  unsigned handles = kelplat_open_handles();
  // A run without faults has to succeed first; it also supplies the number of calls for each
  // service.
  ASSERT_EQ(run(), FFD_NOERROR);
  std::vector<std::pair<std::string, unsigned>> calls;
  // Copies the counts before the loop, where each clearing resets them.
  for (const auto &s : kServices) calls.emplace_back(s, kelplat_fault_calls(s.c_str()));
  EXPECT_EQ(kelplat_open_handles(), handles);

  size_t injected_runs = 0;
  for (const auto &[service, n] : calls) {
    // Fails the first call of a service, then the second, and so on up to the count of the clean
    // run. A service called three times gives three runs, and one never called gives none.
    for (unsigned nth = 1; nth <= n; ++nth) {
      const std::string what = service + " #" + std::to_string(nth);
      prepare();
      kelplat_fault_clear();
      kelplat_fault_arm(service.c_str(), nth, fault_error(service), 1);
      const FFD_RESULT err = run();
      // Read before the clearing that follows, while the numbers of this run are still there.
      const unsigned injected = kelplat_fault_injected();
      kelplat_fault_clear();
      injected_runs += injected ? 1 : 0;
      EXPECT_TRUE(kCodes.count(err)) << what << " gave " << err;
      if (service == "mmioClose") {
        // A close that fails keeps its handle, the test's own close included.
        handles = kelplat_open_handles();
      } else {
        EXPECT_EQ(kelplat_open_handles(), handles) << what;
      }
      check_left_behind(err, what);
    }
  }
  // Guards against a sweep that passes without testing anything, for instance when no service name
  // matches a call.
  EXPECT_GT(injected_runs, 0u);
}

// The three openings differ in access and in whether a directory file is already there, because
// each combination has its own clean-up to get right.
INSTANTIATE_TEST_SUITE_P(Table, FaultSweep,
                         testing::Values(Scenario{"Creating", true, FFD_ACCESS_READWRITE, false},
                                         Scenario{"OpeningReadWrite", false, FFD_ACCESS_READWRITE, false},
                                         Scenario{"OpeningWithDirectory", false, FFD_ACCESS_READWRITE, true},
                                         Scenario{"OpeningReadOnly", false, FFD_ACCESS_READ, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// What a user who may not write where the driver must write is told: the
// access is denied, whichever kernel call met the refusal, and nothing of
// the dictation changes. Run as nobody in a child, since root may write
// everywhere.
struct DeniedCase {
  const char *name;
  mode_t folder_mode;  // the folder is root's
  bool dir_file;       // a .DIR of root's lies beside the dictation
  mode_t dir_mode;
};

class AccessDenied : public testing::TestWithParam<DeniedCase> {};

TEST_P(AccessDenied, AnOpeningForWritingAnswersAccessDeniedAndChangesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes and users of our own layer";
#else
  KEL_NEEDS_CHILD_PROCESSES();
  const DeniedCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.file("memo.wav");
  {
    FFD_OPEN_INFO oi = pcm_info();
    FFD_RESULT err = 0;
    CKelwav k;
    k.FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &oi, default_callback_params(), &err,
                    nullptr);
    ASSERT_EQ(err, FFD_NOERROR);
    std::vector<uint8_t> block(800, 0x11);
    ASSERT_EQ(k.FFDWriteData(FFD_METHOD_INSERT, 800, block.data()), FFD_NOERROR);
    ASSERT_EQ(k.FFDClose(), FFD_NOERROR);
  }
  const std::string dirPath = dir.file("memo.DIR");
  if (c.dir_file) write_bytes(dirPath, std::vector<uint8_t>(24, 0));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), c.folder_mode), 0);
  if (c.dir_file) {
    ASSERT_EQ(::chmod(dirPath.c_str(), c.dir_mode), 0);
  }
  const std::vector<uint8_t> waveBefore = read_bytes(path);
  const std::vector<std::string> namesBefore = list_dir(dir.path());
  // The folders above the test's own are root's too: nobody must pass them.
  const std::string parent = std::filesystem::path(dir.path()).parent_path().string();
  struct stat parentStat {};
  ASSERT_EQ(::stat(parent.c_str(), &parentStat), 0);
  ASSERT_EQ(::chmod(parent.c_str(), parentStat.st_mode | 0111), 0);

  const int status = run_in_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(125);
    FFD_RESULT err = 0;
    CKelwav k;
    k.FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_OPEN_EXISTING, nullptr, default_callback_params(),
                    &err, nullptr);
    _exit(static_cast<int>(err & 0x7F));
  });
  ::chmod(dir.path().c_str(), 0700);
  ::chmod(parent.c_str(), parentStat.st_mode & 07777);
  if (status == 125) GTEST_SKIP() << "cannot run as nobody here";
  EXPECT_EQ(status, static_cast<int>(FFD_ERROR_ACCESS_DENIED));
  EXPECT_EQ(read_bytes(path), waveBefore);
  EXPECT_EQ(list_dir(dir.path()), namesBefore);
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessDenied,
                         testing::Values(DeniedCase{"FolderNotWritable", 0755, false, 0},
                                         DeniedCase{"DirectoryFileModeNone", 0777, true, 0000},
                                         DeniedCase{"DirectoryFileOfAnotherUser", 0777, true, 0644}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Files that are no regular file ---------------------------------------

// A FIFO where the dictation, or a file beside it that an opening looks at,
// is looked for: an opening of a FIFO for reading waits for a writer, so
// every opening that reaches one must refuse it at once (or pass it by).
// The child is ended after a few seconds: a hang fails the case.
struct FifoCase {
  const char *name;
  const char *fifo;  // its name in the folder of "memo.wav"
  uint32_t access;
  uint32_t creation;
  bool dictationThere;  // a closed dictation "memo.wav" is there too
  FFD_RESULT expected;
  bool fifoStays = true;  // false: it has the name of an incomplete copy, which goes
};

void PrintTo(const FifoCase &c, std::ostream *os) { *os << c.name; }

class FifoTest : public testing::TestWithParam<FifoCase> {};

TEST_P(FifoTest, IsNeverWaitedOn) {
  KEL_NEEDS_CHILD_PROCESSES();
#ifndef _WIN32
  const FifoCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.file("memo.wav");
  const std::vector<uint8_t> audio = pattern(size_t{3200}, uint32_t{5});
  if (c.dictationThere) {
    Dictation d(path, pcm16_mono_8k());
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    ASSERT_EQ(d.write(audio), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0600), 0);
  const std::vector<uint8_t> waveBefore = c.dictationThere ? read_bytes(path) : std::vector<uint8_t>{};
  const int status = run_in_child_within(5, [&] {
    FFD_OPEN_INFO info = pcm16_mono_8k();
    FFD_RESULT err = 0;
    CKelwav k;
    k.FFDCreateFile(path.c_str(), c.access, c.creation, c.creation == FFD_CREATE_NEW ? &info : nullptr,
                    default_callback_params(), &err, nullptr);
    if (err == FFD_NOERROR && k.FFDClose() != FFD_NOERROR) _exit(126);
    _exit(static_cast<int>(err & 0x7F));
  });
  ASSERT_NE(status, kChildTimedOut) << "the opening waits on the FIFO " << c.fifo;
  EXPECT_EQ(status, static_cast<int>(c.expected));
  struct stat st {};
  EXPECT_EQ(::lstat(dir.file(c.fifo).c_str(), &st) == 0 && S_ISFIFO(st.st_mode), c.fifoStays);
  if (c.dictationThere) {
    EXPECT_EQ(read_bytes(path), waveBefore);
  }
#endif
}

constexpr uint32_t kRead = FFD_ACCESS_READ, kReadWrite = FFD_ACCESS_READWRITE;
INSTANTIATE_TEST_SUITE_P(
    Places, FifoTest,
    testing::Values(
        FifoCase{"DictationForReading", "memo.wav", kRead, FFD_OPEN_EXISTING, false, FFD_ERROR_ACCESS_DENIED},
        FifoCase{"DictationForWriting", "memo.wav", kReadWrite, FFD_OPEN_EXISTING, false,
                 FFD_ERROR_ACCESS_DENIED},
        FifoCase{"DictationCreatedOverIt", "memo.wav", kReadWrite, FFD_CREATE_NEW, false,
                 FFD_FILE_ALREADY_EXISTS},
        FifoCase{"DirFileForReading", "memo.DIR", kRead, FFD_OPEN_EXISTING, true, FFD_NOERROR},
        FifoCase{"DirFileForWriting", "memo.DIR", kReadWrite, FFD_OPEN_EXISTING, true,
                 FFD_ERROR_ACCESS_DENIED},
        FifoCase{"SameStemForWriting", "memo", kReadWrite, FFD_OPEN_EXISTING, true, FFD_NOERROR},
        FifoCase{"RecoveryCopyForWriting", "memo.wav_00000000-0000-0000-0000-000000000000.recovery",
                 kReadWrite, FFD_OPEN_EXISTING, true, FFD_NOERROR, false},
        FifoCase{"RecoveryCopyOfAMissingDictation", "memo.wav_00000000-0000-0000-0000-000000000000.recovery",
                 kReadWrite, FFD_OPEN_EXISTING, false, FFD_FILE_NOT_FOUND}),
    [](const auto &info) { return std::string(info.param.name); });

// A character device is no dictation either: it opens without waiting, but
// is refused as a FIFO is. (The platform's NUL is refused already by its
// multimedia services, as a file that is not found.)
TEST(NoRegularFile, ADeviceIsRefusedAsADictationInEveryMode) {
#ifdef _WIN32
  const char *device = "NUL";
  const FFD_RESULT expected = FFD_FILE_NOT_FOUND;
#else
  const char *device = "/dev/zero";
  const FFD_RESULT expected = FFD_ERROR_ACCESS_DENIED;
#endif
  for (const uint32_t access : {kRead, kReadWrite}) {
    FFD_RESULT err = 0;
    CKelwav k;
    k.FFDCreateFile(device, access, FFD_OPEN_EXISTING, nullptr, default_callback_params(), &err, nullptr);
    EXPECT_EQ(err, expected) << "access " << access;
    if (err == FFD_NOERROR) k.FFDClose();
  }
}

}  // namespace
