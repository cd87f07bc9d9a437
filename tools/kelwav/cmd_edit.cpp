// kelwav new, record, delete, play, saveas, close and recover: one driver
// session each, opened and closed as a host does.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "commands.h"
#include "formats.h"
#include "os.h"
#include "sidefiles.h"

namespace fs = std::filesystem;

namespace kelwav {

namespace {

std::string amount_text(uint64_t bytes, const AudioFormat &f) {
  const Granularity g = f.granularity();
  return g.timed() ? format_duration(bytes, g) + " (" + plural(bytes, "byte") + ")" : plural(bytes, "byte");
}

bool has_pending_session(const std::string &path) {
  const DirFile dir = read_dir_file(dir_file_path(path));
  return dir.exists && dir.fileSize > 0;
}

// Opens a file for playing or copying: read-only, which plays a pending
// session's edits (a ".DIR" that matches the data chunk) and leaves the
// session, its ".DIR" included, as it was.
struct ReadView {
  bool pending = false;
  std::optional<Dictation> dictation;
};

void open_read_view(Context &ctx, const std::string &path, ReadView &v) {
  require_file(path);
  v.pending = has_pending_session(path);
  v.dictation.emplace(Dictation::open(ctx.driver(), path, Dictation::Access::Read));
}

// A request refused once the file is open must not change it: closing
// would finish a session that was pending, so such a file is left open as
// a host that stops leaves it, the session pending as before. A file
// without one is closed, which leaves it as it was.
void leave_as_it_was(Dictation &d, bool wasPending) {
  if (!wasPending) return;
  d.abandon();
  g_leftOpen = true;
}

// The largest --block of record: 10 s of audio, or 1 MiB for a format
// without a byte rate, in whole blocks of the format.
uint32_t max_record_block(const AudioFormat &f) {
  const uint32_t align = f.blockAlign ? f.blockAlign : 1;
  const Granularity g = f.granularity();
  const uint64_t most = g.timed() ? static_cast<uint64_t>(g.bytes_per_second() * 10) : uint64_t{1} << 20;
  return static_cast<uint32_t>(std::max<uint64_t>(most - most % align, align));
}

std::vector<uint8_t> whole_blocks(std::vector<uint8_t> data, const AudioFormat &f,
                                  const std::string &source) {
  const uint32_t align = f.blockAlign ? f.blockAlign : 1;
  if (const size_t rest = data.size() % align; rest != 0) {
    std::fprintf(stderr, "kelwav: note: %s: %zu trailing %s not a whole %u-byte block; left out\n",
                 source.c_str(), rest, rest == 1 ? "byte is" : "bytes are", align);
    data.resize(data.size() - rest);
  }
  return data;
}

}  // namespace

int cmd_new(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"--format", "--rate", "--channels", "--bits", "--block-align"}, {});
  a.expect_operands(1, "FILE");
  const std::string path = a.operands()[0];
  NewFormatRequest req;
  const std::string fmt = a.value("--format").value_or("pcm");
  const auto code = parse_format_code(fmt);
  if (!code) throw UsageError("unknown format '" + fmt + "'");
  req.code = *code;
  if (auto v = a.value("--rate")) req.rate = parse_number(*v, "rate");
  if (auto v = a.value("--channels")) req.channels = parse_number(*v, "channels", 0xFFFF);
  if (auto v = a.value("--bits")) req.bits = parse_number(*v, "bits", 0xFFFF);
  if (auto v = a.value("--block-align")) req.blockAlign = parse_number(*v, "block alignment", 0xFFFF);
  refuse_unfit_new_name(path);
  refuse_foreign_directory(path);
  // A dictation that an interrupted close deleted lives on in its complete
  // copy; a new file must not take its place.
  if (!file_exists(path))
    for (const std::string &copy : recovery_files(path))
      if (is_complete_copy(copy))
        throw ToolError(path + ": an interrupted close left the complete copy " + copy +
                        " of this dictation; 'kelwav recover " + path + "' restores it");
  Dictation d = Dictation::create(ctx.driver(), path, make_open_info(req));
  const FFD_RESULT r = d.close();
  if (r != FFD_NOERROR) throw DriverError(path + ": FFDClose", r, path, true);
  Dictation check = Dictation::open(ctx.driver(), path, Dictation::Access::Read);
  say("created %s: %s\n", path.c_str(), describe_format(check.format()).c_str());
  return kExitOk;
}

