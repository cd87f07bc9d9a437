// The driver's side of the trace: what the library's optional calls change.
// With the trace on (or a library without them) every text comes as ever;
// while the library answers that the module is not traced, the dumps of
// the directory and the members are left out and nothing else changes;
// each entry point holds the trace for its call, so that a host killed
// between calls loses no line.
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MAIN.h"
#include "kel_dictation.h"
#include "kel_platform_controls.h"
#include "kel_test_util.h"
#include "kel_trace_util.h"
#include "keltrace.h"
#include "vazuriv_capture.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using vazuriv::Kind;
using vazuriv::Record;

// Puts other optional calls in place for one scope, as if the driver had
// found another library.
class OptionalCallsScope {
 public:
  explicit OptionalCallsScope(const keltrace::OptionalCalls &calls) : saved_(keltrace::g_optionalCalls) {
    keltrace::g_optionalCalls = calls;
  }
  ~OptionalCallsScope() { keltrace::g_optionalCalls = saved_; }
  OptionalCallsScope(const OptionalCallsScope &) = delete;
  OptionalCallsScope &operator=(const OptionalCallsScope &) = delete;

 private:
  keltrace::OptionalCalls saved_;
};

const FFD_OPEN_INFO kPcm8k{FFD_FORMAT_PCM, 1, 8000, 16000, 2, 16};

// A session through the entry points that reaches every dump: creating,
// recording, inserting in front and in the middle (a directory of several
// entries), seeking and reading, deleting and undoing, closing with a
// rebuild. Each step is reported to after() once it returned.
void run_session(
    const std::string &path, const std::function<void()> &after = [] {}) {
  FFD_OPEN_INFO info = kPcm8k;
  FFD_RESULT err = 0;
  FFD_HANDLE h = FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info,
                               keltest::default_callback_params(), &err, nullptr);
  ASSERT_EQ(err, FFD_NOERROR);
  after();
  std::vector<uint8_t> block(320);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  const uint32_t seeks[] = {0, 0, 320, 160};
  for (uint32_t pos : seeks) {
    ASSERT_EQ(FFDAudioSeek(h, pos, nullptr), FFD_NOERROR);
    after();
    ASSERT_EQ(FFDWriteData(h, FFD_METHOD_INSERT, 320, block.data()), FFD_NOERROR);
    after();
  }
  ASSERT_EQ(FFDAudioSeek(h, 0, nullptr), FFD_NOERROR);
  FFD_READ_HANDLE *rh = nullptr;
  ASSERT_EQ(FFDGetSizeOfData(h, 640, &rh), FFD_NOERROR);
  after();
  std::vector<uint8_t> buffer(640);
  ASSERT_EQ(FFDReadData(h, rh, 640, buffer.data()), FFD_NOERROR);
  after();
  ASSERT_EQ(FFDAudioSeek(h, 480, nullptr), FFD_NOERROR);
  ASSERT_EQ(FFDDeleteData(h, 160), FFD_NOERROR);
  after();
  ASSERT_EQ(FFDUndoLast(h), FFD_NOERROR);
  after();
  ASSERT_EQ(FFDClose(h), FFD_NOERROR);
  after();
}

// What tells two traces of the same session apart, the values left out
// (addresses, handles and paths differ from run to run).
std::string key(const Record &r) {
  return std::to_string(static_cast<int>(r.kind)) + "|" + r.module + "|" + r.file + ":" +
         std::to_string(r.line) + "|" + r.name + "|" + r.text;
}

std::vector<std::string> keys(const std::vector<Record> &records) {
  std::vector<std::string> out;
  for (const Record &r : records) out.push_back(key(r));
  return out;
}

bool is_value(const Record &r, const char *prefix) {
  return r.kind == Kind::Value && r.name.rfind(prefix, 0) == 0;
}

// The trace with the dumps taken out: each directory dump (its caption
// "Log ...", m_pDirHeader and its pDirEntry values), the entries traced
// by ascertain_data_length, and the member dump.
std::vector<Record> without_dumps(const std::vector<Record> &records) {
  std::vector<Record> out;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record &r = records[i];
    auto skip_values = [&](const char *prefix, const std::string &file = "") {
      while (i + 1 < records.size() && is_value(records[i + 1], prefix) &&
             (file.empty() || records[i + 1].file == file))
        ++i;
    };
    if (r.kind == Kind::Message && r.text.rfind("Log ", 0) == 0) {
      if (i + 1 < records.size() && is_value(records[i + 1], "m_pDirHeader")) ++i;
      skip_values("pDirEntry->");
    } else if (r.kind == Kind::Enter && r.text == "-----CKelwav::log_member_variables()") {
      skip_values("", r.file);  // the member dump's own values
    } else {
      out.push_back(r);
      if (r.kind == Kind::Enter && r.text == "-----CKelwav::ascertain_data_length()")
        skip_values("pDirEntry->");
    }
  }
  return out;
}

