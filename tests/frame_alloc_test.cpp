// FFDCreateFile when memory runs out: for the file object, or for the
// registry element of an object that has already opened its file. This
// program replaces the global allocation functions to fail chosen
// allocations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <new>
#include <string>

#include "KELWAVE/MAIN.h"
#include "kel_test_util.h"
#include "kel_trace_util.h"
#include "winlayer_test.h"

namespace {

// Allocation control. Single-threaded: the tests make every call.
bool g_failNextNothrow = false;  // the next new(std::nothrow) answers null
size_t g_watchSize = 0;          // throwing allocations of this size are counted...
unsigned g_watchCount = 0;
unsigned g_failAt = 0;  // ...and the g_failAt-th of them throws (0: none)
size_t g_lastSize = 0;

void *allocate(size_t n) { return std::malloc(n ? n : 1); }

}  // namespace

void *operator new(size_t n) {
  g_lastSize = n;
  if (g_watchSize != 0 && n == g_watchSize && ++g_watchCount == g_failAt) throw std::bad_alloc();
  if (void *p = allocate(n)) return p;
  throw std::bad_alloc();
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  if (g_failNextNothrow) {
    g_failNextNothrow = false;
    return nullptr;
  }
  return allocate(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  return operator new(n, std::nothrow);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

using keltest::TraceCapture;

FFD_HANDLE create_pcm(const std::string &path, FFD_RESULT *err) {
  FFD_OPEN_INFO info{1, 1, 8000, 16000, 2, 16};
  return FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info,
                       keltest::default_callback_params(), err, nullptr);
}

// The size of one element of the registry as its list allocates it.
size_t registry_node_size() {
  std::list<CKelwav *> probe;
  probe.push_back(nullptr);
  return g_lastSize;
}

class OutOfMemory : public ::testing::Test {
 protected:
  void TearDown() override {
    g_failNextNothrow = false;
    g_watchSize = 0;
    g_failAt = 0;
    g_watchCount = 0;
  }
  keltest::TempDir dir;
};

TEST_F(OutOfMemory, NoMemoryForTheObjectGivesNullHandleAndCode27) {
  FFD_RESULT err = 0;
  TraceCapture trace;
  g_failNextNothrow = true;
  FFD_HANDLE h = create_pcm(dir.file("a.wav"), &err);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err, FFD_ERROR_OUTOFMEMORY);
  EXPECT_TRUE(SoundfileList.empty());
  EXPECT_TRUE(keltest::list_dir(dir.path()).empty());
  const auto enters = trace.enters();
  EXPECT_EQ(std::find(enters.begin(), enters.end(), "-----FFDBaseClass::FFDBaseClass()"),
            enters.end())
      << "no object may be constructed";
}

TEST_F(OutOfMemory, NoMemoryForTheRegistryElementClosesAndDestroysTheObject) {
  const unsigned handlesBefore = kelplat_open_handles();
  // A clean run counts the allocations of the registry's element size; the
  // last of them is the append. Both runs are traced alike, so that they
  // allocate alike.
  g_watchSize = registry_node_size();
  g_watchCount = 0;
  FFD_RESULT err = 0xDEAD;
  FFD_HANDLE h = nullptr;
  {
    TraceCapture cleanRun;
    h = create_pcm(dir.file("one.wav"), &err);
  }
  if (err == FFD_NOT_SUPPORTED) GTEST_SKIP() << "file creation is not offered yet";
  ASSERT_NE(h, nullptr);
  const unsigned appendIndex = g_watchCount;
  ASSERT_GT(appendIndex, 0u);
  const FFD_RESULT closeResult = FFDClose(h);
  if (closeResult == FFD_NOT_SUPPORTED) GTEST_SKIP() << "closing is not offered yet";

  g_watchCount = 0;
  g_failAt = appendIndex;
  err = 0xDEAD;
  TraceCapture trace;
  h = create_pcm(dir.file("two.wav"), &err);
  g_watchSize = 0;
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err, FFD_ERROR_OUTOFMEMORY);
  EXPECT_TRUE(SoundfileList.empty());
  EXPECT_TRUE(trace.has_error(27, "FFD_ERROR_OUTOFMEMORY by SoundfileList.push_back()"));
  EXPECT_EQ(kelplat_open_handles(), handlesBefore) << "a handle of the object was left open";
  EXPECT_FALSE(keltest::file_exists(dir.file("two.DIR"))) << "the directory file was left";
}

}  // namespace
