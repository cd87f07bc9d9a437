// Another process deletes, renames or cuts a dictation while a host holds it
// open for recording. On Linux the share modes of our layer are advisory
// locks: programs that go through the layer honour them, rm, mv and
// truncate do not (README, "The files beside a dictation"). What the driver
// must still do: answer a clear code instead of success where the audio did
// not go where the host thinks, and lose nothing that is still there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kel_close_util.h"
#include "kel_peer_read.h"
#include "kel_pending.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeader = 58;

struct OutsideChange {
  const char *name;
  // Done by the other process to the dictation at path.
  void (*change)(const std::string &path);
  // Bytes of the first recording that the change leaves in the file.
  size_t kept;
  // Set while the case waits for a mend: the reason of the skip.
  const char *pending = nullptr;
};

const OutsideChange kChanges[] = {
    {"Deleted", [](const std::string &p) { ::unlink(p.c_str()); }, 16000},
    {"Renamed", [](const std::string &p) { std::rename(p.c_str(), (p + ".moved.wav").c_str()); }, 16000},
    {"CutToNothing", [](const std::string &p) { static_cast<void>(::truncate(p.c_str(), 0)); }, 0},
    {"CutInsideTheAudio",
     [](const std::string &p) {
       static_cast<void>(::truncate(p.c_str(), static_cast<off_t>(kHeader + 4000)));
     },
     4000},
};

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
  ASSERT_EQ(run_in_child([&] { GetParam().change(d.path()); }), 0);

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
}

INSTANTIATE_TEST_SUITE_P(When, OutsideReplacement, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "BetweenTwoWrites" : "BeforeTheClose");
                         });

}  // namespace