// The directory after each dump of a trace, as "Status=1", "Startpos=0",
// ... per entry. A dump lists every entry, or, behind "pDirEntry->count",
// only the runs of entries that changed, each behind its
// "pDirEntry->index"; a dump of an unchanged directory is not written.
std::vector<std::vector<std::string>> dir_states_of(const std::vector<Record> &records) {
  std::vector<std::vector<std::string>> states;
  std::vector<std::string> dir;  // three texts per entry
  for (size_t i = 0; i < records.size(); ++i) {
    const Record &r = records[i];
    const bool caption = r.kind == Kind::Message && r.text.rfind("Log ", 0) == 0;
    const bool walk = r.kind == Kind::Enter && r.text == "-----CKelwav::ascertain_data_length()";
    if (!caption && !walk) continue;
    if (caption && i + 1 < records.size() && is_value(records[i + 1], "m_pDirHeader")) ++i;
    if (i + 1 >= records.size() || !is_value(records[i + 1], "pDirEntry->")) {
      if (caption) states.push_back(dir = {});  // no entries: a full dump of none
      continue;
    }
    size_t at = 0;
    bool full = true;
    while (i + 1 < records.size() && is_value(records[i + 1], "pDirEntry->")) {
      const Record &v = records[++i];
      const std::string field = v.name.substr(11);
      if (field == "count") {
        full = false;
        dir.resize(3 * std::stoul(v.value));
      } else if (field == "index") {
        at = 3 * std::stoul(v.value);
      } else {
        if (full && at == 0 && field == "Status") dir.clear();
        if (full) dir.push_back(field + "=" + v.value);
        else dir.at(at) = field + "=" + v.value;
        ++at;
      }
    }
    states.push_back(dir);
  }
  return states;
}

std::vector<Record> traced_session(const keltest::TempDir &dir, const std::string &name) {
  vazuriv::capture_begin();
  run_session(dir.file(name));
  return vazuriv::capture_end();
}

int answer_off(const char *) { return 0; }

TEST(DriverTrace, TheLibraryIsAskedAndItsOptionalCallsAreFound) {
  const keltrace::OptionalCalls calls = keltrace::find_optional_calls();
  EXPECT_NE(calls.active, nullptr);
  EXPECT_NE(calls.hold, nullptr);
  EXPECT_NE(calls.release, nullptr);
  EXPECT_EQ(keltrace::g_optionalCalls.active, calls.active);
}

TEST(DriverTrace, DumpsAreLeftOutExactlyWhileTheLibrarySaysTheModuleIsNotTraced) {
  keltest::TempDir dir;
  const keltrace::OptionalCalls found = keltrace::find_optional_calls();
  const std::vector<Record> traced = traced_session(dir, "a.wav");
  std::vector<Record> withoutCalls, answeredOff;
  {
    OptionalCallsScope none(keltrace::OptionalCalls{});
    withoutCalls = traced_session(dir, "b.wav");
  }
  {
    OptionalCallsScope off(keltrace::OptionalCalls{&answer_off, found.hold, found.release});
    answeredOff = traced_session(dir, "c.wav");
  }
  // A library without the optional calls gets every text, as one that
  // answers that the trace is on.
  EXPECT_EQ(keys(withoutCalls), keys(traced));
  // Answered off, the dumps go and nothing else changes.
  const std::vector<Record> expected = without_dumps(traced);
  EXPECT_EQ(keys(answeredOff), keys(expected));
  EXPECT_LT(expected.size() + 100, traced.size());

  // The dumps traced show the directory: read back from them (a full dump,
  // or the changes since the last one), it has at the close the four
  // blocks in playback order, 160 bytes of the first split off.
  const std::vector<std::vector<std::string>> states = dir_states_of(traced);
  ASSERT_FALSE(states.empty());
  const std::vector<std::string> closing = {
      "Status=1",     "Startpos=320", "Endpos=480",   "Status=1",   "Startpos=960",
      "Endpos=1280",  "Status=1",     "Startpos=480", "Endpos=640", "Status=1",
      "Startpos=640", "Endpos=960",   "Status=1",     "Startpos=0", "Endpos=320",
  };
  EXPECT_EQ(states.back(), closing);
}

// Markers in the capture where the driver holds and releases the trace.
keltrace::OptionalCalls g_realCalls;
void marked_hold() {
  LogMessage("TEST", "", 0, "<hold>");
  g_realCalls.hold();
}
void marked_release() {
  g_realCalls.release();
  LogMessage("TEST", "", 0, "<release>");
}

