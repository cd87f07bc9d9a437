// kelwav demo: a short dictation recorded and edited through the driver step
// by step, then checked by an independent reader.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "audio.h"
#include "byteorder.h"
#include "commands.h"
#include "formats.h"
#include "os.h"
#include "svg.h"

namespace fs = std::filesystem;

namespace kelwav {

namespace {

// How the user can call this tool again: its bare name when that is what
// the search path finds, else its path (relative to here when it lies below).
std::string tool_command() {
  const fs::path self = fs::path(os::executable_dir()) / "kelwav";
  std::error_code ec;
  // A kelwav on the search path may be a different copy, so the bare name is used only when it
  // leads to this very file.
  if (const std::optional<std::string> found = os::find_program("kelwav");
      found && fs::equivalent(*found, self, ec))
    return "kelwav";
  // A path that starts with ".." lies outside the current folder, and an empty one means no
  // relative form exists; both cases give the full path instead.
  const fs::path relative = self.lexically_relative(fs::current_path(ec));
  if (!relative.empty() && *relative.begin() != "..") return relative.string();
  return self.string();
}

using os::find_program;
using os::run_program;
using os::RunResult;

constexpr uint32_t kBlockMs = 20;
constexpr uint32_t kPauseMs = 700;

// ---- The material ----------------------------------------------------------

// The pieces of the dictation, each a whole number of blocks.
struct Material {
  // True only when every phrase was synthesised; speech and tones are never mixed.
  bool speech = false;
  AudioFormat format;               // PCM, mono, 16 bits
  std::vector<uint8_t> intro;       // "This is a short dictation ..."
  std::vector<uint8_t> pause;       // silence, deleted and undeleted
  std::vector<uint8_t> lead;        // "The meeting is on"
  std::vector<uint8_t> word;        // "Monday", padded to a slot
  std::vector<uint8_t> newWord;     // "Tuesday", the same length, for the overwrite
  std::vector<uint8_t> correction;  // "at ten in the morning", inserted after the word
  std::vector<uint8_t> closing;     // "Please send me the report ..."
};

// The derived fields must agree with each other: one channel of 16 bits makes 2-byte blocks, so a
// rate of 16000 gives 32000 bytes per second.
AudioFormat pcm_mono16(uint32_t rate) {
  AudioFormat f;
  f.code = FFD_FORMAT_PCM;
  f.formatTag = 1;
  f.channels = 1;
  f.samplesPerSec = rate;
  f.bitsPerSample = 16;
  f.blockAlign = 2;
  f.avgBytesPerSec = rate * 2;
  return f;
}

std::vector<uint8_t> concat(std::initializer_list<const std::vector<uint8_t> *> parts) {
  std::vector<uint8_t> out;
  for (const auto *p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

// Speech from espeak-ng: 16-bit mono PCM at its own rate (22050 Hz).
std::optional<std::vector<uint8_t>> speak(const std::string &espeak, const std::string &text,
                                          const std::string &scratch, uint32_t &rate) {
  // Each phrase overwrites the same file, so its audio is read into memory before the next call.
  const std::string out = scratch + "/speech.wav";
  const RunResult r = run_program({espeak, "-s", "150", "-w", out, text});
  if (r.status != 0 || !file_exists(out)) return std::nullopt;
  const RawLayout l = inspect_riff(out);
  if (l.fmt.size() < 16 || !l.dataOffset) return std::nullopt;
  // Fixed places in the fmt chunk: tag at 0, channels at 2, rate at 4 and bits at 14. The last
  // field ends at byte 16, which the size check above guarantees.
  const uint16_t tag = kel_get_le16(&l.fmt[0]);
  const uint16_t ch = kel_get_le16(&l.fmt[2]);
  const uint16_t bits = kel_get_le16(&l.fmt[14]);
  const uint32_t rt = kel_get_le32(&l.fmt[4]);
  // The rate goes in and out: 0 accepts the rate of the first phrase and stores it, and later
  // phrases must match it, because all pieces end up in one file with one format.
  if (tag != 1 || ch != 1 || bits != 16 || (rate && rt != rate)) return std::nullopt;
  rate = rt;
  std::vector<uint8_t> d = read_data_chunk(out, l);
  // Drops an odd last byte so that the data holds whole 16-bit samples.
  d.resize(d.size() & ~size_t{1});
  return d;
}

// Trims silence at both ends down to a short margin.
std::vector<uint8_t> trim_silence(const std::vector<uint8_t> &pcm, uint32_t rate) {
  const size_t frames = pcm.size() / 2;
  auto loud = [&](size_t i) {
    const int16_t s = static_cast<int16_t>(kel_get_le16(&pcm[2 * i]));
    return s > 600 || s < -600;
  };
  size_t first = 0, last = frames;
  while (first < frames && !loud(first)) ++first;
  while (last > first && !loud(last - 1)) --last;
  // At 22050 Hz the margin is 1102 samples: speech that starts at sample 3000 is cut at 1898, and
  // speech that starts at 500 keeps everything from 0, since the unsigned subtraction must not go
  // below zero. If nothing is loud, both ends meet at the end of the audio and at most the last
  // margin of silence is left.
  const size_t margin = rate / 20;  // 50 ms
  first = first > margin ? first - margin : 0;
  last = std::min(frames, last + margin);
  return std::vector<uint8_t>(pcm.begin() + static_cast<long>(2 * first),
                              pcm.begin() + static_cast<long>(2 * last));
}

std::vector<uint8_t> notes(const AudioFormat &f, std::initializer_list<double> hz, uint32_t ms) {
  std::vector<uint8_t> out;
  // The product is taken in 64 bits so that it cannot overflow, and the mask keeps whole samples.
  // At 32000 bytes per second, 180 ms gives 5760 bytes of tone, followed by a gap of 1440.
  const uint32_t bytes = static_cast<uint32_t>(static_cast<uint64_t>(f.avgBytesPerSec) * ms / 1000) & ~1u;
  for (double h : hz) {
    const auto n = pcm_tone(f, h, bytes, 0.25);
    out.insert(out.end(), n.begin(), n.end());
    const auto gap = silence(f, bytes / 4);
    out.insert(out.end(), gap.begin(), gap.end());
  }
  return out;
}

// Zero bytes are silence in 16-bit PCM. A vector longer than n would be cut, so callers pass a
// size no smaller than the audio.
void pad_to(std::vector<uint8_t> &v, size_t n) { v.resize(n, 0); }

Material make_material(bool wantSpeech, const std::string &scratch) {
  Material m;
  if (wantSpeech) {
    if (auto espeak = find_program("espeak-ng")) {
      uint32_t rate = 0;
      // Shares rate between the calls: the first successful phrase sets it and the others are held
      // to it. One phrase that fails is enough to send the whole demo to the tones below.
      auto say = [&](const char *text) -> std::optional<std::vector<uint8_t>> {
        auto pcm = speak(*espeak, text, scratch, rate);
        if (!pcm) return std::nullopt;
        return trim_silence(*pcm, rate);
      };
      auto intro =
          say("This is a short dictation, recorded through the driver in blocks of twenty milliseconds.");
      auto lead = say("The meeting with the client is on");
      auto word = say("Monday");
      auto newWord = say("Tuesday");
      auto correction = say("at ten in the morning.");
      auto closing = say("Please send me the report before the meeting. Thank you.");
      if (intro && lead && word && newWord && correction && closing) {
        m.speech = true;
        m.format = pcm_mono16(rate);
        m.intro = *intro;
        m.lead = *lead;
        m.word = *word;
        m.newWord = *newWord;
        m.correction = *correction;
        m.closing = *closing;
      }
    }
  }
  // The word and its replacement are two octaves apart, so the overwrite in step 4 can be heard
  // without speech.
  if (!m.speech) {
    m.format = pcm_mono16(16000);
    const AudioFormat &f = m.format;
    m.intro = notes(f, {523.25, 587.33, 659.25, 783.99, 659.25, 783.99}, 180);
    m.lead = notes(f, {392.0, 440.0, 493.88}, 160);
    m.word = notes(f, {261.63, 261.63}, 200);
    m.newWord = notes(f, {1046.5, 1046.5}, 200);
    m.correction = notes(f, {880.0, 987.77, 1174.66}, 110);
    m.closing = notes(f, {783.99, 659.25, 587.33, 523.25}, 220);
  }
  // The word and its replacement share one slot, so the overwrite replaces
  // exactly the word; every piece is a whole number of blocks.
  const size_t slot = std::max(m.word.size(), m.newWord.size()) + m.format.avgBytesPerSec / 10;
  // The slot adds a tenth of a second to the longer of the two: 16000 bytes at 32000 bytes per
  // second give 16000 + 3200 = 19200. Equal sizes keep the overwrite from reaching into the
  // correction that follows the word.
  pad_to(m.word, slot & ~size_t{1});
  pad_to(m.newWord, slot & ~size_t{1});
  // At 32000 bytes per second, 700 ms come to 22400 bytes.
  m.pause = silence(m.format, m.format.avgBytesPerSec * kPauseMs / 1000);
  for (auto *v : {&m.intro, &m.lead, &m.correction, &m.closing}) v->resize(v->size() & ~size_t{1});
  return m;
}

// ---- Showing the steps -----------------------------------------------------

class Demo {
 public:
  // The material is held by reference and must outlive the object.
  Demo(Context &ctx, std::string dir, const Material &m) : ctx_(ctx), dir_(std::move(dir)), m_(m) {}
  int run();

 private:
  std::string file(const char *name) const { return (fs::path(dir_) / name).string(); }
  std::string t(uint64_t bytes) const { return format_duration(bytes, m_.format.avgBytesPerSec); }
  void heading(int n, const std::string &title) {
    std::printf("\n== %d. %s\n", n, title.c_str());
    // The picture count starts again with each step, since the file names in show() are built from
    // both numbers.
    step_ = n;
    shown_ = 0;
  }
  void show(Dictation &d, std::optional<Snapshot> restored = std::nullopt);
  void record(Dictation &d, const std::vector<uint8_t> &audio, bool overwrite);
  bool check_result(const std::string &path, const std::vector<uint8_t> &expected, const char *what);

  Context &ctx_;
  std::string dir_;
  const Material &m_;
  int step_ = 0, shown_ = 0;  // the step shown, and its pictures so far
};

// Draws from the files on disk, as effective_directory() reads them, while position and length are
// asked of the open dictation. When a snapshot is given, its entries replace the ones read from
// disk; layout and position stay as they are.
void Demo::show(Dictation &d, std::optional<Snapshot> restored) {
  const uint32_t pos = d.position(), len = d.length();
  std::printf("   position %s, length %s\n", t(pos).c_str(), t(len).c_str());
  EffectiveDirectory e = effective_directory(d.path());
  e.view.position = pos;
  if (restored) e.view.entries = restored->entries;
  std::printf("%s", render_dir_picture(e.view, 64).c_str());
  // The same as a drawing beside the files: step-3.svg, a second one of
  // the same step step-5b.svg.
  const std::string name = "step-" + std::to_string(step_) +
                           (shown_ ? std::string(1, static_cast<char>('a' + shown_)) : "") + ".svg";
  // Counted after the name is built: the first picture of a step has no letter and the second gets
  // 'a' + 1, which is b.
  ++shown_;
  write_text_file(file(name.c_str()), open_dictation_svg(d, e));
  std::printf("   picture: %s\n", file(name.c_str()).c_str());
}

// Writes at the current position, so callers seek first, except for the first recording into the
// empty file. With overwrite false the audio is inserted and what follows moves back.
void Demo::record(Dictation &d, const std::vector<uint8_t> &audio, bool overwrite) {
  d.write(audio.data(), audio.size(), overwrite, block_bytes_for(m_.format, kBlockMs));
}

// Reads the finished file without the driver, so a mistake of the driver cannot hide itself. A
// difference is returned rather than thrown, which lets run() report on every file first; a
// missing data chunk compares as empty audio.
bool Demo::check_result(const std::string &path, const std::vector<uint8_t> &expected, const char *what) {
  const RawLayout l = inspect_riff(path);
  const std::vector<uint8_t> data = l.dataOffset ? read_data_chunk(path, l) : std::vector<uint8_t>{};
  const bool same = data == expected;
  std::printf("   %s: %s audio %s the expected edit (%zu bytes, %s)\n", what, path.c_str(),
              same ? "equals" : "DIFFERS FROM", data.size(), t(data.size()).c_str());
  return same;
}

// One dictation stays open from step 2 to the close in step 8. The positions and the expected
// audio depend on the edits before them, so a step cannot be moved, added or dropped without
// adjusting both.
int Demo::run() {
  const AudioFormat &f = m_.format;
  const std::string wave = file("dictation.wav"), copy = file("dictation-copy.wav");
  // A ".DIR" left by an earlier run would be taken for pending edits of the new file. Removing a
  // file that is not there is no error.
  for (const auto &p : {wave, copy, dir_file_path(wave)}) fs::remove(p);
  // Declared before the dictation, so it is destroyed after it, and the temporary folder still
  // exists while the dictation is being cleaned up.
  PrivateTempDir temp;  // the driver's snapshot file goes here, to be shown

  std::printf("kelwav demo: %s, %s, blocks of %u ms\n",
              m_.speech ? "speech synthesised by espeak-ng" : "a tone sequence (espeak-ng not used)",
              describe_format(f).c_str(), kBlockMs);

  heading(1, "Create the dictation " + wave);
  {
    NewFormatRequest req;
    req.rate = f.samplesPerSec;
    // Created and closed in a block of its own, so that the handle is gone before the same file is
    // opened for editing.
    Dictation created = Dictation::create(ctx_.driver(), wave, make_open_info(req));
    if (const FFD_RESULT r = created.close(); r != FFD_NOERROR) throw DriverError(wave + ": FFDClose", r);
  }
  Dictation d = Dictation::open(ctx_.driver(), wave, Dictation::Access::ReadWrite);
  std::printf("   FFDCreateFile made an empty wave file; the edit directory lives in %s\n",
              dir_file_path(wave).c_str());
  show(d);

  heading(2, "Record the dictation, block after block at the end");
  const std::vector<uint8_t> recorded = concat({&m_.intro, &m_.pause, &m_.lead, &m_.word, &m_.closing});
  record(d, recorded, false);
  // Counts a partial last block as one: 100000 bytes in blocks of 640 are 156 full blocks and 160
  // bytes more, so 157.
  std::printf("   %zu blocks written; continuous recording keeps growing one entry\n",
              recorded.size() / block_bytes_for(f, kBlockMs) +
                  (recorded.size() % block_bytes_for(f, kBlockMs) != 0));
  show(d);

  // Positions are bytes in playback order. With 40000 bytes of intro, 22400 of pause, 15000 of
  // lead and 19200 of word, the pause starts at 40000, the word at 77400, and the audio behind the
  // word at 96600.
  const uint32_t pausePos = static_cast<uint32_t>(m_.intro.size());
  const uint32_t wordPos = static_cast<uint32_t>(pausePos + m_.pause.size() + m_.lead.size());
  const uint32_t afterWord = static_cast<uint32_t>(wordPos + m_.word.size());

  heading(3, "Insert a correction in the middle, behind the appointment's day, at " + t(afterWord));
  // The insertion comes behind the word, so wordPos and pausePos still hold for the next two
  // steps.
  d.seek(afterWord);
  record(d, m_.correction, false);
  std::printf("   the new audio went to the end of the data chunk; the entry was split around it\n");
  show(d);

  heading(4, "Overwrite the day with another one, at " + t(wordPos));
  d.seek(wordPos);
  record(d, m_.newWord, true);
  std::printf("   the old day's bytes stay in the file, marked deleted\n");
  show(d);

  heading(5, "Delete the pause after the first sentence, at " + t(pausePos));
  d.seek(pausePos);
  if (const FFD_RESULT r = d.delete_call(static_cast<uint32_t>(m_.pause.size())); r != FFD_NOERROR)
    throw DriverError(wave + ": FFDDeleteData", r);
  show(d);
  std::printf("   ... and take that back with FFDUndoLast\n");
  // The undo has to follow the delete directly, as it takes back the last edit. The pause is
  // therefore part of the audio expected in step 9.
  if (const FFD_RESULT r = d.undo_call(); r != FFD_NOERROR) throw DriverError(wave + ": FFDUndoLast", r);
  show(d);

  heading(6, "Store a snapshot, delete the last sentence, restore the snapshot");
  if (const FFD_RESULT r = d.store_call(); r != FFD_NOERROR)
    throw DriverError(wave + ": FFDStoreActualFileStatus", r);
  // The folder belongs to this run, so a snapshot found here is the one just stored. If none is
  // found, the steps go on and the last picture uses the entries on disk.
  const std::optional<Snapshot> snap = find_snapshot(temp.path());
  if (snap) std::printf("   snapshot stored in %s\n", snap->path.c_str());
  // Taken from the current length, because the correction has made the dictation longer since the
  // first positions were worked out. It relies on the closing still being the last piece.
  const uint32_t closingPos = static_cast<uint32_t>(d.length() - m_.closing.size());
  d.seek(closingPos);
  if (const FFD_RESULT r = d.delete_call(static_cast<uint32_t>(m_.closing.size())); r != FFD_NOERROR)
    throw DriverError(wave + ": FFDDeleteData", r);
  std::printf("   deleted %s at %s\n", t(m_.closing.size()).c_str(), t(closingPos).c_str());
  show(d);
  if (const FFD_RESULT r = d.restore_call(); r != FFD_NOERROR)
    throw DriverError(wave + ": FFDRestoreFileStatus", r);
  std::printf("   restored: the last sentence plays again\n");
  show(d, snap);

  heading(7, "Save a copy under another name");
  // Saved after the restore and before the close, so the copy must hold the same audio as the
  // finished dictation; step 9 compares both with one expected result.
  if (const FFD_RESULT r = d.saveas_call(copy); r != FFD_NOERROR) throw DriverError(wave + ": FFDSaveAs", r);
  std::printf("   %s holds the audio in playback order; the dictation stays open\n", copy.c_str());

  heading(8, "Close: the driver rebuilds the file in playback order");
  // Throws if the ".DIR" is still there, so the next line can say that it is gone. From here on
  // only the files are read.
  std::printf("   %s\n", close_and_describe(d).c_str());
  std::printf("   %s is gone; the file is a plain wave file again\n", dir_file_path(wave).c_str());
  for (const std::string &p :
       write_dir_pictures(ctx_, wave, effective_directory(wave), file("step-8.svg"), std::nullopt))
    std::printf("   %s\n", p.c_str());

  heading(9, "Check the result");
  // Built from the material alone, not from anything the driver reported: the new word stands in
  // place of the old one, the correction follows it, and the pause and the closing are back.
  const std::vector<uint8_t> expected =
      concat({&m_.intro, &m_.pause, &m_.lead, &m_.newWord, &m_.correction, &m_.closing});
  bool ok = check_result(wave, expected, "our own reader");
  // The call stands to the left of && so that the copy is checked and reported even when the
  // dictation has already failed.
  ok = check_result(copy, expected, "our own reader") && ok;
  if (auto sox = find_program("sox")) {
    for (const auto &p : {wave, copy}) {
      const RunResult r = run_program({*sox, "--i", "-s", p});
      // One mono sample takes 2 bytes, so 288000 bytes of audio must be counted by sox as 144000
      // samples.
      const unsigned long long want = expected.size() / 2;
      const unsigned long long got = r.status == 0 ? std::strtoull(r.out.c_str(), nullptr, 10) : 0;
      const bool good = r.status == 0 && got == want;
      std::printf("   sox: %s %s (%llu samples, %llu expected)\n", p.c_str(),
                  good ? "reads as a valid wave file" : "FAILED", got, want);
      ok = ok && good;
    }
  } else {
    std::printf("   sox is not installed: the independent check is left out (apt-get install sox)\n");
  }
  // Thrown only after every check has printed its result. The files and pictures stay in the
  // folder, so they can be looked at.
  if (!ok) throw ToolError("the finished files are not what the edits should have made");

  std::printf("\nDone. The finished, playable files:\n  %s  (%s)\n  %s  (%s)\n", wave.c_str(),
              t(expected.size()).c_str(), copy.c_str(), t(expected.size()).c_str());
  std::printf("Listen with 'play %s' (sox) or 'aplay %s'; inspect with '%s info %s'.\n", wave.c_str(),
              wave.c_str(), tool_command().c_str(), wave.c_str());
  std::printf("The pictures of the steps, for a browser: %s\n", file("step-*.svg").c_str());
  return kExitOk;
}

}  // namespace

int cmd_demo(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"--out"}, {"--tones"});
  a.expect_operands(0, "");
  const std::string dir = a.value("--out").value_or("kelwav-demo");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw ToolError(dir + ": cannot make the folder: " + ec.message());
  const std::string scratch = (fs::path(dir) / ".material").string();
  fs::create_directories(scratch, ec);
  Material m = make_material(!a.flag("--tones"), scratch);
  // The pieces are in memory by now, so the scratch folder can go before the demo runs. A failed
  // removal is ignored, since nothing later depends on it.
  fs::remove_all(scratch, ec);
  Demo demo(ctx, dir, m);
  return demo.run();
}

}  // namespace kelwav
