// The few services of the operating system the tool needs, with one
// implementation for POSIX systems (os_posix.cpp) and one for Windows
// (os_win.cpp). Everything else in the tool is portable C++.
#ifndef KELWAV_OS_H
#define KELWAV_OS_H

#include <optional>
#include <string>
#include <vector>

namespace kelwav::os {

// ---- Libraries ---------------------------------------------------------------

// Loads a shared library (dlopen / LoadLibraryA); nullptr on failure, with
// the system's reason in `why`.
void *load_library(const std::string &path, std::string &why);
// The address of an exported symbol, or nullptr.
void *find_symbol(void *library, const char *name);
void unload_library(void *library);
// Where the driver library may lie, the most likely place first: the
// library folder beside the executable's folder on POSIX systems, the
// executable's own folder on Windows.
std::vector<std::string> driver_candidates();

// ---- Files and folders ---------------------------------------------------------

// The folder of the running executable; "." when it cannot be found.
std::string executable_dir();
// True when the file exists and may be read.
bool is_readable(const std::string &path);
// A new, empty folder of our own under the system's temporary folder, named
// "<prefix>-" and a unique part. Throws ToolError when none can be made.
std::string make_temp_dir(const char *prefix);
// The environment variable through which the driver (and the system's own
// temporary-file calls) finds the temporary folder: TMPDIR, or TMP on
// Windows.
const char *temp_dir_variable();

// ---- Environment and process -----------------------------------------------------

std::optional<std::string> get_env(const char *name);
// Sets a variable for this process and the libraries it loads.
void set_env(const char *name, const std::string &value);
void unset_env(const char *name);
unsigned long process_id();

// Standard input and output carry bytes unchanged (no line-end translation),
// so that audio piped through them and the tool's text are the same bytes on
// every system.
void use_binary_stdio();
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

// Reads up to n bytes of standard input as they arrive: the count read, 0 at
// its end, -1 on failure or when a stop signal broke the wait (errno tells).
long read_input(void *buffer, size_t n);

// From now on SIGINT and SIGTERM only note that the user asked to stop (a
// wait for input returns), so that the running command can finish what it
// holds and end by itself. stop_signal() is the signal noted, 0 before one.
void catch_stop_signals();
int stop_signal();

// The tool's temporary folders (a few at a time), removed with what they
// hold when SIGINT or SIGTERM ends the process before catch_stop_signals is
// called, and by remove_temp_folders for a process that ends without its
// destructors. A folder is named when made and forgotten when removed.
void note_temp_folder(const std::string &folder);
void forget_temp_folder(const std::string &folder);
void remove_temp_folders();

// The free bytes for us on the volume of a folder; nullopt when unknown.
std::optional<unsigned long long> free_space(const std::string &folder);
// Whether this process may create files in a folder.
bool may_create_in(const std::string &folder);
// Whether this process may open a file for reading (and writing).
bool may_open(const std::string &path, bool write);

// ---- Other programs --------------------------------------------------------------

// The full path of a program found on PATH, or nullopt.
std::optional<std::string> find_program(const std::string &name);

struct RunResult {
  int status = -1;  // exit status, -1 when it did not run or was killed
  std::string out;  // standard output
};
// Runs a program (args[0] is its path) with standard output captured and
// standard error discarded, and waits for it.
RunResult run_program(const std::vector<std::string> &args);

}  // namespace kelwav::os

#endif
