// The file driver base class: construction, the defaults, the name, path,
// length and format queries, the setters, the creation probe and the
// mapping of system error codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FFDBASE.h"
#include "kel_platform_controls.h"
#include "kel_test_util.h"
#include "kel_trace_util.h"

namespace {

using keltest::TraceCapture;
using vazuriv::Kind;

// The smallest concrete driver: the base class with access to its state.
class BaseDriver : public FFDBaseClass {
 public:
  // The tests below never call these three overrides. They exist so that the class can be
  // instantiated, and their fixed answers carry no meaning.
  FFD_RESULT FFDSaveAs(FFD_HANDLE, const char *) override { return FFD_NOT_SUPPORTED; }
  FFD_RESULT FFDClose() override { return FFD_NOERROR; }
  FFD_RESULT FFDCreateFile(const char *, uint32_t, uint32_t, FFD_OPEN_INFO *, FFD_CALLBACK_PARAMS,
                           FFD_RESULT *, void *) override {
    return FFD_NOERROR;
  }

  // The setters write the inherited members directly, so the queries can be tested without opening
  // or creating a file.
  void set_name(const std::string &s) { m_cstrFilename = s; }
  void set_path(const std::string &s) { m_cstrFilepath = s; }
  void set_length(uint32_t n) { m_ffdDataLengthInBy = n; }
  void set_callback(const FFD_CALLBACK_PARAMS &p) { m_ffdCallbackParams = p; }
  const FFD_CALLBACK_PARAMS &callback() const { return m_ffdCallbackParams; }
  // Exposes the member that FFDSetDiskspaceWarningTime() fills, so a test can see the stored
  // number as it is.
  uint32_t warning_bytes() const { return m_dwDiskspaceWarningBytes; }

  // Stores a format with cbSize extra bytes 0xE0, 0xE1, ...
  void set_wfx(WORD wFormatTag, WORD cbSize) {
    // free() accepts null, so a first call and a repeated one take the same path, and replacing a
    // format does not leak the old one.
    std::free(m_pWfx);
    // The extra bytes sit directly behind the structure in one block: with cbSize 12 that is 18 +
    // 12 = 30 bytes. malloc() leaves them undefined, so both parts must be filled below.
    m_pWfx = static_cast<WAVEFORMATEX *>(std::malloc(sizeof(WAVEFORMATEX) + cbSize));
    WAVEFORMATEX w{};
    w.wFormatTag = wFormatTag;
    w.nChannels = 1;
    w.nSamplesPerSec = 8000;
    w.nAvgBytesPerSec = 16000;
    w.nBlockAlign = 2;
    w.wBitsPerSample = 16;
    w.cbSize = cbSize;
    std::memcpy(m_pWfx, &w, sizeof w);
    auto *extra = reinterpret_cast<BYTE *>(m_pWfx) + sizeof(WAVEFORMATEX);
    // cbSize 12 gives 0xE0 to 0xEB. None of these equals the 0x5A that the format tests put into
    // their buffers, so a copied byte can be told from an untouched one.
    for (WORD i = 0; i < cbSize; ++i) extra[i] = static_cast<BYTE>(0xE0 + i);
  }
  // Needs a format stored by set_wfx() first, because the length is read through the pointer. The
  // result is the reference that GetWfxSize compares the driver's copy with.
  std::vector<uint8_t> wfx_bytes() const {
    const auto *p = reinterpret_cast<const uint8_t *>(m_pWfx);
    return std::vector<uint8_t>(p, p + sizeof(WAVEFORMATEX) + m_pWfx->cbSize);
  }
};

// A driver whose system error mapping answers one fixed code: shows that
// the probe maps through the virtual table.
class RemappingDriver : public BaseDriver {
 public:
  // 99 is not among the results that the mapping table at the end of this file expects from the
  // base class, so seeing it proves that this override answered.
  FFD_RESULT map_last_error_to_FFDError(DWORD) override { return 99; }
};

TEST(BaseClassConstruction, TracesInitWithIniPathInSystemDirectoryAndEntry) {
#ifdef _WIN32
  // The platform's own system directory.
  char system_dir[MAX_PATH] = {};
  // On success the return value is the length without the terminator; 0 means failure, and a value
  // of MAX_PATH or more means the buffer was too small. Both bounds are therefore checked before
  // the text is used.
  const UINT n = GetSystemDirectoryA(system_dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, UINT(MAX_PATH));
  const std::string expected = std::string(system_dir) + "\\RADADERAZ.INI";
#else
  // Our layer takes the system directory from KEL_SYSTEM_DIR.
  keltest::TempDir dir;
  // Must be set before the driver is constructed, because the path is traced during construction.
  ASSERT_EQ(setenv("KEL_SYSTEM_DIR", dir.path().c_str(), 1), 0);
  const std::string expected = dir.path() + "/RADADERAZ.INI";
#endif
  // Capturing starts before the driver exists, and the inner block destroys the driver before the
  // records are read. Only so do both the constructor and the destructor entry appear.
  TraceCapture trace;
  { BaseDriver d; }
#ifndef _WIN32
  // The environment belongs to the whole process, so the setting must not outlast this test and
  // reach later ones.
  unsetenv("KEL_SYSTEM_DIR");
#endif
  const auto inits = trace.of(Kind::Init, "RADADERAZ");
  // The count is asserted, not just expected, because the next line indexes the first record.
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].text, expected);
  const auto enters = trace.enters();
  ASSERT_EQ(enters.size(), 2u);
  EXPECT_EQ(enters[0], "-----FFDBaseClass::FFDBaseClass()");
  EXPECT_EQ(enters[1], "-----FFDBaseClass::~FFDBaseClass()");
}

