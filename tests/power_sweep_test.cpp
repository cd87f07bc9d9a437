// The power-loss sweep: sequences of recording, editing, a stored status and
// its restore, and the close run under the layer's power-loss mode, cut at
// platform call after platform call. After each cut the dictation must play
// as a state the host saw at or after the last checkpoint before the cut,
// or the state of the call the cut interrupted (rule (7), rule (8b), rule
// (8d) and rule (9a)).
//
// The states come from a run of the driver's static copy without a cut:
// after each step, the playback (from the directory and the data chunk, with
// no platform call) and the count of platform calls and of flushes so far.
// The cuts fall in runs of that copy and in runs of the library as a host
// loads it, through its function table (DUVUREVI.DLL as shipped under the
// platform), whose calls must count the same. The bounded form cuts at
// every few calls, alternating between a cut that loses every unflushed
// write and one that keeps a random subset of their pages (see Tally);
// KEL_POWER_SWEEP=1 cuts at every call both ways, KEL_POWER_SWEEP=N also
// draws N-1 more seeds per call; KEL_POWER_SWEEP_SHOW=1 prints the first
// cuts outside the promise of both kinds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel_close_util.h"
#include "kel_dictation.h"
#include "kel_platform_controls.h"
#include "kel_session.h"
#include "kel_test_util.h"

namespace {

using namespace keltest;
using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = 800;  // 50 ms of PCM16 at 8 kHz
// A checkpoint every 100 ms of audio, so that short sequences hold several.
constexpr const char *kInterval = "100";

using Step = std::function<void(Session &)>;

struct Sequence {
  const char *name;
  std::vector<Step> steps;  // the last one closes
};

Step write_at(uint32_t pos, uint32_t seed, uint32_t method = FFD_METHOD_INSERT) {
  return [=](Session &d) {
    d.seek(pos);
    d.write(pattern(kBlock, seed), method);
  };
}
Step append(uint32_t seed) {
  return [=](Session &d) {
    d.seek(d.length());
    d.write(pattern(kBlock, seed));
  };
}
Step del(uint32_t pos, uint32_t n) {
  return [=](Session &d) {
    d.seek(pos);
    d.del(n);
  };
}
Step undo() {
  return [](Session &d) { d.undo(); };
}
Step store() {
  return [](Session &d) { d.store(); };
}
Step restore() {
  return [](Session &d) { d.restore(); };
}
Step close_it() {
  return [](Session &d) { d.close(); };
}

std::vector<Sequence> sequences() {
  return {
      {"Recording", {append(1), append(2), append(3), append(4), append(5), append(6), close_it()}},
      {"Editing",
       {append(1), append(2), append(3), del(400, 800), write_at(0, 4),
        write_at(800, 5, FFD_METHOD_OVERWRITE), undo(), append(6), append(7), close_it()}},
      {"Restore", {append(1), append(2), store(), del(0, 800), append(3), restore(), append(4), close_it()}},
  };
}

// What the host saw after each step: the playback, none before the file
// exists on the disk, and the layer's counts then.
struct Seen {
  Bytes plays;
  unsigned calls;
  unsigned flushes;
  Entries entries;
  Bytes data;
};

// The playback of a state whose data chunk a cut left with `size` bytes:
// entries past it dropped, the one running past it trimmed (rule (9a)).
Bytes trimmed_playback(const Seen &s, size_t size) {
  Bytes out;
  for (const DIR_ENTRY &e : s.entries) {
    if (e.Status & DIR_ENTRY_DELETED) continue;
    const size_t end = std::min<size_t>({e.Endpos, size, s.data.size()});
    for (size_t i = e.Startpos; i < end; ++i) out.push_back(s.data[i]);
  }
  return out;
}

// The stored status of a run goes to a temporary folder of the run's own,
// for the lifetime of the object: a name taken there by another run (the
// platform's owner-only status file outlives its close under Wine) would
// cost the run another call. Made in the parent, so that what a child cut
// short leaves set (the child is a thread under the platform) goes too.
class RunSettings {
 public:
  explicit RunSettings(const TempDir &dir) {
    const std::string tmp = dir.file("tmp");
    std::filesystem::create_directory(tmp);
    const char *was = std::getenv(kTempVariable);
    had_ = was != nullptr;
    if (had_) before_ = was;
    put_env(kTempVariable, tmp.c_str());
  }
  ~RunSettings() {
    put_env(kTempVariable, had_ ? before_.c_str() : nullptr);
    put_env("DUVUREVI_CHECKPOINT_MS", nullptr);
  }
  RunSettings(const RunSettings &) = delete;
  RunSettings &operator=(const RunSettings &) = delete;

