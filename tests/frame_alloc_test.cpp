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
unsigned g_anyCount = 0;   // allocations of any size and kind are counted...
unsigned g_failAnyAt = 0;  // ...and the g_failAnyAt-th of them fails (0: none)

void *allocate(size_t n) { return std::malloc(n ? n : 1); }

}  // namespace

void *operator new(size_t n) {
  g_lastSize = n;
  if (g_failAnyAt != 0 && ++g_anyCount == g_failAnyAt) throw std::bad_alloc();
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
  if (g_failAnyAt != 0 && ++g_anyCount == g_failAnyAt) return nullptr;
  return allocate(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return operator new(n, std::nothrow); }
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
    g_failAnyAt = 0;
    g_anyCount = 0;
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
  EXPECT_EQ(std::find(enters.begin(), enters.end(), "-----FFDBaseClass::FFDBaseClass()"), enters.end())
      << "no object may be constructed";
}

TEST_F(OutOfMemory, NoMemoryForTheRegistryElementLeavesNothingBehind) {
  const unsigned handlesBefore = kelplat_open_handles();
  // Each allocation of the registry's element size fails in turn until the
  // one that is the registry element: that creation fails with 27 before
  // anything is made, and nothing is listed, open or on disk.
  g_watchSize = registry_node_size();
  bool found = false;
  for (unsigned k = 1; k < 200 && !found; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    FFD_RESULT err = 0xDEAD;
    TraceCapture trace;
    const std::string path = dir.file("two.wav");
    g_watchCount = 0;
    g_failAt = k;
    FFD_HANDLE h = create_pcm(path, &err);
    g_failAt = 0;
    const bool hit = g_watchCount >= k;
    if (h != nullptr) {
      ASSERT_EQ(FFDClose(h), FFD_NOERROR);
      ASSERT_TRUE(DeleteFileA(dir.file("two.wav").c_str()));
      if (!hit) break;
      continue;
    }
    found = trace.has_error(27, "FFD_ERROR_OUTOFMEMORY by SoundfileList.push_back()");
    if (!found) continue;
    EXPECT_EQ(err, FFD_ERROR_OUTOFMEMORY);
    EXPECT_TRUE(SoundfileList.empty());
    EXPECT_EQ(kelplat_open_handles(), handlesBefore) << "a handle of the object was left open";
    EXPECT_FALSE(keltest::file_exists(dir.file("two.wav"))) << "the wave file was left";
    EXPECT_FALSE(keltest::file_exists(dir.file("two.DIR"))) << "the directory file was left";
  }
  g_watchSize = 0;
  EXPECT_TRUE(found) << "no failing allocation was the registry element";
}

// Every allocation that the creation of a new file and the opening of an
// existing one make fails once, in turn: the host sees a null handle and 27
// (29 where a failing platform service is reported as an I/O error, such as
// the directory file that cannot be made), or a success once no allocation
// failed; nothing of the attempt stays open or on disk.
TEST_F(OutOfMemory, EveryFailingAllocationOfACreationOrOpeningIsReportedAndCleanedUp) {
  FFD_RESULT err = 0;
  FFD_HANDLE made = create_pcm(dir.file("existing.wav"), &err);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(FFDClose(made), FFD_NOERROR);
  for (const bool opening : {false, true}) {
    bool succeeded = false;
    for (unsigned k = 1; k < 400 && !succeeded; ++k) {
      SCOPED_TRACE((opening ? "opening, allocation " : "creating, allocation ") + std::to_string(k));
      const unsigned handlesBefore = kelplat_open_handles();
      const std::string path = dir.file(opening ? "existing.wav" : "new.wav");
      FFD_OPEN_INFO info{1, 1, 8000, 16000, 2, 16};
      err = 0xDEAD;
      g_anyCount = 0;
      g_failAnyAt = k;
      FFD_HANDLE h = FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE,
                                   opening ? FFD_OPEN_EXISTING : FFD_CREATE_NEW, &info,
                                   keltest::default_callback_params(), &err, nullptr);
      const bool hit = g_anyCount >= k;
      g_failAnyAt = 0;
      if (h != nullptr) {
        EXPECT_EQ(err, FFD_NOERROR);
        succeeded = !hit;
        ASSERT_EQ(FFDClose(h), FFD_NOERROR);
        if (!opening) {
          ASSERT_TRUE(DeleteFileA(path.c_str()));
        }
        continue;
      }
      EXPECT_TRUE(err == FFD_ERROR_OUTOFMEMORY || err == FFD_FILE_IO_ERROR) << "error " << err;
      EXPECT_TRUE(SoundfileList.empty());
      EXPECT_EQ(kelplat_open_handles(), handlesBefore) << "a handle was left open";
      EXPECT_EQ(keltest::file_exists(path), opening) << "a half-made wave file was left";
      EXPECT_FALSE(keltest::file_exists(dir.file(opening ? "existing.DIR" : "new.DIR")));
    }
    EXPECT_TRUE(succeeded) << "the creation never got through";
  }
}

// The platform's openings that may truncate or create over an existing
// file: whichever allocation fails, a failed opening leaves the file as it
// was, and one that gets through leaves nothing open behind it.
TEST_F(OutOfMemory, AnOpeningThatFailsLeavesAnExistingFileWhole) {
  const std::string path = dir.file("kept.wav");
  const std::vector<uint8_t> kept(10, 0x4B);
  struct Opening {
    const char *what;
    bool (*open)(const std::string &);  // true when it got through (and was closed)
  };
  const Opening openings[] = {
      {"CreateFileA CREATE_ALWAYS",
       [](const std::string &p) {
         HANDLE h = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {"CreateFileA TRUNCATE_EXISTING",
       [](const std::string &p) {
         HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {"mmioOpenA MMIO_CREATE",
       [](const std::string &p) {
         MMIOINFO info{};
         HMMIO h = mmioOpenA(const_cast<char *>(p.c_str()), &info, MMIO_CREATE | MMIO_READWRITE);
         return h != nullptr && mmioClose(h, 0) == MMSYSERR_NOERROR;
       }},
  };
  for (const Opening &o : openings) {
    bool through = false;
    for (unsigned k = 1; k < 100 && !through; ++k) {
      SCOPED_TRACE(std::string(o.what) + ", allocation " + std::to_string(k));
      keltest::write_bytes(path, kept);
      const unsigned handlesBefore = kelplat_open_handles();
      g_anyCount = 0;
      g_failAnyAt = k;
      const bool opened = o.open(path);
      const bool hit = g_anyCount >= k;
      g_failAnyAt = 0;
      EXPECT_EQ(kelplat_open_handles(), handlesBefore);
      if (opened) {
        through = !hit;
        continue;
      }
      EXPECT_TRUE(hit) << "failed without a failing allocation";
      EXPECT_EQ(keltest::read_bytes(path), kept) << "a failed opening changed the file";
    }
    EXPECT_TRUE(through);
  }
}

}  // namespace