TEST(DriverTrace, EveryEntryPointHoldsTheTraceForItsWholeCall) {
  keltest::TempDir dir;
  g_realCalls = keltrace::find_optional_calls();
  OptionalCallsScope marked(keltrace::OptionalCalls{g_realCalls.active, &marked_hold, &marked_release});
  const std::vector<Record> records = traced_session(dir, "held.wav");
  int depth = 0, calls = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record &r = records[i];
    SCOPED_TRACE(key(r));
    if (r.module == "TEST") {
      depth += r.text == "<hold>" ? 1 : -1;
      EXPECT_GE(depth, 0);
      EXPECT_LE(depth, 1);
      continue;
    }
    // Every line comes inside a call, and each entry point begins with
    // its hold.
    EXPECT_EQ(depth, 1);
    if (r.kind == Kind::Enter && r.text.rfind("-----FFD", 0) == 0 && r.text.find("::") == std::string::npos) {
      ++calls;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(records[i - 1].text, "<hold>");
    }
  }
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(calls, 16);
}

#ifndef _WIN32
// One record as its line in the trace file shows it after the place.
std::string as_line(const Record &r) {
  switch (r.kind) {
    case Kind::Init: return "INIT config=" + (r.text.empty() ? std::string("(null)") : r.text);
    case Kind::Enter: return "ENTER " + r.text;
    case Kind::Param: return "PARAM " + r.name + "=" + r.value;
    case Kind::Warning: return "WARN " + r.text;
    case Kind::Message: return "MSG " + r.text;
    case Kind::Value: return "VALUE " + r.name + "=" + r.value;
    case Kind::Error: return "ERROR code=" + std::to_string(r.code) + " " + r.text;
  }
  return "";
}

// A host traces into a file and is killed between two calls: the file
// holds every line of every call that returned, in order.
TEST(DriverTrace, AHostKilledBetweenCallsLeavesEveryLineInTheFile) {
  keltest::TempDir dir;
  const std::string traceFile = dir.file("host.trace");
  const std::string expectedFile = dir.file("expected.txt");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  constexpr int kKillAfter = 7;  // calls
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    setenv("VAZURIV_TRACE", traceFile.c_str(), 1);
    LogInit("TEST", "", 0, nullptr);
    vazuriv::capture_begin();
    std::ofstream expected(expectedFile);
    size_t done = 0;
    int calls = 0;
    run_session(dir.file("killed.wav"), [&] {
      // What the call traced, as the file should show it, is on disk
      // before the parent hears of the call.
      const std::vector<Record> records = vazuriv::capture_snapshot();
      for (; done < records.size(); ++done) expected << as_line(records[done]) << '\n';
      expected.flush();
      if (write(report[1], &calls, sizeof calls) != sizeof calls) _exit(1);
      if (++calls == kKillAfter) pause();
    });
    _exit(2);
  }
  close(report[1]);
  int call = 0;
  for (int i = 0; i < kKillAfter; ++i) ASSERT_EQ(read(report[0], &call, sizeof call), 4) << i;
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(report[0]);
  EXPECT_TRUE(WIFSIGNALED(status));

  std::vector<std::string> expected, found;
  std::ifstream e(expectedFile), t(traceFile);
  for (std::string l; std::getline(e, l);) expected.push_back(l);
  for (std::string l; std::getline(t, l);) {
    // time pid tid module place: the rest is the kind and its text.
    size_t pos = 0;
    for (int field = 0; field < 5 && pos != std::string::npos; ++field)
      pos = l.find(' ', pos + (field ? 1 : 0));
    ASSERT_NE(pos, std::string::npos) << l;
    found.push_back(l.substr(pos + 1));
  }
  ASSERT_FALSE(found.empty());
  found.erase(found.begin());  // the child's own INIT line, before its capture
  EXPECT_GT(expected.size(), 200u);
  EXPECT_EQ(found, expected);
}
#endif

}  // namespace

// The platform calls of a session of recording, inserts, an overwrite, a
// delete and an undo, each step counted apart, with a callback target so
// that the disk-space checks run; the close is left to the dictation's end.
std::vector<unsigned> platform_calls_of_session(const keltest::TempDir &dir, const std::string &name) {
  keltest::Dictation d(dir, keltest::pcm16_mono_8k(), keltest::recording_callback_params(), name);
  EXPECT_EQ(d.create_error(), FFD_NOERROR);
  std::vector<unsigned> calls;
  const auto step = [&calls](const std::function<FFD_RESULT()> &call_p) {
    const unsigned before = kelplat_platform_calls();
    EXPECT_EQ(call_p(), FFD_NOERROR);
    calls.push_back(kelplat_platform_calls() - before);
  };
  const std::vector<uint8_t> block(320, 7);
  for (int i = 0; i < 60; ++i) step([&] { return d.write(block); });
  step([&] { return d.k().FFDAudioSeek(0, nullptr) == FFD_NOERROR ? d.write(block) : FFD_INTERNAL_ERROR; });
  step(
      [&] { return d.k().FFDAudioSeek(6400, nullptr) == FFD_NOERROR ? d.write(block) : FFD_INTERNAL_ERROR; });
  step([&] { return d.write(block, FFD_METHOD_OVERWRITE); });
  step([&] { return d.del(640); });
  step([&] { return d.k().FFDUndoLast(); });
  return calls;
}

