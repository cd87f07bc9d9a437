// The tool's operating-system services on POSIX systems.
#ifndef _WIN32

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli.h"
#include "ffd.h"
#include "os.h"

// Carries out the tool's system services with POSIX calls and a few Linux ones (/proc/self/exe,
// getdents64). Most functions wrap one call and keep no state. The exception is signals and
// temporary folders: note_temp_folder fills a fixed table and installs a handler that empties the
// folders and lets the signal end the process, while catch_stop_signals replaces that handler with
// one that only notes the signal.
extern char **environ;

#ifndef KELWAV_INSTALLED_LIBDIR_REL
#define KELWAV_INSTALLED_LIBDIR_REL "../lib"
#endif

namespace kelwav::os {

void *load_library(const std::string &path, std::string &why) {
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror() clears its message when read, so it is called once and the result kept.
    const char *e = dlerror();
    why = e ? e : "unknown error";
  }
  return lib;
}

void *find_symbol(void *library, const char *name) { return dlsym(library, name); }

void unload_library(void *library) { dlclose(library); }

std::vector<std::string> driver_candidates() {
  const std::string dir = executable_dir();
  // With the default "../lib" the first two paths are the same. They are not normalised, and
  // print_version compares them as text: /usr/bin/../lib does not match /usr/lib.
  return {dir + "/../lib/" FFD_LIBRARY_NAME_LINUX,
          dir + "/" KELWAV_INSTALLED_LIBDIR_REL "/" FFD_LIBRARY_NAME_LINUX, dir + "/" FFD_LIBRARY_NAME_LINUX};
}

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

bool is_readable(const std::string &path) { return ::access(path.c_str(), R_OK) == 0; }

std::string make_temp_dir(const char *prefix) {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the unique part over the six X in place, so it needs a writable, terminated
  // buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    throw ToolError(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  return buf.data();
}

const char *temp_dir_variable() { return "TMPDIR"; }

std::optional<std::string> get_env(const char *name) {
  const char *v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

void unset_env(const char *name) { unsetenv(name); }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

void use_binary_stdio() {
  // POSIX streams never translate line ends.
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO); }

long read_input(void *buffer, size_t n) { return static_cast<long>(::read(STDIN_FILENO, buffer, n)); }

namespace {
volatile sig_atomic_t g_stopSignal = 0;
void note_stop(int sig) { g_stopSignal = sig; }
}  // namespace

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_stop;
  sigemptyset(&sa.sa_mask);
  // read_input then gives -1 with EINTR, and the caller can look at stop_signal().
  sa.sa_flags = 0;  // no SA_RESTART: a read that waits for input returns
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int stop_signal() { return g_stopSignal; }

namespace {

// The folders to remove, as fixed buffers: the signal handler reads them.
constexpr size_t kMaxTempFolders = 4;
char g_tempFolders[kMaxTempFolders][4096];
volatile sig_atomic_t g_tempFolderUsed[kMaxTempFolders] = {};

// Removes a folder and the files in it with system calls alone, which a
// signal handler may make (the folders hold files, no subfolders).
void remove_flat_folder(const char *folder) {
  // The entries are unlinked relative to this descriptor, so the handler has no paths to build.
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        // Laid out as the kernel's getdents64 record; the name starts at byte 19 and runs on past
        // name[1] to its terminator.
        struct Entry {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const Entry *e = reinterpret_cast<const Entry *>(buf + off);
        if (!(e->name[0] == '.' && (e->name[1] == '\0' || (e->name[1] == '.' && e->name[2] == '\0'))))
          ::unlinkat(fd, e->name, 0);
        // Records vary in length, so each one states where the next begins.
        off += e->reclen;
      }
    }
    ::close(fd);
  }
  ::rmdir(folder);
}

void remove_noted_folders() {
  for (size_t i = 0; i < kMaxTempFolders; ++i)
    if (g_tempFolderUsed[i]) {
      remove_flat_folder(g_tempFolders[i]);
      g_tempFolderUsed[i] = 0;
    }
}

// With the default action back, the raised signal ends the process, and its parent sees a death by
// signal, not a normal exit.
void remove_and_stop(int sig) {
  remove_noted_folders();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void note_temp_folder(const std::string &folder) {
  // A path that does not fit with its terminator is not noted, nor is a folder when all slots are
  // taken; the signal handler then leaves it in place.
  if (folder.size() >= sizeof g_tempFolders[0]) return;
  for (size_t i = 0; i < kMaxTempFolders; ++i) {
    if (g_tempFolderUsed[i]) continue;
    std::memcpy(g_tempFolders[i], folder.c_str(), folder.size() + 1);
    // Set after the name is copied, because the handler reads any slot marked as used.
    g_tempFolderUsed[i] = 1;
    // Unless a take already notes the signals (it ends by itself and its
    // destructors remove the folders); a signal the process ignores (a
    // background job's SIGINT) stays ignored.
    struct sigaction sa {};
    sa.sa_handler = remove_and_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM}) {
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      if (old.sa_handler != note_stop && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
    }
    return;
  }
}

void forget_temp_folder(const std::string &folder) {
  for (size_t i = 0; i < kMaxTempFolders; ++i)
    if (g_tempFolderUsed[i] && folder == g_tempFolders[i]) g_tempFolderUsed[i] = 0;
}

void remove_temp_folders() { remove_noted_folders(); }

std::optional<unsigned long long> free_space(const std::string &folder) {
  struct statvfs st {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes.
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

bool may_create_in(const std::string &folder) {
  return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

bool may_open(const std::string &path, bool write) {
  return ::access(path.c_str(), write ? R_OK | W_OK : R_OK) == 0;
}

std::optional<std::string> find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // An empty part of PATH means the current folder, and <= lets a trailing colon count as one:
  // "/a::/b" tries /a, "." and /b in turn.
  while (start <= p.size()) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string cand = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

RunResult run_program(const std::vector<std::string> &args) {
  RunResult r;
  if (args.empty()) return r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc == 0) {
    // The parent's write end is closed by now, or read would never see the end of the output.
    // Reading comes before waitpid because a child with a full pipe would wait for a reader and
    // not exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    int st = 0;
    // A child killed by a signal leaves status at -1, but the output read so far is kept.
    if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  }
  ::close(fds[0]);
  return r;
}

}  // namespace kelwav::os

#endif  // !_WIN32
