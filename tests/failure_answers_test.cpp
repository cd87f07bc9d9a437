// Every failure answered: an edit whose ".DIR" write-back, announcement or
// checkpoint flush fails answers an error, and what the host then sees of
// the open dictation (position, length, playback) is what the files give
// a host ended at that moment, which opens the dictation again. The faults
// are injected at the platform layer, each call of each service in turn,
// as an I/O error and as a full disk, once and for good; the end of the
// host is the release of the object without a close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "kel_close_util.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;

// What a host sees of an open dictation.
struct View {
  uint32_t pos = 0;
  Bytes playback;
};

View view_of(Dictation &d) {
  View v;
  v.pos = d.pos();
  v.playback = d.read_all();
  d.seek(v.pos);
  return v;
}

// A dictation A C B (1000 bytes each, C inserted between A and B, so that
// the entries are out of file order), left pending, or one recorded in one
// run (the next write at its end grows its one entry, unannounced).
enum class Start { kACB, kRecorded };

void make_start(Dictation &d, Start start) {
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  ASSERT_EQ(d.write(pattern(1000, 31)), FFD_NOERROR);
  if (start == Start::kRecorded) return;
  ASSERT_EQ(d.write(pattern(1000, 32)), FFD_NOERROR);
  d.seek(1000);
  ASSERT_EQ(d.write(pattern(1000, 33)), FFD_NOERROR);
}

// One edit: how the dictation is brought to it (on the open handle, before
// the faults), and the call itself. Blocks are short enough that no
// checkpoint falls into them. A block that grows the range at the old end
// of the data chunk needs no announcement: when no write of the ".DIR"
// gets through, the next opening takes it (the write done at its place),
// and so does the handle.
struct Edit {
  const char *name;
  Start start;
  std::function<void(Dictation &)> prepare;
  std::function<FFD_RESULT(Dictation &)> run;
  bool bTakenWhenNothingIsWritten = false;
};

const Bytes kBlock = pattern(320, 34);

const Edit kEdits[] = {
    {"record_on", Start::kRecorded, [](Dictation &d) { d.seek(1000); },
     [](Dictation &d) { return d.write(kBlock); }, true},
    {"insert_at_end", Start::kACB, [](Dictation &d) { d.seek(3000); },
     [](Dictation &d) { return d.write(kBlock); }},
    {"insert_inside", Start::kACB, [](Dictation &d) { d.seek(500); },
     [](Dictation &d) { return d.write(kBlock); }},
    {"insert_inside_last", Start::kACB, [](Dictation &d) { d.seek(2500); },
     [](Dictation &d) { return d.write(kBlock); }},
    {"overwrite_inside", Start::kACB, [](Dictation &d) { d.seek(900); },
     [](Dictation &d) { return d.write(kBlock, FFD_METHOD_OVERWRITE); }},
    {"overwrite_across_c_and_b", Start::kACB, [](Dictation &d) { d.seek(1800); },
     [](Dictation &d) { return d.write(kBlock, FFD_METHOD_OVERWRITE); }},
    {"delete", Start::kACB, [](Dictation &d) { d.seek(500); }, [](Dictation &d) { return d.del(1000); }},
    {"undo", Start::kACB,
     [](Dictation &d) {
       d.seek(500);
       ASSERT_EQ(d.del(1000), FFD_NOERROR);
     },
     [](Dictation &d) { return d.k().FFDUndoLast(); }},
    {"restore", Start::kACB,
     [](Dictation &d) {
       ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
       d.seek(0);
       ASSERT_EQ(d.del(1500), FFD_NOERROR);
     },
     [](Dictation &d) { return d.k().FFDRestoreFileStatus(); }},
};

// The calls by which an edit writes the ".DIR" (and reaches its handle
// again after a lost one).
const char *const kDirServices[] = {"SetFilePointer", "WriteFile", "CloseHandle", "CreateFileA"};

struct Fault {
  const char *name;
  DWORD error;
  unsigned count;  // calls failed from the nth on
};
const Fault kFaults[] = {
    {"io_error_once", ERROR_GEN_FAILURE, 1},
    {"disk_full_once", ERROR_DISK_FULL, 1},
    {"io_error_for_good", ERROR_GEN_FAILURE, 1000},
    {"disk_full_for_good", ERROR_DISK_FULL, 1000},
};

// The playbacks an edit that answered an error may leave.
bool as_before_the_edit(const Bytes &playback, const View &before, const View &after, const Edit &edit,
                        const Fault &fault) {
  return playback == before.playback ||
         (edit.bTakenWhenNothingIsWritten && fault.count > 1 && playback == after.playback);
}

