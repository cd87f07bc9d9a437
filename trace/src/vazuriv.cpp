/*
 * vazuriv.cpp - the trace library VAZURIV: the seven calls and the capture
 * for tests.
 *
 * The trace is off until one of these turns it on:
 *
 * - The configuration file handed to LogInit (the driver hands
 *   "<system dir>\RADADERAZ.INI"; a '\' is read as '/' when the path with it
 *   does not exist). A missing or unreadable file means off. Keys, in section
 *   [Trace]; section and key names ignore case, ';' and '#' start comments:
 *     Enabled=1              1, yes, true or on turn the trace on; anything
 *                            else, or no Enabled key, leaves it off
 *     File=/var/log/duvurevi.trace
 *                            the trace file, appended to; "stderr" or "-"
 *                            mean standard error (also when File is missing
 *                            or empty); a relative path is taken from the
 *                            directory of the configuration file
 *     Modules=RADADERAZ,DUVUREVI.DLL
 *                            the modules traced, separated by ',', ';' or
 *                            blanks, compared without case; "*", an empty
 *                            value or no Modules key mean every module
 *   The configuration applies to every module, also to one whose LogInit had
 *   no configuration path; the last LogInit with a path decides. The parse
 *   is kept per path and reused while the file's identity, size and time of
 *   change stay the same, so a LogInit per opened file costs one stat.
 *
 * - The environment variable VAZURIV_TRACE, read when the library is loaded
 *   and again by every LogInit: a non-empty value is a trace file ("stderr"
 *   or "-" for standard error) that receives every module, whatever the
 *   configuration file says.
 *
 * Each line (at most 4096 bytes, control characters escaped as \xNN):
 *   2024-05-01T12:34:56.123456Z <pid> <tid> <module> <file>:<line> <KIND> <rest>
 * with KIND and rest:
 *   INIT config=<path>    ENTER <text>    MSG <text>    WARN <text>
 *   PARAM <name>=<value>  VALUE <name>=<value>         ERROR code=<decimal> <text>
 *
 * When the trace is off, every call costs one relaxed atomic load. A call
 * never raises, keeps errno, never calls the platform layer, and drops its
 * line when the trace file cannot be written.
 *
 * Three optional calls, exported by name, serve a driver that looks them
 * up: LogActive tells whether a module's calls are written or captured now,
 * so a long dump can be left out while they are not; LogHold and LogRelease
 * bracket a driver call, and the lines in between are written together,
 * 4 KiB at most per write, the rest at LogRelease (while the trace is off
 * the two are an atomic operation each). Without a hold every line is one
 * write. A forked child starts without holds (what its parent held
 * is written before the fork), and lines still held when the library is
 * unloaded or the process exits are written then.
 */
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "vazuriv_internal.h"

using namespace vazuriv::detail;
using vazuriv::Kind;
using vazuriv::Record;

