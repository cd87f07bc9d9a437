// Helpers shared by the subcommands.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "byteorder.h"
#include "commands.h"
#include "formats.h"
#include "os.h"
#include "sidefiles.h"

namespace fs = std::filesystem;

namespace kelwav {

// Loads the driver on the first call and returns the same object afterwards, so driverOption must
// be set before then; a later change to it has no effect. The reference is valid only as long as
// the Context lives.
const Driver &Context::driver() {
  if (!driver_) driver_ = std::make_unique<Driver>(locate_driver(driverOption));
  return *driver_;
}

namespace {

// Below this many free bytes a failed write is taken for a full volume.
constexpr unsigned long long kNearlyFull = 64 * 1024;

// A bare file name such as "a.wav" has an empty parent path; "." stands in for it so that the
// result can go straight to a folder check.
std::string folder_of(const std::string &path) {
  const fs::path p = fs::path(path).parent_path();
  return p.empty() ? "." : p.string();
}

}  // namespace

// The range test relies on the codes from FFD_INVALID_FORMATTAG to FFD_INVALID_BLOCKALIGN lying
// next to each other; a code of another kind placed between them would count as a format refusal.
bool is_format_refusal(FFD_RESULT code) {
  return code == FFD_INVALID_FORMAT || (code >= FFD_INVALID_FORMATTAG && code <= FFD_INVALID_BLOCKALIGN);
}

// Finds the cause by examining the file and its folder again after the failure, so it describes
// their state now, not at the moment of the call. An empty string means no cause was found.
std::string failure_cause(const std::string &path, FFD_RESULT code, bool write) {
  const std::string folder = folder_of(path);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  // A format the driver refuses: what in the file's fmt chunk it cannot take.
  if (exists && is_format_refusal(code)) {
    // An error from this inspection is swallowed, because it must not replace the failure being
    // explained; the checks below then still get their turn.
    try {
      const std::string reason = unsupported_format_reason(inspect_riff(path).fmt);
      if (!reason.empty()) return reason;
    } catch (const ToolError &) {
    }
  }
  // FFD_INVALID_FORMAT counts here as well as among the format refusals, so a file whose fmt chunk
  // gives no reason is still examined for a damaged header.
  const bool ioError = code == FFD_FILE_IO_ERROR || code == FFD_ERROR_INVALIDFILE ||
                       code == FFD_INVALID_FORMAT || code == FFD_ERR_NOT_ENOUGH_DSPACE;
  // The driver answers a refused access as such: only then is it worth
  // telling which permission is missing.
  if (code == FFD_ERROR_ACCESS_DENIED || code == FFD_ERROR_WRITE_PROTECT) {
    // The file's own permission comes first, then the folder's, since writing also needs an edit
    // directory made there. "In use" is only what remains when neither explains the refusal.
    if (exists && !os::may_open(path, write)) return "permission denied";
    if (write && !os::may_create_in(folder))
      return "permission denied for the folder " + folder + ", where " +
             fs::path(dir_file_path(path)).filename().string() + " must be made";
    return exists ? "the file is in use by another program" : std::string();
  }
  if (code == FFD_INVALID_PATH) {
    const fs::path p(path);
    if (!p.has_extension() || p.stem().empty())
      return "the name " + p.filename().string() +
             " has no extension (as .wav): the edit directory is named after it";
    if (!fs::is_directory(folder, ec)) return "the folder " + folder + " does not exist";
    return {};
  }
  if (ioError) {
    if (exists) {
      try {
        const RawLayout l = inspect_riff(path);
        // Each test relies on the ones before it: the form type means something only in a RIFF
        // file, the fmt size only when the chunk is there. The general list of problems comes last
        // so that a more exact message wins. A data chunk claiming 32000 bytes with 20000 present
        // is reported as cut short.
        if (!l.isRiff) return l.fileSize == 0 ? "not a RIFF file (the file is empty)" : "not a RIFF file";
        if (l.formType != "WAVE" && l.formType != "ZOVU")
          return "a RIFF file of form '" + l.formType + "', not a wave file";
        if (l.fmt.empty()) return "the RIFF header names no fmt chunk (the header is damaged)";
        if (l.fmt.size() < 16)
          return "the fmt chunk is cut off: " + plural(l.fmt.size(), "byte") + " of the 16 a format needs";
        if (!l.dataOffset) return "the file has no data chunk (the header is damaged)";
        if (l.dataPresent < l.dataSize)
          return "the file is cut short: its data chunk claims " + std::to_string(l.dataSize) + " bytes, " +
                 std::to_string(l.dataPresent) + " are present";
        if (!l.problems.empty()) return "the RIFF header is damaged: " + l.problems.front();
      } catch (const ToolError &) {
      }
    }
    // When the amount of free space cannot be learned, nothing is claimed. With 40000 bytes free,
    // below the limit of 65536, the volume is reported as full.
    if (write || code == FFD_ERR_NOT_ENOUGH_DSPACE) {
      const auto free = os::free_space(folder);
      if (free && *free < kNearlyFull) return "no space left on the device";
    }
  }
  return {};
}

std::string folder_write_cause(const std::string &path) {
  const std::string folder = folder_of(path);
  std::error_code ec;
  // is_directory is false both for a missing folder and for one that cannot be reached; the error
  // code tells the two apart.
  if (!fs::is_directory(folder, ec))
    return ec == std::errc::permission_denied ? "permission denied on the way to the folder " + folder
                                              : "the folder " + folder + " does not exist";
  if (!os::may_create_in(folder))
    return "permission denied for the folder " + folder + ", where " + fs::path(path).filename().string() +
           " must be made";
  return {};
}

void refuse_unfit_new_name(const std::string &path) {
  const fs::path p(path);
  if (!p.has_extension() || p.stem().empty())
    throw ToolError(path +
                    ": the name has no extension (as .wav); the driver names the edit directory after it");
  // The extension is known to be there, so its dot can be cut off. Lower case lets "memo.MP3"
  // match "mp3", and the cast to unsigned char is needed because tolower is undefined for negative
  // values other than EOF.
  std::string ext = p.extension().string().substr(1);
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char *const kOtherAudio[] = {"mp3", "ogg", "oga", "opus", "flac", "m4a",
                                            "aac", "wma", "aif", "aiff", "au",   "snd",
                                            "amr", "mp4", "mka", "webm", "raw",  "pcm"};
  for (const char *other : kOtherAudio)
    if (ext == other)
      throw ToolError(path + ": a dictation is a RIFF wave file, not ." + ext +
                      "; give it the extension .wav (convert it afterwards, for example with sox)");
}

// True for folders and devices too, and false for a dangling link, because stat follows links. Use
// require_file where a regular file is needed.
bool file_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void require_file(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw ToolError(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ToolError(path + ": not a regular file");
}

namespace {

// A path as one name for comparisons: absolute, with the links of its
// folders resolved.
fs::path comparable(const std::string &p) {
  // weakly_canonical resolves the part of the path that exists and tidies the rest, so a file not
  // made yet can be compared as well. If it fails, the comparison falls back to the plain text of
  // the path, with links unresolved.
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p, ec).lexically_normal() : c;
}

}  // namespace

std::string session_file_role(const std::string &out, const std::string &wavePath) {
  std::vector<std::pair<std::string, const char *>> own = {{wavePath, "the dictation itself"},
                                                           {dir_file_path(wavePath), "its edit directory"}};
  for (const std::string &copy : recovery_files(wavePath))
    own.emplace_back(copy, "a copy of its interrupted close");
  const fs::path o = comparable(out);
  std::error_code ec;
  // Comparing names catches files that do not exist yet, such as a ".DIR" still to be made;
  // equivalent catches hard links, but needs both files present. The first match decides the role.
  for (const auto &[path, role] : own) {
    if (comparable(path) == o) return role;
    if (fs::exists(out, ec) && fs::exists(path, ec) && fs::equivalent(out, path, ec)) return role;
  }
  // A name a copy of an interrupted close of it would have, by the driver's
  // rule.
  const std::string name = o.filename().string(), waveName = comparable(wavePath).filename().string();
  // The folder must match too: the same file name elsewhere does not collide with the session.
  if (o.parent_path() == comparable(wavePath).parent_path() &&
      kel_is_recovery_name_of(name.c_str(), waveName.c_str()))
    return "the name of a copy of its interrupted close";
  return {};
}

void refuse_output_over_dictation(const std::string &out, const std::string &wavePath) {
  const std::string role = session_file_role(out, wavePath);
  if (!role.empty())
    throw ToolError(out + ": is " + role + " (a file of " + wavePath +
                    "'s edit session); write the audio to another file");
}

// Tidies the text only, so "/a/b/../c.wav" becomes "/a/c.wav" and links stay as they were written,
// unlike in comparable().
std::string absolute_path(const std::string &path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

EffectiveDirectory effective_directory(const std::string &wavePath) {
  EffectiveDirectory e;
  e.layout = inspect_riff(wavePath);
  e.file = read_dir_file(dir_file_path(wavePath));
  e.pending = e.file.exists && e.file.fileSize > 0;
  e.view.dataSize = e.layout.dataSize;
  e.view.time = granularity_of_record(e.layout.fmt);
  // An empty ".DIR" counts as no pending session. A data chunk of 32000 bytes then gives the
  // single entry {kDirValid, 0, 32000}; without a data chunk the list stays empty.
  if (e.pending) e.view.entries = e.file.entries;
  else if (e.layout.dataOffset) e.view.entries.push_back({kDirValid, 0, e.layout.dataSize});
  return e;
}

PrivateTempDir::PrivateTempDir() {
  path_ = os::make_temp_dir("kelwav-tmp");
  os::note_temp_folder(path_);
  // The old value must be read before the next line replaces it. The variable belongs to the whole
  // process, so nested objects must be destroyed in reverse order to restore it.
  previous_ = os::get_env(os::temp_dir_variable());
  os::set_env(os::temp_dir_variable(), path_);
}

PrivateTempDir::~PrivateTempDir() {
  if (previous_) os::set_env(os::temp_dir_variable(), *previous_);
  else os::unset_env(os::temp_dir_variable());
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
  os::forget_temp_folder(path_);
}

// Whether a rebuild is due is worked out before the close, from the ".DIR" and the RIFF header,
// since the close may remove or rewrite both. The words returned are therefore a prediction; only
// failure and a leftover ".DIR" are checked afterwards.
std::string close_and_describe(Dictation &d) {
  const std::string path = d.path();
  const std::string dirPath = dir_file_path(path);
  bool rebuild = false;
  try {
    const DirFile dir = read_dir_file(dirPath);
    const RawLayout layout = inspect_riff(path);
    const uint32_t dataSize = layout.dataSize;
    if (dir.exists && dir.fileSize > 0 && dir.covers_once(dataSize))
      rebuild = close_needs_rebuild(dir, dataSize, layout.block_align(), d.edited());
  } catch (const ToolError &) {
    // Only the description suffers; the close itself goes on.
  }
  const FFD_RESULT r = d.close();
  if (r != FFD_NOERROR) throw DriverError(path + ": FFDClose", r, path, true);
  // A result of FFD_NOERROR alone does not end the matter: a ".DIR" still lying there means the
  // edits are still pending.
  if (file_exists(dirPath)) {
    const auto free = os::free_space(fs::path(path).parent_path().string());
    throw ToolError(
        path + ": the driver closed the file but kept " + dirPath + ": the edit session is still pending" +
        (free && *free < kNearlyFull ? " (no space left on the device for the rebuild; 'kelwav close' "
                                       "finishes it once there is room)"
                                     : " (too little disk space for the rebuild?)"));
  }
  return rebuild ? "closed, rebuilt in playback order" : "closed in place";
}

std::vector<uint8_t> read_source_audio(const std::string &source, const AudioFormat &target) {
  if (source == "-") {
    // Raw input has no header to compare, so its bytes are taken to be in the target's format.
    // istreambuf_iterator is needed because istream_iterator would skip bytes that look like white
    // space.
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return data;
  }
  require_file(source);
  const RawLayout l = inspect_riff(source);
  if (!l.isRiff || l.fmt.size() < 16 || !l.dataOffset)
    throw ToolError(source + ": not a wave file with fmt and data chunks");
  // The fields that decide what the bytes mean must agree.
  const std::vector<std::string> differences = format_differences(l.fmt, target.wfx);
  if (!differences.empty()) {
    std::string fields;
    for (const std::string &d : differences) fields += (fields.empty() ? "" : "; ") + d;
    throw ToolError(source + " differs from the dictation in " + fields + " (the dictation is " +
                    describe_format(target) + "): convert it first, for example with sox");
  }
  // A short chunk is no error: one that claims 48000 bytes with 30000 present gives a note on
  // standard error and goes on.
  if (l.dataPresent < l.dataSize)
    std::fprintf(stderr, "kelwav: note: %s: the data chunk is cut short; using the %llu bytes present\n",
                 source.c_str(), static_cast<unsigned long long>(l.dataPresent));
  return read_data_chunk(source, l);
}

std::string describe_format(const AudioFormat &f) {
  std::string s = format_title(f.code);
  s += ", " + std::to_string(f.channels) + (f.channels == 1 ? " channel" : " channels");
  s += ", " + std::to_string(f.samplesPerSec) + " Hz";
  if (f.bitsPerSample) s += ", " + std::to_string(f.bitsPerSample) + " bits";
  s += ", " + std::to_string(f.blockAlign) + "-byte blocks";
  return s;
}

// Rounds down to whole blocks: 32000 bytes per second for 20 ms is 640 bytes, or 320 blocks of 2.
// With blocks of 1024 bytes the division gives 0, which is raised to one block. A blockAlign of 0
// is taken as 1 to avoid dividing by zero, and the result is capped at 16777216 bytes.
uint32_t block_bytes_for(const AudioFormat &f, uint32_t ms) {
  const uint32_t align = f.blockAlign ? f.blockAlign : 1;
  const uint64_t bytes = static_cast<uint64_t>(f.granularity().bytes_per_second() * ms / 1000);
  const uint64_t blocks = std::max<uint64_t>(1, bytes / align);
  return static_cast<uint32_t>(std::min<uint64_t>(blocks * align, 1u << 24));
}

}  // namespace kelwav