// The playback of a dictation at its next opening for writing, with every
// byte of its data chunk in one entry.
Bytes playback_at_reopening(const std::string &path) {
  Dictation r(path, FFD_ACCESS_READWRITE);
  EXPECT_EQ(r.create_error(), FFD_NOERROR);
  if (r.create_error() != FFD_NOERROR) return {};
  r.expect_every_byte_in_one_entry();
  return r.read_all();
}

class FailureAnswers : public ::testing::Test {
 protected:
  void TearDown() override { kelplat_fault_clear(); }
  TempDir dir_;
  unsigned files_ = 0;
  std::string next_name() { return "memo" + std::to_string(++files_) + ".wav"; }
  // A new dictation under name; its reset ends the host without a close.
  std::unique_ptr<Dictation> open_new(const std::string &name) {
    return std::make_unique<Dictation>(dir_, pcm16_mono_8k(), default_callback_params(), name);
  }
};

// An edit whose directory cannot be written answers an error, and the
// handle plays, stands and goes on as the files say.
TEST_F(FailureAnswers, AFailedDirectoryWriteAnswersAnErrorAndTheHandleAgreesWithTheFiles) {
  KEL_NEEDS_LAYER_CONTROLS();
  unsigned errors = 0;
  for (const Edit &edit : kEdits) {
    SCOPED_TRACE(edit.name);
    // The edit done right, and the platform calls it makes.
    View before, after;
    std::map<std::string, unsigned> calls;
    {
      const std::string name = next_name();
      auto d = open_new(name);
      make_start(*d, edit.start);
      edit.prepare(*d);
      before = view_of(*d);
      kelplat_fault_clear();
      ASSERT_EQ(edit.run(*d), FFD_NOERROR);
      for (const char *s : kDirServices) calls[s] = kelplat_fault_calls(s);
      kelplat_fault_clear();
      after = view_of(*d);
      d.reset();  // the host ends without a close
      ASSERT_EQ(playback_at_reopening(dir_.file(name)), after.playback) << "the edit done right";
    }
    ASSERT_NE(before.playback, after.playback);

    for (const char *service : kDirServices) {
      for (unsigned nth = 1; nth <= calls[service]; ++nth) {
        for (const Fault &fault : kFaults) {
          SCOPED_TRACE(std::string(service) + " #" + std::to_string(nth) + " " + fault.name);
          const std::string name = next_name();
          auto d = open_new(name);
          make_start(*d, edit.start);
          edit.prepare(*d);
          kelplat_fault_clear();
          kelplat_fault_arm(service, nth, fault.error, fault.count);
          const FFD_RESULT r = edit.run(*d);
          const unsigned hit = kelplat_fault_injected();
          kelplat_fault_clear();
          if (hit == 0) continue;
          const View seen = view_of(*d);
          if (r == FFD_NOERROR) {
            EXPECT_EQ(seen.pos, after.pos);
            EXPECT_EQ(seen.playback, after.playback);
          } else {
            ++errors;
            const std::string undo = edit.name;
            if (undo == "undo") {
              EXPECT_EQ(r, FFD_NOT_UNDOABLE);
            } else {
              EXPECT_TRUE(r == FFD_FILE_IO_ERROR || r == FFD_ERR_NOT_ENOUGH_DSPACE) << r;
            }
            EXPECT_EQ(seen.pos, before.pos) << "the position as before the edit";
            EXPECT_TRUE(as_before_the_edit(seen.playback, before, after, edit, fault))
                << "the playback as before the edit";
          }
          // The handle goes on from there: one more edit, then the end of
          // the host. The files play what the handle played.
          d->seek(0);
          ASSERT_EQ(d->write(kBlock), FFD_NOERROR) << "an edit after the failure";
          Bytes expect = kBlock;
          expect.insert(expect.end(), seen.playback.begin(), seen.playback.end());
          EXPECT_EQ(d->read_all(), expect);
          d.reset();
          EXPECT_EQ(playback_at_reopening(dir_.file(name)), expect) << "the files and the handle agree";
        }
      }
    }
  }
  EXPECT_GT(errors, 0u);
}

