// A host killed inside an edit: a child process records and edits a
// dictation, then ends at the Nth platform call of one more operation, for
// every N up to the number of calls that operation makes. The next opening
// must play either the last acknowledged state or the operation done right
// (the promise for a killed process in MCI/KELWAVE/CRASHSAFETY.md: rule
// (1a), rule (1c), rule (2c), rule (3b) and rule (3c)), and close into a
// plain file holding just that. A host killed right after the operation
// returned must find the operation done (rule (2b)).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include "kel_close_util.h"
#include "kel_peer_read.h"
#include "kel_pending.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

constexpr int kCrashed = 42;      // the child ended at the armed call
constexpr int kReturned = 43;     // the operation returned before the armed call
constexpr int kSetupFailed = 44;  // the edits before the operation failed

using Bytes = std::vector<uint8_t>;

// Every service our layer counts: the child may end at any of them.
const char *const kServices[] = {"CreateFileA",      "WriteFile",
                                 "ReadFile",         "SetFilePointer",
                                 "GetFileSize",      "GetFileInformationByHandle",
                                 "CloseHandle",      "DeleteFileA",
                                 "MoveFileA",        "MoveFileExA",
                                 "FlushFileBuffers", "GetFullPathNameA",
                                 "GetTempPathA",     "GetDiskFreeSpaceExA",
                                 "HeapAlloc",        "CreateFileMappingA",
                                 "MapViewOfFile",    "UuidCreate",
                                 "mmioOpenA",        "mmioClose",
                                 "mmioRead",         "mmioWrite",
                                 "mmioSeek",         "mmioFlush",
                                 "mmioDescend",      "mmioAscend",
                                 "mmioCreateChunk"};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes slice(const Bytes &b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

const Bytes kA = pattern(1000, 1), kB = pattern(1000, 2), kC = pattern(1000, 3);
// Long enough that the write itself closes and reopens the wave file.
const Bytes kD = pattern(16000, 4);
const Bytes kE = pattern(1000, 5);
const Bytes kLong = pattern(3000, 6);

// A dictation recorded as A, B and edited into A C B: its entries stand
// out of file order, the last one in the file is not the last one played.
Bytes prepare_acb(Dictation &d) {
  if (d.write(kA) || d.write(kB)) return {};
  d.seek(1000);
  if (d.write(kC)) return {};
  return cat({kA, kC, kB});
}
// One plain recording.
Bytes prepare_plain(Dictation &d) {
  if (d.write(kLong)) return {};
  return kLong;
}

// The same with the multimedia services' reach lowered to a few bytes:
// every later append, read and copy goes the way of the bytes past 2 GiB.
// The playback is read once, as the dry run reads it, so that the handle
// for reading past the reach is open before the operation in the dry run
// and in each child alike, and both count the same calls.
Bytes prepare_far(Dictation &d, Bytes (*prepare_p)(Dictation &)) {
  KA::m_ioPolicy(d.k()).qwMmioReach = 100;
  const Bytes before = prepare_p(d);
  if (before.empty() || d.read_all() != before) return {};
  return before;
}
Bytes prepare_plain_far(Dictation &d) { return prepare_far(d, prepare_plain); }
Bytes prepare_acb_far(Dictation &d) { return prepare_far(d, prepare_acb); }

struct CrashCase {
  const char *name;
  // Records and edits; answers the playback (empty when a step failed).
  Bytes (*prepare)(Dictation &d);
  // The operation; answers its result and sets *done to the playback it
  // must leave when done right.
  FFD_RESULT (*operation)(Dictation &d, const Bytes &before, Bytes *done);
  // Set while a case waits for a mend: the reason of the skip.
  const char *pending_inside = nullptr;
  const char *pending_after = nullptr;
  // The operation leaves a copy named "copy.wav" when done.
  bool makes_copy = false;
};

// What one sweep runs: the edits before, the operation, and whether it
// leaves a Save As copy; a table case or a random session.
struct Scenario {
  std::string name;
  std::function<Bytes(Dictation &)> prepare;
  std::function<FFD_RESULT(Dictation &, const Bytes &, Bytes *)> operation;
  bool makes_copy = false;
  FFD_OPEN_INFO info = pcm16_mono_8k();
};
Scenario scenario_of(const CrashCase &c) { return {c.name, c.prepare, c.operation, c.makes_copy}; }

// Cases are named by their names in test output.
void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }

