// Every failure answered: an edit whose ".DIR" write-back, announcement or
// checkpoint flush fails answers an error, and what the host then sees of
// the open dictation (position, length, playback) is what the files give
// a host ended at that moment, which opens the dictation again. The faults
// are injected at the platform layer, each call of each service in turn,
// as an I/O error and as a full disk, once and for good; the end of the
// host is the release of the object without a close.
#include <gtest/gtest.h>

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
    {"overwrite_inside", Start::kACB, [](Dictation &d) { d.seek(900); },
     [](Dictation &d) { return d.write(kBlock, FFD_METHOD_OVERWRITE); }},
    {"delete", Start::kACB, [](Dictation &d) { d.seek(500); }, [](Dictation &d) { return d.del(1000); }},
    {"undo",
     Start::kACB,
     [](Dictation &d) {
       d.seek(500);
       ASSERT_EQ(d.del(1000), FFD_NOERROR);
     },
     [](Dictation &d) { return d.k().FFDUndoLast(); }},
    {"restore",
     Start::kACB,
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

// The playbacks an edit that answered an error may leave.
bool as_before_the_edit(const Bytes &playback, const View &before, const View &after, const Edit &edit,
                        const Fault &fault) {
  return playback == before.playback ||
         (edit.bTakenWhenNothingIsWritten && fault.count > 1 && playback == after.playback);
}
const Fault kFaults[] = {
    {"io_error_once", ERROR_GEN_FAILURE, 1},
    {"disk_full_once", ERROR_DISK_FULL, 1},
    {"io_error_for_good", ERROR_GEN_FAILURE, 1000},
    {"disk_full_for_good", ERROR_DISK_FULL, 1000},
};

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
// handle plays, stands and goes on as the files say; an edit that answers
// success is in the files. Counted over every call of every service.
TEST_F(FailureAnswers, AFailedDirectoryWriteAnswersAnErrorAndTheHandleAgreesWithTheFiles) {
  KEL_NEEDS_LAYER_CONTROLS();
  unsigned injected = 0, errors = 0, successes_not_on_disk = 0;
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
          ++injected;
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
          const Bytes on_disk = playback_at_reopening(dir_.file(name));
          EXPECT_EQ(on_disk, expect) << "the files and the handle agree";
          if (r == FFD_NOERROR && on_disk != expect) ++successes_not_on_disk;
        }
      }
    }
  }
  EXPECT_EQ(successes_not_on_disk, 0u);
  EXPECT_GT(errors, 0u);
  std::printf("[ figures  ] %u injected failures, %u answered an error, %u successes over edits not on disk\n",
              injected, errors, successes_not_on_disk);
}

// The same failures, and the host ended right after the failed edit: the
// files play what the handle played, as before the edit when it answered
// an error, as after it when it answered success.
TEST_F(FailureAnswers, AHostEndedAfterAFailedEditComesBackAsTheAnswerSaid) {
  KEL_NEEDS_LAYER_CONTROLS();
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
            kelplat_fault_clear();
            seen = view_of(d);
          }
          const Bytes on_disk = playback_at_reopening(dir_.file(name));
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
}

}  // namespace