namespace {

// True while anything can receive a line: a trace file or a capture.
constinit std::atomic<bool> g_on{false};

// LogHold calls not yet released. Counted without the lock, so that a
// driver call costs two atomic operations while the trace is off.
constinit std::atomic<int> g_holds{0};

// What tells one version of a configuration file from another: the file's
// identity, size and time of change.
struct FileStamp {
  uint64_t volume = 0;
  uint64_t index = 0;
  int64_t size = 0;
  int64_t mtimeNanos = 0;
  bool operator==(const FileStamp &) const = default;
};

struct CachedConfig {
  bool exists = false;
  FileStamp stamp;
  Config config;
};

struct State {
  std::mutex mutex;  // guards everything below, and formatting with writing
  std::map<std::string, CachedConfig> configs;
  Config config;         // the configuration in force
  std::string envTrace;  // VAZURIV_TRACE, empty when unset
  Sink sink;
  bool capturing = false;
  std::vector<Record> records;
};

// Process and thread ids, asked once (each is a system call); a fork
// clears both in the child.
std::atomic<pid_t> g_pid{0};
thread_local pid_t t_tid = 0;

pid_t current_pid() {
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
#ifdef _WIN32
    p = static_cast<pid_t>(GetCurrentProcessId());
#else
    p = ::getpid();
#endif
    g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

pid_t current_tid() {
#ifdef _WIN32
  if (t_tid == 0) t_tid = static_cast<pid_t>(GetCurrentThreadId());
#else
  if (t_tid == 0) t_tid = ::gettid();
#endif
  return t_tid;
}

// Never destroyed: calls made while the process exits (library detach
// traces) must still find it.
State &state() {
  static State *s = new State;
  return *s;
}

// Keeps errno, and on Windows also the thread's last error, which the
// driver reads after a failed call that it traces first.
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() {
    errno = saved_;
#ifdef _WIN32
    SetLastError(savedLastError_);
#endif
  }
  ErrnoGuard(const ErrnoGuard &) = delete;
  ErrnoGuard &operator=(const ErrnoGuard &) = delete;

 private:
  int saved_;
#ifdef _WIN32
  DWORD savedLastError_ = GetLastError();
#endif
};

// The stamp of a regular file; false when there is none.
bool stamp_of(const std::string &path, FileStamp &out) {
#ifdef _WIN32
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(h);
  if (!ok) return false;
  out.volume = info.dwVolumeSerialNumber;
  out.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  out.mtimeNanos = static_cast<int64_t>(((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                         info.ftLastWriteTime.dwLowDateTime) *
                                        100);
  return true;
#else
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.volume = static_cast<uint64_t>(st.st_dev);
  out.index = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<int64_t>(st.st_size);
  out.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
#endif
}

std::string dir_of(const std::string &path) {
#ifdef _WIN32
  const size_t slash = path.find_last_of("/\\");
#else
  const size_t slash = path.rfind('/');
#endif
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

constexpr size_t kMaxConfigBytes = 64 * 1024;

std::string read_small_file(const std::string &path) {
  std::string text;
#ifdef _WIN32
  FILE *f = std::fopen(path.c_str(), "rb");
#else
  FILE *f = std::fopen(path.c_str(), "rbe");
#endif
  if (!f) return text;
  char buf[4096];
  size_t n;
  while (text.size() < kMaxConfigBytes && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The configuration of the file at configPath, parsed again only when the
// file changed since the last time.
const Config &load_config(State &s, const char *configPath) {
  const std::string path = config_path_on_disk(configPath);
  CachedConfig &c = s.configs[path];
  FileStamp stamp;
  if (!stamp_of(path, stamp)) {
    c = CachedConfig();
    return c.config;
  }
  if (c.exists && c.stamp == stamp) return c.config;
  c.exists = true;
  c.stamp = stamp;
  c.config = parse_config(read_small_file(path), dir_of(path));
  return c.config;
}

void read_environment(State &s) {
  const char *env = std::getenv("VAZURIV_TRACE");
  s.envTrace = env ? env : "";
}

// Publishes whether anything listens.
void publish(State &s) { g_on.store(s.capturing || s.sink.active(), std::memory_order_relaxed); }

// Chooses the trace file from the environment and the configuration.
void reconfigure(State &s) {
  if (!s.envTrace.empty()) s.sink.choose(s.envTrace);
  else s.sink.choose(s.config.enabled ? s.config.file : std::string());
  publish(s);
}

std::string str(const char *s) { return s ? s : ""; }

void emit_locked(State &s, const Event &e) {
  if (s.capturing) {
    Record r{e.kind, str(e.module), str(e.file), e.line, str(e.text), str(e.name), str(e.value), e.code};
    if (e.kind == Kind::Warning && e.label && *e.label) r.text = str(e.label) + ": " + r.text;
    s.records.push_back(std::move(r));
  }
  if (s.sink.active() && (!s.envTrace.empty() || module_selected(s.config, e.module))) {
    s.sink.hold(g_holds.load(std::memory_order_relaxed) > 0);
    char line[kMaxLine];
    const size_t len = format_line(e, now_micros(), current_pid(), current_tid(), line);
    s.sink.write_line(line, len);
  }
}

__attribute__((noinline)) void emit(const Event &e) {
  ErrnoGuard keepErrno;
  try {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    emit_locked(s, e);
  } catch (...) {
    // Tracing never disturbs the caller.
  }
}

__attribute__((noinline)) void emit_value(Kind kind, const char *module, const char *file, int line,
                                          const char *name, const char *format, va_list ap) {
  ErrnoGuard keepErrno;
  FormattedValue value;
  format_value(format, ap, value);
  Event e;
  e.kind = kind;
  e.module = module;
  e.file = file;
  e.line = line;
  e.name = name;
  e.value = value.text;
  emit(e);
}

Event make_event(Kind kind, const char *module, const char *file, int line, const char *text) {
  Event e;
  e.kind = kind;
  e.module = module;
  e.file = file;
  e.line = line;
  e.text = text;
  return e;
}

#ifndef _WIN32
// A fork while another thread holds the lock would leave the child's copy
// locked for ever. Held lines are written first, so that they appear once.
void before_fork() {
  State &s = state();
  s.mutex.lock();
  s.sink.flush();
}
void after_fork_parent() { state().mutex.unlock(); }
void after_fork_child() {
  g_pid.store(0, std::memory_order_relaxed);
  t_tid = 0;
  State &s = state();
  g_holds.store(0, std::memory_order_relaxed);
  s.sink.discard();
  s.sink.hold(false);
  s.mutex.unlock();
}
#endif

__attribute__((constructor)) void on_load() {
  try {
    State &s = state();
#ifndef _WIN32
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
#endif
    std::lock_guard<std::mutex> lock(s.mutex);
    read_environment(s);
    reconfigure(s);
  } catch (...) {
  }
}

// Lines still held at exit or unload are written. A thread that holds the
// lock at exit keeps them: waiting for it could hang the exit.
__attribute__((destructor)) void on_unload() {
  ErrnoGuard keepErrno;
  State &s = state();
  if (!s.mutex.try_lock()) return;
  s.sink.flush();
  s.mutex.unlock();
}

}  // namespace

extern "C" {

void LogInit(const char *module, const char *file, int line, const char *configPath) {
  ErrnoGuard keepErrno;
  try {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (configPath) s.config = load_config(s, configPath);
    read_environment(s);
    reconfigure(s);
    emit_locked(s, make_event(Kind::Init, module, file, line, configPath));
  } catch (...) {
  }
}

void LogEnter(const char *module, const char *file, int line, const char *text) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  emit(make_event(Kind::Enter, module, file, line, text));
}

void LogParam(const char *module, const char *file, int line, const char *name, const char *format, ...) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, format);
  emit_value(Kind::Param, module, file, line, name, format, ap);
  va_end(ap);
}

void LogWarning(const char *module, const char *file, int line, const char *label, const char *text) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  Event e = make_event(Kind::Warning, module, file, line, text);
  e.label = label;
  emit(e);
}

void LogMessage(const char *module, const char *file, int line, const char *text) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  emit(make_event(Kind::Message, module, file, line, text));
}

