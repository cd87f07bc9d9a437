// ffd_session - a scripted host of the driver. It loads the driver library
// as a host does, runs the commands read from standard input against one
// open file, and prints one line per command with the results and the
// values it got back. The same script run on two platforms must give the
// same transcript and leave the same files, so nothing platform-specific
// (handles, addresses, full paths) is printed.
//
//   ffd_session WORKDIR < script
//
// Commands (names are relative to WORKDIR; '#' starts a comment line):
//   create NAME TAG CHANNELS RATE AVGBYTES BLOCKALIGN BITS
//   open NAME rw|ro            open an existing file
//   encrypt VALUE              ask for the encrypted form in this process
//   write insert|overwrite BYTES SEED
//   read BYTES                 grant and read; prints the bytes' hash
//   seek POS | delete BYTES | undo | store | restore | close
//   saveas NAME | warn SECONDS
//   state                      position, lengths, sizes, format
//   download                   the download length
//   file NAME                  size and hash of a file, or "missing"
//   abandon                    end the process at once, without closing
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "ffd.h"

namespace {

const FFD_FUNCTION_TABLE *g_table = nullptr;
std::string g_dir;

std::string exe_dir() {
#ifdef _WIN32
  char buf[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string p(buf, n < sizeof buf ? n : 0);
  return p.substr(0, p.find_last_of("\\/"));
#else
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
#endif
}

// The library beside the program (Windows) or in ../lib (our build tree).
bool load_driver() {
#ifdef _WIN32
  HMODULE lib = LoadLibraryA((exe_dir() + "\\" FFD_LIBRARY_NAME_WINDOWS).c_str());
  if (!lib) return false;
  g_table = reinterpret_cast<const FFD_FUNCTION_TABLE *>(
      reinterpret_cast<void *>(GetProcAddress(lib, FFD_FUNCTION_TABLE_SYMBOL)));
#else
  const char *env = std::getenv("FFD_SESSION_DRIVER");
  const std::string path = env && *env ? env : exe_dir() + "/../lib/" FFD_LIBRARY_NAME_LINUX;
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  g_table = static_cast<const FFD_FUNCTION_TABLE *>(dlsym(lib, FFD_FUNCTION_TABLE_SYMBOL));
#endif
  return g_table != nullptr;
}

// A Unix path given to the Windows program names the same folder through
// Wine's drive Z:.
std::string native_dir(std::string d) {
#ifdef _WIN32
  if (!d.empty() && d[0] == '/') d = "Z:" + d;
  for (char &c : d)
    if (c == '/') c = '\\';
  while (d.size() > 3 && d.back() == '\\') d.pop_back();
  return d + "\\";
#else
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/";
#endif
}

std::string in_dir(const std::string &name) { return g_dir + name; }

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Audio of a given seed: the same bytes on every platform.
std::vector<uint8_t> audio(uint32_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

void set_env(const char *name, const std::string &value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

unsigned long process_id() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

[[noreturn]] void end_at_once() {
  std::fflush(stdout);
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 0);
#endif
  _exit(0);
}

void FFDCALL on_callback(void *, uint32_t uMsg, uintptr_t dwUser, uintptr_t, uintptr_t) {
  std::printf("  callback msg=%u user=%" PRIuPTR "\n", uMsg, dwUser);
}

struct Session {
  FFD_HANDLE h = nullptr;

  std::string r(FFD_RESULT v) { return std::to_string(v); }

  FFD_CALLBACK_PARAMS callback() {
    FFD_CALLBACK_PARAMS p{};
    p.hDriver = reinterpret_cast<void *>(static_cast<uintptr_t>(0x1234));
    p.dwCallback = reinterpret_cast<uintptr_t>(&on_callback);
    p.dwUser = 77;
    return p;
  }

  std::string create_or_open(const std::string &name, uint32_t access, uint32_t creation,
                             FFD_OPEN_INFO *info) {
    FFD_RESULT err = 0xDEAD;
    h = g_table->FFDCreateFile(in_dir(name).c_str(), access, creation, info, callback(), &err, nullptr);
    return r(err) + (h ? " handle" : " null");
  }

  std::string state() {
    uint32_t pos = 0xFFFFFFFF, len = 0xFFFFFFFF, size = 0xFFFFFFFF;
    std::ostringstream o;
    o << "pos=" << r(g_table->FFDGetCurrentPos(h, &pos)) << "/" << pos;
    o << " len=" << r(g_table->FFDGetSoundDataLength(h, &len)) << "/" << len;
    o << " filesize=" << r(g_table->FFDGetDictationFileSize(h, &size)) << "/" << size;
    uint8_t wfx[64] = {};
    o << " wfx=" << r(g_table->FFDGetWfx(h, wfx, sizeof wfx)) << "/" << hex(wfx, 20);
    char name[260] = {};
    o << " name=" << r(g_table->FFDGetFileName(h, name, sizeof name)) << "/" << name;
    FFD_AUDIO_INFO ai{};
    o << " info=" << r(g_table->FFDGetAudioInfo(h, &ai, sizeof ai)) << "/"
      << hex(reinterpret_cast<const uint8_t *>(&ai), sizeof ai);
    return o.str();
  }

  std::string read(uint32_t bytes) {
    FFD_READ_HANDLE *rh = nullptr;
    const FFD_RESULT g = g_table->FFDGetSizeOfData(h, bytes, &rh);
    std::ostringstream o;
    o << "grant=" << g;
    if (g != FFD_NOERROR || !rh) return o.str();
    o << " granted=" << rh->RealSizeInBytes << " start=" << rh->RealStartPos << " end=" << rh->RealEndPos;
    std::vector<uint8_t> buf(bytes ? bytes : 1, 0xA5);
    const FFD_RESULT rd = g_table->FFDReadData(h, rh, bytes, buf.data());
    o << " read=" << rd << " delivered=" << rh->RealSizeInBytes << " valid=" << rh->ValidSizeInBytes;
    if (rd == FFD_NOERROR) {
      const size_t n = rh->RealSizeInBytes <= buf.size() ? rh->RealSizeInBytes : buf.size();
      char b[20];
      std::snprintf(b, sizeof b, "%016" PRIx64, fnv1a(buf.data(), n));
      o << " hash=" << b;
    }
    return o.str();
  }

  static std::string file(const std::string &name) {
    std::ifstream in(in_dir(name), std::ios::binary);
    if (!in) return "missing";
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    char s[20];
    std::snprintf(s, sizeof s, "%016" PRIx64, fnv1a(b.data(), b.size()));
    return "size=" + std::to_string(b.size()) + " hash=" + s;
  }

  // Runs one command; returns what it printed after "->".
  std::string run(const std::string &cmd, std::istringstream &a) {
    if (cmd == "create") {
      std::string name;
      unsigned tag, ch, rate, avg, align, bits;
      a >> name >> tag >> ch >> rate >> avg >> align >> bits;
      FFD_OPEN_INFO info{static_cast<uint16_t>(tag),   static_cast<uint16_t>(ch),  rate, avg,
                         static_cast<uint16_t>(align), static_cast<uint16_t>(bits)};
      return create_or_open(name, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info);
    }
    if (cmd == "open") {
      std::string name, mode;
      a >> name >> mode;
      return create_or_open(name, mode == "ro" ? FFD_ACCESS_READ : FFD_ACCESS_READWRITE, FFD_OPEN_EXISTING,
                            nullptr);
    }
    if (cmd == "encrypt") {
      std::string value;
      a >> value;
      set_env("FCF85A12-B12C-8190-EA4D-0D77C126EC27", std::to_string(process_id()) + "_" + value);
      return "set";
    }
    if (cmd == "write") {
      std::string method;
      uint32_t bytes = 0, seed = 0;
      a >> method >> bytes >> seed;
      const std::vector<uint8_t> data = audio(bytes, seed);
      const uint32_t m = method == "overwrite" ? FFD_METHOD_OVERWRITE : FFD_METHOD_INSERT;
      return r(g_table->FFDWriteData(h, m, bytes, data.empty() ? nullptr : data.data()));
    }
    if (cmd == "read") {
      uint32_t bytes = 0;
      a >> bytes;
      return read(bytes);
    }
    if (cmd == "seek") {
      uint32_t pos = 0, reached = 0xFFFFFFFF;
      a >> pos;
      const FFD_RESULT res = g_table->FFDAudioSeek(h, pos, &reached);
      return r(res) + " reached=" + std::to_string(reached);
    }
    if (cmd == "delete") {
      uint32_t bytes = 0;
      a >> bytes;
      return r(g_table->FFDDeleteData(h, bytes));
    }
    if (cmd == "undo") return r(g_table->FFDUndoLast(h));
    if (cmd == "store") return r(g_table->FFDStoreActualFileStatus(h));
    if (cmd == "restore") return r(g_table->FFDRestoreFileStatus(h));
    if (cmd == "saveas") {
      std::string name;
      a >> name;
      return r(g_table->FFDSaveAs(h, in_dir(name).c_str()));
    }
    if (cmd == "warn") {
      uint32_t s = 0;
      a >> s;
      return r(g_table->FFDSetDiskspaceWarningTime(h, s));
    }
    if (cmd == "close") {
      const FFD_RESULT res = g_table->FFDClose(h);
      h = nullptr;
      return r(res);
    }
    if (cmd == "state") return state();
    if (cmd == "download") {
      uint32_t dl = 0xFFFFFFFF;
      const FFD_RESULT res = g_table->FFDGetDownloadLength(h, &dl);
      return r(res) + " length=" + std::to_string(dl);
    }
    if (cmd == "file") {
      std::string name;
      a >> name;
      return file(name);
    }
    if (cmd == "abandon") end_at_once();
    return "unknown command";
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ffd_session WORKDIR < script\n");
    return 2;
  }
  g_dir = native_dir(argv[1]);
  if (!load_driver()) {
    std::fprintf(stderr, "ffd_session: cannot load the driver\n");
    return 1;
  }
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // the same bytes as elsewhere: "\n", not "\r\n"
#endif
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);
  Session s;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream a(line);
    std::string cmd;
    a >> cmd;
    std::printf("%s\n", line.c_str());
    const std::string out = s.run(cmd, a);
    std::printf("  -> %s\n", out.c_str());
  }
  return 0;
}
