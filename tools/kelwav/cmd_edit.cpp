// kelwav new, record, delete, play, saveas, close and recover: one driver
// session each, opened and closed as a host does.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "commands.h"
#include "formats.h"
#include "os.h"

namespace fs = std::filesystem;

namespace kelwav {

namespace {

std::string amount_text(uint64_t bytes, const AudioFormat &f) {
  return f.avgBytesPerSec ? format_duration(bytes, f.avgBytesPerSec) + " (" + std::to_string(bytes) + " bytes)"
                          : std::to_string(bytes) + " bytes";
}

// Opens a file for playing or copying: read-only when no session is pending;
// otherwise a copy of the file and its ".DIR", so that the edits play
// without finishing the original's session.
struct ReadView {
  std::optional<PendingCopy> copy;
  std::optional<Dictation> dictation;
};

void open_read_view(Context &ctx, const std::string &path, ReadView &v) {
  require_file(path);
  const DirFile dir = read_dir_file(dir_file_path(path));
  if (dir.exists && dir.fileSize > 0) {
    v.copy.emplace(path);
    v.dictation.emplace(Dictation::open(ctx.driver(), v.copy->wave(), Dictation::Access::ReadWrite));
  } else {
    v.dictation.emplace(Dictation::open(ctx.driver(), path, Dictation::Access::Read));
  }
}

std::vector<uint8_t> whole_blocks(std::vector<uint8_t> data, const AudioFormat &f, const std::string &source) {
  const uint32_t align = f.blockAlign ? f.blockAlign : 1;
  if (const size_t rest = data.size() % align; rest != 0) {
    std::fprintf(stderr, "kelwav: note: %s: %zu trailing bytes are not a whole %u-byte block; left out\n",
                 source.c_str(), rest, align);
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
  if (!code) throw UsageError("unknown format '" + fmt + "' (see kelwav new --help)");
  req.code = *code;
  if (auto v = a.value("--rate")) req.rate = parse_number(*v, "rate");
  if (auto v = a.value("--channels")) req.channels = parse_number(*v, "channels", 0xFFFF);
  if (auto v = a.value("--bits")) req.bits = parse_number(*v, "bits", 0xFFFF);
  if (auto v = a.value("--block-align")) req.blockAlign = parse_number(*v, "block alignment", 0xFFFF);
  refuse_foreign_directory(path);
  Dictation d = Dictation::create(ctx.driver(), path, make_open_info(req));
  const FFD_RESULT r = d.close();
  if (r != FFD_NOERROR) throw DriverError(path + ": FFDClose", r);
  Dictation check = Dictation::open(ctx.driver(), path, Dictation::Access::Read);
  std::printf("created %s: %s\n", path.c_str(), describe_format(check.format()).c_str());
  return kExitOk;
}

int cmd_record(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"--from", "--at", "--block"}, {"--overwrite"});
  a.expect_operands(1, "FILE");
  const std::string path = a.operands()[0];
  if (!file_exists(path)) throw ToolError(path + ": no such file (make it with 'kelwav new')");
  require_file(path);
  refuse_foreign_directory(path);
  const std::string source = a.value("--from").value_or("-");
  if (source == "-" && os::stdin_is_terminal())
    throw UsageError("no audio: give --from WAV or pipe raw audio into standard input");
  Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::ReadWrite);
  const AudioFormat f = d.format();
  const std::vector<uint8_t> audio = whole_blocks(read_source_audio(source, f), f, source);
  const uint32_t length = d.length();
  const uint32_t at = a.value("--at") ? parse_position(*a.value("--at"), f.granularity(), length, "position") : length;
  uint32_t block = block_bytes_for(f);
  if (auto b = a.value("--block")) block = std::max(f.blockAlign ? f.blockAlign : 1u, parse_amount(*b, f.granularity(), "block"));
  const uint32_t reached = d.seek(at);
  const bool overwrite = a.flag("--overwrite");
  d.write(audio.data(), audio.size(), overwrite, block);
  const uint32_t newLength = d.length();
  const std::string closed = close_and_describe(d);
  std::printf("%s %s at %s into %s; length now %s; %s\n", overwrite ? "overwrote with" : "recorded",
              amount_text(audio.size(), f).c_str(), amount_text(reached, f).c_str(), path.c_str(),
              amount_text(newLength, f).c_str(), closed.c_str());
  return kExitOk;
}

