// kelwav: inspect, record, edit, play, repair and convert dictation files
// through the wave dictation driver, the way a host uses it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "os.h"

namespace kelwav {

namespace {

// The environment variable through which a process asks the driver for the
// encrypted file form: "<process id>_<value>".
constexpr const char *kEncryptionVariable = "FCF85A12-B12C-8190-EA4D-0D77C126EC27";

bool is_help(const std::string &a) { return a == "--help" || a == "-h"; }

void set_trace(const std::string &target) {
  // Read by the trace library when the driver is loaded, which cannot say
  // that it failed to open its file: a file that cannot be written is
  // refused here, before anything runs.
  if (target != "stderr") {
    std::FILE *f = std::fopen(target.c_str(), "ab");
    if (!f) throw ToolError("--trace " + target + ": cannot write: " + std::strerror(errno));
    std::fclose(f);
  }
  os::set_env("VAZURIV_TRACE", target);
}

// The version of the tool, and of the driver as far as it can be told:
// the driver reports none of its own, so only one that lies where this
// kelwav was installed or built with it is known to be of its version.
int print_version(Context &ctx) {
  std::printf("kelwav %s\n", KELWAV_VERSION);
  const std::string path = locate_driver(ctx.driverOption);
  std::string why;
  void *lib = os::load_library(path, why);
  if (!lib) {
    std::printf("driver %s: cannot be loaded: %s\n", path.c_str(), why.c_str());
    return kExitFailure;
  }
  const bool table = os::find_symbol(lib, FFD_FUNCTION_TABLE_SYMBOL) != nullptr;
  const std::vector<std::string> own = os::driver_candidates();
  const bool beside = std::find(own.begin(), own.end(), path) != own.end();
  if (!table) std::printf("driver %s: not the driver (no %s)\n", path.c_str(), FFD_FUNCTION_TABLE_SYMBOL);
  else if (beside)
    std::printf("driver %s: DUVUREVI %s, installed with this kelwav\n", path.c_str(), KELWAV_VERSION);
  else
    std::printf(
        "driver %s: DUVUREVI of unknown version (the driver reports none; this kelwav came with %s)\n",
        path.c_str(), KELWAV_VERSION);
  return table ? kExitOk : kExitFailure;
}

}  // namespace

// "kelwav info" once the command is known: the prefix of every message.
std::string g_messagePrefix = "kelwav";

int run(int argc, char **argv) {
  std::vector<std::string> rest;
  Context ctx;
  std::string commandName;
  bool help = false, version = false, optionsEnded = false;
  std::optional<std::string> trace;
  // Global options may stand anywhere before "--".
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto takeValue = [&](const std::string &name) -> std::string {
      if (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0)
        return a.substr(name.size() + 1);
      if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
      return argv[++i];
    };
    auto is = [&](const char *name) { return a == name || a.rfind(std::string(name) + "=", 0) == 0; };
    if (optionsEnded) {
      rest.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
      rest.push_back(a);
    } else if (a == "-v" || a == "--verbose") {
      trace = "stderr";
    } else if (is("--trace")) {
      trace = takeValue("--trace");
    } else if (a == "-q" || a == "--quiet") {
      g_quiet = true;
    } else if (a == "-S" || a == "--show-progress") {
      g_showProgress = true;
    } else if (a == "--version") {
      version = true;
    } else if (is("--driver")) {
      ctx.driverOption = takeValue("--driver");
    } else if (is("--key")) {
      const uint32_t key = parse_number(takeValue("--key"), "key", 999);
      const std::string value = std::to_string(os::process_id()) + "_" + std::to_string(key);
      os::set_env(kEncryptionVariable, value);
    } else if (is_help(a)) {
      help = true;
    } else if (commandName.empty() && !a.empty() && a[0] != '-') {
      commandName = a;
    } else {
      rest.push_back(a);
    }
  }
  if (commandName.empty()) {
    if (help) {
      print_tool_help();
      return kExitOk;
    }
    if (version) return print_version(ctx);
    for (const std::string &r : rest)
      if (r != "--" && r.size() > 1 && r[0] == '-') throw UsageError("unknown option " + r);
    throw UsageError("no command given");
  }
  if (trace) set_trace(*trace);
  for (const CommandInfo *c = commands(); c->name; ++c) {
    if (commandName != c->name) continue;
    g_messagePrefix = std::string("kelwav ") + c->name;
    if (help) {
      print_command_help(*c);
      return kExitOk;
    }
    return c->run(ctx, rest);
  }
  throw UsageError("unknown command '" + commandName + "'");
}

}  // namespace kelwav

namespace {

// Ends the process; one that left a dictation open on purpose ends without
// the destructors that would close it, so its temporary folders (a
// snapshot nobody can take up again) are removed here.
int finish(int status) {
  if (kelwav::g_leftOpen) {
    std::fflush(stdout);
    std::fflush(stderr);
    kelwav::os::remove_temp_folders();
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string &command = kelwav::g_messagePrefix;
  kelwav::os::use_binary_stdio();
  try {
    return finish(kelwav::run(argc, argv));
  } catch (const kelwav::UsageError &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s (see %s --help)\n", command.c_str(), e.what(), command.c_str());
    return finish(e.status());
  } catch (const kelwav::ToolError &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", command.c_str(), e.what());
    return finish(e.status());
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", command.c_str(), e.what());
    return finish(kelwav::kExitFailure);
  }
}
