// The driver library as a host sees it: its exports, the function table,
// the library entry, the handle checks of every entry point and the
// registry of open files.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KELWAVE/MAIN.h"
#include "kel_test_util.h"
#include "kel_trace_util.h"

// Defined in a C source, hence the C linkage. It writes six values, so the caller's array must
// hold at least six.
extern "C" void ffd_header_c_layout(size_t out[6]);

namespace {

using keltest::Driver;
using keltest::TraceCapture;
using vazuriv::Kind;
using Errors = std::vector<std::pair<uint32_t, std::string>>;

const std::string kLibraryPath = std::string(KEL_TEST_LIB_DIR) + "/DUVUREVI.so";

// The numbers agree with each other: 8000 samples a second of 2 bytes each give 16000 bytes a
// second, with a block of 2 bytes and 16 bits per sample.
FFD_OPEN_INFO pcm_mono_16() { return FFD_OPEN_INFO{1, 1, 8000, 16000, 2, 16}; }

// Creates a new PCM file through the table; skips the test while creation
// is not offered.
FFD_HANDLE create_pcm(const FFD_FUNCTION_TABLE &t, const std::string &path) {
  FFD_OPEN_INFO info = pcm_mono_16();
  FFD_RESULT err = 0xDEAD;
  FFD_HANDLE h = t.FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info,
                                 keltest::default_callback_params(), &err, nullptr);
  if (err == FFD_NOT_SUPPORTED) return nullptr;
  EXPECT_EQ(err, FFD_NOERROR);
  EXPECT_NE(h, nullptr);
  return h;
}

#define CREATE_OR_SKIP(var, table, path)        \
  FFD_HANDLE var = create_pcm((table), (path)); \
  if (var == nullptr) GTEST_SKIP() << "file creation is not offered yet";

// ---- Exports and table

TEST(Library, ExportsOnlyTheTableAndTheLibraryEntry) {
  const std::string cmd = "nm -D --defined-only '" + kLibraryPath + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[400];
    // The widths are each one less than their buffer, to leave room for the terminating zero. A
    // line without address, type and name is passed over.
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(p), 0) << "nm failed";
  // The sets are compared whole, so a symbol exported by accident fails the test just as a missing
  // one does.
  EXPECT_EQ(names, (std::set<std::string>{"DllMain", "FFD_Function_Table"}));
}