int cmd_delete(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"--at", "--length"}, {});
  a.expect_operands(1, "FILE");
  const std::string path = a.operands()[0];
  if (!a.value("--at")) throw UsageError("missing --at POS");
  if (!a.value("--length")) throw UsageError("missing --length LEN");
  require_file(path);
  refuse_foreign_directory(path);
  Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::ReadWrite);
  const AudioFormat f = d.format();
  const uint32_t before = d.length();
  const uint32_t at = parse_position(*a.value("--at"), f.granularity(), before, "position");
  const uint32_t len = parse_amount(*a.value("--length"), f.granularity(), "length");
  const uint32_t reached = d.seek(at);
  const FFD_RESULT r = d.delete_call(len);
  if (r != FFD_NOERROR) throw DriverError(path + ": FFDDeleteData", r);
  const uint32_t after = d.length();
  const std::string closed = close_and_describe(d);
  std::printf("deleted %s at %s from %s; length now %s; %s\n", amount_text(before - after, f).c_str(),
              amount_text(reached, f).c_str(), path.c_str(), amount_text(after, f).c_str(), closed.c_str());
  return kExitOk;
}

int cmd_play(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"-o", "--output", "--from", "--length"}, {"--raw"});
  a.expect_operands(1, "FILE");
  const std::string path = a.operands()[0];
  std::optional<std::string> out = a.value("-o");
  if (!out) out = a.value("--output");
  if (!out) throw UsageError("missing -o OUT.wav (or -o - for standard output)");
  if (*out == "-" && os::stdout_is_terminal())
    throw UsageError("refusing to write audio to a terminal; redirect it or give -o FILE");
  if (*out != "-") refuse_output_over_dictation(*out, path);
  ReadView v;
  open_read_view(ctx, path, v);
  Dictation &d = *v.dictation;
  const AudioFormat f = d.format();
  const uint32_t length = d.length();
  const uint32_t from = a.value("--from") ? parse_position(*a.value("--from"), f.granularity(), length, "position") : 0;
  const uint32_t reached = d.seek(from);
  const uint32_t want = a.value("--length") ? parse_amount(*a.value("--length"), f.granularity(), "length")
                                            : length - reached;
  const std::vector<uint8_t> audio = d.read(want);
  const FFD_RESULT r = d.close();
  if (r != FFD_NOERROR) throw DriverError(path + ": FFDClose", r);
  const bool toStdout = *out == "-";
  std::FILE *o = toStdout ? stdout : std::fopen(out->c_str(), "wb");
  if (!o) throw ToolError(*out + ": cannot write: " + std::strerror(errno));
  try {
    if (a.flag("--raw")) {
      if (!audio.empty() && std::fwrite(audio.data(), 1, audio.size(), o) != audio.size())
        throw ToolError(*out + ": cannot write: " + std::strerror(errno));
      if (std::fflush(o) != 0) throw ToolError(*out + ": cannot write: " + std::strerror(errno));
    } else {
      write_wave(o, f.wfx, audio);
    }
  } catch (...) {
    if (!toStdout) std::fclose(o);
    throw;
  }
  if (!toStdout && std::fclose(o) != 0) throw ToolError(*out + ": cannot write: " + std::strerror(errno));
  std::fprintf(toStdout ? stderr : stdout, "played %s from %s of %s%s into %s\n", amount_text(audio.size(), f).c_str(),
               amount_text(reached, f).c_str(), path.c_str(), v.copy ? " (its pending edits)" : "",
               toStdout ? "standard output" : out->c_str());
  return kExitOk;
}

int cmd_saveas(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {}, {});
  a.expect_operands(2, "FILE and NEWNAME");
  const std::string path = a.operands()[0];
  const std::string target = absolute_path(a.operands()[1]);
  ReadView v;
  open_read_view(ctx, path, v);
  Dictation &d = *v.dictation;
  const AudioFormat f = d.format();
  const uint32_t length = d.length();
  const FFD_RESULT r = d.saveas_call(target);
  if (r != FFD_NOERROR) throw DriverError(path + ": FFDSaveAs " + target, r);
  const FFD_RESULT rc = d.close();
  if (rc != FFD_NOERROR) throw DriverError(path + ": FFDClose", rc);
  std::printf("saved %s of %s%s in playback order as %s\n", amount_text(length, f).c_str(), path.c_str(),
              v.copy ? " (its pending edits)" : "", target.c_str());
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
        std::printf("%s: no pending edit session\n", path.c_str());
        continue;
      }
      refuse_foreign_directory(path);
      Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::ReadWrite);
      const AudioFormat f = d.format();
      const uint32_t length = d.length();
      const std::string closed = close_and_describe(d);
      std::printf("%s: %s, %s of audio\n", path.c_str(), closed.c_str(), amount_text(length, f).c_str());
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

constexpr size_t kUuidTextLength = 36;
const std::string kRecoverySuffix = ".recovery";

// What recover found to do for one dictation.
struct RecoveryCase {
  std::string wave;                // the dictation (may be missing)
  std::string dirFile;             // its ".DIR", when one lies beside it
  std::vector<std::string> copies; // its ".recovery" files
};

bool is_recovery_name(const std::string &name) {
  return name.size() > kUuidTextLength + 1 + kRecoverySuffix.size() &&
         name.compare(name.size() - kRecoverySuffix.size(), kRecoverySuffix.size(), kRecoverySuffix) == 0 &&
         name[name.size() - kRecoverySuffix.size() - kUuidTextLength - 1] == '_';
}

