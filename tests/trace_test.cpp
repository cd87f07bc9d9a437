// The trace library: value formats, capture records, line layout, the
// configuration file and the environment switch, and that tracing never
// disturbs its caller (errno, unwritable files, pipes, threads, processes).
// Under the platform the other processes are this program started again
// (see child_part), and the checks of fork and of POSIX pipes are left out.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kel_test_util.h"
#include "vazuriv_capture.h"

namespace {

using vazuriv::Kind;
using vazuriv::Record;

// The expected lines below spell the second name out as "trace_test.cpp:3", and the size estimate
// in the kill test uses both names, so a new value here has to be carried over to those places.
constexpr const char *kMod = "TESTMOD";
constexpr const char *kSrc = "trace_test.cpp";

using keltest::put_env;

#ifdef _WIN32
unsigned long this_pid() { return GetCurrentProcessId(); }
unsigned long this_tid() { return GetCurrentThreadId(); }
#else
unsigned long this_pid() { return static_cast<unsigned long>(getpid()); }
unsigned long this_tid() { return static_cast<unsigned long>(gettid()); }
#endif

// A file that does not exist gives an empty vector, which several tests rely on to mean that
// nothing was traced. A last line without its newline is returned like any other, so a check for a
// torn end has to look at the raw bytes through read_all().
std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The stream is flushed and closed when it goes out of scope, so the whole text is on disk before
// the LogInit that reads it.
void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// One trace line split into its fields.
struct Line {
  // The fields stand in the order of the line, each ended by one blank; rest takes everything
  // after the sixth blank and may hold blanks itself.
  std::string time, pid, tid, module, where, kind, rest;
};

bool all_digits(const std::string &s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "2024-05-01T12:34:56.123456Z"
bool is_timestamp(const std::string &t) {
  // In the shape a 'd' stands for one digit and any other character for itself. The shape is 27
  // characters long, a length the kill test counts on when it works out the size of a line.
  static const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  }
  return true;
}

// Cuts at the first six blanks and gives nullopt when there are fewer, or when the time, process
// id or thread id is malformed. Module, place and kind are not checked here, so callers compare
// them themselves.
std::optional<Line> parse_line(const std::string &s) {
  Line l;
  // The order of these pointers is the order of the fields in the line; the loop fills them one
  // after the other.
  std::string *fields[] = {&l.time, &l.pid, &l.tid, &l.module, &l.where, &l.kind};
  size_t pos = 0;
  for (std::string *f : fields) {
    const size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) return std::nullopt;
    *f = s.substr(pos, sp - pos);
    pos = sp + 1;
  }
  l.rest = s.substr(pos);
  if (!is_timestamp(l.time) || !all_digits(l.pid) || !all_digits(l.tid)) return std::nullopt;
  return l;
}

// Every test starts and ends with the trace off and no capture running.
class Trace : public ::testing::Test {
 protected:
  // Resetting on both sides keeps the environment variable and the library's process-wide state
  // from leaking between tests, even when an assertion leaves a test early.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  void reset() {
    put_env("VAZURIV_TRACE", nullptr);
    LogInit(kMod, kSrc, __LINE__, dir_.file("none.ini").c_str());
    vazuriv::capture_end();
  }
  // Sends every module to path through the environment switch.
  void trace_to(const std::string &path) {
    put_env("VAZURIV_TRACE", path.c_str());
    LogInit(kMod, kSrc, __LINE__, nullptr);
  }
  std::string ini(const std::string &text, const std::string &name = "RADADERAZ.INI") {
    const std::string path = dir_.file(name);
    write_text(path, text);
    return path;
  }

  // GoogleTest makes a new fixture object for each test, so file names need to be unique only
  // within one test. TearDown runs before this member is destroyed, so the trace is off by the
  // time the directory is removed.
  keltest::TempDir dir_;
};

// ---- Values ------------------------------------------------------------------

struct FormatCase {
  const char *what;
  // Has to make exactly one record: the test asserts a capture of size one and pairs the file's
  // lines with the cases by position.
  std::function<void()> call;  // one LogValue named "v"
  std::string expected;
};