TEST(Library, LoadingFillsEverySlotButSlot22) {
  Driver d;
  // The table is walked as an array of pointers, which works only while each member is one pointer
  // wide. A member of another size would shift the slots after it.
  const auto *slots = reinterpret_cast<void *const *>(&d.table());
  for (int i = 0; i < FFD_FUNCTION_TABLE_SLOTS; ++i) {
    if (i == 22) {
      EXPECT_EQ(slots[i], nullptr) << "slot 22";
    } else {
      EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
  }
}

TEST(Library, TableIsZeroUntilProcessAttach) {
  // The driver core linked into this program: nothing has attached it.
  const auto *bytes = reinterpret_cast<const unsigned char *>(&FFD_Function_Table);
  // The zero check has to come before the DllMain call below, which fills this copy of the table
  // for the rest of the process. ASSERT stops at the first wrong byte instead of reporting every
  // one.
  for (size_t i = 0; i < sizeof FFD_Function_Table; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_EQ(FFD_Function_Table.FFDGetCurrentPos, &FFDGetCurrentPos);
  EXPECT_EQ(FFD_Function_Table.FFDCreateFile, &FFDCreateFile);
  EXPECT_EQ(FFD_Function_Table.Reserved22, nullptr);
  EXPECT_EQ(FFD_Function_Table.FFDGetDSSEncrypted, &FFDGetDSSEncrypted);
}

TEST(Library, HeaderIsUsableFromC) {
  size_t c[6];
  // The same header is measured by the C compiler and by the C++ compiler. The two offsets catch
  // members that moved while the total size stayed equal.
  ffd_header_c_layout(c);
  EXPECT_EQ(c[0], sizeof(FFD_FUNCTION_TABLE));
  EXPECT_EQ(c[1], sizeof(FFD_OPEN_INFO));
  EXPECT_EQ(c[2], sizeof(FFD_CALLBACK_PARAMS));
  EXPECT_EQ(c[3], sizeof(FFD_READ_HANDLE));
  EXPECT_EQ(c[4], offsetof(FFD_AUDIO_INFO, wCodtype));
  EXPECT_EQ(c[5], offsetof(FFD_FUNCTION_TABLE, FFDGetDSSEncrypted));
}

// ---- Library entry

struct ReasonCase {
  const char *label;
  DWORD reason;
  const char *message;  // null: no message
  bool init;            // traces the start of module "DUVUREVI.DLL"
};

class LibraryEntry : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(LibraryEntry, AnswersTrueAndTracesOnlyWhatTheReasonAsks) {
  const ReasonCase &c = GetParam();
  Driver d;
  using Entry = BOOL (*)(HINSTANCE, DWORD, LPVOID);
  // The entry is looked up in the library that Driver loaded, not in the driver core linked into
  // this program, so it acts on the same copy as the table checked at the end.
  auto entry = reinterpret_cast<Entry>(dlsym(d.library(), "DllMain"));
  ASSERT_NE(entry, nullptr);
  // The capture begins after the library is loaded, so the records judged are those of the
  // explicit call below.
  TraceCapture trace;
  EXPECT_EQ(entry(nullptr, c.reason, nullptr), TRUE);
  std::vector<std::string> messages;
  for (const auto &r : trace.of(Kind::Message)) messages.push_back(r.text);
  // The whole list is compared, so a reason with a message must trace it exactly once and a reason
  // without one must trace none.
  EXPECT_EQ(messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
  const auto inits = trace.of(Kind::Init, "DUVUREVI.DLL");
  EXPECT_EQ(inits.size(), c.init ? 1u : 0u);
  // The count check above does not stop the test when it fails, so the emptiness test guards the
  // access to the first record.
  if (c.init && !inits.empty()) {
    EXPECT_EQ(inits[0].text, "") << "the wave driver's trace starts without configuration";
  }
  // This applies to the two thread reasons, which must leave no record of any kind.
  if (!c.message && !c.init) {
    EXPECT_TRUE(trace.records().empty());
  }
  // Nothing of the table is taken back.
  EXPECT_NE(d->FFDGetCurrentPos, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, LibraryEntry,
    ::testing::Values(
        ReasonCase{"ProcessAttach", DLL_PROCESS_ATTACH, nullptr, true},
        ReasonCase{"ThreadAttach", DLL_THREAD_ATTACH, nullptr, false},
        ReasonCase{"ThreadDetach", DLL_THREAD_DETACH, nullptr, false},
        ReasonCase{"ProcessDetach", DLL_PROCESS_DETACH, "KELWAVE DllMain DLL_PROCESS_DETACH", false},
        ReasonCase{"Unknown", 7, "KELWAVE DllMain Who knows?", false},
        ReasonCase{"Huge", 0xFFFFFFFFu, "KELWAVE DllMain Who knows?", false}),
    [](const ::testing::TestParamInfo<ReasonCase> &i) { return std::string(i.param.label); });

// ---- Entry points with a handle that is not listed

struct EntryCase {
  const char *label;
  // Besides checking the trace, this text identifies the function: a slot that holds the wrong
  // entry point announces another name.
  const char *enter;
  std::vector<std::string> params;  // names traced, in order
  // Text of the last error traced, the one with code 2. Close has its own wording; the other rows
  // share kFromLookup.
  const char *invalidText;
  // Calls the entry point; out-parameters point into out (64 bytes).
  std::function<FFD_RESULT(const FFD_FUNCTION_TABLE &, FFD_HANDLE, uint8_t *out)> call;
};

// The pointer must be aligned for 32 bits, which the 8-byte alignment of the test's out buffer
// provides.
uint32_t *u32(uint8_t *p) { return reinterpret_cast<uint32_t *>(p); }

const char *const kFromLookup = "FFD_INVALID_HANDLE from KELWAVE_get_ckelwav_object()";

std::vector<EntryCase> entry_cases() {
  using T = const FFD_FUNCTION_TABLE &;
  return {
      {"GetCurrentPos",
       "-----FFDGetCurrentPos(..)",
       {"ffdHandle"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetCurrentPos(h, u32(o)); }},
      {"GetDictationFileSize",
       "-----FFDGetDictationFileSize(..)",
       {"ffdHandle"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetDictationFileSize(h, u32(o)); }},
      {"GetGranularitySize",
       "-----FFDGetGranularitySize(..)",
       {"ffdHandle", "lpffdGranuInfo"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetGranularitySize(h, o); }},
      {"GetAudioInfo",
       "-----FFDGetAudioInfo(...)",
       {"ffdHandle", "lpAudioInfo", "ffdBufferSize"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetAudioInfo(h, o, 64); }},
      {"GetSizeOfData",
       "-----FFDGetSizeOfData(..)",
       {"ffdHandle", "ffdLength"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) {
         return t.FFDGetSizeOfData(h, 2, reinterpret_cast<FFD_READ_HANDLE **>(o));
       }},
      {"GetFileName",
       "-----FFDGetFileName(...)",
       {"ffdHandle", "lpffdBuffer", "ffdBufferSize"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetFileName(h, reinterpret_cast<char *>(o), 64); }},
      {"GetFilePath",
       "-----FFDGetFilePath(...)",
       {"ffdHandle", "lpffdBuffer", "ffdBufferSize"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetFilePath(h, reinterpret_cast<char *>(o), 64); }},
      {"GetSoundDataLength",
       "-----FFDGetSoundDataLength(..)",
       {"ffdHandle", "lpffdSoundDataLength"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetSoundDataLength(h, u32(o)); }},
      {"SetDiskspaceWarningTime",
       "-----FFDSetDiskspaceWarningTime(..)",
       {"ffdHandle", "ffdWarningUnit"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *) { return t.FFDSetDiskspaceWarningTime(h, 1000); }},
      {"SetCallbackAddress",
       "-----FFDSetCallbackAddress(..)",
       {"ffdHandle", "ffdCallbackAddress"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *) { return t.FFDSetCallbackAddress(h, 0x1234); }},
      {"AudioSeek",
       "-----FFDAudioSeek(...)",
       {"ffdHandle", "ffdSeekPos"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDAudioSeek(h, 4, u32(o)); }},
      {"SaveAs",
       "-----FFDSaveAs(..)",
       {"ffdHandle", "lpNewName"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *) { return t.FFDSaveAs(h, "/nonexistent/copy.wav"); }},
      {"Close",
       "-----FFDClose(.)",
       {"ffdHandle"},
       "FFD_INVALID_HANDLE",
       [](T t, FFD_HANDLE h, uint8_t *) { return t.FFDClose(h); }},
      {"ReadData",
       "-----FFDReadData(...)",
       {"ffdHandle", "lpcffdReadHandle", "lpffdBuffer", "ffdBufferSize"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) {
         return t.FFDReadData(h, reinterpret_cast<FFD_READ_HANDLE *>(o), 32, o + 32);
       }},
      {"WriteData",
       "-----FFDWriteData(...)",
       {"ffdHandle", "ffdMethod", "ffdBufferSize", "lpffdBuffer"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDWriteData(h, 1, 32, o); }},
      {"DeleteData",
       "-----FFDDeleteData(..)",
       {"ffdHandle", "ffdLength"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *) { return t.FFDDeleteData(h, 2); }},
      {"UndoLast",
       "-----FFDUndoLast(.)",
       {"ffdHandle"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *) { return t.FFDUndoLast(h); }},
      {"StoreActualFileStatus",
       "-----FFDStoreActualFileStatus(.)",
       {"ffdHandle"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *) { return t.FFDStoreActualFileStatus(h); }},
      {"RestoreFileStatus",
       "-----FFDRestoreFileStatus(.)",
       {"ffdHandle"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *) { return t.FFDRestoreFileStatus(h); }},
      {"GetWfx",
       "-----FFDGetWfx(...)",
       {"ffdHandle"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetWfx(h, o, 64); }},
      {"GetDownloadLength",
       "-----FFDGetDownloadLength(..)",
       {"ffdHandle", "lpffdDownloadLen"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetDownloadLength(h, u32(o)); }},
      {"GetDSSEncrypted",
       "-----FFDGetDSSEncrypted(..)",
       {"ffdHandle", "lpffdBool"},
       kFromLookup,
       [](T t, FFD_HANDLE h, uint8_t *o) { return t.FFDGetDSSEncrypted(h, reinterpret_cast<int32_t *>(o)); }},
  };
}

class UnlistedHandle : public ::testing::TestWithParam<EntryCase> {};

TEST_P(UnlistedHandle, AnswersInvalidHandleAndWritesNothing) {
  const EntryCase &c = GetParam();
  Driver d;
  alignas(8) static uint8_t neverIssued[64];  // an address the driver never handed out
  for (FFD_HANDLE h : {static_cast<FFD_HANDLE>(nullptr), static_cast<FFD_HANDLE>(neverIssued)}) {
    SCOPED_TRACE(h == nullptr ? "null handle" : "never-issued handle");
    alignas(8) uint8_t out[64];
    std::memset(out, 0xA5, sizeof out);
    TraceCapture trace;
    EXPECT_EQ(c.call(d.table(), h, out), FFD_INVALID_HANDLE);
    for (uint8_t b : out) ASSERT_EQ(b, 0xA5) << "an out-parameter was written";

    const auto enters = trace.enters();
    ASSERT_FALSE(enters.empty());
    EXPECT_EQ(enters[0], c.enter) << "the slot holds another entry point";
    std::vector<std::string> params;
    for (const auto &r : trace.of(Kind::Param, "DUVUREVI.DLL")) params.push_back(r.name);
    EXPECT_EQ(params, c.params);
    const uint32_t low32 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
    EXPECT_EQ(trace.errors(), (Errors{{low32, " not found in SoundfileList"}, {2, c.invalidText}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryEntryPoint, UnlistedHandle, ::testing::ValuesIn(entry_cases()),
    [](const ::testing::TestParamInfo<EntryCase> &i) { return std::string(i.param.label); });

// ---- Creation and the registry

TEST(CreateFile, FailureGivesNullHandleCodeAndLeavesRegistryAsItWas) {
  keltest::TempDir dir;
  const size_t before = SoundfileList.size();
  FFD_RESULT err = 0;
  TraceCapture trace;
  // A new file without open information cannot be created.
  FFD_HANDLE h = FFDCreateFile(dir.file("a.wav").c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, nullptr,
                               keltest::default_callback_params(), &err, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(err, FFD_NOERROR);
  EXPECT_EQ(SoundfileList.size(), before);
  EXPECT_TRUE(trace.has_error(static_cast<uint32_t>(err),
                              "returned by pKelwav->FFDCreateFile(...) from *lpffdError"));
  EXPECT_TRUE(keltest::list_dir(dir.path()).empty());
  // The object was constructed and destroyed.
  const auto enters = trace.enters();
  EXPECT_NE(std::find(enters.begin(), enters.end(), "-----FFDBaseClass::~FFDBaseClass()"), enters.end());
}

TEST(CreateFile, WithoutPlaceForTheResultCreatesNothing) {
  keltest::TempDir dir;
  FFD_OPEN_INFO info = pcm_mono_16();
  FFD_HANDLE h = FFDCreateFile(dir.file("a.wav").c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info,
                               keltest::default_callback_params(), nullptr, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(SoundfileList.empty());
  EXPECT_TRUE(keltest::list_dir(dir.path()).empty());
}

TEST(Registry, TwoOpenFilesHaveDifferentHandlesAndClosingOneKeepsTheOther) {
  Driver d;
  keltest::TempDir dir;
  CREATE_OR_SKIP(h1, d.table(), dir.file("one.wav"));
  // The first creation has shown that creating files is offered, so a null handle here is a
  // failure and no longer a reason to skip.
  FFD_HANDLE h2 = create_pcm(d.table(), dir.file("two.wav"));
  ASSERT_NE(h2, nullptr);
  EXPECT_NE(h1, h2);

  char name[64] = {};
  EXPECT_EQ(d->FFDGetFileName(h2, name, sizeof name), FFD_NOERROR);
  EXPECT_STREQ(name, "two.wav");

  d->FFDClose(h1);  // whatever the close answers, the handle is gone
  // A marker value: the refused call must leave it at 77. A length of 0 would otherwise be hard to
  // tell from an answer for a file without audio.
  uint32_t len = 77;
  EXPECT_EQ(d->FFDGetSoundDataLength(h1, &len), FFD_INVALID_HANDLE);
  EXPECT_EQ(len, 77u);
  // Asking again after the first close shows that the right element left the registry and that the
  // object behind the second handle is still alive.
  EXPECT_EQ(d->FFDGetFileName(h2, name, sizeof name), FFD_NOERROR);
  EXPECT_STREQ(name, "two.wav");
  d->FFDClose(h2);
}

TEST(Registry, SecondCloseOfAHandleAnswersInvalidHandle) {
  Driver d;
  keltest::TempDir dir;
  CREATE_OR_SKIP(h, d.table(), dir.file("once.wav"));
  {
    TraceCapture trace;
    const FFD_RESULT r = d->FFDClose(h);  // whatever it answers, the handle is gone
    if (r != FFD_NOERROR) {
      EXPECT_TRUE(trace.has_error(static_cast<uint32_t>(r), "by pKelwav->FFDClose()"));
    }
    const auto enters = trace.enters();
    EXPECT_NE(std::find(enters.begin(), enters.end(), "-----CKelwav::~CKelwav(void)"), enters.end())
        << "the object is destroyed whatever the close answers";
  }
  TraceCapture trace;
  EXPECT_EQ(d->FFDClose(h), FFD_INVALID_HANDLE);
  EXPECT_TRUE(trace.has_error(2, "FFD_INVALID_HANDLE"));
}

TEST(Registry, GetDSSEncryptedOnAnOpenFileIsNotSupportedAndTracedTwice) {
  Driver d;
  keltest::TempDir dir;
  CREATE_OR_SKIP(h, d.table(), dir.file("dss.wav"));
  int32_t flag = 0x5A5A5A5A;
  {
    TraceCapture trace;
    EXPECT_EQ(d->FFDGetDSSEncrypted(h, &flag), FFD_NOT_SUPPORTED);
    EXPECT_EQ(flag, 0x5A5A5A5A);
    // The refusal is traced twice with code 19: first where the request is turned down, then by
    // the entry point passing the result on.
    EXPECT_EQ(trace.errors(), (Errors{{19, "FFD_NOT_SUPPORTED FFDGetDSSEncrypted()"},
                                      {19, "by pKelwav->FFDGetDSSEncrypted()"}}));
    // Filtering by module shows that the first of the two errors is traced under the base class's
    // module name and the second is not.
    const auto base = trace.of(Kind::Error, "RADADERAZ");
    ASSERT_EQ(base.size(), 1u);
    EXPECT_EQ(base[0].text, "FFD_NOT_SUPPORTED FFDGetDSSEncrypted()");
  }
  d->FFDClose(h);
}

}  // namespace