TEST(BaseClassConstruction, WithoutSystemDirectoryTraceStartsWithoutConfiguration) {
  KEL_NEEDS_LAYER_CONTROLS();
  TraceCapture trace;
  // Armed before the driver is declared, since its constructor is what asks for the system
  // directory, and cleared right after so that nothing later in the test is affected.
  kelplat_fault_arm("GetSystemDirectoryA", 1, ERROR_NOT_SUPPORTED, 1);
  BaseDriver d;
  kelplat_fault_clear();
  const auto inits = trace.of(Kind::Init, "RADADERAZ");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].text, "");  // no configuration path, not "/RADADERAZ.INI"
}

TEST(BaseClassConstruction, StartsEmpty) {
  BaseDriver d;
  // Starts at a nonzero value, so reading 0 afterwards proves that the query wrote its result.
  uint32_t len = 77;
  EXPECT_EQ(d.FFDGetSoundDataLength(&len), FFD_NOERROR);
  EXPECT_EQ(len, 0u);
  char buf[4] = "xyz";
  // Size 1 is the smallest that can hold an empty name, as the terminator alone needs one byte.
  // The old content "xyz" shows that it was really written.
  EXPECT_EQ(d.FFDGetFileName(buf, 1), FFD_NOERROR);
  EXPECT_STREQ(buf, "");
  // The buffer has only 4 bytes, too few for any format, yet the answer is the internal error and
  // not an overflow: a missing format counts before the size does.
  EXPECT_EQ(d.FFDGetWfx(buf, sizeof buf), FFD_INTERNAL_ERROR);
  const FFD_CALLBACK_PARAMS &cb = d.callback();
  EXPECT_EQ(cb.hDriver, nullptr);
  EXPECT_EQ(cb.dwCallback, 0u);
  EXPECT_EQ(cb.dwFlags, 0u);
  EXPECT_EQ(cb.dwUser, 0u);
  EXPECT_EQ(d.warning_bytes(), 0u);
}

// ---- Defaults that are not supported

struct DefaultCase {
  // Becomes the suffix of the test name, so it must be unique within the list and hold only
  // characters that GoogleTest accepts there.
  const char *name;
  // Takes the base class by reference, so one signature serves methods with different parameters.
  // BaseDriver overrides none of the methods called here, so the base class version runs.
  std::function<FFD_RESULT(FFDBaseClass &, uint8_t *)> call;  // out-parameters point into the buffer
  const char *enter;
  const char *error;
};

class NotSupportedDefault : public ::testing::TestWithParam<DefaultCase> {};

// Runs one default against a patterned buffer and checks the answer, the untouched buffer and the
// trace. The 19 in the name is the value of FFD_NOT_SUPPORTED as it appears in the error record.
TEST_P(NotSupportedDefault, Answers19TracesBothTextsAndWritesNothing) {
  const DefaultCase &c = GetParam();
  BaseDriver d;
  // The cases pass this buffer as pointers to 32-bit integers and as a slot for a handle pointer,
  // so it must be aligned for the widest of them.
  alignas(8) uint8_t out[64];
  std::memset(out, 0xA5, sizeof out);
  TraceCapture trace;
  EXPECT_EQ(c.call(d, out), FFD_NOT_SUPPORTED);
  for (uint8_t b : out) ASSERT_EQ(b, 0xA5) << "an out-parameter was written";
  // Compares the whole list, so a default that entered another traced method on the way would fail
  // here too.
  EXPECT_EQ(trace.enters(), std::vector<std::string>{c.enter});
  using E = std::pair<uint32_t, std::string>;
  EXPECT_EQ(trace.errors(), std::vector<E>{E(19, c.error)});
  for (const auto &r : trace.records()) EXPECT_EQ(r.module, "RADADERAZ");
}