// The dictation a ".recovery" file belongs to.
std::string wave_of_recovery(const std::string &path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  return (p.parent_path() / name.substr(0, name.size() - kRecoverySuffix.size() - kUuidTextLength - 1)).string();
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
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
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
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_recovery_name(it->path().filename().string())) continue;
    const std::string w = wave_of_recovery((folder / it->path().filename()).string());
    if (dir_file_path(w) == dirPath && std::find(named.begin(), named.end(), w) == named.end()) named.push_back(w);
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
  if (p.extension() == ".DIR") {
    const std::string wave = wave_for_dir(path);
    RecoveryCase &c = cases[wave.empty() ? path : wave];
    c.wave = wave;
    c.dirFile = path;
  } else if (is_recovery_name(p.filename().string())) {
    const std::string wave = wave_of_recovery(path);
    RecoveryCase &c = cases[wave];
    c.wave = wave;
    if (std::find(c.copies.begin(), c.copies.end(), path) == c.copies.end()) c.copies.push_back(path);
  }
}

void collect(const std::string &given, std::map<std::string, RecoveryCase> &cases) {
  const std::string arg = fs::path(given).lexically_normal().string();
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    for (fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) collect_file(it->path().string(), cases);
    if (ec) throw ToolError(arg + ": " + ec.message());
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
  if (p.extension() == ".DIR" || is_recovery_name(p.filename().string())) {
    collect_file(arg, cases);
    return;
  }
  // A dictation named directly: its ".DIR" and copies.
  RecoveryCase &c = cases[arg];
  c.wave = arg;
  if (file_exists(dir_file_path(arg))) c.dirFile = dir_file_path(arg);
  for (const auto &r : recovery_files(arg)) c.copies.push_back(r);
}

// Finishes one case; returns what happened, throws on failure.
std::string recover_one(Context &ctx, RecoveryCase &c, bool &leftAlone) {
  leftAlone = false;
  if (c.wave.empty()) throw ToolError(c.dirFile + ": no single dictation beside it; left alone");
  if (!file_exists(c.wave)) {
    // The rebuild deleted the dictation but did not rename its copy. The
    // driver finishes that when the file is opened: it takes the newest
    // complete copy and drops the stale directory.
    if (c.copies.empty()) throw ToolError(c.wave + ": missing, and no copy of a rebuild beside it");
    Dictation d = Dictation::open(ctx.driver(), c.wave, Dictation::Access::ReadWrite);
    const AudioFormat f = d.format();
    const uint32_t length = d.length();
    std::string result = "restored by the driver from the rebuild's copy, " + close_and_describe(d) + ", " +
                         amount_text(length, f);
    for (const auto &copy : recovery_files(c.wave)) {
      leftAlone = true;
      result += "; left alone: " + copy + " (an older or incomplete copy; delete it)";
    }
    return result;
  }
  std::string result;
  if (!c.dirFile.empty()) {
    refuse_foreign_directory(c.wave);
    Dictation d = Dictation::open(ctx.driver(), c.wave, Dictation::Access::ReadWrite);
    const AudioFormat f = d.format();
    const uint32_t length = d.length();
    result = close_and_describe(d) + ", " + amount_text(length, f);
  } else {
    leftAlone = true;
    result = "no pending session";
  }
  for (const auto &copy : c.copies) {
    leftAlone = true;
    result += "; left alone: " + copy + " (an incomplete copy of an interrupted rebuild; delete it)";
  }
  return result;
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

int cmd_recover(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {}, {});
  a.expect_operands_at_least(1, "DIR or FILE");
  std::map<std::string, RecoveryCase> cases;
  for (const auto &arg : a.operands()) collect(arg, cases);
  if (cases.empty()) {
    std::printf("recover: no pending sessions found\n");
    return kExitOk;
  }
  size_t i = 0, done = 0, failed = 0, alone = 0;
  for (auto &[key, c] : cases) {
    ++i;
    const std::string name = c.wave.empty() ? c.dirFile : c.wave;
    try {
      bool leftAlone = false;
      const std::string what = recover_one(ctx, c, leftAlone);
      std::printf("[%zu/%zu] %s: %s\n", i, cases.size(), name.c_str(), what.c_str());
      if (leftAlone && c.dirFile.empty()) ++alone;
      else ++done;
    } catch (const ToolError &e) {
      std::printf("[%zu/%zu] %s: failed: %s\n", i, cases.size(), name.c_str(), e.what());
      ++failed;
    }
    std::fflush(stdout);
  }
  std::printf("recover: %zu finished, %zu failed, %zu left alone\n", done, failed, alone);
  if (failed) {
    std::fprintf(stderr, "kelwav recover: %zu of %zu could not be finished\n", failed, cases.size());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kelwav
