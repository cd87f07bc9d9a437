// config.cpp - reading the trace configuration file (an INI file; the keys
// are listed at the top of vazuriv.cpp).
#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "vazuriv_internal.h"

namespace vazuriv::detail {
namespace {

// Returns a view into the same text, without copying. It also removes the '\r' that a CRLF file
// leaves at the end of each line. The casts matter because isspace is undefined for negative char
// values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Anything else, an empty value included, means off.
bool parse_flag(std::string_view v) {
  return v == "1" || iequals(v, "yes") || iequals(v, "true") || iequals(v, "on");
}

bool is_stderr_name(std::string_view v) { return v == "-" || iequals(v, "stderr"); }

// On Windows also "C:..." and "\\server\share..." are absolute.
bool is_absolute(std::string_view v) {
#ifdef _WIN32
  if (v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':') return true;
  if (v.front() == '\\') return true;
#endif
  // front() needs a non-empty v; parse_config asks only after it has dealt with an empty value.
  return v.front() == '/';
}

// An empty list means every module, as a missing key does.
void parse_modules(std::string_view v, Config &config) {
  // Starts afresh, so a later Modules key replaces an earlier one instead of adding to it.
  config.modules.clear();
  config.all_modules = v.empty();
  while (!v.empty()) {
    const size_t end = v.find_first_of(",; \t");
    // Neighbouring separators, as in "a, b", yield an empty name, which is dropped below.
    const std::string_view name = trim(v.substr(0, end));
    if (name == "*") config.all_modules = true;
    else if (!name.empty()) config.modules.emplace_back(name);
    if (end == std::string_view::npos) break;
    v.remove_prefix(end + 1);
  }
}

}  // namespace

Config parse_config(const std::string &text, const std::string &configDir) {
  Config config;
  bool inTrace = false;
  bool haveFile = false;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = trim(rest.substr(0, eol));
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // A header without ']' matches no section, so the keys after it are ignored until the next
      // [Trace].
      inTrace = close != std::string_view::npos && iequals(trim(line.substr(1, close - 1)), "Trace");
      continue;
    }
    if (!inTrace) continue;
    // Splits at the first '=', so a value may itself contain one.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // Quotes come off after trimming, which keeps spaces inside them. The size test stops a lone
    // quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (iequals(key, "Enabled")) {
      config.enabled = parse_flag(value);
    } else if (iequals(key, "File")) {
      // The last File key decides: an empty one undoes an earlier path and returns to stderr.
      haveFile = !value.empty();
      if (!haveFile || is_stderr_name(value)) config.file = "stderr";
      else if (!is_absolute(value) && !configDir.empty()) config.file = configDir + "/" + std::string(value);
      else config.file = std::string(value);
    } else if (iequals(key, "Modules")) {
      parse_modules(value, config);
    }
  }
  if (!haveFile) config.file = "stderr";
  return config;
}

// A null module counts as an empty name, which parse_modules never stores, so it is selected only
// when all modules are.
bool module_selected(const Config &config, const char *module) {
  if (config.all_modules) return true;
  const std::string_view name(module ? module : "");
  for (const std::string &m : config.modules) {
    if (iequals(m, name)) return true;
  }
  return false;
}

// A path that exists as written is kept, since a backslash is a legal file name character on POSIX
// systems. Otherwise "etc\trace.ini" becomes "etc/trace.ini", without a check that this exists.
// configPath must not be null.
std::string config_path_on_disk(const char *configPath) {
  std::string path(configPath);
  struct stat st;
  if (path.find('\\') == std::string::npos || ::stat(path.c_str(), &st) == 0) return path;
  for (char &c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace vazuriv::detail
