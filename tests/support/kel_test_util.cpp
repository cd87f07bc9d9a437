#include "kel_test_util.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace keltest {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kelwav-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

uint16_t le16(const std::vector<uint8_t> &b, size_t off) {
  return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}
uint32_t le32(const std::vector<uint8_t> &b, size_t off) {
  return static_cast<uint32_t>(b.at(off)) | (static_cast<uint32_t>(b.at(off + 1)) << 8) |
         (static_cast<uint32_t>(b.at(off + 2)) << 16) | (static_cast<uint32_t>(b.at(off + 3)) << 24);
}
std::string fourcc(const std::vector<uint8_t> &b, size_t off) {
  return std::string(reinterpret_cast<const char *>(&b.at(off)), 4);
}

Driver::Driver() {
  std::string path = std::string(KEL_TEST_LIB_DIR) + "/DUVUREVI.so";
  lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  table_ = static_cast<const FFD_FUNCTION_TABLE *>(dlsym(lib_, FFD_FUNCTION_TABLE_SYMBOL));
  if (!table_) throw std::runtime_error("no FFD_Function_Table");
}

Driver::~Driver() {
  if (lib_) dlclose(lib_);
}

FFD_CALLBACK_PARAMS default_callback_params() {
  FFD_CALLBACK_PARAMS p{};
  p.hDriver = reinterpret_cast<void *>(static_cast<uintptr_t>(0x1234));
  return p;
}

}  // namespace keltest