// The pointer must be aligned for a 32-bit value; the cases pass the start of the aligned buffer.
uint32_t *u32(uint8_t *p) { return reinterpret_cast<uint32_t *>(p); }

// The trace texts are compared letter by letter, so irregular ones must stay as they are:
// FFDGetGranularitySize() puts the code behind the method name, and FFDReadData() is traced with
// "(.)" although it takes three arguments.
INSTANTIATE_TEST_SUITE_P(
    AllDefaults, NotSupportedDefault,
    ::testing::Values(
        DefaultCase{"GetDSSEncrypted",
                    [](FFDBaseClass &d, uint8_t *o) {
                      return d.FFDGetDSSEncrypted(reinterpret_cast<int32_t *>(o));
                    },
                    "-----FFDBaseClass::FFDGetDSSEncrypted(.)", "FFD_NOT_SUPPORTED FFDGetDSSEncrypted()"},
        DefaultCase{"GetCurrentPos", [](FFDBaseClass &d, uint8_t *o) { return d.FFDGetCurrentPos(u32(o)); },
                    "-----FFDBaseClass::FFDGetCurrentPos(.)", "FFD_NOT_SUPPORTED FFDGetCurrentPos()"},
        DefaultCase{"GetDictationFileSize",
                    [](FFDBaseClass &d, uint8_t *o) { return d.FFDGetDictationFileSize(u32(o)); },
                    "-----FFDBaseClass::FFDGetDictationFileSize(.)",
                    "FFD_NOT_SUPPORTED FFDGetDictationFileSize()"},
        DefaultCase{"GetGranularitySize",
                    [](FFDBaseClass &d, uint8_t *o) { return d.FFDGetGranularitySize(o); },
                    "-----FFDBaseClass::FFDGetGranularitySize(.)",
                    "FFDGetGranularitySize() FFD_NOT_SUPPORTED"},
        DefaultCase{"GetAudioInfo", [](FFDBaseClass &d, uint8_t *o) { return d.FFDGetAudioInfo(o, 64); },
                    "-----FFDBaseClass::FFDGetAudioInfo(..)", "FFD_NOT_SUPPORTED FFDGetAudioInfo()"},
        DefaultCase{"GetSizeOfData",
                    [](FFDBaseClass &d, uint8_t *o) {
                      // The start of the buffer stands for the caller's handle pointer, so a
                      // handle stored there would show up as a changed byte.
                      return d.FFDGetSizeOfData(2, reinterpret_cast<FFD_READ_HANDLE **>(o));
                    },
                    "-----FFDBaseClass::FFDGetSizeOfData(..)", "FFD_NOT_SUPPORTED FFDGetSizeOfData()"},
        DefaultCase{"AudioSeek", [](FFDBaseClass &d, uint8_t *o) { return d.FFDAudioSeek(2, u32(o)); },
                    "-----FFDBaseClass::FFDAudioSeek(..)", "FFD_NOT_SUPPORTED FFDAudioSeek()"},
        DefaultCase{"ReadData",
                    [](FFDBaseClass &d, uint8_t *o) {
                      // The first half of the buffer plays the handle and the second half the
                      // target. 32 + 32 bytes fill the 64 exactly, so a write to either is
                      // noticed.
                      return d.FFDReadData(reinterpret_cast<FFD_READ_HANDLE *>(o), 32, o + 32);
                    },
                    "-----FFDBaseClass::FFDReadData(.)", "FFD_NOT_SUPPORTED FFDReadData()"},
        DefaultCase{"WriteData", [](FFDBaseClass &d, uint8_t *o) { return d.FFDWriteData(1, 32, o); },
                    "-----FFDBaseClass::FFDWriteData(.)", "FFD_NOT_SUPPORTED FFDWriteData()"},
        DefaultCase{"DeleteData", [](FFDBaseClass &d, uint8_t *) { return d.FFDDeleteData(2); },
                    "-----FFDBaseClass::FFDDeleteData(.)", "FFD_NOT_SUPPORTED FFDDeleteData()"},
        DefaultCase{"UndoLast", [](FFDBaseClass &d, uint8_t *) { return d.FFDUndoLast(); },
                    "-----FFDBaseClass::FFDUndoLast()", "FFD_NOT_SUPPORTED FFDUndoLast()"},
        DefaultCase{"StoreActualFileStatus",
                    [](FFDBaseClass &d, uint8_t *) { return d.FFDStoreActualFileStatus(); },
                    "-----FFDBaseClass::FFDStoreActualFileStatus()",
                    "FFD_NOT_SUPPORTED FFDStoreActualFileStatus()"},
        DefaultCase{"RestoreFileStatus", [](FFDBaseClass &d, uint8_t *) { return d.FFDRestoreFileStatus(); },
                    "-----FFDBaseClass::FFDRestoreFileStatus()", "FFD_NOT_SUPPORTED FFDRestoreFileStatus()"},
        DefaultCase{"GetDownloadLength",
                    [](FFDBaseClass &d, uint8_t *o) { return d.FFDGetDownloadLength(u32(o)); },
                    "-----FFDBaseClass::FFDGetDownloadLength(.)",
                    "FFD_NOT_SUPPORTED FFDGetDownloadLength()"}),
    [](const ::testing::TestParamInfo<DefaultCase> &i) { return std::string(i.param.name); });