namespace {

const char *signal_name(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

// Fills buf with up to n bytes of standard input; fewer only at its end or
// when a stop signal came.
size_t read_block_from_input(uint8_t *buf, size_t n) {
  size_t got = 0;
  while (got < n && !os::stop_signal()) {
    const long r = os::read_input(buf + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      throw ToolError(std::string("standard input: cannot read: ") + std::strerror(errno));
    }
  }
  return got;
}

}  // namespace

int cmd_record(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"--from", "--at", "--block"}, {"--overwrite", "--dry-run"});
  a.expect_operands(1, "FILE");
  const std::string path = a.operands()[0];
  const bool overwrite = a.flag("--overwrite");
  if (overwrite && !a.value("--at"))
    throw ToolError("--overwrite needs --at POS: without a position the audio is appended at the end");
  if (!file_exists(path)) throw ToolError(path + ": no such file (make it with 'kelwav new')");
  require_file(path);
  refuse_foreign_directory(path);
  const std::string source = a.value("--from").value_or("-");
  if (source == "-" && os::stdin_is_terminal())
    throw UsageError("no audio: give --from WAV or pipe raw audio into standard input");
  // From here on an interruption ends the take, not the process: what
  // arrived is kept and the file is closed as usual.
  os::catch_stop_signals();
  const bool wasPending = has_pending_session(path);
  Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::ReadWrite);
  AudioFormat f;
  uint32_t align = 1, length = 0, at = 0, block = 0, reached = 0;
  std::vector<uint8_t> fileAudio;
  try {
    f = d.format();
    align = f.blockAlign ? f.blockAlign : 1;
    length = d.length();
    at = a.value("--at") ? parse_position(*a.value("--at"), f.granularity(), length, "position") : length;
    if (at > length)
      throw ToolError("position " + amount_text(at, f) + " is past the end of the audio (" +
                      amount_text(length, f) + "); give a position up to the end, or --at end");
    block = block_bytes_for(f);
    if (auto b = a.value("--block")) {
      block = parse_amount(*b, f.granularity(), "block");
      if (block == 0)
        throw ToolError("block '" + *b + "' holds no whole " + std::to_string(align) +
                        "-byte block of the format; give at least " + plural(align, "byte"));
      // A block is held in memory whole before it is written.
      const uint32_t most = max_record_block(f);
      if (block > most)
        throw ToolError("block '" + *b + "' is " + amount_text(block, f) + "; a block is at most " +
                        amount_text(most, f));
    }
    if (source != "-") fileAudio = whole_blocks(read_source_audio(source, f), f, source);
    reached = d.seek(at);
  } catch (const ToolError &) {
    leave_as_it_was(d, wasPending);
    throw;
  }
  if (a.flag("--dry-run")) {
    // What would change, from the whole input; the file stays as it was.
    if (source == "-") fileAudio = whole_blocks(read_source_audio(source, f), f, "standard input");
    const uint64_t n = fileAudio.size();
    const uint64_t after = overwrite ? std::max<uint64_t>(length, reached + n) : length + n;
    leave_as_it_was(d, wasPending);
    say("would %s %s at %s %s %s; length would be %s (now %s); nothing was changed\n",
        overwrite           ? "overwrite with"
        : reached == length ? "append"
                            : "insert",
        amount_text(n, f).c_str(), amount_text(reached, f).c_str(), overwrite ? "in" : "into", path.c_str(),
        amount_text(after, f).c_str(), amount_text(length, f).c_str());
    return kExitOk;
  }

  // Block by block, as a recorder delivers them: each is in the file before
  // the next is read.
  std::vector<uint8_t> buf(block);
  uint64_t written = 0, received = 0;
  size_t fromFile = 0;
  Progress progress("recording into " + path, source == "-" ? 0 : fileAudio.size(), f.granularity());
  try {
    while (!os::stop_signal()) {
      size_t n;
      if (source == "-") {
        n = read_block_from_input(buf.data(), block);
        received += n;
        n -= n % align;
      } else {
        n = std::min<size_t>(block, fileAudio.size() - fromFile);
        std::memcpy(buf.data(), fileAudio.data() + fromFile, n);
        fromFile += n;
      }
      if (n == 0) break;
      d.write(buf.data(), n, overwrite, block);
      written += n;
      progress.update(written);
      if (source == "-" && n < block) break;  // the end of the input, or a stop
    }
  } catch (const DriverError &e) {
    // The take so far stays in the file; say how much and what went wrong.
    progress.end();
    const std::string why = e.what();  // with the cause, when the system tells one
    const FFD_RESULT rc = d.close();
    std::string kept = "kept " + amount_text(written, f) + " of the input";
    if (rc != FFD_NOERROR || file_exists(dir_file_path(path)))
      kept += "; the file is not finished: 'kelwav close " + path + "' finishes it once there is room";
    throw ToolError(why + "; " + kept);
  }
  progress.end();
  if (source == "-" && received % align != 0 && written > 0 && !os::stop_signal())
    std::fprintf(stderr, "kelwav: note: %s: %llu trailing %s not a whole %u-byte block; left out\n",
                 source.c_str(), static_cast<unsigned long long>(received % align),
                 received % align == 1 ? "byte is" : "bytes are", align);
  if (written == 0 && !os::stop_signal()) {
    // Nothing arrived: an empty pipe or wave file is a mistake of the caller.
    leave_as_it_was(d, wasPending);
    throw ToolError((source == "-" ? std::string("standard input") : source) +
                    (received ? ": less than one whole block of audio arrived" : ": no audio arrived") +
                    "; nothing was recorded and " + path + " is unchanged");
  }
  const uint32_t newLength = d.length();
  const std::string closed = close_and_describe(d);
  if (const int sig = os::stop_signal()) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "kelwav record: stopped by %s: kept %s of the input at %s in %s; length now %s; %s\n",
                 signal_name(sig), amount_text(written, f).c_str(), amount_text(reached, f).c_str(),
                 path.c_str(), amount_text(newLength, f).c_str(), closed.c_str());
    return 128 + sig;
  }
  say("%s %s at %s into %s; length now %s; %s\n", overwrite ? "overwrote with" : "recorded",
      amount_text(written, f).c_str(), amount_text(reached, f).c_str(), path.c_str(),
      amount_text(newLength, f).c_str(), closed.c_str());
  return kExitOk;
}