 private:
  bool had_ = false;
  std::string before_;
};

// Runs the sequence, stopping at nothing: through the table of driver when
// one is given, otherwise on the static copy, whose states are kept with
// observe.
void run_sequence(const TempDir &dir, const Sequence &seq, const Driver *driver, std::vector<Seen> *observe) {
  put_env("DUVUREVI_CHECKPOINT_MS", kInterval);
  const std::unique_ptr<Session> session = new_session(driver, dir);
  auto *copy = dynamic_cast<StaticSession *>(session.get());
  put_env("DUVUREVI_CHECKPOINT_MS", nullptr);
  if (observe)
    observe->push_back({{}, kelplat_platform_calls(), kelplat_fault_calls("FlushFileBuffers"), {}, {}});
  for (size_t i = 0; i < seq.steps.size(); ++i) {
    seq.steps[i](*session);
    if (observe && copy) {
      Dictation &d = copy->dictation();
      if (i + 1 == seq.steps.size()) {
        Seen closed = observe->back();
        closed.calls = kelplat_platform_calls();
        closed.flushes = kelplat_fault_calls("FlushFileBuffers");
        observe->push_back(closed);
      } else {
        observe->push_back({d.oracle(), kelplat_platform_calls(), kelplat_fault_calls("FlushFileBuffers"),
                            d.entries(), d.data_chunk()});
      }
    }
  }
}

// Cuts that lose every unflushed write, and cuts that keep some of their
// pages. The promise is checked for the first kind. Of the second kind the
// count outside it is reported: pages written since the last checkpoint may
// reach the disk in any order, so a ".DIR" page can name audio whose own
// page never came, and nothing in the files tells the two apart.
struct Tally {
  unsigned cases[2] = {0, 0}, outside[2] = {0, 0};
  std::vector<std::string> examples;
};

// Cuts the power at call nth of the sequence and checks what the next
// opening plays against the states seen.
void cut_and_check(const Sequence &seq, const std::vector<Seen> &seen, const Driver *driver, unsigned nth,
                   unsigned seed, bool keep, Tally *tally) {
  TempDir dir;
  int status = 0;
  {
    const RunSettings settings(dir);
    status = run_in_child([&] {
      kelplat_fault_clear();
      kelplat_powerloss_begin();
      kelplat_powerloss_arm(nth, seed, keep ? 1 : 0, 42);
      run_sequence(dir, seq, driver, nullptr);
      _exit(0);
    });
  }
  ++tally->cases[keep];
  // The step the cut fell into, and the last checkpoint finished in front of
  // it: a step whose flushes grew flushed the directory as the step before
  // left it, and then its own audio.
  size_t step = 1;
  while (step < seen.size() && seen[step].calls < nth) ++step;
  size_t from = 0;
  for (size_t i = 1; i < step && i < seen.size(); ++i)
    if (seen[i].flushes > seen[i - 1].flushes) from = i - 1;
  const size_t to = std::min(step, seen.size() - 1);

  std::string what = std::string(seq.name) + (driver ? " through the table" : "") + " cut at call " +
                     std::to_string(nth) + (keep ? " keeping seed " + std::to_string(seed) : "");
  std::optional<Bytes> plays;
  std::string failure;
  if (status != 42 && status != 0) failure = "child status " + std::to_string(status);
  const std::string path = dir.file("memo.wav");
  if (failure.empty() && file_exists(path)) {
    Dictation r(path, FFD_ACCESS_READWRITE);
    if (r.create_error() != FFD_NOERROR) {
      failure = "opening answers " + std::to_string(r.create_error());
    } else {
      plays = r.read_all();
      if (r.k().FFDClose() != FFD_NOERROR) failure = "close fails";
    }
  }
  if (failure.empty()) {
    bool inside = false;
    for (size_t i = from; i <= to && !inside; ++i) {
      inside = plays ? *plays == seen[i].plays : (i == 0 || seen[i].plays.empty());
      // Or that state without the audio recorded since the checkpoint.
      for (size_t size = seen[from].data.size(); plays && !inside && size <= seen[i].data.size();
           size += kBlock)
        inside = *plays == trimmed_playback(seen[i], size);
    }
    // A dictation never flushed may be gone, or there with nothing in it.
    if (!inside && from == 0 && plays && plays->empty()) inside = true;
    if (!inside)
      failure = "plays " +
                (plays ? std::to_string(plays->size()) + " bytes" : std::string("nothing (gone)")) +
                ", not a state " + std::to_string(from) + ".." + std::to_string(to);
  }
  if (!failure.empty()) {
    ++tally->outside[keep];
    if ((!keep || std::getenv("KEL_POWER_SWEEP_SHOW")) && tally->examples.size() < 8)
      tally->examples.push_back(what + ": " + failure);
  }
}

// The sweep with its cuts in runs of the static copy, or in runs of the
// library through its table.
void sweep(const Driver *driver) {
  const char *env = std::getenv("KEL_POWER_SWEEP");
  const unsigned level = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 0;
  Tally tally;
  for (const Sequence &seq : sequences()) {
    std::vector<Seen> seen;
    {
      TempDir dir;
      const RunSettings settings(dir);
      kelplat_fault_clear();
      run_sequence(dir, seq, nullptr, &seen);
      kelplat_fault_clear();
    }
    const unsigned total = seen.back().calls;
    if (driver) {
      // The states hold for the library only if it makes the same calls.
      TempDir dir;
      const RunSettings settings(dir);
      kelplat_fault_clear();
      run_sequence(dir, seq, driver, nullptr);
      ASSERT_EQ(kelplat_platform_calls(), total)
          << seq.name << ": the library's calls differ from the copy's";
      ASSERT_EQ(kelplat_fault_calls("FlushFileBuffers"), seen.back().flushes) << seq.name;
      kelplat_fault_clear();
    }
    // Bounded: about 30 cuts per sequence.
    const unsigned stride = level > 0 ? 1 : std::max(1u, total / 30);
    for (unsigned nth = 1; nth <= total; nth += stride) {
      if (level == 0) {
        cut_and_check(seq, seen, driver, nth, nth, (nth / stride) % 2 == 1, &tally);
        continue;
      }
      cut_and_check(seq, seen, driver, nth, 0, false, &tally);
      for (unsigned s = 0; s < level; ++s) cut_and_check(seq, seen, driver, nth, nth * 31 + s, true, &tally);
    }
  }
  std::string examples;
  for (const std::string &e : tally.examples) examples += "\n  " + e;
  if (std::getenv("KEL_POWER_SWEEP_SHOW")) std::printf("%s\n", examples.c_str());
  std::printf(
      "power-loss sweep%s: %u cuts losing every unflushed write, %u outside the promise; "
      "%u cuts keeping some unflushed pages, %u outside it\n",
      driver ? " through the table" : "", tally.cases[0], tally.outside[0], tally.cases[1], tally.outside[1]);
  EXPECT_EQ(tally.outside[0], 0u) << "of " << tally.cases[0] << " cuts:" << examples;
}

TEST(PowerSweep, EveryCutPlaysAStateTheHostSawSinceTheLastCheckpoint) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  sweep(nullptr);
}

TEST(PowerSweep, ThroughTheTableEveryCutPlaysAStateTheHostSawSinceTheLastCheckpoint) {
  KEL_NEEDS_LAYER_CONTROLS();
  KEL_NEEDS_CHILD_PROCESSES();
  const Driver library;
  sweep(&library);
}

}  // namespace