// ---- Name and path

struct StringCase {
  const char *label;
  bool path;  // FFDGetFilePath instead of FFDGetFileName
  const char *value;
  // The size told to the driver, not the real size of the buffer, which is larger in each case.
  uint32_t size;
  FFD_RESULT expected;
};

class NameAndPathQuery : public ::testing::TestWithParam<StringCase> {};

// Stores the text, queries it with the size of the case and then checks either the copy with its
// terminator or that no byte changed at all.
TEST_P(NameAndPathQuery, CopiesWithTerminatorOrLeavesBufferUntouched) {
  const StringCase &c = GetParam();
  BaseDriver d;
  (c.path ? d.set_path(c.value) : d.set_name(c.value));
  // Larger than the largest size in the table, 260, so a write past the stated size lands in
  // memory that the test owns and can inspect.
  std::vector<char> buf(300, '#');
  const FFD_RESULT r = c.path ? d.FFDGetFilePath(buf.data(), c.size) : d.FFDGetFileName(buf.data(), c.size);
  EXPECT_EQ(r, c.expected);
  const size_t len = std::strlen(c.value);
  if (c.expected == FFD_NOERROR) {
    // Compares len + 1 characters so that the terminator is included: 14 for the 13 characters of
    // the name.
    EXPECT_EQ(std::string(buf.data(), len + 1), std::string(c.value, len + 1));
    // For the name this is index 14, the first byte behind the terminator and, in the case with
    // size 14, also the first one behind the stated size.
    EXPECT_EQ(buf[len + 1], '#') << "wrote behind the terminating zero";
  } else {
    for (char ch : buf) ASSERT_EQ(ch, '#') << "a too small buffer was written";
  }
}

const char *const kName = "dictation.wav";      // 13 characters
const char *const kPath = "/data/dictations/";  // 17 characters

// The size has to count the terminator: 13 characters fail with 13 and pass with 14, and an empty
// name fails with 0 and passes with 1. Name and path follow the same limit.
INSTANTIATE_TEST_SUITE_P(
    Limits, NameAndPathQuery,
    ::testing::Values(StringCase{"NameSizeZero", false, kName, 0, FFD_BUFFER_OVERFLOW},
                      StringCase{"NameSizeEqualsLength", false, kName, 13, FFD_BUFFER_OVERFLOW},
                      StringCase{"NameSizeLengthPlusOne", false, kName, 14, FFD_NOERROR},
                      StringCase{"NameLargeBuffer", false, kName, 260, FFD_NOERROR},
                      StringCase{"EmptyNameSizeZero", false, "", 0, FFD_BUFFER_OVERFLOW},
                      StringCase{"EmptyNameSizeOne", false, "", 1, FFD_NOERROR},
                      StringCase{"PathSizeEqualsLength", true, kPath, 17, FFD_BUFFER_OVERFLOW},
                      StringCase{"PathSizeLengthPlusOne", true, kPath, 18, FFD_NOERROR},
                      StringCase{"PathSizeZero", true, kPath, 0, FFD_BUFFER_OVERFLOW}),
    [](const ::testing::TestParamInfo<StringCase> &i) { return std::string(i.param.label); });