TEST_F(Trace, ValuesAreRenderedByTheirFormat) {
  const FormatCase cases[] = {
      {"int", [] { LogValue(kMod, kSrc, 1, "v", "%d", -42); }, "-42"},
      {"int min", [] { LogValue(kMod, kSrc, 1, "v", "%d", INT_MIN); }, "-2147483648"},
      {"unsigned max", [] { LogValue(kMod, kSrc, 1, "v", "%u", UINT_MAX); }, "4294967295"},
      // A long has 64 bits here, 32 under the platform.
      {"negative long", [] { LogValue(kMod, kSrc, 1, "v", "%ld", LONG_MIN); }, std::to_string(LONG_MIN)},
      {"large unsigned long", [] { LogValue(kMod, kSrc, 1, "v", "%lu", ULONG_MAX); },
       std::to_string(ULONG_MAX)},
      {"pointer", [] { LogValue(kMod, kSrc, 1, "v", "%p", reinterpret_cast<void *>(0xbeef10)); }, "0xbeef10"},
      {"null pointer", [] { LogValue(kMod, kSrc, 1, "v", "%p", static_cast<void *>(nullptr)); }, "0x0"},
      {"string", [] { LogValue(kMod, kSrc, 1, "v", "%s", "C:\\dict\\a.wav"); }, "C:\\dict\\a.wav"},
      {"null string", [] { LogValue(kMod, kSrc, 1, "v", "%s", static_cast<const char *>(nullptr)); },
       "(null)"},
      {"hex8 small", [] { LogValue(kMod, kSrc, 1, "v", "%0x8", 0xABCu); }, "00000abc"},
      {"hex8 full", [] { LogValue(kMod, kSrc, 1, "v", "%0x8", 0xDEADBEEFu); }, "deadbeef"},
      // Unknown formats are printed as they are and no vararg is read (none
      // is passed here).
      {"unknown %x", [] { LogValue(kMod, kSrc, 1, "v", "%x"); }, "%x"},
      {"unknown %lld", [] { LogValue(kMod, kSrc, 1, "v", "%lld"); }, "%lld"},
      {"unknown with text", [] { LogValue(kMod, kSrc, 1, "v", "%s%s"); }, "%s%s"},
      {"not a format", [] { LogValue(kMod, kSrc, 1, "v", "plain"); }, "plain"},
      {"null format", [] { LogValue(kMod, kSrc, 1, "v", nullptr); }, "(null)"},
  };
  const std::string file = dir_.file("values.trace");
  trace_to(file);
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.what);
    vazuriv::capture_begin();
    c.call();
    const std::vector<Record> recs = vazuriv::capture_end();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].value, c.expected);
  }
  // The file shows the same renderings, one line each.
  const std::vector<std::string> lines = read_lines(file);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);  // after the INIT line
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::optional<Line> l = parse_line(lines[i + 1]);
    ASSERT_TRUE(l) << lines[i + 1];
    EXPECT_EQ(l->rest, "v=" + cases[i].expected) << cases[i].what;
  }
}

// ---- Capture -----------------------------------------------------------------

TEST_F(Trace, CaptureRecordsEachCallKindWhileTheTraceIsOff) {
  // SetUp has left the trace off, so these records show that a capture does not depend on a trace
  // file or on the module being selected.
  vazuriv::capture_begin();
  LogInit("RADADERAZ", "FFDBASE.cpp", 10, "/etc\\RADADERAZ.INI");
  LogInit("DUVUREVI.DLL", "DLLENTRY.cpp", 11, nullptr);
  LogEnter(kMod, kSrc, 12, "-----FFDClose(.)");
  LogParam(kMod, kSrc, 13, "ffdHandle", "%p", reinterpret_cast<void *>(0x10));
  LogWarning(kMod, kSrc, 14, "", "the last try failed");
  LogWarning(kMod, kSrc, 15, "LBL", "labelled");
  LogMessage(kMod, kSrc, 16, "-Split block and insert new entry between.");
  LogValue(kMod, kSrc, 17, "dwLen", "%ld", 7L);
  // The code is above INT_MAX, so passing it through a signed int anywhere would show as a
  // different number in the record or its text.
  LogError(kMod, kSrc, 18, 4000000000u, "by mmioRead() fmt- chunk -> FFD_FILE_IO_ERROR");
  LogEnter(nullptr, nullptr, 19, nullptr);
  const std::vector<Record> recs = vazuriv::capture_end();

  struct Expect {
    Kind kind;
    std::string module, file;
    int line;
    std::string text, name, value;
    uint32_t code;
  };
  // Null strings are recorded as empty ones, in contrast to the "(null)" that a trace line shows
  // for a null configuration path. A warning's label is put before its text with a colon and a
  // blank, and an empty label adds nothing.
  const Expect expected[] = {
      {Kind::Init, "RADADERAZ", "FFDBASE.cpp", 10, "/etc\\RADADERAZ.INI", "", "", 0},
      {Kind::Init, "DUVUREVI.DLL", "DLLENTRY.cpp", 11, "", "", "", 0},
      {Kind::Enter, kMod, kSrc, 12, "-----FFDClose(.)", "", "", 0},
      {Kind::Param, kMod, kSrc, 13, "", "ffdHandle", "0x10", 0},
      {Kind::Warning, kMod, kSrc, 14, "the last try failed", "", "", 0},
      {Kind::Warning, kMod, kSrc, 15, "LBL: labelled", "", "", 0},
      {Kind::Message, kMod, kSrc, 16, "-Split block and insert new entry between.", "", "", 0},
      {Kind::Value, kMod, kSrc, 17, "", "dwLen", "7", 0},
      {Kind::Error, kMod, kSrc, 18, "by mmioRead() fmt- chunk -> FFD_FILE_IO_ERROR", "", "", 4000000000u},
      {Kind::Enter, "", "", 19, "", "", "", 0},
  };
  ASSERT_EQ(recs.size(), std::size(expected));
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].kind, expected[i].kind);
    EXPECT_EQ(recs[i].module, expected[i].module);
    EXPECT_EQ(recs[i].file, expected[i].file);
    EXPECT_EQ(recs[i].line, expected[i].line);
    EXPECT_EQ(recs[i].text, expected[i].text);
    EXPECT_EQ(recs[i].name, expected[i].name);
    EXPECT_EQ(recs[i].value, expected[i].value);
    EXPECT_EQ(recs[i].code, expected[i].code);
  }
}