const CrashCase kCases[] = {
    {"RecordAtTheEnd", prepare_plain,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       *done = cat({before, kD});
       return d.write(kD);
     }},
    {"RecordAtTheEndAfterEdits", prepare_acb,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       d.seek(static_cast<uint32_t>(before.size()));
       *done = cat({before, kD});
       return d.write(kD);
     }},
    {"InsertBehindTheLastBlockInTheFile", prepare_acb,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       d.seek(2000);  // behind C, the block that ends the data chunk
       *done = cat({slice(before, 0, 2000), kD, slice(before, 2000, before.size())});
       return d.write(kD);
     }},
    {"InsertInsideABlock", prepare_acb,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       d.seek(500);
       *done = cat({slice(before, 0, 500), kD, slice(before, 500, before.size())});
       return d.write(kD);
     }},
    {"InsertAtTheStart", prepare_acb,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       d.seek(0);
       *done = cat({kD, before});
       return d.write(kD);
     }},
    {"OverwriteInsideARecording", prepare_plain,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       d.seek(1000);
       *done = cat({slice(before, 0, 1000), kE, slice(before, 2000, before.size())});
       return d.write(kE, FFD_METHOD_OVERWRITE);
     }},
    {"OverwriteAcrossTwoBlocks", prepare_acb,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       d.seek(500);
       *done = cat({slice(before, 0, 500), kE, slice(before, 1500, before.size())});
       return d.write(kE, FFD_METHOD_OVERWRITE);
     }},
    {"OverwritePastTheEnd", prepare_plain,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       d.seek(2500);
       *done = cat({slice(before, 0, 2500), kE});
       return d.write(kE, FFD_METHOD_OVERWRITE);
     }},
    {"DeleteAcrossTwoBlocks", prepare_acb,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       d.seek(500);
       *done = cat({slice(before, 0, 500), slice(before, 1500, before.size())});
       return d.del(1000);
     }},
    {"UndoADeletion",
     [](Dictation &d) {
       Bytes b = prepare_acb(d);
       if (b.empty()) return b;
       d.seek(500);
       if (d.del(1000)) return Bytes{};
       return cat({slice(b, 0, 500), slice(b, 1500, b.size())});
     },
     [](Dictation &d, const Bytes &, Bytes *done) {
       *done = cat({kA, kC, kB});
       return d.k().FFDUndoLast();
     }},
    {
        "RestoreAStoredStatus",
        [](Dictation &d) {
          if (d.write(kA) || d.write(kB)) return Bytes{};
          if (d.k().FFDStoreActualFileStatus()) return Bytes{};
          d.seek(1000);
          if (d.write(kC)) return Bytes{};
          d.seek(0);
          if (d.del(500)) return Bytes{};
          return cat({slice(kA, 500, 1000), kC, kB});
        },
        [](Dictation &d, const Bytes &, Bytes *done) {
          *done = cat({kA, kB});
          return d.k().FFDRestoreFileStatus();
        },
    },
    {"SaveAs", prepare_acb,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       *done = before;
       return d.k().FFDSaveAs(nullptr, "copy.wav");
     },
     nullptr, nullptr, true},
    // Rule (1b) past the services' reach: the block and then both sizes
    // written through the kernel in the wave file handle's place.
    {"RecordAtTheEndPastTheServicesReach", prepare_plain_far,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       *done = cat({before, kD});
       return d.write(kD);
     }},
    {"SaveAsPastTheServicesReach", prepare_acb_far,
     [](Dictation &d, const Bytes &before, Bytes *done) {
       *done = before;
       return d.k().FFDSaveAs(nullptr, "copy.wav");
     },
     nullptr, nullptr, true},
};

class EditCrashBase : public ::testing::Test {
 protected:
  void SetUp() override {
    KEL_NEEDS_LAYER_CONTROLS();
    KEL_NEEDS_CHILD_PROCESSES();
    const char *tmp = std::getenv(kTempVariable);
    if (tmp) saved_tmp_ = tmp;
    had_tmp_ = tmp != nullptr;
    // Stored statuses of crashed children stay in this folder, not the
    // machine's.
    put_env(kTempVariable, dir_.path().c_str());
  }
  void TearDown() override { put_env(kTempVariable, had_tmp_ ? saved_tmp_.c_str() : nullptr); }