int cmd_delete(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"--at", "--length"}, {"--dry-run"});
  a.expect_operands(1, "FILE");
  const std::string path = a.operands()[0];
  if (!a.value("--at")) throw UsageError("missing --at POS");
  if (!a.value("--length")) throw UsageError("missing --length LEN");
  require_file(path);
  refuse_foreign_directory(path);
  const bool wasPending = has_pending_session(path);
  Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::ReadWrite);
  AudioFormat f;
  uint32_t before = 0, at = 0, len = 0;
  try {
    f = d.format();
    before = d.length();
    at = parse_position(*a.value("--at"), f.granularity(), before, "position");
    if (at >= before)
      throw ToolError("position " + amount_text(at, f) + (at == before ? " is the end" : " is past the end") +
                      " of the audio (" + amount_text(before, f) + "): there is nothing to delete after it");
    len = parse_length(*a.value("--length"), f.granularity(), before - at, "length");
    if (len > before - at)
      throw ToolError("length " + amount_text(len, f) + " from " + amount_text(at, f) +
                      " runs past the end of the audio (" + amount_text(before, f) + "); at most " +
                      amount_text(before - at, f) + " can be deleted there, or give --length end");
    if (len == 0)
      throw ToolError("length '" + *a.value("--length") + "' is less than one block of the format (" +
                      amount_text(f.blockAlign ? f.blockAlign : 1, f) + "): nothing would be deleted");
  } catch (const ToolError &) {
    leave_as_it_was(d, wasPending);
    throw;
  }
  const uint32_t reached = d.seek(at);
  if (a.flag("--dry-run")) {
    leave_as_it_was(d, wasPending);
    say("would delete %s at %s from %s; length would be %s (now %s); nothing was changed\n",
        amount_text(len, f).c_str(), amount_text(reached, f).c_str(), path.c_str(),
        amount_text(before - len, f).c_str(), amount_text(before, f).c_str());
    return kExitOk;
  }
  const FFD_RESULT r = d.delete_call(len);
  if (r != FFD_NOERROR) throw DriverError(path + ": FFDDeleteData", r, path, true);
  const uint32_t after = d.length();
  const std::string closed = close_and_describe(d);
  say("deleted %s at %s from %s; length now %s; %s\n", amount_text(before - after, f).c_str(),
      amount_text(reached, f).c_str(), path.c_str(), amount_text(after, f).c_str(), closed.c_str());
  return kExitOk;
}

