// kelwav session: one open dictation running a script of host operations,
// with the result, position, length and directory after every step.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "audio.h"
#include "commands.h"
#include "formats.h"
#include "os.h"

namespace kelwav {

namespace {

struct Step {
  // Counted from 1 with blank and comment lines included, so it is the number an editor shows. The
  // number in brackets in the report counts steps only.
  int line = 0;
  std::string text;                // the line as written, for the report
  std::vector<std::string> words;  // the operation and its arguments
};

// Splits a line into words; "double quotes" keep blanks, '#' starts a comment.
std::vector<std::string> split_words(const std::string &line, int lineNo) {
  // Goes through the line once, character by character. For: saveas "my file.wav" # copy, the
  // words are saveas and my file.wav.
  std::vector<std::string> words;
  std::string cur;
  // have tells that a word has begun even if it holds no characters yet, so a pair of quotes with
  // nothing between them gives an empty word instead of vanishing.
  bool inQuote = false, have = false;
  for (char c : line) {
    if (inQuote) {
      if (c == '"') inQuote = false;
      else cur.push_back(c);
    } else if (c == '"') {
      // Quotes may open inside a word and do not end it: a"b c"d is the single word ab cd.
      inQuote = have = true;
    } else if (c == '#') {
      // Ends the line even in the middle of a word, so a file name with '#' in it has to be
      // quoted.
      break;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      // Treating '\r' as a blank lets scripts with CRLF line ends work.
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  if (inQuote) throw UsageError("script line " + std::to_string(lineNo) + ": unterminated quote");
  if (have) words.push_back(cur);
  return words;
}

// An operation of a script and how many arguments it takes.
struct OpSyntax {
  const char *name;
  size_t minArgs, maxArgs;
};
// These counts are what lets SessionRunner::run use words[1] unchecked. A name added here also
// needs a branch there, or the step would do nothing and report success.
constexpr OpSyntax kOps[] = {
    {"seek", 1, 1},  {"write", 1, 2},   {"overwrite", 1, 2}, {"delete", 1, 1}, {"undo", 0, 0},
    {"store", 0, 0}, {"restore", 0, 0}, {"saveas", 1, 1},    {"play", 1, 1},
};

// Reads the whole script before cmd_session opens the dictation, so a mistake in its last line
// stops the command before the first edit.
std::vector<Step> parse_script(std::istream &in) {
  std::vector<Step> steps;
  std::string text;
  int lineNo = 0;
  while (std::getline(in, text)) {
    ++lineNo;
    Step s;
    s.line = lineNo;
    s.words = split_words(text, lineNo);
    if (s.words.empty()) continue;
    const OpSyntax *op = nullptr;
    for (const auto &o : kOps)
      if (s.words[0] == o.name) op = &o;
    if (!op)
      throw UsageError("script line " + std::to_string(lineNo) + ": unknown operation '" + s.words[0] + "'");
    const size_t n = s.words.size() - 1;
    if (n < op->minArgs || n > op->maxArgs)
      throw UsageError("script line " + std::to_string(lineNo) + ": '" + s.words[0] + "' takes " +
                       (op->minArgs == op->maxArgs
                            ? std::to_string(op->minArgs)
                            : std::to_string(op->minArgs) + " or " + std::to_string(op->maxArgs)) +
                       (op->maxArgs == 1 ? " argument" : " arguments"));
    // Joined again from the words with single blanks, so quotes and comments do not show in the
    // report.
    for (const auto &w : s.words) s.text += (s.text.empty() ? "" : " ") + w;
    steps.push_back(std::move(s));
  }
  return steps;
}

// The audio of a write step: a wave file's data chunk, "zeros" or "tone[:HZ]".
std::vector<uint8_t> step_audio(const Step &s, const AudioFormat &f) {
  const std::string &src = s.words[1];
  std::optional<uint32_t> len;
  if (s.words.size() > 2) len = parse_amount(s.words[2], f.granularity(), "length");
  // These words are taken before file names; a wave file called zeros can be given as ./zeros.
  if (src == "zeros" || src == "tone" || src.rfind("tone:", 0) == 0) {
    if (!len) throw ToolError("'" + src + "' needs a length");
    if (src == "zeros") return silence(f, *len);
    const double hz = src == "tone" ? 440.0 : std::strtod(src.c_str() + 5, nullptr);
    // Text that is no number reads as 0 and is refused here. Written as a negation, the test also
    // refuses NaN.
    if (!(hz > 0 && hz < 100000)) throw ToolError("bad tone frequency in '" + src + "'");
    return pcm_tone(f, hz, *len);
  }
  std::vector<uint8_t> audio = read_source_audio(src, f);
  // For a wave file the length is only an upper limit: a longer one does not pad the audio.
  if (len && *len < audio.size()) audio.resize(*len);
  const uint32_t align = f.blockAlign ? f.blockAlign : 1;
  // Drops an unfinished block at the end: 1000 bytes at a block size of 256 become 768. A block
  // size of 0 counts as 1, which avoids a division by zero.
  audio.resize(audio.size() - audio.size() % align);
  return audio;
}

// Works on a dictation owned by cmd_session, which must outlive it. Each call of run is followed
// by show_state, and dirStale_ carries over whether the directory file can be believed.
class SessionRunner {
 public:
  SessionRunner(Dictation &d, bool pictures, int width, std::string snapshotDir)
      : d_(d), format_(d.format()), pictures_(pictures), width_(width), snapshotDir_(std::move(snapshotDir)) {
  }

  void show_state() {
    const uint32_t pos = d_.position(), len = d_.length();
    std::printf("    position %s, length %s\n", when(pos).c_str(), when(len).c_str());
    if (!pictures_) return;
    // The directory is read from disk each time, while the position comes from the open dictation
    // and is put in by hand.
    EffectiveDirectory e = effective_directory(d_.path());
    e.view.position = pos;
    std::optional<Snapshot> snap;
    // After a restore the file on disk is behind the driver, so the entries are taken from the
    // snapshot if one is found; otherwise the old picture is shown with a note.
    if (dirStale_) snap = find_snapshot(snapshotDir_);
    if (snap) e.view.entries = snap->entries;
    std::printf("%s", render_dir_picture(e.view, width_).c_str());
    if (snap)
      std::printf(
          "    (the directory as restored from the snapshot; the driver writes it to the directory file\n"
          "     with the next write, delete or undo)\n");
    else if (dirStale_)
      std::printf(
          "    (the directory file still shows the edit before the restore; the driver writes the restored\n"
          "     directory with the next write, delete or undo)\n");
  }

  // Runs one step; returns its driver result (0 for steps without one).
  FFD_RESULT run(const Step &s) {
    const std::string &op = s.words[0];
    const Granularity g = format_.granularity();
    FFD_RESULT r = FFD_NOERROR;
    if (op == "seek") {
      const uint32_t want = parse_position(s.words[1], g, d_.length(), "position");
      if (want > d_.length())
        throw ToolError("position " + when(want) + " is past the end of the audio (" + when(d_.length()) +
                        "); give a position up to the end, or 'seek end'");
      uint32_t reached = 0;
      // Called through the table so that the driver's result becomes that of the step. The
      // position reached is not used here, because show_state asks for it anew.
      r = d_.table().FFDAudioSeek(d_.handle(), want, &reached);
    } else if (op == "write" || op == "overwrite") {
      const std::vector<uint8_t> audio = step_audio(s, format_);
      r = d_.write_call(audio.data(), static_cast<uint32_t>(audio.size()), op == "overwrite");
      std::printf("    %s %s\n", op == "write" ? "inserted" : "overwrote with",
                  when(static_cast<uint32_t>(audio.size())).c_str());
      if (r == FFD_NOERROR) dirStale_ = false;
    } else if (op == "delete") {
      // Must come before the subtraction below, which would wrap for a position past the end.
      if (d_.position() >= d_.length())
        throw ToolError("the position is at the end of the audio: there is nothing after it to delete");
      const uint32_t left = d_.length() - d_.position();
      const uint32_t len = parse_length(s.words[1], g, left, "length");
      if (len > left)
        throw ToolError("length " + when(len) + " runs past the end of the audio (" + when(d_.length()) +
                        "); at most " + when(left) + " follows the position, or give 'delete end'");
      // A length can come out as zero when the text asks for less than one block, and it is
      // refused here instead of being passed to the driver.
      if (len == 0)
        throw ToolError("length '" + s.words[1] + "' is less than one block of the format (" +
                        plural(format_.blockAlign ? format_.blockAlign : 1, "byte") +
                        "): nothing would be deleted");
      r = d_.delete_call(len);
      if (r == FFD_NOERROR) dirStale_ = false;
    } else if (op == "undo") {
      r = d_.undo_call();
      if (r == FFD_NOERROR) dirStale_ = false;
    } else if (op == "store") {
      r = d_.store_call();
    } else if (op == "restore") {
      r = d_.restore_call();
      // The restored directory is in the driver only. The flag stays set until a write, overwrite,
      // delete or undo succeeds.
      if (r == FFD_NOERROR) dirStale_ = true;
    } else if (op == "saveas") {
      refuse_unfit_new_name(s.words[1]);
      r = d_.saveas_call(absolute_path(s.words[1]));
    } else if (op == "play") {
      play(s.words[1]);
    }
    return r;
  }

 private:
  std::string when(uint32_t bytes) const {
    const Granularity g = format_.granularity();
    return g.timed() ? std::to_string(bytes) + " (" + format_duration(bytes, g) + ")" : std::to_string(bytes);
  }

  // The whole audio into a wave file; the position is put back afterwards.
  void play(const std::string &out) {
    // Checked before the output is opened, since opening with "wb" empties an existing file.
    refuse_output_over_dictation(out, d_.path());
    const uint32_t pos = d_.position();
    d_.seek(0);
    const std::vector<uint8_t> audio = d_.read_to_end();
    d_.seek(pos);
    std::FILE *o = std::fopen(out.c_str(), "wb");
    if (!o) throw ToolError(out + ": cannot write");
    // The handle is a plain FILE pointer, so an exception of any kind has to close it before going
    // on.
    try {
      write_wave(o, format_.wfx, audio);
    } catch (...) {
      std::fclose(o);
      throw;
    }
    std::fclose(o);
    std::printf("    played %s into %s\n", when(static_cast<uint32_t>(audio.size())).c_str(), out.c_str());
  }

  Dictation &d_;
  AudioFormat format_;
  bool pictures_;
  int width_;
  std::string snapshotDir_;
  bool dirStale_ = false;
};

}  // namespace

int cmd_session(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"--format", "--rate", "--channels", "--bits", "--block-align", "--width"},
         {"--keep-open", "--keep-going", "--no-picture"});
  a.expect_operands(2, "FILE and SCRIPT");
  const std::string path = a.operands()[0], scriptPath = a.operands()[1];
  std::vector<Step> steps;
  if (scriptPath == "-") {
    steps = parse_script(std::cin);
  } else {
    std::ifstream in(scriptPath);
    if (!in) throw ToolError(scriptPath + ": cannot read the script");
    steps = parse_script(in);
  }
  const int width = parse_width(a.value("--width"));
  if (!file_exists(path)) {
    if (!a.value("--format")) throw ToolError(path + ": no such file (give --format to create it)");
    std::vector<std::string> newArgs{path};
    // Only options that were given are passed on, so cmd_new applies its own rules to the rest.
    for (const char *o : {"--format", "--rate", "--channels", "--bits", "--block-align"})
      if (auto v = a.value(o)) newArgs.insert(newArgs.end(), {o, *v});
    if (const int rc = cmd_new(ctx, newArgs); rc != kExitOk) return rc;
  }
  refuse_foreign_directory(path);
  // Declared before the dictation and therefore destroyed after it, so the folder outlives the
  // open session.
  PrivateTempDir temp;  // where the driver puts the snapshot of "store"
  Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::ReadWrite);
  SessionRunner runner(d, !a.flag("--no-picture"), width, temp.path());
  std::printf("session on %s: %s\n", path.c_str(), describe_format(d.format()).c_str());
  runner.show_state();
  int status = kExitOk;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    std::printf("\n[%zu] %s\n", i + 1, s.text.c_str());
    FFD_RESULT r = FFD_NOERROR;
    std::string failure;
    try {
      r = runner.run(s);
      // A result code and a thrown ToolError end in the same text, so both are reported alike and
      // both count as a failed step.
      if (r != FFD_NOERROR) failure = s.words[0] + ": " + result_text(r);
    } catch (const ToolError &e) {
      failure = e.what();
    }
    std::printf("    -> %s\n", failure.empty() ? result_text(r).c_str() : failure.c_str());
    // Shown after a failed step as well, to tell where it left the dictation.
    runner.show_state();
    if (!failure.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "kelwav session: %s: script line %d (%s): %s\n", path.c_str(), s.line,
                   s.text.c_str(), failure.c_str());
      status = kExitFailure;
      if (!a.flag("--keep-going")) break;
    }
  }
  if (a.flag("--keep-open")) {
    // As a host that stops without closing: the ".DIR" stays for the next
    // opening (or kelwav close / recover) to take up.
    std::printf("\nleft open: the edit session stays pending in %s\n", dir_file_path(path).c_str());
    // _Exit runs no destructors and flushes no streams, so the dictation is not closed by its own
    // destructor, and the output and the temporary folder have to be seen to by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    os::remove_temp_folders();  // the snapshot of this process: nobody takes it up
    std::_Exit(status);
  }
  std::printf("\n%s: %s\n", path.c_str(), close_and_describe(d).c_str());
  return status;
}

}  // namespace kelwav
