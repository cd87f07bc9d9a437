// The driver library as a host loads it, under kills, faults and a full
// disk: DUVUREVI.so here, DUVUREVI.DLL as shipped under the platform, where
// its calls of the platform go through the test program's counting layer
// (winseam.h). What the host sees through the function table: a host ended
// at any platform call of a close loses no audio, a failing call answers a
// code and the next opening plays what was acknowledged, and the free-space
// callbacks reach it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kel_close_util.h"
#include "kel_pending.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kCrashed = 42;

// One dictation of a host, through the table only.
class Host {
 public:
  Host(const Driver &d, const std::string &path, uint32_t creation,
       FFD_CALLBACK_PARAMS cb = default_callback_params())
      : t_(d.table()) {
    FFD_OPEN_INFO info{1, 1, 8000, 16000, 2, 16};
    h_ = t_.FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, creation,
                          creation == FFD_CREATE_NEW ? &info : nullptr, cb, &error_, nullptr);
  }
  FFD_RESULT error() const { return error_; }
  FFD_RESULT write(const Bytes &b) {
    return t_.FFDWriteData(h_, FFD_METHOD_INSERT, uint32_t(b.size()), b.data());
  }
  uint32_t seek(uint32_t pos) {
    uint32_t reached = 0;
    t_.FFDAudioSeek(h_, pos, &reached);
    return reached;
  }
  FFD_RESULT del(uint32_t n) { return t_.FFDDeleteData(h_, n); }
  FFD_RESULT close() { return t_.FFDClose(h_); }
  FFD_RESULT warn_at(uint32_t unit) { return t_.FFDSetDiskspaceWarningTime(h_, unit); }
  // The whole playback, read from the start.
  Bytes playback() {
    uint32_t length = 0;
    EXPECT_EQ(t_.FFDGetSoundDataLength(h_, &length), FFD_NOERROR);
    seek(0);
    FFD_READ_HANDLE *rh = nullptr;
    if (t_.FFDGetSizeOfData(h_, length, &rh) != FFD_NOERROR || rh == nullptr) return {};
    Bytes out(rh->RealSizeInBytes);
    EXPECT_EQ(t_.FFDReadData(h_, rh, rh->RealSizeInBytes, out.data()), FFD_NOERROR);
    out.resize(rh->RealSizeInBytes);
    return out;
  }

 private:
  const FFD_FUNCTION_TABLE &t_;
  FFD_HANDLE h_ = nullptr;
  FFD_RESULT error_ = 0xDEAD;
};

// A dictation recorded, cut inside and recorded into at its start, so that
// its close rebuilds it; answers its playback. With pending, its host ends
// there without a close (in a child) and the .DIR stays.
Bytes make_edited(const Driver &d, const std::string &path, bool pending) {
  const Bytes a = pattern(3000, 1), c = pattern(400, 3);
  auto edit = [&] {
    Host h(d, path, FFD_CREATE_NEW);
    if (h.error() != FFD_NOERROR || h.write(a) != FFD_NOERROR) return false;
    h.seek(1000);
    if (h.del(600) != FFD_NOERROR) return false;
    h.seek(0);
    if (h.write(c) != FFD_NOERROR) return false;
    return pending || h.close() == FFD_NOERROR;
  };
  if (pending) {
    // Without checkpoints: under the platform the child is a thread that
    // ends as a killed process would, but the library's flushing thread
    // would live on in this program and flush beside the next hosts.
    EXPECT_EQ(run_in_child([&] {
                put_env("DUVUREVI_CHECKPOINT_MS", "0");
                const bool bEdited = edit();
                put_env("DUVUREVI_CHECKPOINT_MS", nullptr);
                _exit(bEdited ? kCrashed : 3);
              }),
              kCrashed)
        << "the edits of " << path;
  } else {
    EXPECT_TRUE(edit()) << "the edits of " << path;
  }
  Bytes expect(c);
  expect.insert(expect.end(), a.begin(), a.begin() + 1000);
  expect.insert(expect.end(), a.begin() + 1600, a.end());
  return expect;
}

// The next host opens the dictation, plays exactly audio and closes it.
void expect_plays(const Driver &d, const std::string &path, const Bytes &audio, const std::string &what) {
  Host h(d, path, FFD_OPEN_EXISTING);
  ASSERT_EQ(h.error(), FFD_NOERROR) << what;
  EXPECT_TRUE(h.playback() == audio) << what << ": the playback differs";
  EXPECT_EQ(h.close(), FFD_NOERROR) << what;
}