  // Runs the case once without faults in this process: the calls of each
  // service during the operation, and the two playbacks.
  void dry_run(const Scenario &sc, std::map<std::string, unsigned> *counts, Bytes *before, Bytes *done) {
    Dictation d(dir_, sc.info, default_callback_params(), "dry.wav");
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    *before = sc.prepare(d);
    ASSERT_FALSE(before->empty());
    ASSERT_EQ(d.read_all(), *before) << "the model of the edits before the operation";
    d.seek(static_cast<uint32_t>(before->size()));
    kelplat_fault_clear();
    ASSERT_EQ(sc.operation(d, *before, done), FFD_NOERROR);
    for (const char *s : kServices) (*counts)[s] = kelplat_fault_calls(s);
    kelplat_fault_clear();
    ASSERT_EQ(d.read_all(), *done) << "the model of the operation";
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    std::remove(dir_.file("copy.wav").c_str());
    std::remove(d.path().c_str());
  }

  // One child: the edits, then the operation with an exit armed at the nth
  // call of service (none when service is null). Answers its exit status.
  int run_child(const Scenario &sc, const std::string &name, const char *service, unsigned nth) {
    return run_in_child([&] {
      Dictation d(dir_, sc.info, default_callback_params(), name);
      if (d.create_error() != FFD_NOERROR) _exit(kSetupFailed);
      const Bytes before = sc.prepare(d);
      if (before.empty()) _exit(kSetupFailed);
      d.seek(static_cast<uint32_t>(before.size()));
      kelplat_fault_clear();
      if (service) kelplat_fault_arm_exit(service, nth, kCrashed);
      Bytes ignored;
      sc.operation(d, before, &ignored);
      _exit(kReturned);
    });
  }

  // What the child left: the dictation plays one of the accepted
  // playbacks and closes into a plain file holding it; a copy of Save As
  // is absent or whole. Answers false when the audio was lost or misplaced.
  bool check_left(const std::string &name, const std::vector<const Bytes *> &accepted, bool copy_made,
                  const std::string &what, bool pcm16 = true) {
    const std::string path = dir_.file(name);
    Dictation r(path, FFD_ACCESS_READWRITE);
    EXPECT_EQ(r.create_error(), FFD_NOERROR) << what;
    if (r.create_error() != FFD_NOERROR) return false;
    const Bytes got = r.read_all();
    bool ok = false;
    for (const Bytes *a : accepted) ok = ok || got == *a;
    EXPECT_TRUE(ok) << what << ": plays " << got.size() << " bytes, none of the accepted playbacks ("
                    << accepted.front()->size() << (accepted.size() > 1 ? " or " : "")
                    << (accepted.size() > 1 ? std::to_string(accepted.back()->size()) : "") << " bytes)";
    EXPECT_EQ(r.k().FFDClose(), FFD_NOERROR) << what;
    expect_plain_wave(path, got, what, pcm16);
    EXPECT_FALSE(file_exists(r.dir_path())) << what;
    const std::string copy = dir_.file("copy.wav");
    EXPECT_TRUE(!copy_made || file_exists(copy)) << what << ": Save As returned, but no copy is there";
    if (file_exists(copy)) {
      expect_plain_wave(copy, got, what + ": the copy of Save As", pcm16);
      std::remove(copy.c_str());
    }
    return ok;
  }

  // A closed file: its data chunk holds exactly audio, the RIFF size is
  // the file's, and libsndfile reads it (the same samples when it is PCM).
  static void expect_plain_wave(const std::string &path, const Bytes &audio, const std::string &what,
                                bool pcm16) {
    const Bytes file = read_bytes(path);
    size_t off = 0;
    uint32_t size = 0;
    find_data_chunk(file, &off, &size);
    EXPECT_TRUE(off != 0 && size == audio.size() && off + size <= file.size() &&
                std::equal(audio.begin(), audio.end(), file.begin() + static_cast<std::ptrdiff_t>(off)))
        << what << ": the data chunk (" << size << " bytes at " << off << " of " << file.size()
        << ") is not the playback";
    // The close after a kill leaves the layout of a clean close: nothing
    // behind the RIFF chunk, not even the block of a write killed before
    // the sizes were written.
    EXPECT_EQ(file.size() >= 8 ? le32(file, 4) + 8 : 0, file.size()) << what << ": RIFF size";
    const std::string disp = "DISP";
    EXPECT_TRUE(off != 0 && off + size <= file.size() &&
                std::search(file.begin() + static_cast<std::ptrdiff_t>(off + size), file.end(), disp.begin(),
                            disp.end()) != file.end())
        << what << ": no closing chunks behind the data chunk";
    if (pcm16 && file.size() >= 50 && std::string(file.begin() + 38, file.begin() + 42) == "fact") {
      EXPECT_EQ(le32(file, 46), audio.size() / 2) << what << ": fact chunk";
    }
#ifndef _WIN32
    // libsndfile is there for Linux programs only.
    const PeerAudio peer = read_with_libsndfile(path);
    EXPECT_TRUE(peer.opened) << what << ": libsndfile: " << peer.error;
    if (pcm16) {
      EXPECT_TRUE(peer.pcm16 == audio) << what << ": libsndfile reads " << peer.pcm16.size() << " bytes";
    }
#else
    static_cast<void>(pcm16);
#endif
  }