// A second begin without an end drops "old"; the snapshot leaves the capture running, so "second"
// still arrives; and the end both returns the records and stops, so a further end returns nothing.
TEST_F(Trace, CaptureBeginDiscardsSnapshotPeeksEndStops) {
  vazuriv::capture_begin();
  LogMessage(kMod, kSrc, 1, "old");
  vazuriv::capture_begin();
  LogMessage(kMod, kSrc, 2, "first");
  const std::vector<Record> snap = vazuriv::capture_snapshot();
  LogMessage(kMod, kSrc, 3, "second");
  const std::vector<Record> all = vazuriv::capture_end();
  LogMessage(kMod, kSrc, 4, "after the end");

  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].text, "first");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "first");
  EXPECT_EQ(all[1].text, "second");
  EXPECT_TRUE(vazuriv::capture_end().empty());
}

// ---- Lines -------------------------------------------------------------------

std::string utc_date_now() {
  const time_t t = time(nullptr);
  struct tm tm;
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M", &tm);
  return buf;
}

TEST_F(Trace, EachCallIsOneLineWithTimeProcessThreadAndPlace) {
  const std::string file = dir_.file("lines.trace");
  trace_to(file);
  const std::string before = utc_date_now();
  LogEnter("DUVUREVI.DLL", "KELWAVE.cpp", 120, "-----FFDClose(.)");
  LogParam("RADADERAZ", "FFDBASE.cpp", 7, "ffdBufferSize", "%d", 260);
  LogWarning(kMod, kSrc, 3, "", "retry failed");
  LogMessage(kMod, kSrc, 4, "-Append in place.");
  LogValue(kMod, kSrc, 5, "m_dwDirSize", "%lu", 24UL);
  LogError(kMod, kSrc, 6, 5, "by DeleteFileA() -> FFD_FILE_IO_ERROR");
  LogInit(kMod, kSrc, 8, nullptr);
  const std::string after = utc_date_now();

  const std::vector<std::string> lines = read_lines(file);
  struct Expect {
    const char *module, *where, *kind, *rest;
  };
  const Expect expected[] = {
      {kMod, "trace_test.cpp:0", "INIT", nullptr},  // from trace_to, line not checked
      {"DUVUREVI.DLL", "KELWAVE.cpp:120", "ENTER", "-----FFDClose(.)"},
      {"RADADERAZ", "FFDBASE.cpp:7", "PARAM", "ffdBufferSize=260"},
      {kMod, "trace_test.cpp:3", "WARN", "retry failed"},
      {kMod, "trace_test.cpp:4", "MSG", "-Append in place."},
      {kMod, "trace_test.cpp:5", "VALUE", "m_dwDirSize=24"},
      {kMod, "trace_test.cpp:6", "ERROR", "code=5 by DeleteFileA() -> FFD_FILE_IO_ERROR"},
      {kMod, "trace_test.cpp:8", "INIT", "config=(null)"},
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::optional<Line> l = parse_line(lines[i]);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->pid, std::to_string(this_pid()));
    EXPECT_EQ(l->tid, std::to_string(this_tid()));
    EXPECT_TRUE(l->time.compare(0, before.size(), before) == 0 ||
                l->time.compare(0, after.size(), after) == 0);
    EXPECT_EQ(l->module, expected[i].module);
    EXPECT_EQ(l->kind, expected[i].kind);
    if (i == 0) continue;
    EXPECT_EQ(l->where, expected[i].where);
    EXPECT_EQ(l->rest, expected[i].rest);
  }
}

TEST_F(Trace, ControlCharactersAreEscapedAndLongLinesCut) {
  const std::string file = dir_.file("escape.trace");
  trace_to(file);
  vazuriv::capture_begin();
  LogMessage(kMod, kSrc, 1, "two\nlines\tand\x7f");
  // At 10000 characters the value alone is well over the 4096 bytes a line may take.
  const std::string huge(10000, 'x');
  LogValue(kMod, kSrc, 2, "huge", "%s", huge.c_str());
  LogMessage(kMod, kSrc, 3, "next");
  const std::vector<Record> recs = vazuriv::capture_end();

  const std::vector<std::string> lines = read_lines(file);
  // The INIT line and three more: the newline inside the first message was escaped and did not
  // start a line of its own.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(parse_line(lines[1])->rest, "two\\x0alines\\x09and\\x7f");
  // The limit counts the newline that getline removed, so 4095 characters are read back. The three
  // dots that mark the cut are within the limit, not added to it.
  EXPECT_EQ(lines[2].size() + 1, 4096u);  // newline included
  EXPECT_EQ(lines[2].substr(lines[2].size() - 6), "xxx...");
  EXPECT_EQ(parse_line(lines[3])->rest, "next");
  // The capture keeps the texts as they were given.
  EXPECT_EQ(recs[0].text, "two\nlines\tand\x7f");
  // Escaping and cutting belong to the written line; the record holds all 10000 characters.
  EXPECT_EQ(recs[1].value, huge);
}

// ---- Configuration file --------------------------------------------------------

struct IniCase {
  const char *what;
  std::string body;  // the file without its File= line
  const char *module;
  bool traced;
};