TEST(NameAndPathQuery, TracesLengthCopyAndOverflow) {
  BaseDriver d;
  d.set_name(kName);
  char buf[32];
  {
    TraceCapture trace;
    ASSERT_EQ(d.FFDGetFileName(buf, sizeof buf), FFD_NOERROR);
    EXPECT_EQ(trace.enters(), std::vector<std::string>{"-----FFDBaseClass::FFDGetFileName(..)"});
    // Both start as false, so a value that is never traced fails the test as well as a wrong one.
    bool sawLen = false, sawCopy = false;
    for (const auto &r : trace.of(Kind::Value)) {
      if (r.name == "dwLen") sawLen = (r.value == "13");
      if (r.name == "lpffdBuffer") sawCopy = (r.value == kName);
    }
    EXPECT_TRUE(sawLen);
    EXPECT_TRUE(sawCopy);
  }
  {
    TraceCapture trace;
    // One byte short for the 13 characters and their terminator. The error record carries the
    // driver's own code, 15.
    ASSERT_EQ(d.FFDGetFileName(buf, 13), FFD_BUFFER_OVERFLOW);
    EXPECT_TRUE(trace.has_error(15, "FFD_BUFFER_OVERFLOW"));
  }
}

// ---- Length, warning threshold, callback target

TEST(SoundDataLength, StoresTheLengthInBytes) {
  BaseDriver d;
  d.set_length(123456);
  uint32_t len = 0;
  EXPECT_EQ(d.FFDGetSoundDataLength(&len), FFD_NOERROR);
  EXPECT_EQ(len, 123456u);
}

TEST(DiskspaceWarningTime, StoresAnyValueUnchanged) {
  // The extremes 0 and 0xFFFFFFFF show that the value is neither scaled nor limited. Each round
  // uses a new driver, so a value left by the round before cannot satisfy the check.
  for (uint32_t v : {0u, 1u, 48000u, 0xFFFFFFFFu}) {
    BaseDriver d;
    EXPECT_EQ(d.FFDSetDiskspaceWarningTime(v), FFD_NOERROR);
    EXPECT_EQ(d.warning_bytes(), v);
  }
}

struct CallbackCase {
  const char *label;
  // The target already stored has pointer width, while the new value passed to the method has only
  // 32 bits. The cases turn on this difference.
  uintptr_t stored;
  uint32_t value;
  uintptr_t expected;
};

class CallbackAddress : public ::testing::TestWithParam<CallbackCase> {};

// The other fields get distinct nonzero values, so a method that cleared or rebuilt the whole
// record would be noticed.
TEST_P(CallbackAddress, SetsTargetAndKeepsTheRestOfTheRecord) {
  const CallbackCase &c = GetParam();
  BaseDriver d;
  FFD_CALLBACK_PARAMS p{};
  p.hDriver = reinterpret_cast<void *>(uintptr_t{0x1234});
  p.dwCallback = c.stored;
  p.dwFlags = 0x30000;
  p.dwUser = 0xABCDEF;
  d.set_callback(p);
  EXPECT_EQ(d.FFDSetCallbackAddress(c.value), FFD_NOERROR);
  EXPECT_EQ(d.callback().dwCallback, c.expected);
  EXPECT_EQ(d.callback().hDriver, p.hDriver);
  EXPECT_EQ(d.callback().dwFlags, p.dwFlags);
  EXPECT_EQ(d.callback().dwUser, p.dwUser);
}

// A target above 4 GiB where pointers are 64 bits wide.
constexpr uintptr_t kWideTarget = sizeof(uintptr_t) == 8 ? static_cast<uintptr_t>(0x00007F0012345678ull)
                                                         : 0x12345678u;

// The low 32 bits of the wide target 0x00007F0012345678 are 0x12345678. Passing just these keeps
// the full address, while 0x9999 differs and replaces it, with the upper half zero. Where pointers
// have 32 bits the wide target is 0x12345678 itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackAddress,
    ::testing::Values(
        CallbackCase{"ZeroTurnsCallbacksOff", kWideTarget, 0, 0}, CallbackCase{"ZeroOnNoTarget", 0, 0, 0},
        CallbackCase{"NewValueIsWidenedWithZeros", 0, 0x87654321u, 0x87654321u},
        CallbackCase{"LowBitsOfStoredTargetKeepFullTarget", kWideTarget, 0x12345678u, kWideTarget},
        CallbackCase{"OtherValueReplacesWideTarget", kWideTarget, 0x9999u, 0x9999u}),
    [](const ::testing::TestParamInfo<CallbackCase> &i) { return std::string(i.param.label); });

