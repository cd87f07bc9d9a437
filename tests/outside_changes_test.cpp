// Another process deletes, renames or cuts a dictation while a host holds it
// open for recording. On Linux the share modes of our layer are advisory
// locks: programs that go through the layer honour them, rm, mv and
// truncate do not (README, "The files beside a dictation"). What the driver
// must still do: answer a clear code instead of success where the audio did
// not go where the host thinks, and lose nothing that is still there. Under
// the platform the share modes hold for every program: there the change
// must be refused at every point between the host's calls, and the host
// records on as if nothing had happened.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kel_close_util.h"
#ifndef _WIN32
#include "kel_peer_read.h"
#endif
#include "kel_pending.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeader = 58;

struct OutsideChange {
  const char *name;
  // Done by the other process to the dictation at path; answers whether it
  // was done.
  bool (*change)(const std::string &path);
  // Bytes of the first recording that the change leaves in the file.
  size_t kept;
  // Set while the case waits for a mend: the reason of the skip.
  const char *pending = nullptr;
};

#ifdef _WIN32
bool cut_to(const std::string &p, LONG size) {
  const HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool cut = SetFilePointer(h, size, nullptr, FILE_BEGIN) == static_cast<DWORD>(size) &&
                   SetEndOfFile(h);
  CloseHandle(h);
  return cut;
}
const OutsideChange kChanges[] = {
    {"Deleted", [](const std::string &p) { return DeleteFileA(p.c_str()) != 0; }, 16000},
    {"Renamed", [](const std::string &p) { return MoveFileA(p.c_str(), (p + ".moved.wav").c_str()) != 0; },
     16000},
    {"CutToNothing", [](const std::string &p) { return cut_to(p, 0); }, 0},
    {"CutInsideTheAudio", [](const std::string &p) { return cut_to(p, kHeader + 4000); }, 4000},
};
#else
const OutsideChange kChanges[] = {
    {"Deleted", [](const std::string &p) { return ::unlink(p.c_str()) == 0; }, 16000},
    {"Renamed", [](const std::string &p) { return std::rename(p.c_str(), (p + ".moved.wav").c_str()) == 0; },
     16000},
    {"CutToNothing", [](const std::string &p) { return ::truncate(p.c_str(), 0) == 0; }, 0},
    {"CutInsideTheAudio",
     [](const std::string &p) { return ::truncate(p.c_str(), static_cast<off_t>(kHeader + 4000)) == 0; },
     4000},
};
#endif

#ifdef _WIN32
// Under the platform the change is refused; the host then reads, records
// on and closes into a file holding all of it.
void expect_refused_and_recording_goes_on(Dictation &d, bool refused, const Bytes &a) {
  ASSERT_TRUE(refused) << "the platform let another program change the file the driver holds";
  d.seek(0);
  Bytes got;
  EXPECT_EQ(d.read(static_cast<uint32_t>(a.size()), &got), FFD_NOERROR);
  EXPECT_EQ(got, a);
  const Bytes b = pattern(4000, 2);
  d.seek(static_cast<uint32_t>(a.size()));
  ASSERT_EQ(d.write(b), FFD_NOERROR);
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  const Bytes file = read_bytes(d.path());
  size_t off = 0;
  uint32_t size = 0;
  find_data_chunk(file, &off, &size);
  ASSERT_EQ(size, all.size());
  EXPECT_TRUE(std::equal(all.begin(), all.end(), file.begin() + static_cast<std::ptrdiff_t>(off)));
}
#endif

void PrintTo(const OutsideChange &c, std::ostream *os) { *os << c.name; }

class OutsideChangeTest : public ::testing::TestWithParam<OutsideChange> {};

// The host records, the other process changes the file, the host reads
// back, records on and closes. Every answer is success with the right
// bytes, or a clear code; a close that answers success leaves the audio
// the host was told was recorded in a file peers read, under the
// dictation's name or, after a rename, under the new one.
TEST_P(OutsideChangeTest, TheHostGetsAClearCodeAndNothingStillThereIsLost) {
  KEL_NEEDS_CHILD_PROCESSES();
  KEL_SKIP_PENDING(GetParam().pending);
  TempDir dir;
  Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "held.wav");
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  const Bytes a = pattern(16000, 1), b = pattern(4000, 2);
  ASSERT_EQ(d.write(a), FFD_NOERROR);
  const int changed = run_in_child([&] { _exit(GetParam().change(d.path()) ? 1 : 0); });
  ASSERT_TRUE(changed == 0 || changed == 1) << changed;
#ifdef _WIN32
  expect_refused_and_recording_goes_on(d, changed == 0, a);