// The same failures, and the host ended right after the failed edit: the
// files play what the handle played, as before the edit when it answered
// an error, as after it when it answered success. Counted over every call
// of every service: no answer of success over an edit the files lack.
TEST_F(FailureAnswers, AHostEndedAfterAFailedEditComesBackAsTheAnswerSaid) {
  KEL_NEEDS_LAYER_CONTROLS();
  unsigned injected = 0, errors = 0, successes_not_on_disk = 0;
  for (const Edit &edit : kEdits) {
    SCOPED_TRACE(edit.name);
    View before, after;
    std::map<std::string, unsigned> calls;
    {
      Dictation d(dir_, pcm16_mono_8k(), default_callback_params(), next_name());
      make_start(d, edit.start);
      edit.prepare(d);
      before = view_of(d);
      kelplat_fault_clear();
      ASSERT_EQ(edit.run(d), FFD_NOERROR);
      for (const char *s : kDirServices) calls[s] = kelplat_fault_calls(s);
      kelplat_fault_clear();
      after = view_of(d);
    }
    for (const char *service : kDirServices) {
      for (unsigned nth = 1; nth <= calls[service]; ++nth) {
        for (const Fault &fault : kFaults) {
          SCOPED_TRACE(std::string(service) + " #" + std::to_string(nth) + " " + fault.name);
          const std::string name = next_name();
          FFD_RESULT r = FFD_NOERROR;
          View seen;
          {
            Dictation d(dir_, pcm16_mono_8k(), default_callback_params(), name);
            make_start(d, edit.start);
            edit.prepare(d);
            kelplat_fault_clear();
            kelplat_fault_arm(service, nth, fault.error, fault.count);
            r = edit.run(d);
            if (kelplat_fault_injected() != 0) ++injected;
            kelplat_fault_clear();
            seen = view_of(d);
          }
          const Bytes on_disk = playback_at_reopening(dir_.file(name));
          if (r != FFD_NOERROR) ++errors;
          if (r == FFD_NOERROR && on_disk != after.playback) ++successes_not_on_disk;
          EXPECT_EQ(on_disk, seen.playback) << "the files and the handle agree";
          if (r == FFD_NOERROR) {
            EXPECT_EQ(on_disk, after.playback);
          } else {
            EXPECT_TRUE(as_before_the_edit(on_disk, before, after, edit, fault)) << "answer " << r;
          }
        }
      }
    }
  }
  EXPECT_EQ(successes_not_on_disk, 0u);
  std::printf(
      "[ figures  ] %u injected failures, %u answered an error, %u successes over edits not on disk\n",
      injected, errors, successes_not_on_disk);
}

// ---- Flushes at a checkpoint

// A block of more than 0.96 s at 16000 bytes per second: its write takes a
// checkpoint (flush of the ".DIR", then of the wave file; a new wave file
// is flushed once before them, for its name).
const Bytes kLongBlock = pattern(16000, 35);

ino_t inode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct CheckpointCase {
  const char *name;
  bool bNewFile;    // the write is the first of a new dictation's opening
  uint32_t pos;     // where the long block goes
  unsigned nth;     // which flush of the write fails
  bool bWaveFlush;  // that flush is the wave file's, else the .DIR's
};
const CheckpointCase kCheckpointCases[] = {
    {"new_file_first_flush", true, 1000, 1, true},     {"new_file_dir_flush", true, 1000, 2, false},
    {"new_file_wave_flush", true, 1000, 3, true},      {"record_on_dir_flush", false, 1000, 1, false},
    {"record_on_wave_flush", false, 1000, 2, true},    {"insert_inside_dir_flush", false, 500, 1, false},
    {"insert_inside_wave_flush", false, 500, 2, true},
};

// The dictation of a case, open on *d at the place of the long block: a
// new one recorded 1000 bytes, or one recorded so and left pending, then
// opened again.
void open_for_checkpoint(const TempDir &dir, const std::string &name, const CheckpointCase &c,
                         std::unique_ptr<Dictation> *d) {
  *d = std::make_unique<Dictation>(dir, pcm16_mono_8k(), default_callback_params(), name);
  ASSERT_EQ((*d)->create_error(), FFD_NOERROR);
  ASSERT_EQ((*d)->write(pattern(1000, 36)), FFD_NOERROR);
  if (!c.bNewFile) {
    d->reset();
    *d = std::make_unique<Dictation>(dir.file(name), FFD_ACCESS_READWRITE);
    ASSERT_EQ((*d)->create_error(), FFD_NOERROR);
  }
  (*d)->seek(c.pos);
}