TEST_F(Trace, ConfigurationFileSelectsWhatIsTraced) {
  const IniCase cases[] = {
      {"enabled, module listed", "[Trace]\nEnabled=1\nModules=RADADERAZ,DUVUREVI.DLL\n", "DUVUREVI.DLL",
       true},
      {"enabled, module not listed", "[Trace]\nEnabled=1\nModules=RADADERAZ,DUVUREVI.DLL\n", "OTHER", false},
      {"disabled", "[Trace]\nEnabled=0\nModules=*\n", "RADADERAZ", false},
      {"no Enabled key", "[Trace]\nModules=*\n", "RADADERAZ", false},
      {"Enabled=yes", "[Trace]\nEnabled=yes\n", "RADADERAZ", true},
      {"Enabled=true", "[Trace]\nEnabled=true\n", "RADADERAZ", true},
      {"Enabled=garbage", "[Trace]\nEnabled=maybe\n", "RADADERAZ", false},
      {"star", "[Trace]\nEnabled=1\nModules=*\n", "ANYTHING", true},
      {"no Modules key", "[Trace]\nEnabled=1\n", "ANYTHING", true},
      {"empty Modules", "[Trace]\nEnabled=1\nModules=\n", "ANYTHING", true},
      {"module case ignored, blanks", "[Trace]\nEnabled=1\nModules= radaderaz ; duvurevi.dll \n",
       "DUVUREVI.DLL", true},
      {"section and keys ignore case", "[trace]\r\nENABLED = 1\r\nmodules=RADADERAZ\r\n", "RADADERAZ", true},
      {"keys outside the section", "Enabled=1\n[Other]\nEnabled=1\n", "RADADERAZ", false},
      {"commented out", "[Trace]\n;Enabled=1\n# Enabled=1\n", "RADADERAZ", false},
      {"later section ends it", "[Trace]\nModules=*\n[Other]\nEnabled=1\n", "RADADERAZ", false},
  };
  int n = 0;
  for (const IniCase &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_.file("case" + std::to_string(n) + ".trace");
    // File= is the first key of the leading [Trace] section, or of a
    // [Trace] section of its own at the end.
    std::string text = c.body;
    const std::string fileLine = "File=" + file + "\n";
    if (text[0] == '[') text.insert(text.find('\n') + 1, fileLine);
    else text += "[Trace]\n" + fileLine;
    const std::string path = ini(text, "case" + std::to_string(n++) + ".ini");

    LogInit("RADADERAZ", "FFDBASE.cpp", 1, path.c_str());
    LogEnter(c.module, kSrc, 2, "-----probe(.)");
    bool found = false;
    for (const std::string &l : read_lines(file))
      found |= l.find(" ENTER -----probe(.)") != std::string::npos;
    EXPECT_EQ(found, c.traced);
  }
}

TEST_F(Trace, MissingConfigurationMeansOff) {
  const std::string file = dir_.file("on.trace");
  LogInit("RADADERAZ", kSrc, 1, ini("[Trace]\nEnabled=1\nFile=" + file + "\n").c_str());
  LogMessage(kMod, kSrc, 2, "on");
  LogInit("RADADERAZ", kSrc, 3, dir_.file("missing.ini").c_str());
  LogMessage(kMod, kSrc, 4, "off");
  const std::vector<std::string> lines = read_lines(file);
  // The INIT line and "on": the LogInit with the missing configuration turned the trace off before
  // it could add a line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_line(lines[1])->rest, "on");
}