#else
  Bytes acknowledged = a;
  d.seek(0);
  Bytes got;
  const FFD_RESULT read = d.read(static_cast<uint32_t>(a.size()), &got);
  if (read == FFD_NOERROR) EXPECT_EQ(got, a) << "a read answers success with other bytes";
  else EXPECT_EQ(read, FFD_FILE_IO_ERROR);
  d.seek(static_cast<uint32_t>(a.size()));
  const FFD_RESULT wrote = d.write(b);
  EXPECT_TRUE(wrote == FFD_NOERROR || wrote == FFD_FILE_IO_ERROR || wrote == FFD_FILE_NOT_FOUND) << wrote;
  if (wrote == FFD_NOERROR) acknowledged.insert(acknowledged.end(), b.begin(), b.end());
  const FFD_RESULT closed = d.k().FFDClose();
  if (closed != FFD_NOERROR) return;  // a clear code: the host knows

  const std::string moved = d.path() + ".moved.wav";
  const std::string where = file_exists(d.path()) ? d.path() : moved;
  ASSERT_TRUE(file_exists(where)) << "the close answers success, but the dictation is nowhere";
  const PeerAudio peer = read_with_libsndfile(where);
  EXPECT_TRUE(peer.opened) << peer.error;
  // What the other program cut away is gone; the rest must be in place.
  ASSERT_EQ(peer.pcm16.size(), acknowledged.size()) << "the close answers success, but " << where;
  const size_t kept = GetParam().kept;
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(kept), peer.pcm16.begin()))
      << "the audio the other program left is not in " << where;
  EXPECT_TRUE(std::equal(acknowledged.begin() + static_cast<std::ptrdiff_t>(a.size()), acknowledged.end(),
                         peer.pcm16.begin() + static_cast<std::ptrdiff_t>(a.size())))
      << "the audio recorded after the change is not in " << where;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OutsideChangeTest, ::testing::ValuesIn(kChanges),
    [](const ::testing::TestParamInfo<OutsideChange> &i) { return std::string(i.param.name); });

// Another program renames a file of its own over the dictation while the
// host records (an editor saving, a sync tool): the dictation leaves its
// name. Between two writes, the reopen by name after the next second of
// audio must not take the other file for the dictation and append into it,
// nor may a later write, read or the close; right before the close, the
// close must not cut, finish or rebuild over it. The host gets a clear
// code, and the other file stays exactly as its program left it.
class OutsideReplacement : public ::testing::TestWithParam<bool> {};

TEST_P(OutsideReplacement, AFileRenamedOverTheDictationIsNeverWrittenInto) {
  KEL_NEEDS_CHILD_PROCESSES();
  const bool recordsOn = GetParam();
  TempDir dir;
  Bytes replacement;
  {
    Dictation other(dir, pcm16_mono_8k(), default_callback_params(), "other.wav");
    ASSERT_EQ(other.create_error(), FFD_NOERROR);
    ASSERT_EQ(other.write(pattern(8000, 3)), FFD_NOERROR);
    ASSERT_EQ(other.k().FFDClose(), FFD_NOERROR);
    replacement = read_bytes(other.path());
  }
  Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "held.wav");
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  const Bytes a = pattern(16000, 1);
  ASSERT_EQ(d.write(a), FFD_NOERROR);
#ifdef _WIN32
  const int replaced = run_in_child([&] {
    _exit(MoveFileExA(dir.file("other.wav").c_str(), d.path().c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1);
  });
  ASSERT_TRUE(replaced == 0 || replaced == 1) << replaced;
  if (recordsOn) {
    ASSERT_EQ(d.write(pattern(16000, 2)), FFD_NOERROR);
  }
  expect_refused_and_recording_goes_on(d, replaced == 1, recordsOn ? [&] {
    Bytes more = a;
    const Bytes b = pattern(16000, 2);
    more.insert(more.end(), b.begin(), b.end());
    return more;
  }() : a);
  EXPECT_EQ(read_bytes(dir.file("other.wav")), replacement) << "the other program's file was changed";
#else
  ASSERT_EQ(
      run_in_child([&] { _exit(std::rename(dir.file("other.wav").c_str(), d.path().c_str()) == 0 ? 0 : 1); }),
      0);

  if (recordsOn) {
    // One second more: the write reopens the file by its name.
    EXPECT_EQ(d.write(pattern(16000, 2)), FFD_FILE_IO_ERROR)
        << "the write reopened the other file as the dictation";
    EXPECT_NE(d.write(pattern(3200, 4)), FFD_NOERROR);
    d.seek(0);
    Bytes got;
    const FFD_RESULT read = d.read(static_cast<uint32_t>(a.size()), &got);
    if (read == FFD_NOERROR) {
      EXPECT_EQ(got, a) << "a read answers success with other bytes";
    }
    uint32_t downloadLength = 0;
    EXPECT_EQ(d.k().FFDGetDownloadLength(&downloadLength), FFD_FILE_IO_ERROR)
        << "the other file's length, " << downloadLength;
  }
  EXPECT_NE(d.k().FFDClose(), FFD_NOERROR) << "the close answers success for a dictation that left its name";
  EXPECT_EQ(read_bytes(d.path()), replacement) << "the file renamed over the dictation was changed";
  // The other file is a dictation of its own: a later opening plays its
  // audio, whatever the session before left beside it.
  Dictation again(d.path(), FFD_ACCESS_READWRITE);
  ASSERT_EQ(again.create_error(), FFD_NOERROR);
  EXPECT_EQ(again.read_all(), pattern(8000, 3))
      << "the replaced dictation's .DIR was taken for the other file's";
  EXPECT_EQ(again.k().FFDClose(), FFD_NOERROR);
#endif
}

INSTANTIATE_TEST_SUITE_P(When, OutsideReplacement, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "BetweenTwoWrites" : "BeforeTheClose");
                         });

}  // namespace
