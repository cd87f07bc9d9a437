// kelwav: inspect, record, edit, play, repair and convert dictation files
// through the wave dictation driver, the way a host uses it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "os.h"

namespace kelwav {

namespace {

// The environment variable through which a process asks the driver for the
// encrypted file form: "<process id>_<value>".
constexpr const char *kEncryptionVariable = "FCF85A12-B12C-8190-EA4D-0D77C126EC27";

const char kToolHelp[] =
    "usage: kelwav [-v | --trace FILE] [--driver LIB] [--key N] COMMAND [ARGS]\n"
    "\n"
    "Inspect, record, edit, play and repair dictation files through the driver\n"
    "DUVUREVI, as a host application does.\n"
    "\n"
    "Commands:\n"
    "%s"
    "\n"
    "Options for every command:\n"
    "  -v, --verbose    the driver's trace on standard error\n"
    "  --trace FILE     the driver's trace into FILE\n"
    "  --driver LIB     the driver library (default: KELWAV_DRIVER, else\n"
    "                   ../lib/DUVUREVI.so beside the kelwav executable)\n"
    "  --key N          the value of the encrypted file form (ZOVU files): new\n"
    "                   files are made encrypted, encrypted files can be opened\n"
    "  -h, --help       this help; 'kelwav COMMAND --help' for one command\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 wrong command line.\n";

bool is_help(const std::string &a) { return a == "--help" || a == "-h"; }

void set_trace(const std::string &target) {
  // Read by the trace library when the driver is loaded.
  os::set_env("VAZURIV_TRACE", target);
}

}  // namespace

// "kelwav info" once the command is known: the prefix of every message.
std::string g_messagePrefix = "kelwav";

int run(int argc, char **argv) {
  std::vector<std::string> rest;
  Context ctx;
  std::string commandName;
  bool help = false, optionsEnded = false;
  // Global options may stand anywhere before "--".
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto takeValue = [&](const std::string &name) -> std::string {
      if (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0) return a.substr(name.size() + 1);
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
      set_trace("stderr");
    } else if (is("--trace")) {
      set_trace(takeValue("--trace"));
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
      std::printf(kToolHelp, command_list().c_str());
      return kExitOk;
    }
    throw UsageError("no command given");
  }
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

int main(int argc, char **argv) {
  const std::string &command = kelwav::g_messagePrefix;
  kelwav::os::use_binary_stdio();
  try {
    return kelwav::run(argc, argv);
  } catch (const kelwav::UsageError &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s (see %s --help)\n", command.c_str(), e.what(), command.c_str());
    return e.status();
  } catch (const kelwav::ToolError &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", command.c_str(), e.what());
    return e.status();
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", command.c_str(), e.what());
    return kelwav::kExitFailure;
  }
}