// The trace's cost follows the edits, not the directory's size: recording
// at the end of a directory of many entries dumps the one entry that grows,
// a read of an unchanged directory dumps nothing, and the directory read
// back from the dumps is the driver's at every step.
TEST(DriverTrace, DumpsWriteOnlyWhatChangedSinceTheLastDump) {
  keltest::TempDir dir;
  std::vector<size_t> valuesPerSize;
  for (const uint32_t entries : {8u, 300u}) {
    const std::string what = std::to_string(entries) + " entries";
    keltest::TraceCapture trace;
    keltest::Dictation d(dir, keltest::pcm16_mono_8k(), keltest::default_callback_params(),
                         "memo" + std::to_string(entries) + ".wav");
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    for (uint32_t i = 0; i < entries; ++i) {
      d.seek(0);
      ASSERT_EQ(d.write(keltest::pattern(320, i)), FFD_NOERROR);
    }
    const size_t mark = trace.records().size();
    for (uint32_t i = 0; i < 5; ++i) {
      d.seek(d.length());
      ASSERT_EQ(d.write(keltest::pattern(320, 1000 + i)), FFD_NOERROR);
      d.seek(0);
      std::vector<uint8_t> out;
      ASSERT_EQ(d.read(640, &out), FFD_NOERROR);
    }
    const std::vector<Record> records = trace.records();
    std::vector<std::string> expected;
    for (const DIR_ENTRY &e : d.entries()) {
      expected.push_back("Status=" + std::to_string(e.Status));
      expected.push_back("Startpos=" + std::to_string(e.Startpos));
      expected.push_back("Endpos=" + std::to_string(e.Endpos));
    }
    const std::vector<std::vector<std::string>> states = dir_states_of(records);
    ASSERT_FALSE(states.empty()) << what;
    EXPECT_EQ(states.back(), expected) << what;
    size_t values = 0, readDumps = 0;
    for (size_t i = mark; i < records.size(); ++i) {
      if (is_value(records[i], "pDirEntry->")) ++values;
      if (records[i].kind == Kind::Message && records[i].text == "Log at begin of FFDReadData()") ++readDumps;
    }
    EXPECT_EQ(readDumps, 0u) << what;
    valuesPerSize.push_back(values);
  }
  EXPECT_EQ(valuesPerSize[0], valuesPerSize[1]);
  EXPECT_LT(valuesPerSize[1], 200u);
}

// A host that set no callback has every disk-space check answer that there
// is none: the trace says so once per handle and counts the rest, traced at
// the close, so that a recording's real errors stand out.
TEST(DriverTrace, AMissingCallbackIsTracedOncePerHandleAndCounted) {
  keltest::TempDir dir;
  keltest::TraceCapture trace;
  for (const char *name : {"one.wav", "two.wav"}) {
    keltest::Dictation d(dir, keltest::pcm16_mono_8k(), keltest::default_callback_params(), name);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(d.write(keltest::pattern(320, i)), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  const uint32_t kNone = static_cast<uint32_t>(-1);
  EXPECT_EQ(trace.count_error(kNone, "No callback parameter is existing in check_diskspace_send_warning()"),
            2u);
  EXPECT_EQ(trace.count_error(kNone, "by check_diskspace_send_warning() before writing"), 2u);
  EXPECT_EQ(trace.count_error(kNone, "by check_diskspace_send_warning() after writing"), 0u);
  std::vector<std::string> counts;
  for (const Record &r : trace.of(Kind::Value))
    if (r.name == "disk-space checks without a callback parameter") counts.push_back(r.value);
  EXPECT_EQ(counts, (std::vector<std::string>{"20", "20"}));
}

// A fault seen with the trace off must not vanish when support turns the
// trace on: the driver makes the same platform calls either way (the
// trace's own records go through the trace library, not through them).
TEST(DriverTrace, TheTraceChangesNoPlatformCallOfTheDriver) {
  KEL_NEEDS_LAYER_CONTROLS();
  keltest::TempDir dir;
  const std::vector<unsigned> off = platform_calls_of_session(dir, "off.wav");
  std::vector<unsigned> on;
  {
    keltest::TraceCapture trace;
    on = platform_calls_of_session(dir, "on.wav");
    EXPECT_FALSE(trace.enters().empty());
  }
  EXPECT_EQ(on, off);
}