int cmd_play(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"-o", "--output", "--from", "--length"}, {"--raw", "--force", "-f"});
  a.expect_operands(1, "FILE");
  const std::string path = a.operands()[0];
  std::optional<std::string> out = a.value("-o");
  if (out && a.value("--output")) throw UsageError("give -o or --output, not both");
  if (!out) out = a.value("--output");
  if (!out) throw UsageError("missing -o OUT.wav (or -o - for standard output)");
  if (*out == "-" && os::stdout_is_terminal())
    throw UsageError("refusing to write audio to a terminal; redirect it or give -o FILE");
  if (*out != "-") refuse_output_over_dictation(*out, path);
  // An existing file is replaced only when asked: a typo must not cost a
  // recording. What is not a regular file (a FIFO, /dev/null) is written to.
  std::error_code ec;
  const bool outExisted = *out != "-" && fs::exists(*out, ec);
  if (outExisted && fs::is_regular_file(*out, ec) && !a.flag("--force") && !a.flag("-f"))
    throw ToolError(*out + ": exists; give --force to replace it");
  ReadView v;
  open_read_view(ctx, path, v);
  Dictation &d = *v.dictation;
  const AudioFormat f = d.format();
  const uint32_t length = d.length();
  const uint32_t from =
      a.value("--from") ? parse_position(*a.value("--from"), f.granularity(), length, "position") : 0;
  if (from > length || (from == length && length > 0))
    throw ToolError("position " + amount_text(from, f) +
                    (from == length ? " is the end" : " is past the end") + " of the audio (" +
                    amount_text(length, f) + "): there is nothing to play after it");
  const uint32_t reached = d.seek(from);
  const uint32_t want = a.value("--length")
                            ? parse_length(*a.value("--length"), f.granularity(), length - reached, "length")
                            : length - reached;
  if (want > length - reached)
    throw ToolError("length " + amount_text(want, f) + " from " + amount_text(reached, f) +
                    " runs past the end of the audio (" + amount_text(length, f) + "); at most " +
                    amount_text(length - reached, f) + " plays from there, or give --length end");
  std::vector<uint8_t> audio;
  {
    Progress progress("playing " + path, std::min(want, length - reached), f.granularity());
    audio = d.read(want, &progress);
  }
  const FFD_RESULT r = d.close();
  if (r != FFD_NOERROR) throw DriverError(path + ": FFDClose", r, path, false);
  const bool toStdout = *out == "-";
  std::FILE *o = toStdout ? stdout : std::fopen(out->c_str(), "wb");
  if (!o) throw ToolError(*out + ": cannot write: " + std::strerror(errno));
  // A file this play made and could not fill goes again (a full disk must
  // not leave an empty or partial wave file behind).
  const auto drop_partial = [&] {
    if (toStdout || outExisted) return;
    std::error_code rec;
    if (fs::is_regular_file(*out, rec)) fs::remove(*out, rec);
  };
  try {
    if (a.flag("--raw")) {
      if (!audio.empty() && std::fwrite(audio.data(), 1, audio.size(), o) != audio.size())
        throw ToolError(*out + ": cannot write: " + std::strerror(errno));
      if (std::fflush(o) != 0) throw ToolError(*out + ": cannot write: " + std::strerror(errno));
    } else {
      try {
        write_wave(o, f.wfx, audio);
      } catch (const ToolError &e) {
        throw ToolError((toStdout ? std::string("standard output") : *out) + ": " + e.what());
      }
    }
  } catch (...) {
    if (!toStdout) std::fclose(o);
    drop_partial();
    throw;
  }
  if (!toStdout && std::fclose(o) != 0) {
    const std::string why = std::strerror(errno);
    drop_partial();
    throw ToolError(*out + ": cannot write: " + why);
  }
  if (!g_quiet)
    std::fprintf(toStdout ? stderr : stdout, "played %s from %s of %s%s into %s\n",
                 amount_text(audio.size(), f).c_str(), amount_text(reached, f).c_str(), path.c_str(),
                 v.pending ? " (its pending edits)" : "", toStdout ? "standard output" : out->c_str());
  return kExitOk;
}

int cmd_saveas(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {}, {});
  a.expect_operands(2, "FILE and NEWNAME");
  const std::string path = a.operands()[0];
  const std::string target = absolute_path(a.operands()[1]);
  refuse_unfit_new_name(a.operands()[1]);
  refuse_output_over_dictation(target, path);
  ReadView v;
  open_read_view(ctx, path, v);
  Dictation &d = *v.dictation;
  const AudioFormat f = d.format();
  const uint32_t length = d.length();
  FFD_RESULT r;
  {
    Progress progress("saving " + path + " as " + target);
    r = d.saveas_call(target);
  }
  if (r != FFD_NOERROR) {
    // The cause lies with the new one's folder (a refused access may show
    // as the failed write of the copy, 29) or with the file read (cut short).
    std::string cause;
    if (r == FFD_ERROR_ACCESS_DENIED || r == FFD_FILE_IO_ERROR || r == FFD_INVALID_PATH)
      cause = folder_write_cause(target);
    if (cause.empty()) cause = failure_cause(path, r, false);
    if (cause.empty()) cause = failure_cause(target, r, true);
    throw ToolError(path + ": FFDSaveAs " + target + ": " + result_text(r) +
                    (cause.empty() ? "" : ": " + cause));
  }
  const FFD_RESULT rc = d.close();
  if (rc != FFD_NOERROR) throw DriverError(path + ": FFDClose", rc, path, false);
  say("saved %s of %s%s in playback order as %s\n", amount_text(length, f).c_str(), path.c_str(),
      v.pending ? " (its pending edits)" : "", target.c_str());
  return kExitOk;
}