TEST_F(Trace, ConfigurationPathWithBackslashAndRelativeFile) {
  // The returned path is not used, because the next call spells it with a backslash. On Linux that
  // is an ordinary character in a file name, so the file is found only if the library treats it as
  // a separator.
  ini("[Trace]\nEnabled=1\nFile=rel.trace\n");
  // The driver joins the system directory and the name with '\'.
  LogInit("RADADERAZ", kSrc, 1, (dir_.path() + "\\RADADERAZ.INI").c_str());
  LogMessage(kMod, kSrc, 2, "found");
  // The relative name is looked up beside the configuration file, not in the directory the test
  // runs in.
  const std::vector<std::string> lines = read_lines(dir_.file("rel.trace"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_line(lines[1])->rest, "found");
}

TEST_F(Trace, ChangedConfigurationIsReadAgain) {
  const std::string file = dir_.file("changes.trace");
  const std::string path = ini("[Trace]\nEnabled=1\nFile=" + file + "\n");
  LogInit("RADADERAZ", kSrc, 1, path.c_str());
  LogMessage(kMod, kSrc, 2, "one");
  LogInit("RADADERAZ", kSrc, 3, path.c_str());  // unchanged: stays on
  LogMessage(kMod, kSrc, 4, "two");
  // Same name, so the same path with new contents; only the LogInit after it makes the library
  // take notice.
  ini("[Trace]\nEnabled=no\nFile=" + file + "\n");
  LogInit("RADADERAZ", kSrc, 5, path.c_str());
  LogMessage(kMod, kSrc, 6, "three");
  std::vector<std::string> rests;
  for (const std::string &l : read_lines(file)) rests.push_back(parse_line(l)->rest);
  // The unchanged configuration still gives a second INIT line, but the LogInit that reads
  // Enabled=no gives none, as the trace is off by then.
  EXPECT_EQ(rests, (std::vector<std::string>{"config=" + path, "one", "config=" + path, "two"}));
}

// ---- Environment switch ----------------------------------------------------------

TEST_F(Trace, EnvironmentTurnsEveryModuleOnOverTheConfiguration) {
  const std::string cfg = dir_.file("cfg.trace");
  const std::string env = dir_.file("env.trace");
  const std::string path = ini("[Trace]\nEnabled=1\nModules=RADADERAZ\nFile=" + cfg + "\n");
  put_env("VAZURIV_TRACE", env.c_str());
  LogInit("RADADERAZ", kSrc, 1, path.c_str());
  LogMessage("DUVUREVI.DLL", kSrc, 2, "env on");
  put_env("VAZURIV_TRACE", nullptr);
  LogInit("RADADERAZ", kSrc, 3, path.c_str());
  LogMessage("DUVUREVI.DLL", kSrc, 4, "not selected");
  LogMessage("RADADERAZ", kSrc, 5, "selected");

  std::vector<std::string> envRests, cfgRests;
  for (const std::string &l : read_lines(env)) envRests.push_back(parse_line(l)->rest);
  for (const std::string &l : read_lines(cfg)) cfgRests.push_back(parse_line(l)->rest);
  EXPECT_EQ(envRests, (std::vector<std::string>{"config=" + path, "env on"}));
  EXPECT_EQ(cfgRests, (std::vector<std::string>{"config=" + path, "selected"}));
}

TEST_F(Trace, EnvironmentStderrNames) {
  for (const char *name : {"stderr", "-"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_.file(std::string("stderr") + name + ".txt");
#ifdef _WIN32
    // The C library's descriptor 2 put over the platform's handle of
    // standard error too, which the library writes to.
    const int fd = _open(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    const int saved = _dup(2);
    _dup2(fd, 2);
    trace_to(name);
    LogMessage(kMod, kSrc, 1, "to standard error");
    reset();
    _dup2(saved, 2);
    _close(saved);
    _close(fd);
#else
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    trace_to(name);
    LogMessage(kMod, kSrc, 1, "to standard error");
    reset();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
#endif
    const std::vector<std::string> lines = read_lines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse_line(lines[1])->rest, "to standard error");
  }
}

// ---- Never disturbing the caller ----------------------------------------------------

const std::function<void()> kEveryCall[] = {
    [] { LogInit(kMod, kSrc, 1, nullptr); },
    [] { LogEnter(kMod, kSrc, 1, "-----f(.)"); },
    [] { LogParam(kMod, kSrc, 1, "p", "%s", static_cast<const char *>(nullptr)); },
    [] { LogWarning(kMod, kSrc, 1, "", "w"); },
    [] { LogMessage(kMod, kSrc, 1, "m"); },
    [] { LogValue(kMod, kSrc, 1, "v", "%lu", 1UL); },
    [] { LogError(kMod, kSrc, 1, 2, "e"); },
};

// Under the platform the last error too.
TEST_F(Trace, ErrnoIsKeptWhateverTheTraceFile) {
  std::filesystem::create_directory(dir_.file("a-directory"));
  const std::string sinks[] = {dir_.file("good.trace"), dir_.file("no-such-dir/x.trace"),
                               dir_.file("a-directory")};
  for (const std::string &sink : sinks) {
    SCOPED_TRACE(sink);
    trace_to(sink);
    vazuriv::capture_begin();
    for (const auto &call : kEveryCall) {
      errno = EXDEV;
#ifdef _WIN32
      SetLastError(ERROR_NOT_SAME_DEVICE);
#endif
      call();
      EXPECT_EQ(errno, EXDEV);
#ifdef _WIN32
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
#endif
    }
    EXPECT_EQ(vazuriv::capture_end().size(), std::size(kEveryCall));
  }
  EXPECT_EQ(read_lines(dir_.file("good.trace")).size(), 1 + std::size(kEveryCall));
}

TEST_F(Trace, UnwritableFileDropsLinesUntilItCanBeOpened) {
  const std::string dir = dir_.file("later");
  const std::string file = dir + "/t.trace";
  trace_to(file);
  LogMessage(kMod, kSrc, 1, "dropped");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  LogMessage(kMod, kSrc, 2, "still dropped until the next LogInit");
  LogInit(kMod, kSrc, 3, nullptr);
  LogMessage(kMod, kSrc, 4, "written");
  const std::vector<std::string> lines = read_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_line(lines[1])->rest, "written");
}

TEST_F(Trace, VanishedFileIsCreatedAgainAtTheNextInit) {
  const std::string file = dir_.file("rotated.trace");
  trace_to(file);
  LogMessage(kMod, kSrc, 1, "before");
#ifdef _WIN32
  // Under the platform a file still open keeps its name until its last
  // handle goes: it is renamed away, as a rotation does.
  ASSERT_EQ(std::rename(file.c_str(), (file + ".old").c_str()), 0);
#else
  ASSERT_EQ(std::remove(file.c_str()), 0);
#endif
  LogMessage(kMod, kSrc, 2, "into the removed file");
  LogInit(kMod, kSrc, 3, nullptr);
  LogMessage(kMod, kSrc, 4, "after");
  const std::vector<std::string> lines = read_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_line(lines[0])->kind, "INIT");
  EXPECT_EQ(parse_line(lines[1])->rest, "after");
}