void LogValue(const char *module, const char *file, int line, const char *name, const char *format, ...) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, format);
  emit_value(Kind::Value, module, file, line, name, format, ap);
  va_end(ap);
}

void LogError(const char *module, const char *file, int line, uint32_t code, const char *text) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  Event e = make_event(Kind::Error, module, file, line, text);
  e.code = code;
  emit(e);
}

int LogActive(const char *module) {
  if (!g_on.load(std::memory_order_relaxed)) return 0;
  ErrnoGuard keepErrno;
  try {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.capturing || (s.sink.active() && (!s.envTrace.empty() || module_selected(s.config, module)));
  } catch (...) {
    return 1;
  }
}

void LogHold(void) { g_holds.fetch_add(1, std::memory_order_relaxed); }

void LogRelease(void) {
  int holds = g_holds.load(std::memory_order_relaxed);
  while (holds > 0 && !g_holds.compare_exchange_weak(holds, holds - 1, std::memory_order_relaxed)) {
  }
  // Nothing is held while nothing listens: the sink writes what it holds
  // before it closes.
  if (!g_on.load(std::memory_order_relaxed)) return;
  ErrnoGuard keepErrno;
  try {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink.flush();
    s.sink.hold(g_holds.load(std::memory_order_relaxed) > 0);
  } catch (...) {
  }
}

}  // extern "C"

namespace vazuriv {

void capture_begin() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.clear();
  s.capturing = true;
  publish(s);
}

std::vector<Record> capture_end() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.capturing = false;
  publish(s);
  std::vector<Record> out;
  out.swap(s.records);
  return out;
}

std::vector<Record> capture_snapshot() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.records;
}

}  // namespace vazuriv