// ---- Stored format

TEST(GetWfx, WithoutStoredFormatAnswersInternalError) {
  BaseDriver d;
  uint8_t buf[64];
  std::memset(buf, 0x5A, sizeof buf);
  TraceCapture trace;
  // 64 bytes would hold the fixed part of a format, so the size cannot be the cause of this error.
  EXPECT_EQ(d.FFDGetWfx(buf, sizeof buf), FFD_INTERNAL_ERROR);
  EXPECT_TRUE(trace.has_error(32, "FFD_INTERNAL_ERROR"));
  for (uint8_t b : buf) ASSERT_EQ(b, 0x5A);
}

struct WfxCase {
  WORD cbSize;
  // The size told to the driver. It must not exceed the 128 bytes that the test allocates.
  uint32_t bufferSize;
  FFD_RESULT expected;
};

class GetWfxSize : public ::testing::TestWithParam<WfxCase> {};

TEST_P(GetWfxSize, CopiesExactlyFixedPartAndExtraBytes) {
  const WfxCase &c = GetParam();
  BaseDriver d;
  d.set_wfx(85, c.cbSize);
  // As large as the largest size in the table; the filler shows how far the driver wrote.
  std::vector<uint8_t> buf(128, 0x5A);
  EXPECT_EQ(d.FFDGetWfx(buf.data(), c.bufferSize), c.expected);
  // The fixed part of WAVEFORMATEX takes 18 bytes without padding, so cbSize 12 gives n = 30.
  const size_t n = 18u + c.cbSize;
  if (c.expected == FFD_NOERROR) {
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), d.wfx_bytes());
    for (size_t i = n; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0x5A) << "copied too much";
  } else {
    for (uint8_t b : buf) ASSERT_EQ(b, 0x5A) << "a too small buffer was written";
  }
}

// Each format is tried with exactly the size it needs and with one byte less. With cbSize 12 and a
// buffer of 18 the fixed part alone would fit, but the answer is still an overflow and nothing is
// copied.
INSTANTIATE_TEST_SUITE_P(
    Sizes, GetWfxSize,
    ::testing::Values(WfxCase{0, 18, FFD_NOERROR}, WfxCase{0, 17, FFD_BUFFER_OVERFLOW},
                      WfxCase{0, 0, FFD_BUFFER_OVERFLOW}, WfxCase{12, 30, FFD_NOERROR},
                      WfxCase{12, 29, FFD_BUFFER_OVERFLOW}, WfxCase{12, 18, FFD_BUFFER_OVERFLOW},
                      WfxCase{12, 128, FFD_NOERROR}),
    [](const ::testing::TestParamInfo<WfxCase> &i) {
      // The name is built from both numbers, so a pair may appear only once in the table.
      return "CbSize" + std::to_string(i.param.cbSize) + "Buffer" + std::to_string(i.param.bufferSize);
    });

// ---- Creation probe

class CreateProbe : public ::testing::Test {
 protected:
  // Runs even when an assertion ends a test early, so an armed fault cannot reach the next test.
  void TearDown() override { kelplat_fault_clear(); }
  // Declared before the driver and therefore destroyed after it.
  keltest::TempDir dir;
  BaseDriver d;
};

TEST_F(CreateProbe, NewPathSucceedsAndLeavesNoFile) {
  const std::string path = dir.file("probe.wav");
  // A value that the probe must replace: on success it reports 0 and does not leave the variable
  // alone.
  DWORD err = 12345;
  TraceCapture trace;
  EXPECT_EQ(
      d.test_create_file(path.c_str(), &err, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, 0),
      FFD_NOERROR);
  EXPECT_EQ(err, 0u);
  EXPECT_TRUE(keltest::list_dir(dir.path()).empty());
  const auto enters = trace.enters();
  // Only a lower bound, because further methods may trace their entry after these two; the mapping
  // of the error code is one that does.
  ASSERT_GE(enters.size(), 2u);
  EXPECT_EQ(enters[0], "-----FFDBaseClass::test_create_file(...)");
  EXPECT_EQ(enters[1], "-----KELFBASE_test_create_file(...)");
  // The flags are traced as the caller passed them, without the delete flag.
  for (const auto &r : trace.of(Kind::Param)) {
    if (r.name == "dwFlagsAndAttributes_p") {
      EXPECT_EQ(r.value, "0");
    }
    if (r.name == "lpszFilepath_p") {
      EXPECT_EQ(r.value, path);
    }
  }
  // This is the mapping's message for code 0, so a successful probe goes through the mapping as
  // well.
  EXPECT_TRUE(trace.has_message("NO_ERROR - > FFD_NOERROR"));
}

