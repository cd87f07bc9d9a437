#include "kel_test_util.h"

#include "kel_kelwav_friend.h"

#ifdef _WIN32
#include <windows.h>
#ifdef KEL_PLATFORM_TEST_SEAM
#include "winseam.h"
#endif
#else
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace keltest {

// The tests count platform calls, arm faults at the nth one and cut the
// power there: the checkpoints run where the calls of the test run, at the
// recorded audio's interval. The tests of the flushing thread turn it on.
namespace {
const bool g_bFlushInline = [] {
  CKelwavTestAccess::flush_inline(true);
  return true;
}();
}  // namespace

EncryptionOn::EncryptionOn() {
#ifdef _WIN32
  const std::string value = std::to_string(GetCurrentProcessId()) + "_7";
  SetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, value.c_str());
#else
  setenv(KELWAVE_ENCRYPTION_VARIABLE, (std::to_string(getpid()) + "_7").c_str(), 1);
#endif
}

EncryptionOn::~EncryptionOn() {
#ifdef _WIN32
  SetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, nullptr);
#else
  unsetenv(KELWAVE_ENCRYPTION_VARIABLE);
#endif
}

#ifdef _WIN32
// Under the user's temporary folder; the process id and a counter make the
// name unique, CreateDirectoryA refuses one that exists.
TempDir::TempDir() {
  char base[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathA failed");
  static unsigned counter = 0;
  for (int tries = 0; tries < 1000; ++tries) {
    const std::string p = std::string(base) + "kelwav-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(++counter);
    if (CreateDirectoryA(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("CreateDirectoryA failed");
}
#else
TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kelwav-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

#ifdef _WIN32
std::string TempDir::file(const std::string &name) const { return path_ + "\\" + name; }
#else
std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }
#endif

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // Throws for a missing file, so that it can't pass for an empty one.
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string &path) {
#ifdef _WIN32
  // True for a directory as well as a file, as is the stat below.
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
#endif
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

uint16_t le16(const std::vector<uint8_t> &b, size_t off) {
  b.at(off + 1);  // throws for a field that runs past the bytes
  return kel_get_le16(&b[off]);
}
uint32_t le32(const std::vector<uint8_t> &b, size_t off) {
  b.at(off + 3);
  return kel_get_le32(&b[off]);
}
std::string fourcc(const std::vector<uint8_t> &b, size_t off) {
  return std::string(reinterpret_cast<const char *>(&b.at(off)), 4);
}

#ifdef _WIN32
// DUVUREVI.DLL beside the test program, as a host keeps it beside itself;
// its VAZURIV.DLL is found there too.
Driver::Driver() {
  char exe[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (n == 0 || n >= sizeof exe) throw std::runtime_error("GetModuleFileNameA failed");
  std::string path(exe, n);
  path = path.substr(0, path.find_last_of("\\/") + 1) + "DUVUREVI.DLL";
  HMODULE lib = LoadLibraryA(path.c_str());
  if (!lib) throw std::runtime_error("LoadLibraryA " + path + ": error " + std::to_string(GetLastError()));
#ifdef KEL_PLATFORM_TEST_SEAM
  // Its calls of the platform go through this program's counting layer, so
  // that the test controls reach the library as shipped.
  if (kelseam_route_module(lib) == 0) throw std::runtime_error("no import of " + path + " routed");
#endif
  lib_ = lib;
  table_ = reinterpret_cast<const FFD_FUNCTION_TABLE *>(
      reinterpret_cast<void *>(GetProcAddress(lib, FFD_FUNCTION_TABLE_SYMBOL)));
  if (!table_) throw std::runtime_error("no FFD_Function_Table");
}

Driver::~Driver() {
  if (lib_) FreeLibrary(static_cast<HMODULE>(lib_));
}
#else
Driver::Driver() {
  std::string path = std::string(KEL_TEST_LIB_DIR) + "/DUVUREVI.so";
  // RTLD_NOW makes an unresolved function fail here with a message instead of at its first call;
  // RTLD_LOCAL keeps the driver's symbols out of later lookups by other libraries.
  lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  table_ = static_cast<const FFD_FUNCTION_TABLE *>(dlsym(lib_, FFD_FUNCTION_TABLE_SYMBOL));
  if (!table_) throw std::runtime_error("no FFD_Function_Table");
}

Driver::~Driver() {
  if (lib_) dlclose(lib_);
}
#endif

FFD_CALLBACK_PARAMS default_callback_params() {
  FFD_CALLBACK_PARAMS p{};
  // A made-up non-null handle with no object behind it, to be compared but never dereferenced; the
  // other fields keep their zero values.
  p.hDriver = reinterpret_cast<void *>(static_cast<uintptr_t>(0x1234));
  return p;
}

}  // namespace keltest