// A flush that fails at a checkpoint is answered by the write that took
// it, which is then taken back as any failed write; a later flush that
// succeeds makes it good only for the ".DIR", written whole again before
// it. The failed write's block lies deleted in the data chunk, so that the
// close rebuilds: with room it writes the wave file anew (a copy renamed
// over it) and answers success; without room it answers an error where it
// would otherwise answer success for the rebuild it left.
TEST_F(FailureAnswers, AFailedFlushAtACheckpointIsAnsweredAndKeptUntilTheClose) {
  KEL_NEEDS_LAYER_CONTROLS();
  for (const CheckpointCase &c : kCheckpointCases) {
    for (const DWORD error : {DWORD{ERROR_GEN_FAILURE}, DWORD{ERROR_DISK_FULL}}) {
      for (const bool bNextCheckpoint : {true, false}) {
        for (const bool bRoom : {true, false}) {
          SCOPED_TRACE(std::string(c.name) + (error == ERROR_DISK_FULL ? " disk_full" : " io_error") +
                       (bNextCheckpoint ? " then_a_checkpoint" : " then_none") +
                       (bRoom ? " room" : " no_room"));
          const std::string name = next_name();
          std::unique_ptr<Dictation> d;
          open_for_checkpoint(dir_, name, c, &d);
          ASSERT_TRUE(d);
          const View before = view_of(*d);
          kelplat_fault_clear();
          kelplat_fault_arm("FlushFileBuffers", c.nth, error, 1);
          const FFD_RESULT r = d->write(kLongBlock);
          ASSERT_EQ(kelplat_fault_injected(), 1u) << "the flush was made";
          kelplat_fault_clear();
          EXPECT_EQ(r, error == ERROR_DISK_FULL ? FFD_ERR_NOT_ENOUGH_DSPACE : FFD_FILE_IO_ERROR);
          const View seen = view_of(*d);
          EXPECT_EQ(seen.pos, before.pos);
          EXPECT_EQ(seen.playback, before.playback) << "the failed write is taken back";

          // The host records on at the end, with a checkpoint that succeeds
          // or with none.
          d->seek(d->length());
          ASSERT_EQ(d->write(bNextCheckpoint ? kLongBlock : kBlock), FFD_NOERROR);
          const Bytes live = d->read_all();
          const ino_t inode = inode_of(d->path());
          if (!bRoom) kelplat_fake_free_space(1000);
          const FFD_RESULT closed = d->k().FFDClose();
          kelplat_fake_free_space_clear();
          d.reset();
          const bool bDirLeft = file_exists(kel_dir_file_path(dir_.file(name)));
          if (bRoom) {
            EXPECT_EQ(closed, FFD_NOERROR);
            EXPECT_FALSE(bDirLeft);
            if (c.bWaveFlush) {
              EXPECT_NE(inode_of(dir_.file(name)), inode) << "the wave file written anew";
            }
            Dictation again(dir_.file(name), FFD_ACCESS_READ);
            ASSERT_EQ(again.create_error(), FFD_NOERROR);
            EXPECT_EQ(again.read_all(), live) << "the closed file plays what the host heard";
          } else if (c.bWaveFlush || !bNextCheckpoint) {
            // The wave file could not be written anew, or the rebuild was
            // left with a ".DIR" whose failed flush no flush made good.
            EXPECT_EQ(closed, FFD_FILE_IO_ERROR);
            EXPECT_TRUE(bDirLeft) << "left for the next opening";
          } else {
            // The ".DIR" written whole and flushed since: a rebuild left for
            // lack of space answers success and keeps the ".DIR", as ever.
            EXPECT_EQ(closed, FFD_NOERROR);
            EXPECT_TRUE(bDirLeft);
          }
        }
      }
    }
  }
}

// A host ended right after the write whose checkpoint flush failed comes
// back as the write answered: without its block.
TEST_F(FailureAnswers, AHostEndedAfterAFailedCheckpointComesBackWithoutTheWrite) {
  KEL_NEEDS_LAYER_CONTROLS();
  for (const CheckpointCase &c : kCheckpointCases) {
    SCOPED_TRACE(c.name);
    {
      // The flushes of the table are those the write makes.
      std::unique_ptr<Dictation> d;
      open_for_checkpoint(dir_, next_name(), c, &d);
      ASSERT_TRUE(d);
      kelplat_fault_clear();
      ASSERT_EQ(d->write(kLongBlock), FFD_NOERROR);
      EXPECT_LAYER_CALLS("FlushFileBuffers", c.bNewFile ? 3u : 2u);
    }
    const std::string name = next_name();
    std::unique_ptr<Dictation> d;
    open_for_checkpoint(dir_, name, c, &d);
    ASSERT_TRUE(d);
    const View before = view_of(*d);
    kelplat_fault_clear();
    kelplat_fault_arm("FlushFileBuffers", c.nth, ERROR_GEN_FAILURE, 1);
    EXPECT_EQ(d->write(kLongBlock), FFD_FILE_IO_ERROR);
    kelplat_fault_clear();
    d.reset();
    EXPECT_EQ(playback_at_reopening(dir_.file(name)), before.playback);
  }
}

}  // namespace