  // The child ends at every call the operation makes; counts the cases
  // run, those that ended inside the call, and those whose audio was lost
  // or misplaced.
  void sweep(const Scenario &sc, unsigned *run, unsigned *crashed, unsigned *bad) {
    std::map<std::string, unsigned> counts;
    Bytes before, done;
    ASSERT_NO_FATAL_FAILURE(dry_run(sc, &counts, &before, &done));
    for (const char *service : kServices) {
      for (unsigned nth = 1; nth <= counts[service]; ++nth) {
        const std::string what = sc.name + " ended at " + service + " #" + std::to_string(nth);
        const std::string name = "c" + std::to_string((*run)++) + ".wav";
        const int status = run_child(sc, name, service, nth);
        ASSERT_TRUE(status == kCrashed || status == kReturned) << what << ": the child ended with " << status;
        *crashed += status == kCrashed;
        // An operation that returned before the armed call is acknowledged.
        const bool pcm16 = sc.info.wFormatTag == FFD_FORMAT_PCM;
        if (status == kCrashed) *bad += !check_left(name, {&before, &done}, false, what, pcm16);
        else *bad += !check_left(name, {&done}, sc.makes_copy, what, pcm16);
      }
    }
  }

  TempDir dir_;
  std::string saved_tmp_;
  bool had_tmp_ = false;
};

class EditCrash : public EditCrashBase, public ::testing::WithParamInterface<CrashCase> {};

// The child ends at every call the operation makes.
TEST_P(EditCrash, EndingTheProcessInsideTheCallLosesAndMovesNoAudio) {
  KEL_SKIP_PENDING(GetParam().pending_inside);
  unsigned run = 0, crashed = 0, bad = 0;
  ASSERT_NO_FATAL_FAILURE(sweep(scenario_of(GetParam()), &run, &crashed, &bad));
  EXPECT_GT(crashed, 0u);
  std::printf("%s: %u crash cases, %u ended inside the call, %u lost or misplaced audio\n", GetParam().name,
              run, crashed, bad);
}

// The child ends right after the operation returned, without a close.
TEST_P(EditCrash, EndingTheProcessAfterTheCallKeepsItsOutcome) {
  KEL_SKIP_PENDING(GetParam().pending_after);
  const Scenario sc = scenario_of(GetParam());
  std::map<std::string, unsigned> counts;
  Bytes before, done;
  ASSERT_NO_FATAL_FAILURE(dry_run(sc, &counts, &before, &done));
  ASSERT_EQ(run_child(sc, "after.wav", nullptr, 0), kReturned);
  check_left("after.wav", {&done}, sc.makes_copy, sc.name + " ended after the call");
}

// Rule (1b) and rule (4d): a recording killed inside a write (after its block reached the file but
// before the sizes did: the block was never acknowledged and does not
// play) or between writes (the sizes are right, but the fact chunk says 0
// and no closing chunks follow). The ".DIR" of the killed session makes the
// next close of the unedited dictation finish the file as a clean close
// does: true fact, nothing behind the closing chunks, the RIFF size the
// file's.
struct KilledRecording {
  const char *name;
  const char *service;  // the call the child ends at; nullptr: after the writes
  unsigned nth;
  Bytes plays;
};

class EditCrashTail : public testing::TestWithParam<KilledRecording> {};