TEST_F(Trace, PipeWithoutReaderNeitherBlocksNorRaisesSigpipe) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs and SIGPIPE are POSIX; the platform has neither";
#else
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No reader: opening must not hang; the line is dropped.
  trace_to(fifo);
  LogMessage(kMod, kSrc, 1, "nobody reads");

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  LogInit(kMod, kSrc, 2, nullptr);
  LogMessage(kMod, kSrc, 3, "read");
  char buf[8192];
  const ssize_t n = read(reader, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("MSG read\n"), std::string::npos);

  // The reader goes: the write fails with EPIPE; the SIGPIPE it causes must
  // neither end the process nor stay pending.
  close(reader);
  errno = 0;
  LogMessage(kMod, kSrc, 4, "reader gone");
  EXPECT_EQ(errno, 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
#endif
}

// ---- Concurrency -------------------------------------------------------------------

// The text of writer w's n-th line: its own length varies, so torn or mixed
// writes show as a text that does not match.
std::string payload(int w, int n) {
  return "w" + std::to_string(w) + " n" + std::to_string(n) + " " +
         std::string(static_cast<size_t>((w * 131 + n * 17) % 900), static_cast<char>('a' + w % 26));
}

// The kill case's traced process: calls of kKillLines held lines each,
// each reported once it returned; with midCall the last call is reported
// before its release, which never comes. It waits to be killed then.
constexpr int kKillCalls = 6, kKillLines = 50;
template <typename Report, typename Wait>
void traced_calls(bool midCall, Report report, Wait wait) {
  for (int call = 0;; ++call) {
    const bool last = call + 1 == kKillCalls;
    LogHold();
    for (int n = 0; n < kKillLines; ++n)
      LogMessage(kMod, kSrc, n, payload(call % 5, call * kKillLines + n).c_str());
    if (midCall && last) {
      report(call);
      wait();  // killed with lines held
    }
    LogRelease();
    report(call);
    if (last) wait();  // killed between calls
  }
}

#ifdef _WIN32
// No fork under the platform: another process is this program started
// again, with KEL_TRACE_CHILD naming what it does before its main would
// run (it traces to where VAZURIV_TRACE says, as its parent set it):
//   "append P N"      N lines of writer P, then it ends;
//   "calls MID FILE"  traced_calls, each report appended to FILE.
int child_part() {
  const char *part = std::getenv("KEL_TRACE_CHILD");
  if (part == nullptr) return 0;
  LogInit(kMod, kSrc, __LINE__, nullptr);
  int p = 0, lines = 0, mid = 0;
  char report[MAX_PATH + 1] = {};
  if (std::sscanf(part, "append %d %d", &p, &lines) == 2) {
    for (int n = 0; n < lines; ++n) LogMessage(kMod, kSrc, n, payload(p, n).c_str());
    ExitProcess(0);
  }
  if (std::sscanf(part, "calls %d %260[^\n]", &mid, report) == 2) {
    traced_calls(
        mid != 0,
        [&](int call) {
          HANDLE h = CreateFileA(report, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
          DWORD done = 0;
          if (h == INVALID_HANDLE_VALUE || !WriteFile(h, &call, sizeof call, &done, nullptr)) ExitProcess(1);
          CloseHandle(h);
        },
        [] { Sleep(INFINITE); });
  }
  ExitProcess(3);
}
const int kChildPart = child_part();

// Starts this program again as the child named by part; null on failure.
HANDLE start_child(const std::string &part) {
  char exe[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (n == 0 || n >= sizeof exe) return nullptr;
  std::string command = "\"" + std::string(exe, n) + "\"";
  put_env("KEL_TRACE_CHILD", part.c_str());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  put_env("KEL_TRACE_CHILD", nullptr);
  if (!started) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}
// Its exit code once it ended (-1 when it did not within a minute).
int wait_child(HANDLE process) {
  DWORD code = 0;
  const bool ended = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return ended ? static_cast<int>(code) : -1;
}
#endif

// Checks that the file holds exactly writers x perWriter intact lines, that
// each writer's lines are in its order, and that each writer shows one id of
// its own (the thread id, or the process id of a forked writer).
void expect_intact(const std::string &file, int writers, int perWriter, std::string Line::*id) {
  // A writer not seen before reads as 0, so its first line must be number 0 and each later one
  // exactly one higher. A lost, repeated or reordered line breaks that sequence.
  std::map<int, int> next;
  std::map<int, std::string> ids;
  size_t count = 0;
  for (const std::string &s : read_lines(file)) {
    const std::optional<Line> l = parse_line(s);
    ASSERT_TRUE(l) << s;
    if (l->kind == "INIT") continue;
    ASSERT_EQ(l->kind, "MSG") << s;
    int w = -1, n = -1;
    ASSERT_EQ(sscanf(l->rest.c_str(), "w%d n%d", &w, &n), 2) << s;
    ASSERT_EQ(l->rest, payload(w, n)) << s;
    ASSERT_EQ(n, next[w]) << s;
    next[w] = n + 1;
    if (n == 0) ids[w] = (*l).*id;
    ASSERT_EQ((*l).*id, ids[w]) << s;
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(writers * perWriter));
  for (int w = 0; w < writers; ++w) EXPECT_EQ(next[w], perWriter) << w;
  // Two writers that showed the same id would make this set smaller than the map.
  std::set<std::string> distinct;
  for (const auto &[w, v] : ids) distinct.insert(v);
  EXPECT_EQ(distinct.size(), ids.size());
}

TEST_F(Trace, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 400;
  const std::string file = dir_.file("threads.trace");
  trace_to(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The writer's number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) LogMessage(kMod, kSrc, n, payload(t, n).c_str());
    });
  }
  for (std::thread &t : threads) t.join();
  expect_intact(file, kThreads, kLines, &Line::tid);
}