int cmd_close(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {}, {});
  a.expect_operands_at_least(1, "FILE");
  int status = kExitOk;
  for (const std::string &path : a.operands()) {
    try {
      require_file(path);
      const DirFile dir = read_dir_file(dir_file_path(path));
      if (!dir.exists) {
        // Nothing to finish, if it is a dictation at all: the driver says.
        Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::Read);
        d.format();
        const FFD_RESULT r = d.close();
        if (r != FFD_NOERROR) throw DriverError(path + ": FFDClose", r, path, false);
        say("%s: no pending edit session\n", path.c_str());
        continue;
      }
      refuse_foreign_directory(path);
      Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::ReadWrite);
      const AudioFormat f = d.format();
      const uint32_t length = d.length();
      std::string closed;
      {
        Progress progress("closing " + path);
        closed = close_and_describe(d);
      }
      say("%s: %s, %s of audio\n", path.c_str(), closed.c_str(), amount_text(length, f).c_str());
    } catch (const ToolError &e) {
      std::fflush(stdout);
      std::fprintf(stderr, "kelwav close: %s\n", e.what());
      status = kExitFailure;
    }
  }
  return status;
}

// ---- recover ---------------------------------------------------------------

namespace {

// What recover found to do for one dictation.
struct RecoveryCase {
  std::string wave;                 // the dictation (may be missing)
  std::string dirFile;              // its ".DIR", when one lies beside it
  std::vector<std::string> copies;  // its ".recovery" files
  std::string newDirFile;           // a ".DIR.new" a killed write-back of its directory left
};

// Whether a path names the new directory file beside a ".DIR".
bool is_new_dir_file_name(const std::string &path) {
  const std::string tail = std::string(KEL_DIR_FILE_EXTENSION) + KEL_DIR_NEW_SUFFIX;
  return path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

// Removes a new directory file: it never replaced the ".DIR", and holds
// nothing the ".DIR" lacks.
std::string remove_new_dir_file(const std::string &path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) throw ToolError(path + ": cannot be removed: " + ec.message());
  return "removed " + path +
         " (left by a write of the edit directory that was interrupted before it replaced "
         "the .DIR)";
}

// Whether a file name is that of a copy, by the driver's rule.
bool is_recovery_name(const std::string &name) { return kel_recovery_wave_name_length(name.c_str()) > 0; }

// The dictation a ".recovery" file belongs to.
std::string wave_of_recovery(const std::string &path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  return (p.parent_path() / name.substr(0, kel_recovery_wave_name_length(name.c_str()))).string();
}

// Whether the driver could take the file for a dictation: a RIFF file of
// the plain or the encrypted form. Transcripts, raw audio and the like
// beside a dictation own no edit directory.
bool could_be_dictation(const std::string &path) {
  try {
    const RawLayout l = inspect_riff(path);
    return l.isRiff && (l.formType == "WAVE" || l.formType == "ZOVU");
  } catch (const ToolError &) {
    return false;
  }
}

// The dictations whose ".DIR" is this one, among the folder's files.
std::vector<std::string> waves_of_dir(const std::string &dirPath) {
  std::vector<std::string> waves;
  std::error_code ec;
  const fs::path folder = fs::path(dirPath).parent_path();
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string p = (folder / it->path().filename()).string();  // spelled like dirPath
    if (p == dirPath || !it->is_regular_file() || is_recovery_name(it->path().filename().string())) continue;
    if (dir_file_path(p) == dirPath && could_be_dictation(p)) waves.push_back(p);
  }
  std::sort(waves.begin(), waves.end());
  return waves;
}

// The dictations that copies of an interrupted rebuild beside the ".DIR"
// name, whose directory it is.
std::vector<std::string> waves_named_by_copies(const std::string &dirPath) {
  std::vector<std::string> named;
  std::error_code ec;
  const fs::path folder = fs::path(dirPath).parent_path();
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!is_recovery_name(it->path().filename().string())) continue;
    const std::string w = wave_of_recovery((folder / it->path().filename()).string());
    if (dir_file_path(w) == dirPath && std::find(named.begin(), named.end(), w) == named.end())
      named.push_back(w);
  }
  return named;
}

