// Shared test fixtures: temporary directories, file bytes, the loaded
// driver library and its function table.
#ifndef KEL_TEST_UTIL_H
#define KEL_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "byteorder.h"
#include "ffd.h"

namespace keltest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // path() joined with name by the separator.
  std::string file(const std::string &name) const;

 private:
  std::string path_;
};

std::vector<uint8_t> read_bytes(const std::string &path);
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);
bool file_exists(const std::string &path);
std::vector<std::string> list_dir(const std::string &dir);

// Little-endian readers for byte-exact checks (those of byteorder.h, which
// this header brings, with a check that the field lies inside b: they
// throw std::out_of_range for one that does not).
uint16_t le16(const std::vector<uint8_t> &b, size_t off);
uint32_t le32(const std::vector<uint8_t> &b, size_t off);
std::string fourcc(const std::vector<uint8_t> &b, size_t off);

// The driver library as a host loads it (build/lib/DUVUREVI.so).
class Driver {
 public:
  Driver();
  ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;
  const FFD_FUNCTION_TABLE &table() const { return *table_; }
  const FFD_FUNCTION_TABLE *operator->() const { return table_; }
  void *library() const { return lib_; }

 private:
  void *lib_;
  const FFD_FUNCTION_TABLE *table_;
};

// Callback parameters with a non-null driver handle and no callback.
FFD_CALLBACK_PARAMS default_callback_params();

// The variable that names the temporary folder, and setting it (null
// removes it).
#ifdef _WIN32
constexpr const char *kTempVariable = "TMP";
inline void put_env(const char *name, const char *value) { _putenv_s(name, value ? value : ""); }
#else
constexpr const char *kTempVariable = "TMPDIR";
inline void put_env(const char *name, const char *value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}
#endif

// Sets the driver's encryption switch of this process (its id and the
// key 7) for the life of the object.
struct EncryptionOn {
  EncryptionOn();
  ~EncryptionOn();
  EncryptionOn(const EncryptionOn &) = delete;
  EncryptionOn &operator=(const EncryptionOn &) = delete;
};

}  // namespace keltest

#endif
