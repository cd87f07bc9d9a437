// The I/O of the driver held to the I/O of the original design: one random
// editing session runs twice, once with the driver's own I/O policy (the
// changed directory bytes written in place, the rebuild copying in large
// pieces) and once with the original's (the whole directory image and a
// close and reopen per write-back, 4096-byte copies, the platform's own
// buffer). After every call both must have answered alike (result,
// position, length, bytes read, callbacks) and left the same bytes in the
// wave file, the directory file and the status file; a session taken up
// again after its host went away, and the close at the end, must do the
// same. The driver's shortcuts in memory (the read cursor, the kept sum and
// length) are checked against a walk over every entry by the debug build's
// own assertions, which this session runs through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kel_dictation.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;

// One side of the comparison: a dictation in its own folder.
struct Side {
  TempDir dir;
  std::unique_ptr<Dictation> d;
  DWORD original_io;

  Side(FFD_OPEN_INFO info, DWORD original) : original_io(original) {
    d = std::make_unique<Dictation>(dir, info, recording_callback_params());
    KA::m_ioPolicy(d->k()) = original_io ? KELWAVE_IO_ORIGINAL : KELWAVE_IO_DRIVER;
  }
  // The host went away without closing; the next opening takes the
  // directory file over.
  void reopen() {
    const std::string path = d->path();
    d.reset();
    d = std::make_unique<Dictation>(path, FFD_ACCESS_READWRITE, recording_callback_params());
    KA::m_ioPolicy(d->k()) = original_io ? KELWAVE_IO_ORIGINAL : KELWAVE_IO_DRIVER;
  }
  Bytes status_file() {
    const std::string path = KA::m_szFileStatusPath(d->k());
    return path.empty() ? Bytes{} : slurp(path);
  }
};

// What one call answered: its result and what the host can see after it.
struct Outcome {
  uint64_t result = 0;
  uint32_t pos = 0, length = 0;
  Bytes read;
  std::vector<uint32_t> callbacks;
  std::vector<uintptr_t> params;
  bool operator==(const Outcome &) const = default;
};

struct DiffCase {
  const char *name;
  FFD_OPEN_INFO info;
  uint32_t seed;
  int steps;
};

class IoDifferential : public testing::TestWithParam<DiffCase> {
 protected:
  // The many status files of the sessions go to a folder of their own, not
  // the machine's, where other tests look for theirs by name.
  void SetUp() override {
    const char *tmp = std::getenv("TMPDIR");
    had_tmp_ = tmp != nullptr;
    if (tmp) saved_tmp_ = tmp;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    kelplat_fake_free_space_clear();
    kelplat_fault_clear();
    if (had_tmp_) setenv("TMPDIR", saved_tmp_.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  TempDir tmp_;
  std::string saved_tmp_;
  bool had_tmp_ = false;
};

TEST_P(IoDifferential, SessionLeavesTheSameFilesAfterEveryCall) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_HELD_FILE_ACCESS();
  const DiffCase &c = GetParam();
  Side now(c.info, 0), original(c.info, 1);
  ASSERT_EQ(now.d->create_error(), FFD_NOERROR);
  ASSERT_EQ(original.d->create_error(), FFD_NOERROR);
  const uint32_t align = KA::m_ffdSampinfo(now.d->k()).wBlockAlign;
  std::mt19937 rng(c.seed);
  auto pick = [&](uint32_t most) { return std::uniform_int_distribution<uint32_t>(0, most)(rng); };

  for (int step = 0; step < c.steps; ++step) {
    // One call, chosen once and run on both sides with the same arguments.
    const int op = static_cast<int>(pick(15));
    const uint32_t length = now.d->length();
    const uint32_t to = pick(length + 3 * align);
    const uint32_t n = align * pick(op == 5 ? 400 : 40);
    const Bytes block = pattern(n, c.seed * 10000 + static_cast<uint32_t>(step));
    // Now and then the free space lies about the need of the write: below
    // it, in the warning band or just above.
    const uint64_t free_space = pick(3) == 0 ? 10400000u + 1000u * pick(1000) : 1ull << 40;
    // Once per session, room for many more entries: the image grows, and
    // the next write-back gives the directory file the new size, as a long
    // session's edits do.
    const DWORD grow = step == c.steps / 3 ? 6000 : 0;
    std::string what = "op " + std::to_string(op);
    auto run = [&](Side &s) {
      Outcome o;
      Dictation &d = *s.d;
      CallbackLog::calls().clear();
      kelplat_fake_free_space(free_space);
      KA::m_dwDiskspaceWarningBytes(d.k()) = 100000;
      if (grow) KA::ensure_dir_room(d.k(), grow);
      switch (op) {
        case 0:
        case 1: o.result = d.k().FFDAudioSeek(to, nullptr); break;
        case 2:
        case 3:
        case 4:
        case 5: o.result = d.write(block); break;
        case 6: o.result = d.write(block, FFD_METHOD_OVERWRITE); break;
        case 7:
        case 8: o.result = d.del(n); break;
        case 9:
        case 10: o.result = d.read(n, &o.read); break;
        case 11: o.result = d.k().FFDUndoLast(); break;
        case 12: o.result = d.k().FFDStoreActualFileStatus(); break;
        case 13: o.result = d.k().FFDRestoreFileStatus(); break;
        case 14: o.result = d.write(block, FFD_METHOD_OVERWRITE); break;
        default:
          s.reopen();
          o.result = s.d->create_error();
          break;
      }
      o.pos = s.d->pos();
      o.length = s.d->length();
      for (const CallbackLog::Call &call : CallbackLog::calls()) {
        o.callbacks.push_back(call.msg);
        o.params.push_back(call.p1);
      }
      return o;
    };
    const Outcome a = run(now);
    const Outcome b = run(original);
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    ASSERT_TRUE(a == b) << "result " << a.result << " / " << b.result << ", position " << a.pos << " / "
                        << b.pos << ", length " << a.length << " / " << b.length;
    ASSERT_EQ(now.d->file_bytes(), original.d->file_bytes()) << "wave file";
    ASSERT_EQ(now.d->dir_file(), original.d->dir_file()) << "directory file";
    ASSERT_EQ(now.status_file(), original.status_file()) << "status file";
  }

  // The close: a rebuild when the session left the audio out of file order.
  EXPECT_EQ(now.d->k().FFDClose(), original.d->k().FFDClose());
  const std::string now_path = now.d->path(), original_path = original.d->path();
  now.d.reset();
  original.d.reset();
  EXPECT_EQ(slurp(now_path), slurp(original_path)) << "closed wave file";
  EXPECT_FALSE(file_exists(kel_dir_file_path(now_path)));
}

INSTANTIATE_TEST_SUITE_P(Sessions, IoDifferential,
                         testing::Values(DiffCase{"Pcm16Seed1", pcm16_mono_8k(), 1, 400},
                                         DiffCase{"Pcm16Seed2", pcm16_mono_8k(), 2, 400},
                                         DiffCase{"GsmSeed3", gsm_8k(), 3, 400},
                                         DiffCase{"GsmSeed4", gsm_8k(), 4, 400}),
                         [](const testing::TestParamInfo<DiffCase> &i) { return std::string(i.param.name); });

}  // namespace