// The dictation a ".DIR" belongs to: the one named by the copies of an
// interrupted rebuild (its wave file is missing, and another file with the
// same name, such as a backup, must not take its session), else the one file
// beside it with that directory; empty when neither is unique.
std::string wave_for_dir(const std::string &dirPath) {
  const std::vector<std::string> named = waves_named_by_copies(dirPath);
  if (named.size() == 1) return named[0];
  if (!named.empty()) return {};
  const auto waves = waves_of_dir(dirPath);
  return waves.size() == 1 ? waves[0] : std::string();
}

bool same_path(const std::string &a, const std::string &b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

void collect_file(const std::string &given, std::map<std::string, RecoveryCase> &cases) {
  const std::string path = fs::path(given).lexically_normal().string();
  const fs::path p(path);
  if (p.extension() == KEL_DIR_FILE_EXTENSION) {
    const std::string wave = wave_for_dir(path);
    RecoveryCase &c = cases[wave.empty() ? path : wave];
    c.wave = wave;
    c.dirFile = path;
  } else if (is_new_dir_file_name(path)) {
    const std::string dirPath = path.substr(0, path.size() - (sizeof KEL_DIR_NEW_SUFFIX - 1));
    const std::string wave = wave_for_dir(dirPath);
    RecoveryCase &c = cases[wave.empty() ? dirPath : wave];
    c.wave = wave;
    if (file_exists(dirPath)) c.dirFile = dirPath;
    c.newDirFile = path;
  } else if (is_recovery_name(p.filename().string())) {
    const std::string wave = wave_of_recovery(path);
    RecoveryCase &c = cases[wave];
    c.wave = wave;
    if (std::find(c.copies.begin(), c.copies.end(), path) == c.copies.end()) c.copies.push_back(path);
  }
}

// Collects the cases of a folder and its subfolders; a folder that cannot
// be read is named in `unreadable` and the walk goes on.
void collect_folder(const fs::path &folder, std::map<std::string, RecoveryCase> &cases,
                    std::vector<std::string> &unreadable) {
  std::error_code ec;
  std::vector<fs::path> files, folders;
  fs::directory_iterator it(folder, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_symlink(kind)) continue;  // links are not followed out of the tree
    if (it->is_directory(kind)) folders.push_back(it->path());
    else if (it->is_regular_file(kind)) files.push_back(it->path());
  }
  if (ec) unreadable.push_back(folder.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const auto &f : files) collect_file(f.string(), cases);
  for (const auto &f : folders) collect_folder(f, cases, unreadable);
}

void collect(const std::string &given, std::map<std::string, RecoveryCase> &cases,
             std::vector<std::string> &unreadable) {
  const std::string arg = fs::path(given).lexically_normal().string();
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    collect_folder(arg, cases, unreadable);
    return;
  }
  // A dictation that an interrupted rebuild deleted is named by its copies.
  if (!file_exists(arg) && !recovery_files(arg).empty()) {
    RecoveryCase &c = cases[arg];
    c.wave = arg;
    if (file_exists(dir_file_path(arg))) c.dirFile = dir_file_path(arg);
    c.copies = recovery_files(arg);
    return;
  }
  require_file(arg);
  const fs::path p(arg);
  if (p.extension() == KEL_DIR_FILE_EXTENSION || is_recovery_name(p.filename().string()) ||
      is_new_dir_file_name(arg)) {
    collect_file(arg, cases);
    return;
  }
  // A dictation named directly: its ".DIR", a new one left beside it, and
  // copies.
  RecoveryCase &c = cases[arg];
  c.wave = arg;
  if (file_exists(dir_file_path(arg))) c.dirFile = dir_file_path(arg);
  if (file_exists(kel_dir_new_file_path(arg))) c.newDirFile = kel_dir_new_file_path(arg);
  for (const auto &r : recovery_files(arg)) c.copies.push_back(r);
}

// What recover did with one dictation.
struct RecoveryOutcome {
  std::string text;        // in words, for its line
  bool leftAlone = false;  // something was found that recover does not touch
  bool inUse = false;      // another program holds the dictation: skipped
  size_t removed = 0;      // copies removed
};

// An incomplete copy changed this recently may be one a running close or
// Save As is writing: it is left for a later run.
constexpr auto kCopyAtRest = std::chrono::minutes(1);

// Removes a copy recover has shown to be of no use; its line says so.
void remove_copy(const std::string &copy, const char *why, RecoveryOutcome &o) {
  std::error_code ec;
  const auto written = fs::last_write_time(copy, ec);
  if (!ec && fs::file_time_type::clock::now() - written < kCopyAtRest && !is_complete_copy(copy)) {
    o.leftAlone = true;
    o.text += "; left alone: " + copy + " (" + why +
              "; changed in the last minute, so it may still be written)";
    return;
  }
  if (!fs::remove(copy, ec) || ec) {
    o.leftAlone = true;
    o.text += "; left alone: " + copy + " (" + why + "; cannot remove it: " + ec.message() + ")";
    return;
  }
  ++o.removed;
  o.text += "; removed " + copy + " (" + why + ")";
}