TEST_P(EditCrashTail, TheNextCloseLeavesTheLayoutOfACleanClose) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  const KilledRecording &c = GetParam();
  TempDir dir;
  const int status = run_in_child([&] {
    Dictation d(dir, pcm16_mono_8k(), default_callback_params(), "tail.wav");
    if (d.create_error() != FFD_NOERROR || d.write(kLong) != FFD_NOERROR) _exit(kSetupFailed);
    kelplat_fault_clear();
    if (c.service) kelplat_fault_arm_exit(c.service, c.nth, kCrashed);
    const FFD_RESULT r = d.write(kD);
    _exit(c.service || r != FFD_NOERROR ? kReturned : kCrashed);
  });
  ASSERT_EQ(status, kCrashed);
  const std::string path = dir.file("tail.wav");
  {
    Dictation r(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(r.create_error(), FFD_NOERROR);
    EXPECT_EQ(r.read_all(), c.plays);
    ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR);
  }
  EXPECT_FALSE(file_exists(kel_dir_file_path(path)));
  expect_closed_file(read_bytes(path), 58, c.plays, static_cast<uint32_t>(c.plays.size() / 2));
#ifndef _WIN32
  const PeerAudio peer = read_with_libsndfile(path);
  EXPECT_TRUE(peer.pcm16 == c.plays) << "libsndfile reads " << peer.pcm16.size() << " bytes";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, EditCrashTail,
    testing::Values(KilledRecording{"InsideTheWrite", "mmioWrite", 2, kLong},  // the sizes
                    KilledRecording{"BetweenWrites", nullptr, 0, cat({kLong, kD})}),
    [](const auto &info) { return std::string(info.param.name); });

// Random sessions: recordings and edits (inserts, overwrites, deletions,
// undos right after them, stored and restored statuses) at random places,
// then one more of them swept like the table's cases. The model plays what
// each step should leave. KEL_CRASH_SESSIONS=N runs N sessions (the long
// form); by default a few.
struct Step {
  enum Kind { kInsert, kOverwrite, kDelete, kUndo, kStore, kRestore } kind;
  uint32_t pos, len, seed;
};
struct Model {
  Bytes play, before_delete, stored;
  bool undoable = false, has_store = false;
};

// The step through the driver and in the model; answers the driver's result.
FFD_RESULT apply(Dictation &d, const Step &st, Model *m) {
  const uint32_t length = static_cast<uint32_t>(m->play.size());
  const uint32_t pos = std::min(st.pos, length);
  const bool was_undoable = m->undoable;
  m->undoable = false;
  switch (st.kind) {
    case Step::kInsert: {
      const Bytes b = pattern(st.len, st.seed);
      d.seek(pos);
      m->play.insert(m->play.begin() + pos, b.begin(), b.end());
      return d.write(b);
    }
    case Step::kOverwrite: {
      const Bytes b = pattern(st.len, st.seed);
      d.seek(pos);
      const size_t over = std::min<size_t>(b.size(), length - pos);
      std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(over), m->play.begin() + pos);
      m->play.insert(m->play.end(), b.begin() + static_cast<std::ptrdiff_t>(over), b.end());
      return d.write(b, FFD_METHOD_OVERWRITE);
    }
    case Step::kDelete: {
      d.seek(pos);
      m->before_delete = m->play;
      m->undoable = true;
      m->play.erase(m->play.begin() + pos, m->play.begin() + std::min<size_t>(length, pos + size_t{st.len}));
      return d.del(st.len);
    }
    case Step::kUndo:
      if (was_undoable) m->play = m->before_delete;
      return d.k().FFDUndoLast();
    case Step::kStore:
      m->stored = m->play;
      m->has_store = true;
      return d.k().FFDStoreActualFileStatus();
    case Step::kRestore: m->play = m->stored; return d.k().FFDRestoreFileStatus();
  }
  return FFD_INTERNAL_ERROR;
}

