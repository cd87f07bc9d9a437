// The tool's operating-system services on Windows.
#ifdef _WIN32

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "cli.h"
#include "ffd.h"
#include "os.h"

namespace kelwav::os {

namespace {

// The system's message for an error code, without the line end it carries.
std::string error_text(DWORD code) {
  char buf[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 buf, sizeof buf, nullptr);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) s = "error " + std::to_string(code);
  return s;
}

bool is_file(const std::string &path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// One argument as the C runtime of the started program splits it again:
// quoted when it holds blanks or quotes, backslashes doubled before a quote.
std::string quote_argument(const std::string &a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
  std::string q = "\"";
  size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    q.push_back(c);
  }
  q.append(2 * backslashes, '\\');
  return q + "\"";
}

// An inheritable handle on the null device, for the child's unused streams.
HANDLE open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

void *load_library(const std::string &path, std::string &why) {
  HMODULE lib = LoadLibraryA(path.c_str());
  if (!lib) why = error_text(GetLastError());
  return reinterpret_cast<void *>(lib);
}

void *find_symbol(void *library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unload_library(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::vector<std::string> driver_candidates() {
  // The system looks for a program's libraries beside it first.
  const std::string dir = executable_dir();
  return {dir + "\\" FFD_LIBRARY_NAME_WINDOWS, dir + "\\..\\lib\\" FFD_LIBRARY_NAME_WINDOWS};
}

std::string executable_dir() {
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return ".";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);  // cut short: try a larger buffer
    if (buf.size() > 32768) return ".";
  }
  return std::filesystem::path(buf).parent_path().string();
}

bool is_readable(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string make_temp_dir(const char *prefix) {
  char base[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > sizeof base)
    throw ToolError("cannot make a temporary folder: " +
                    (n ? std::string("the path is too long") : error_text(GetLastError())));
  // The process id and a counter make the name unique among our processes;
  // a folder left behind by another one is stepped over.
  static unsigned counter = GetTickCount();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "%s-%lx%04x", prefix, static_cast<unsigned long>(GetCurrentProcessId()),
                  ++counter & 0xFFFFu);
    const std::string path = std::string(base) + name;
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) throw ToolError("cannot make a temporary folder: " + error_text(err));
  }
  throw ToolError("cannot make a temporary folder: every name is taken");
}

const char *temp_dir_variable() { return "TMP"; }

std::optional<std::string> get_env(const char *name) {
  std::string buf(256, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);  // n is the size needed, its terminating zero included
  }
}

void set_env(const char *name, const std::string &value) {
  // Both copies of the environment: the C runtime's (getenv, shared with
  // the loaded libraries) and the system's (GetEnvironmentVariableA).
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableA(name, value.c_str());
}

void unset_env(const char *name) {
  _putenv_s(name, "");  // an empty value removes the variable
  SetEnvironmentVariableA(name, nullptr);
}

unsigned long process_id() { return GetCurrentProcessId(); }

void use_binary_stdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool stdin_is_terminal() { return _isatty(_fileno(stdin)); }

bool stdout_is_terminal() { return _isatty(_fileno(stdout)); }

bool stderr_is_terminal() { return _isatty(_fileno(stderr)); }

long read_input(void *buffer, size_t n) {
  return _read(_fileno(stdin), buffer, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
}

namespace {
volatile std::sig_atomic_t g_stopSignal = 0;
void note_stop(int sig) {
  g_stopSignal = sig;
  std::signal(sig, note_stop);  // the runtime resets the handler before it calls it
}
}  // namespace

void catch_stop_signals() {
  std::signal(SIGINT, note_stop);
  std::signal(SIGTERM, note_stop);
}

int stop_signal() { return g_stopSignal; }

namespace {
std::vector<std::string> g_tempFolders;
}  // namespace

// Here the folders are removed for a process that leaves a dictation open;
// Ctrl-C still ends the process at once.
void note_temp_folder(const std::string &folder) { g_tempFolders.push_back(folder); }

void forget_temp_folder(const std::string &folder) {
  for (auto it = g_tempFolders.begin(); it != g_tempFolders.end(); ++it)
    if (*it == folder) {
      g_tempFolders.erase(it);
      return;
    }
}

void remove_temp_folders() {
  for (const std::string &f : g_tempFolders) {
    std::error_code ec;
    std::filesystem::remove_all(f, ec);
  }
  g_tempFolders.clear();
}

std::optional<unsigned long long> free_space(const std::string &folder) {
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExA(folder.empty() ? "." : folder.c_str(), &avail, nullptr, nullptr))
    return std::nullopt;
  return avail.QuadPart;
}

bool may_create_in(const std::string &folder) {
  const DWORD a = GetFileAttributesA(folder.empty() ? "." : folder.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_READONLY);
}

bool may_open(const std::string &path, bool write) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(write && (a & FILE_ATTRIBUTE_READONLY));
}

std::optional<std::string> find_program(const std::string &name) {
  const std::optional<std::string> path = get_env("PATH");
  const std::string p = path.value_or("");
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = p.find(';', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      for (const char *ext : {"", ".exe", ".com"}) {
        const std::string cand = dir + "\\" + name + ext;
        if (is_file(cand)) return cand;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

RunResult run_program(const std::vector<std::string> &args) {
  RunResult r;
  if (args.empty()) return r;
  std::string commandLine;
  for (const auto &a : args) {
    if (!commandLine.empty()) commandLine += ' ';
    commandLine += quote_argument(a);
  }

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return r;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);  // only the child's end is inherited
  HANDLE nullIn = open_null(GENERIC_READ), nullErr = open_null(GENERIC_WRITE);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullIn;
  si.hStdOutput = writeEnd;
  si.hStdError = nullErr;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessA(args[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // Our copies of the child's ends: the pipe ends when the child's copy closes.
  CloseHandle(writeEnd);
  if (nullIn != INVALID_HANDLE_VALUE) CloseHandle(nullIn);
  if (nullErr != INVALID_HANDLE_VALUE) CloseHandle(nullErr);
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) r.out.append(buf, n);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) r.status = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(readEnd);
  return r;
}

}  // namespace kelwav::os

#endif  // _WIN32