// Whether a failed opening means that another program holds the file.
bool held_by_another_program(const DriverError &e, const std::string &path) {
  return e.code() == FFD_ERROR_ACCESS_DENIED &&
         failure_cause(path, e.code(), true) == "the file is in use by another program";
}

// Finishes one case; throws on failure.
RecoveryOutcome recover_one(Context &ctx, RecoveryCase &c) {
  RecoveryOutcome o;
  if (c.wave.empty()) {
    o.leftAlone = true;
    o.text = "left alone: no single dictation beside it owns it";
    return o;
  }
  if (!file_exists(c.wave)) {
    if (c.copies.empty()) throw ToolError(c.wave + ": missing, and no copy of a rebuild beside it");
    // Only a Save As interrupted while it wrote leaves nothing but
    // incomplete copies of a missing file: a rebuild touches its original
    // only once its copy is whole. The file read from still holds it all.
    bool anyComplete = false;
    for (const auto &copy : c.copies) anyComplete = anyComplete || is_complete_copy(copy);
    if (!anyComplete && !file_exists(dir_file_path(c.wave))) {
      o.text = "not there: a Save As into it was interrupted";
      for (const auto &copy : c.copies)
        remove_copy(copy, "the incomplete copy of that Save As; save again", o);
      return o;
    }
    // The rebuild deleted the dictation but did not rename its copy (or a
    // Save As wrote its copy whole). The driver finishes that when the
    // file is opened: it takes the newest complete copy and drops the
    // stale directory.
    Dictation d = Dictation::open(ctx.driver(), c.wave, Dictation::Access::ReadWrite);
    const AudioFormat f = d.format();
    const uint32_t length = d.length();
    o.text = "restored by the driver from the rebuild's copy, " + close_and_describe(d) + ", " +
             amount_text(length, f);
    for (const auto &copy : recovery_files(c.wave))
      remove_copy(copy,
                  is_complete_copy(copy) ? "an older complete copy; the restored file holds the later edits"
                                         : "an incomplete copy of an interrupted close",
                  o);
    return o;
  }
  if (!c.dirFile.empty()) {
    refuse_foreign_directory(c.wave);
    std::optional<Dictation> d;
    try {
      d.emplace(Dictation::open(ctx.driver(), c.wave, Dictation::Access::ReadWrite));
    } catch (const DriverError &e) {
      if (!held_by_another_program(e, c.wave)) throw;
      // A recording in progress: its program finishes it, and its copies
      // may be the close it is making.
      o.inUse = true;
      o.text = "in use by another program (a recording in progress?): skipped";
      return o;
    }
    const AudioFormat f = d->format();
    const uint32_t length = d->length();
    o.text = close_and_describe(*d) + ", " + amount_text(length, f);
    // The driver's opening removes a new directory file; one it could not
    // remove goes here.
    if (!c.newDirFile.empty()) o.text += "; " + remove_new_dir_file(c.newDirFile);
  } else if (!c.newDirFile.empty()) {
    o.text = remove_new_dir_file(c.newDirFile) + "; no pending session";
  } else {
    o.text = "no pending session";
    o.leftAlone = c.copies.empty();
  }
  // The dictation is whole and closed: a copy of an earlier close holds
  // nothing it does not (the close that made it was taken up again), an
  // incomplete one never becomes whole.
  for (const auto &copy : c.copies)
    if (file_exists(copy))
      remove_copy(copy,
                  is_complete_copy(copy)
                      ? "a complete copy of an earlier close, which the dictation, closed, supersedes"
                      : "an incomplete copy of an interrupted close",
                  o);
  return o;
}

}  // namespace

void refuse_foreign_directory(const std::string &wavePath) {
  const std::string dirPath = dir_file_path(wavePath);
  if (!file_exists(dirPath)) return;
  std::vector<std::string> owners = waves_named_by_copies(dirPath);
  for (const std::string &w : waves_of_dir(dirPath)) owners.push_back(w);
  for (const std::string &other : owners)
    if (!same_path(other, wavePath))
      throw ToolError(dirPath + ": may hold the pending edits of " + other +
                      ", which has the same edit directory; the driver would take them for " + wavePath +
                      ". Finish or move one of the two first");
}