TEST_F(Trace, LinesOfManyProcessesAppendingNeverInterleave) {
#ifdef _WIN32
  // Seen with strace: Wine 8.0 opens the file without O_APPEND and writes
  // each line with pwrite at the end it last saw, so that two processes
  // write over each other's lines.
  GTEST_SKIP() << "Wine deviates from the platform's documented behaviour: a write through a handle opened "
                  "for appending only is no atomic append across processes";
#endif
  constexpr int kProcs = 4, kLines = 300;
  const std::string file = dir_.file("procs.trace");
  trace_to(file);
#ifdef _WIN32
  std::vector<HANDLE> children;
  for (int p = 0; p < kProcs; ++p) {
    const HANDLE child = start_child("append " + std::to_string(p) + " " + std::to_string(kLines));
    ASSERT_NE(child, nullptr);
    children.push_back(child);
  }
  for (HANDLE child : children) EXPECT_EQ(wait_child(child), 0);
#else
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < kLines; ++n) LogMessage(kMod, kSrc, n, payload(p, n).c_str());
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
#endif
  expect_intact(file, kProcs, kLines, &Line::pid);
}

// ---- The optional calls: asking whether a module is traced, holding lines ----------

struct ActiveCase {
  const char *what;
  std::string ini;   // configuration text ("" none); File= goes to the test's file
  bool environment;  // VAZURIV_TRACE set
  bool capture;
  const char *module;
  bool active;
};

TEST_F(Trace, ActiveAnswersWhetherAModulesCallsAreKept) {
  const ActiveCase cases[] = {
      {"off", "", false, false, "DUVUREVI.DLL", false},
      {"capture while off", "", false, true, "DUVUREVI.DLL", true},
      {"environment", "", true, false, "ANY", true},
      {"configured module", "[Trace]\nEnabled=1\nModules=RADADERAZ\n", false, false, "radaderaz", true},
      {"module not configured", "[Trace]\nEnabled=1\nModules=RADADERAZ\n", false, false, "DUVUREVI.DLL",
       false},
      {"not configured, capture", "[Trace]\nEnabled=1\nModules=RADADERAZ\n", false, true, "DUVUREVI.DLL",
       true},
      {"not configured, environment", "[Trace]\nEnabled=1\nModules=RADADERAZ\n", true, false, "DUVUREVI.DLL",
       true},
      {"disabled", "[Trace]\nEnabled=0\n", false, false, "RADADERAZ", false},
  };
  int n = 0;
  for (const ActiveCase &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_.file("active" + std::to_string(n) + ".trace");
    std::string path = dir_.file("none.ini");
    if (!c.ini.empty()) path = ini(c.ini + "File=" + file + "\n", "active" + std::to_string(n) + ".ini");
    ++n;
    if (c.environment) put_env("VAZURIV_TRACE", file.c_str());
    LogInit("RADADERAZ", kSrc, 1, path.c_str());
    if (c.capture) vazuriv::capture_begin();
    errno = EXDEV;
    EXPECT_EQ(LogActive(c.module) != 0, c.active);
    EXPECT_EQ(errno, EXDEV);
    reset();
  }
}

TEST_F(Trace, HeldLinesAreWrittenAtReleaseInOrder) {
  const std::string file = dir_.file("held.trace");
  trace_to(file);
  auto rests = [&] {
    std::vector<std::string> out;
    for (const std::string &l : read_lines(file)) out.push_back(parse_line(l)->rest);
    return out;
  };
  LogHold();
  LogMessage(kMod, kSrc, 1, "one");
  LogValue(kMod, kSrc, 2, "two", "%d", 2);
  EXPECT_EQ(rests().size(), 1u);  // the INIT line only
  // A nested hold: its release writes what is held, and holding goes on
  // until the outer one is released.
  LogHold();
  LogMessage(kMod, kSrc, 3, "three");
  // The inner release also writes the two lines held since the outer LogHold, in the order they
  // were traced.
  LogRelease();
  EXPECT_EQ(rests(), (std::vector<std::string>{"config=(null)", "one", "two=2", "three"}));
  LogMessage(kMod, kSrc, 4, "four");
  // Still four lines: the outer hold is in force, so "four" waits for its release.
  EXPECT_EQ(rests().size(), 4u);
  LogRelease();
  EXPECT_EQ(rests().back(), "four");
  // Without a hold every line is written at once; a release too many is
  // harmless.
  LogRelease();
  LogMessage(kMod, kSrc, 5, "five");
  EXPECT_EQ(rests().back(), "five");
}