TEST_F(CreateProbe, ExistingPathWithCreateNewAnswersAlreadyExists) {
  const std::string path = dir.file("old.wav");
  keltest::write_bytes(path, {1, 2, 3});
  DWORD err = 0;
  EXPECT_EQ(
      d.test_create_file(path.c_str(), &err, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, 0),
      FFD_FILE_ALREADY_EXISTS);
  // The caller gets both views of one failure: the raw system code here and the driver's code as
  // the return value. For this case they are 80 and 7.
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(keltest::read_bytes(path), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(CreateProbe, MissingFileWithOpenExistingAnswersFileNotFound) {
  DWORD err = 0;
  EXPECT_EQ(
      d.test_create_file(dir.file("none.wav").c_str(), &err, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0),
      FFD_FILE_NOT_FOUND);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(CreateProbe, FileHeldWithoutSharingAnswersAccessDenied) {
  const std::string path = dir.file("held.wav");
  keltest::write_bytes(path, {7});
  // Share mode 0 refuses any second opening while this handle is open, even the read-only one that
  // the probe tries.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD err = 0;
  EXPECT_EQ(d.test_create_file(path.c_str(), &err, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0),
            FFD_ERROR_ACCESS_DENIED);
  // Several system codes map to FFD_ERROR_ACCESS_DENIED, so only the raw code tells that the file
  // was in use.
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
}

// Dispositions that on their own would truncate an existing file or leave a
// created one behind: the probe neither changes nor leaves anything.
TEST_F(CreateProbe, NoDispositionChangesAnExistingFileOrLeavesANewOne) {
  for (DWORD disposition : {static_cast<DWORD>(CREATE_ALWAYS), static_cast<DWORD>(OPEN_ALWAYS),
                            static_cast<DWORD>(TRUNCATE_EXISTING), static_cast<DWORD>(OPEN_EXISTING)}) {
    SCOPED_TRACE(disposition);
    const std::string existing = dir.file("kept.wav");
    // Written anew in each round, so every disposition starts from the same four bytes.
    keltest::write_bytes(existing, {9, 8, 7, 6});
    DWORD err = 1;
    EXPECT_EQ(d.test_create_file(existing.c_str(), &err, GENERIC_READ | GENERIC_WRITE, 0, disposition, 0),
              FFD_NOERROR);
    EXPECT_EQ(err, 0u);
    ASSERT_TRUE(keltest::file_exists(existing));
    EXPECT_EQ(keltest::read_bytes(existing), (std::vector<uint8_t>{9, 8, 7, 6}));

    const std::string fresh = dir.file("fresh.wav");
    // The result is ignored on purpose. By themselves CREATE_ALWAYS and OPEN_ALWAYS create a
    // missing file, while TRUNCATE_EXISTING and OPEN_EXISTING fail on it; what counts is that no
    // file is there afterwards.
    d.test_create_file(fresh.c_str(), &err, GENERIC_READ | GENERIC_WRITE, 0, disposition, 0);
    EXPECT_FALSE(keltest::file_exists(fresh));
  }
}

TEST_F(CreateProbe, RestoresTheErrorMode) {
  SetErrorMode(0x8000u);
  DWORD err = 0;
  d.test_create_file(dir.file("p.wav").c_str(), &err, GENERIC_WRITE, 0, CREATE_NEW, 0);
  // SetErrorMode() returns the mode it replaces, so this one call reads what the probe left and
  // also resets the mode for later tests.
  EXPECT_EQ(SetErrorMode(0), 0x8000u);
}

TEST_F(CreateProbe, FailingCloseIsTracedAndTheProbeStillSucceeds) {
  KEL_NEEDS_LAYER_CONTROLS();
  // Aimed at the probe closing its own file. The failure is only traced: neither the result nor
  // the reported error code, which stays 0, may change.
  kelplat_fault_arm("CloseHandle", 1, ERROR_INVALID_HANDLE, 1);
  DWORD err = 1;
  TraceCapture trace;
  EXPECT_EQ(d.test_create_file(dir.file("c.wav").c_str(), &err, GENERIC_WRITE, 0, CREATE_NEW, 0),
            FFD_NOERROR);
  EXPECT_EQ(err, 0u);
  EXPECT_TRUE(trace.has_error(ERROR_INVALID_HANDLE, "GetLastError() after CloseHandle(hFile)"));
}

TEST_F(CreateProbe, MapsThroughTheVirtualTable) {
  RemappingDriver r;
  DWORD err = 0;
  const std::string path = dir.file("x.wav");
  // The file has to exist so that CREATE_NEW fails and the mapping receives a real error. The base
  // class would answer 7 for it.
  keltest::write_bytes(path, {1});
  EXPECT_EQ(r.test_create_file(path.c_str(), &err, GENERIC_WRITE, 0, CREATE_NEW, 0), 99u);
  // The override changes only the returned code; the raw system error still reaches the caller.
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_EXISTS));
}

// ---- System error mapping

struct LastErrorCase {
  DWORD error;
  FFD_RESULT expected;
  // Compared exactly, and null selects the branch that expects no error record at all.
  const char *text;  // the error's trace text; null: only the message of NO_ERROR
};

class MapLastError : public ::testing::TestWithParam<LastErrorCase> {};

TEST_P(MapLastError, ReturnsCodeAndTracesText) {
  const LastErrorCase &c = GetParam();
  BaseDriver d;
  TraceCapture trace;
  EXPECT_EQ(d.map_last_error_to_FFDError(c.error), c.expected);
  EXPECT_EQ(trace.enters(), std::vector<std::string>{"-----FFDBaseClass::map_last_error_to_FFDError(.)"});
  using E = std::pair<uint32_t, std::string>;
  if (c.text) {
    // The record carries the system code that was passed in, not the mapped result, unlike the
    // overflow and unsupported errors above, which are traced with the driver's own code.
    EXPECT_EQ(trace.errors(), std::vector<E>{E(c.error, c.text)});
  } else {
    EXPECT_TRUE(trace.errors().empty());
    EXPECT_TRUE(trace.has_message("NO_ERROR - > FFD_NOERROR"));
  }
}

// Shared by the codes that have no entry of their own; they all answer 29.
constexpr const char *kDefaultText = "default GetLastError() -> FFD_FILE_IO_ERROR";

// The expected results are written as numbers, so the table also pins the values of the driver's
// codes. 80 and 183 both report something that exists, but only 80, which CREATE_NEW gives, maps
// to 7; 183 falls to the default.
INSTANTIATE_TEST_SUITE_P(
    Table, MapLastError,
    ::testing::Values(LastErrorCase{0, FFD_NOERROR, nullptr},
                      LastErrorCase{2, 23, "ERROR_FILE_NOT_FOUND -> FFD_FILE_NOT_FOUND"},
                      LastErrorCase{15, 1, "ERROR_INVALID_DRIVE -> FFD_INVALID_PATH"},
                      LastErrorCase{3, 1, "ERROR_PATH_NOT_FOUND -> FFD_INVALID_PATH"},
                      LastErrorCase{161, 1, "ERROR_BAD_PATHNAME -> FFD_INVALID_PATH"},
                      LastErrorCase{53, 1, "ERROR_BAD_NETPATH -> FFD_INVALID_PATH"},
                      LastErrorCase{80, 7, "ERROR_FILE_EXISTS -> FFD_FILE_ALREADY_EXISTS"},
                      LastErrorCase{5, 5, "ERROR_ACCESS_DENIED -> FFD_ERROR_ACCESS_DENIED"},
                      LastErrorCase{65, 5, "ERROR_NETWORK_ACCESS_DENIED -> FFD_ERROR_ACCESS_DENIED"},
                      LastErrorCase{32, 5, "ERROR_SHARING_VIOLATION -> FFD_ERROR_ACCESS_DENIED"},
                      LastErrorCase{19, 4, "ERROR_WRITE_PROTECT -> FFD_ERROR_WRITE_PROTECT"},
                      LastErrorCase{112, 29, kDefaultText},  // disk full
                      LastErrorCase{183, 29, kDefaultText},  // already exists (a rename target)
                      LastErrorCase{4, 29, kDefaultText},    // too many open files
                      LastErrorCase{0xFFFFFFFFu, 29, kDefaultText}),
    [](const ::testing::TestParamInfo<LastErrorCase> &i) { return "Error" + std::to_string(i.param.error); });

}  // namespace