namespace {

// "<name>_<UUID>.unmatched": a ".DIR" the driver set aside because it did
// not match its wave file.
bool is_unmatched_name(const std::string &name) {
  static const std::string kSuffix = ".unmatched";
  constexpr size_t kUuid = 36;
  if (name.size() <= kSuffix.size() + kUuid + 1 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix))
    return false;
  const size_t at = name.size() - kSuffix.size() - kUuid;
  if (name[at - 1] != '_') return false;
  for (size_t i = 0; i < kUuid; ++i) {
    const char c = name[at + i];
    if (i == 8 || i == 13 || i == 18 || i == 23 ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

bool older_than(const fs::path &p, std::chrono::hours age) {
  std::error_code ec;
  const auto written = fs::last_write_time(p, ec);
  return !ec && fs::file_time_type::clock::now() - written > age;
}

// recover --clean: what an interrupted kelwav or driver left that recover
// itself does not finish: directories set aside over a week ago in the
// folders given, and kelwav's own temporary folders over a day old.
size_t clean_leftovers(const std::vector<std::string> &operands) {
  size_t removed = 0;
  const auto remove = [&](const fs::path &p, const std::string &why) {
    std::error_code ec;
    if (fs::remove_all(p, ec) > 0 && !ec) {
      ++removed;
      say("recover --clean: removed %s (%s)\n", p.string().c_str(), why.c_str());
    } else if (ec) {
      std::printf("recover --clean: could not remove %s: %s\n", p.string().c_str(), ec.message().c_str());
    }
  };
  for (const std::string &given : operands) {
    std::error_code ec;
    if (!fs::is_directory(given, ec)) continue;
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(given, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && is_unmatched_name(it->path().filename().string()) &&
          older_than(it->path(), std::chrono::hours(24 * 7)))
        found.push_back(it->path());
    for (const fs::path &p : found) remove(p, "an edit directory the driver set aside over a week ago");
  }
  const auto tmp = os::get_env(os::temp_dir_variable());
  const fs::path tmpDir = tmp && !tmp->empty() ? fs::path(*tmp) : fs::temp_directory_path();
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(tmpDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((name.rfind("kelwav-tmp-", 0) == 0 || name.rfind("kelwav-view-", 0) == 0) && it->is_directory(ec) &&
        !it->is_symlink(ec) && older_than(it->path(), std::chrono::hours(24)))
      found.push_back(it->path());
  }
  for (const fs::path &p : found) remove(p, "a temporary folder of kelwav's over a day old");
  return removed;
}

}  // namespace

int cmd_recover(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {}, {"--clean"});
  a.expect_operands_at_least(1, "DIR or FILE");
  if (a.flag("--clean")) {
    const size_t removed = clean_leftovers(a.operands());
    say("recover --clean: %s removed\n", plural(removed, "leftover").c_str());
  }
  std::map<std::string, RecoveryCase> cases;
  std::vector<std::string> unreadable;
  for (const auto &arg : a.operands()) collect(arg, cases, unreadable);
  for (const auto &u : unreadable) std::printf("recover: could not read the folder %s\n", u.c_str());
  if (cases.empty()) {
    say("recover: no pending sessions found\n");
    if (!unreadable.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "kelwav recover: %s could not be read\n",
                   plural(unreadable.size(), "folder").c_str());
      return kExitFailure;
    }
    return kExitOk;
  }
  size_t i = 0, done = 0, failed = 0, alone = 0, inUse = 0, removed = 0;
  for (auto &[key, c] : cases) {
    ++i;
    const std::string name = c.wave.empty() ? c.dirFile : c.wave;
    try {
      RecoveryOutcome o;
      {
        Progress progress("recovering " + name + " (" + std::to_string(i) + " of " +
                          std::to_string(cases.size()) + ")");
        o = recover_one(ctx, c);
      }
      say("[%zu/%zu] %s: %s\n", i, cases.size(), name.c_str(), o.text.c_str());
      removed += o.removed;
      if (o.inUse) ++inUse;
      else if (o.leftAlone) ++alone;
      else ++done;
    } catch (const ToolError &e) {
      std::printf("[%zu/%zu] %s: failed: %s\n", i, cases.size(), name.c_str(), e.what());
      ++failed;
    }
    std::fflush(stdout);
  }
  say("recover: %zu finished, %zu failed, %zu left alone, %zu in use, %s removed%s\n", done, failed, alone,
      inUse, plural(removed, "copy", "copies").c_str(),
      unreadable.empty() ? "" : (", " + plural(unreadable.size(), "folder") + " not read").c_str());
  std::fflush(stdout);
  if (failed) {
    std::fprintf(stderr, "kelwav recover: %zu of %zu could not be finished\n", failed, cases.size());
    return kExitFailure;
  }
  if (!unreadable.empty()) {
    std::fprintf(stderr, "kelwav recover: %s could not be read\n",
                 plural(unreadable.size(), "folder").c_str());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kelwav