// The kill sweep of the close, seen by hosts: each child host opens the
// pending dictation and ends at the nth call of a service inside its close.
TEST(HostCrash, AHostEndedAtAnyCallOfACloseLosesNoAudio) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  const char *services[] = {"CreateFileA", "WriteFile",   "ReadFile",   "SetFilePointer", "CloseHandle",
                            "DeleteFileA", "MoveFileExA", "mmioOpenA",  "mmioClose",      "mmioRead",
                            "mmioWrite",   "mmioSeek",    "mmioAscend", "mmioCreateChunk"};
  Driver d;
  TempDir dir;
  std::map<std::string, unsigned> counts;
  {
    const std::string probe = dir.file("probe.wav");
    const Bytes audio = make_edited(d, probe, true);
    Host h(d, probe, FFD_OPEN_EXISTING);
    ASSERT_EQ(h.error(), FFD_NOERROR);
    kelplat_fault_clear();
    ASSERT_EQ(h.close(), FFD_NOERROR);
    for (const char *s : services) counts[s] = kelplat_fault_calls(s);
    kelplat_fault_clear();
    expect_plays(d, probe, audio, "the close without a crash");
  }
  ASSERT_EQ(counts["MoveFileExA"], 1u) << "the close rebuilds";
  unsigned crashes = 0, run = 0;
  for (const char *service : services) {
    for (unsigned nth = 1; nth <= counts[service]; ++nth) {
      const std::string what = std::string(service) + " #" + std::to_string(nth);
      const std::string path = dir.file("c" + std::to_string(run++) + ".wav");
      const Bytes audio = make_edited(d, path, true);
      const int status = run_in_child([&] {
        Host h(d, path, FFD_OPEN_EXISTING);
        if (h.error() != FFD_NOERROR) _exit(3);
        kelplat_fault_clear();
        kelplat_fault_arm_exit(service, nth, kCrashed);
        h.close();
        _exit(0);
      });
      ASSERT_TRUE(status == kCrashed || status == 0) << what << " ended with " << status;
      crashes += status == kCrashed;
      expect_plays(d, path, audio, what);
    }
  }
  EXPECT_GT(crashes, 20u);
}

// A call of the table whose platform call fails answers a code, and a next
// host still plays what was acknowledged before.
struct TableFault {
  const char *name;
  const char *service;
  unsigned nth;
  DWORD error;
  // Under the platform, the mend the case waits for (kel_pending.h).
  const char *platform_pending = nullptr;
};

class HostFault : public testing::TestWithParam<TableFault> {};

TEST_P(HostFault, TheCallAnswersACodeAndTheAcknowledgedAudioStays) {
  KEL_NEEDS_LAYER_CONTROLS();
  const TableFault &c = GetParam();
#ifdef _WIN32
  KEL_SKIP_PENDING(c.platform_pending);
#endif
  Driver d;
  TempDir dir;
  const std::string path = dir.file("memo.wav");
  const Bytes audio = make_edited(d, path, false);
  {
    Host h(d, path, FFD_OPEN_EXISTING);
    ASSERT_EQ(h.error(), FFD_NOERROR);
    h.seek(uint32_t(audio.size()));
    kelplat_fault_clear();
    kelplat_fault_arm(c.service, c.nth, c.error, 1);
    const FFD_RESULT written = h.write(pattern(800, 9));
    const unsigned injected = kelplat_fault_injected();
    kelplat_fault_clear();
    ASSERT_EQ(injected, 1u) << "the write reaches the fault";
    EXPECT_NE(written, FFD_NOERROR);
    EXPECT_TRUE(h.playback() == audio) << "what played before stays, the failed write plays nothing";
    EXPECT_EQ(h.close(), FFD_NOERROR);
  }
  expect_plays(d, path, audio, "the next host");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostFault,
    testing::Values(TableFault{"FullDisk", "mmioWrite", 1, MMIOERR_CANNOTWRITE},
                    TableFault{"SeekToTheEnd", "mmioSeek", 1, MMIOERR_CANNOTSEEK},
                    TableFault{"DirectoryWriteBack", "WriteFile", 1, ERROR_DISK_FULL}),
    [](const testing::TestParamInfo<TableFault> &i) { return std::string(i.param.name); });

// The free-space callbacks reach the host through the table: with room
// enough a recording sends nothing, on a full volume the host hears of it,
// with its own user value. A volume that another program filled at once is
// heard of within about a second of audio (the space is not measured at
// every block while it lies far above the need).
TEST(HostDiskSpace, AFullVolumeReachesTheHostsCallback) {
  KEL_NEEDS_LAYER_CONTROLS();
  Driver d;
  TempDir dir;
  Host h(d, dir.file("memo.wav"), FFD_CREATE_NEW, recording_callback_params());
  ASSERT_EQ(h.error(), FFD_NOERROR);
  ASSERT_EQ(h.warn_at(10), FFD_NOERROR);
  CallbackLog::calls().clear();
  kelplat_fake_free_space(1u << 30);
  EXPECT_EQ(h.write(pattern(1000, 5)), FFD_NOERROR);
  EXPECT_TRUE(CallbackLog::calls().empty()) << "room enough: nothing is sent";
  kelplat_fake_free_space(0);
  for (int i = 0; i < 17 && CallbackLog::calls().empty(); ++i) h.write(pattern(1000, 6));  // 1.06 s
  kelplat_fake_free_space_clear();
  ASSERT_FALSE(CallbackLog::calls().empty()) << "the host hears nothing of the full volume";
  for (const CallbackLog::Call &c : CallbackLog::calls()) {
    EXPECT_EQ(c.msg, FIDM_OUT_OF_DISKSPACE);
    EXPECT_EQ(c.user, 0x5eedu);
  }
  EXPECT_EQ(h.close(), FFD_NOERROR);
}

}  // namespace
