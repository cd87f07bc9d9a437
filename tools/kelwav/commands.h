// The subcommands of kelwav and what they share: the driver, loaded on first
// use after the global options are applied, and helpers for files with a
// pending edit session.
#ifndef KELWAV_COMMANDS_H
#define KELWAV_COMMANDS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "driver.h"
#include "picture.h"
#include "riff.h"

namespace kelwav {

class Context {
 public:
  std::string driverOption;  // --driver
  // The driver, loaded when first needed.
  const Driver &driver();

 private:
  std::unique_ptr<Driver> driver_;
};

using Command = int (*)(Context &, const std::vector<std::string> &);

struct CommandInfo {
  const char *name;
  Command run;
  const char *summary;
  const char *usage;  // full help text of the subcommand
};

// The table of subcommands, ended by an entry with a null name.
const CommandInfo *commands();
// One line per subcommand, for the tool's help.
std::string command_list();
// The help text of one subcommand on standard output.
void print_command_help(const CommandInfo &c);

int cmd_info(Context &, const std::vector<std::string> &);
int cmd_dir(Context &, const std::vector<std::string> &);
int cmd_new(Context &, const std::vector<std::string> &);
int cmd_record(Context &, const std::vector<std::string> &);
int cmd_delete(Context &, const std::vector<std::string> &);
int cmd_play(Context &, const std::vector<std::string> &);
int cmd_saveas(Context &, const std::vector<std::string> &);
int cmd_close(Context &, const std::vector<std::string> &);
int cmd_recover(Context &, const std::vector<std::string> &);
int cmd_session(Context &, const std::vector<std::string> &);
int cmd_demo(Context &, const std::vector<std::string> &);
int cmd_help(Context &, const std::vector<std::string> &);
// The help of the tool on standard output.
void print_tool_help();

// ---- Shared helpers ----------------------------------------------------------

bool file_exists(const std::string &path);
void require_file(const std::string &path);
// Why a new file cannot be made at path in its folder (missing, not
// writable); empty when nothing is known against it.
std::string folder_write_cause(const std::string &path);
// Refuses a name for a new dictation that the driver cannot take (no
// extension) or that says it is another kind of audio (.mp3, .flac, ...).
void refuse_unfit_new_name(const std::string &path);
// What a file is to the edit session of a dictation ("its edit directory",
// ...), by name or as the same file; empty when nothing.
std::string session_file_role(const std::string &out, const std::string &wavePath);
// Refuses an output file that belongs to the dictation's session: the
// dictation, its ".DIR" (made or not yet) and the copies of an interrupted
// close. Writing there would destroy what is read, or be taken for the
// session's and deleted by the next close.
void refuse_output_over_dictation(const std::string &out, const std::string &wavePath);
// Refuses to open a file for writing when the ".DIR" beside it may belong to
// another file: the driver names it by the file name without its last
// extension, so a.wav and a.dss share a.DIR, and it would take one's
// pending edits for the other's.
void refuse_foreign_directory(const std::string &wavePath);

// The directory the driver works with: the ".DIR" file's entries, or, when
// there is none or nothing has been written to it yet, the whole data chunk
// in file order.
struct EffectiveDirectory {
  DirFile file;
  RawLayout layout;
  bool pending = false;  // a non-empty ".DIR" lies beside the file
  DirView view;
};
EffectiveDirectory effective_directory(const std::string &wavePath);

// A folder of our own that the driver uses as its temporary folder (TMPDIR)
// while the object lives, so that its snapshot file can be found and shown.
// The folder goes with the object; a process that ends without running its
// destructors (a session left open) leaves it, with the snapshot, behind.
class PrivateTempDir {
 public:
  PrivateTempDir();
  ~PrivateTempDir();
  PrivateTempDir(const PrivateTempDir &) = delete;
  PrivateTempDir &operator=(const PrivateTempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

// What a close did, in words; throws when the driver failed or kept the
// session pending.
std::string close_and_describe(Dictation &d);

// Reads the audio to record from a wave file of the dictation's format (its
// data chunk) or, for "-", raw from standard input.
std::vector<uint8_t> read_source_audio(const std::string &source, const AudioFormat &target);

// Absolute form of a path given on the command line.
std::string absolute_path(const std::string &path);

// "PCM, 1 channel, 16000 Hz, 16 bits, 2-byte blocks"
std::string describe_format(const AudioFormat &f);

// Bytes per recorded block: 20 ms rounded to whole blocks, at least one.
uint32_t block_bytes_for(const AudioFormat &f, uint32_t ms = 20);

}  // namespace kelwav

#endif