// Keeps every byte, newlines included, so that sizes and offsets in the result match those of the
// file.
std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Trace, HeldLinesGoOutAsWholeLinesBefore4KiBWait) {
  const std::string file = dir_.file("full.trace");
  trace_to(file);
  // About 20 KB in all, several times the 4 KiB that may wait, so some lines have to reach the
  // file before the release.
  constexpr int kLines = 40;  // about 500 bytes each
  std::vector<size_t> sizes;  // of the file after each line
  LogHold();
  for (int n = 0; n < kLines; ++n) {
    LogMessage(kMod, kSrc, n, payload(n % 7, n).c_str());
    // Measured while the hold is on, so this shows what the library wrote of its own accord.
    sizes.push_back(read_all(file).size());
  }
  LogRelease();
  const std::string all = read_all(file);
  std::vector<size_t> ends;  // end of each line in the file
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\n') ends.push_back(i + 1);
  ASSERT_EQ(ends.size(), static_cast<size_t>(kLines) + 1);  // after the INIT line
  for (int n = 0; n < kLines; ++n) {
    SCOPED_TRACE(n);
    // What reached the file ends at a line's end, and less than 4 KiB of
    // what was traced waits.
    EXPECT_TRUE(std::find(ends.begin(), ends.end(), sizes[n]) != ends.end() || sizes[n] == ends[0]);
    // ends[n + 1] is where line n ends in the finished file. If that is 7200 and the file held
    // 3900 bytes just after the call, 3300 were waiting. The subtraction is unsigned, so a file
    // longer than expected wraps to a huge number and fails as well.
    EXPECT_LT(ends[n + 1] - sizes[n], 4096u);
  }
  EXPECT_GT(sizes.back(), ends[0]);  // not everything waited for the release
  const std::vector<std::string> lines = read_lines(file);
  for (int n = 0; n < kLines; ++n) EXPECT_EQ(parse_line(lines[n + 1])->rest, payload(n % 7, n));
}

TEST_F(Trace, HeldLinesAppearOnceAcrossAFork) {
#ifdef _WIN32
  GTEST_SKIP() << "no fork under the platform: a new process shares nothing it could hold twice";
#else
  const std::string file = dir_.file("fork.trace");
  trace_to(file);
  LogHold();
  LogMessage(kMod, kSrc, 1, "held by the parent");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child holds nothing: its line is written at once, and its exit
    // leaves nothing of its parent's behind.
    LogMessage(kMod, kSrc, 2, "from the child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  LogRelease();
  std::vector<std::string> rests;
  for (const std::string &l : read_lines(file)) rests.push_back(parse_line(l)->rest);
  EXPECT_EQ(rests, (std::vector<std::string>{"config=(null)", "held by the parent", "from the child"}));
#endif
}

// A process traces calls of 50 held lines each and reports every one it has
// released; it is killed after some calls, or in the middle of one.
TEST_F(Trace, KilledBetweenCallsLosesNoLineAndInOneOnlyItsTail) {
  for (const bool midCall : {false, true}) {
    SCOPED_TRACE(midCall ? "killed in a call" : "killed between calls");
    const std::string file = dir_.file(midCall ? "mid.trace" : "between.trace");
    trace_to(file);
    constexpr int kCalls = kKillCalls, kLines = kKillLines;
#ifdef _WIN32
    // The child reports into a file; it is killed once every report came.
    const std::string reports = dir_.file(midCall ? "mid.reports" : "between.reports");
    const HANDLE child = start_child("calls " + std::to_string(midCall ? 1 : 0) + " " + reports);
    ASSERT_NE(child, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto reported = [&] {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(reports, ec);
      return ec ? 0 : size;
    };
    while (reported() < kCalls * sizeof(int) && std::chrono::steady_clock::now() < until) Sleep(5);
    ASSERT_EQ(reported(), kCalls * sizeof(int));
    TerminateProcess(child, 9);
    wait_child(child);
#else
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      traced_calls(
          midCall,
          [&](int call) {
            if (write(report[1], &call, sizeof call) != sizeof call) _exit(1);
          },
          [] { pause(); });
    }
    close(report[1]);
    int call = -1;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(read(report[0], &call, sizeof call), 4);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(report[0]);
#endif
    reset();

    // Every line of every call that returned, in order; of the call that was
    // cut, whole lines only and fewer than 4 KiB of them lost.
    const std::string all = read_all(file);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
    const std::vector<std::string> lines = read_lines(file);
    size_t index = 0;
    std::string linePid, lineTid;
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::optional<Line> l = parse_line(lines[i]);
      ASSERT_TRUE(l) << lines[i];
      if (l->kind == "INIT") continue;  // a child started anew reads its setting
      ASSERT_EQ(l->rest, payload(static_cast<int>(index / kLines) % 5, static_cast<int>(index))) << lines[i];
      linePid = l->pid;
      lineTid = l->tid;
      ++index;
    }
    if (!midCall) {
      EXPECT_EQ(index, static_cast<size_t>(kCalls * kLines));
    } else {
      // The lines lost, as long as they would have been in the file.
      EXPECT_GE(index, static_cast<size_t>((kCalls - 1) * kLines));
      size_t lost = 0;
      for (size_t n = index; n < static_cast<size_t>(kCalls * kLines); ++n) {
        const std::string where = std::string(kSrc) + ":" + std::to_string(n % kLines);
        lost += 28 + linePid.size() + 1 + lineTid.size() + 1 + std::strlen(kMod) + 1 + where.size() + 5 +
                payload(static_cast<int>(n / kLines) % 5, static_cast<int>(n)).size() + 1;
      }
      EXPECT_LT(lost, 4096u);
    }
  }
}

}  // namespace