// A session of a few steps from the seed; the last one is the one swept.
// Places and lengths are whole blocks of unit bytes.
std::vector<Step> random_session(uint32_t seed, uint32_t unit) {
  std::mt19937 rng(seed);
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<Step> steps;
  Model m;  // lengths only, to choose places and legal steps
  const uint32_t count = 3 + pick(6);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = static_cast<uint32_t>(m.play.size());
    std::vector<Step::Kind> kinds = {Step::kInsert, Step::kInsert, Step::kOverwrite};
    if (length >= 2 * unit) kinds.push_back(Step::kDelete);
    if (m.undoable) kinds.push_back(Step::kUndo);
    if (i + 1 < count) kinds.push_back(Step::kStore);
    if (m.has_store) kinds.push_back(Step::kRestore);
    Step st{kinds[pick(static_cast<uint32_t>(kinds.size()))], 0, 0, seed * 100 + i};
    if (i == 0) st.kind = Step::kInsert;
    // Blocks up to 4000 bytes, now and then one long enough to reopen the file.
    st.len = unit * (pick(8) == 0 ? 16000 / unit : 1 + pick(4000 / unit));
    st.pos = unit * pick(length / unit + 1);
    // A deletion leaves some audio, so that every session plays something.
    if (st.kind == Step::kDelete) {
      st.pos = std::min(st.pos, length - 2 * unit);
      st.len = std::min(st.len, length - unit - st.pos);
    }
    steps.push_back(st);
    // The model alone, without a driver: the same changes as apply().
    const uint32_t pos = std::min(st.pos, length);
    const bool was_undoable = m.undoable;
    m.undoable = false;
    switch (st.kind) {
      case Step::kInsert: m.play.insert(m.play.begin() + pos, st.len, 0); break;
      case Step::kOverwrite:
        if (st.len > length - pos) m.play.resize(pos + st.len);
        break;
      case Step::kDelete:
        m.before_delete = m.play;
        m.undoable = true;
        m.play.erase(m.play.begin() + pos, m.play.begin() + std::min<size_t>(length, pos + size_t{st.len}));
        break;
      case Step::kUndo:
        if (was_undoable) m.play = m.before_delete;
        break;
      case Step::kStore:
        m.stored = m.play;
        m.has_store = true;
        break;
      case Step::kRestore: m.play = m.stored; break;
    }
  }
  return steps;
}

const char *kind_name(Step::Kind k) {
  static const char *const names[] = {"insert", "overwrite", "delete", "undo", "store", "restore"};
  return names[k];
}

// 16-bit PCM (blocks of 2 bytes) and GSM 6.10 (blocks of 65, odd chunk
// sizes with their pad byte, and a reopen of the file at nearly every
// write).
class EditCrashRandom : public EditCrashBase, public ::testing::WithParamInterface<bool> {};

TEST_P(EditCrashRandom, SessionsEndedInsideTheirLastCallLoseAndMoveNoAudio) {
  const bool gsm = GetParam();
  const char *env = std::getenv("KEL_CRASH_SESSIONS");
  const uint32_t sessions = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : (gsm ? 2 : 3);
  const FFD_OPEN_INFO info = gsm ? gsm_8k() : pcm16_mono_8k();
  unsigned run = 0, crashed = 0, bad = 0;
  for (uint32_t seed = 1; seed <= sessions; ++seed) {
    const std::vector<Step> steps = random_session(seed, info.nBlockAlign);
    Scenario sc;
    sc.info = info;
    sc.name = std::string(gsm ? "GSM" : "PCM") + " session " + std::to_string(seed) + " (" +
              std::to_string(steps.size() - 1) + " steps, then " + kind_name(steps.back().kind) + ")";
    // Each run replays the session in a fresh model, so that prepare and
    // the operation see the same state in the dry run and in every child.
    auto model = std::make_shared<Model>();
    sc.prepare = [steps, model](Dictation &d) {
      *model = Model{};
      for (size_t i = 0; i + 1 < steps.size(); ++i)
        if (apply(d, steps[i], model.get()) != FFD_NOERROR) return Bytes{};
      return model->play;
    };
    sc.operation = [steps, model](Dictation &d, const Bytes &, Bytes *done) {
      const FFD_RESULT r = apply(d, steps.back(), model.get());
      *done = model->play;
      return r;
    };
    ASSERT_NO_FATAL_FAILURE(sweep(sc, &run, &crashed, &bad)) << sc.name;
  }
  std::printf(
      "random %s sessions: %u sessions, %u crash cases, %u ended inside the call, %u lost or misplaced "
      "audio\n",
      gsm ? "GSM" : "PCM", sessions, run, crashed, bad);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EditCrashRandom, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool> &i) { return std::string(i.param ? "Gsm" : "Pcm"); });

INSTANTIATE_TEST_SUITE_P(
    Calls, EditCrash, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<CrashCase> &i) { return std::string(i.param.name); });

}  // namespace
