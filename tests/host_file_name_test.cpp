// The file names a host hands to the driver are const: the driver must not
// write into them. The platform's existence test (a multimedia open with
// MMIO_EXIST) writes the fully qualified name back into the buffer it is
// given; handed the host's own buffer, that overwrites the host's string
// and runs past its end. A relative name in a buffer of exactly its size,
// followed by guard bytes, shows any write.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kel_dictation.h"
#include "kel_test_util.h"

namespace {

constexpr char kGuard = 0x5A;
constexpr size_t kGuardBytes = 512;

// A name in a buffer of its own size plus guard bytes.
class GuardedName {
 public:
  explicit GuardedName(const std::string &name) : name_(name), buf_(name.size() + 1 + kGuardBytes, kGuard) {
    std::memcpy(buf_.data(), name.c_str(), name.size() + 1);
  }
  const char *c_str() const { return buf_.data(); }
  bool untouched() const {
    if (std::memcmp(buf_.data(), name_.c_str(), name_.size() + 1) != 0) return false;
    for (size_t i = name_.size() + 1; i < buf_.size(); ++i)
      if (buf_[i] != kGuard) return false;
    return true;
  }
  std::string now() const { return std::string(buf_.data(), strnlen(buf_.data(), buf_.size())); }

 private:
  std::string name_;
  std::vector<char> buf_;
};

class HostFileNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  FFD_HANDLE open(const char *name, uint32_t access, uint32_t creation, FFD_RESULT &err) {
    FFD_OPEN_INFO info = keltest::pcm16_mono_8k();
    return drv_->FFDCreateFile(name, access, creation, &info, keltest::default_callback_params(), &err,
                               nullptr);
  }
  void make(const char *name) {
    FFD_RESULT err = FFD_NOERROR;
    FFD_HANDLE h = open(name, FFD_ACCESS_READWRITE, FFD_CREATE_NEW, err);
    ASSERT_EQ(err, FFD_NOERROR);
    ASSERT_EQ(drv_->FFDClose(h), FFD_NOERROR);
  }

  keltest::TempDir dir_;
  keltest::Driver drv_;
  std::filesystem::path previous_;
};

TEST_F(HostFileNameTest, OpeningLeavesTheNameAsItWas) {
  make("there.wav");
  struct Case {
    const char *what, *name;
    uint32_t access, creation;
    FFD_RESULT expected;
  };
  const Case cases[] = {
      {"a new file", "new.wav", FFD_ACCESS_READWRITE, FFD_CREATE_NEW, FFD_NOERROR},
      {"a new file over an existing one", "there.wav", FFD_ACCESS_READWRITE, FFD_CREATE_NEW,
       FFD_FILE_ALREADY_EXISTS},
      {"an existing file for writing", "there.wav", FFD_ACCESS_READWRITE, FFD_OPEN_EXISTING, FFD_NOERROR},
      {"an existing file for reading", "there.wav", FFD_ACCESS_READ, FFD_OPEN_EXISTING, FFD_NOERROR},
      {"a missing file", "missing.wav", FFD_ACCESS_READ, FFD_OPEN_EXISTING, FFD_FILE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const GuardedName name(c.name);
    FFD_RESULT err = FFD_NOERROR;
    FFD_HANDLE h = open(name.c_str(), c.access, c.creation, err);
    EXPECT_EQ(err, c.expected);
    EXPECT_TRUE(name.untouched()) << "the name is now \"" << name.now() << "\"";
    if (h) {
      EXPECT_EQ(drv_->FFDClose(h), FFD_NOERROR);
    }
  }
}

TEST_F(HostFileNameTest, SaveAsLeavesTheNewNameAsItWas) {
  make("there.wav");
  FFD_RESULT err = FFD_NOERROR;
  FFD_HANDLE h = open("there.wav", FFD_ACCESS_READWRITE, FFD_OPEN_EXISTING, err);
  ASSERT_EQ(err, FFD_NOERROR);
  for (const char *newName : {"copy.wav", "copy.wav"}) {  // the second one exists
    const GuardedName name(newName);
    drv_->FFDSaveAs(h, name.c_str());
    EXPECT_TRUE(name.untouched()) << "the name is now \"" << name.now() << "\"";
  }
  EXPECT_EQ(drv_->FFDClose(h), FFD_NOERROR);
}

}  // namespace
