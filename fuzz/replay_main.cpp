// Replays stored inputs through a fuzz target built with the project's
// compiler: every file named on the command line, or every file in the
// folders named, is fed to LLVMFuzzerTestOneInput once. A failed oracle
// aborts, which fails the test that runs the replay.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<uint8_t> slurp(const std::string &path) {
  std::vector<uint8_t> b;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
  }
  return b;
}

void collect(const std::string &path, std::vector<std::string> *out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    out->push_back(path);
    return;
  }
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n[0] != '.') collect(path + "/" + n, out);
    }
    closedir(d);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], &files);
  std::sort(files.begin(), files.end());
  for (const std::string &f : files) {
    std::fprintf(stderr, "replay %s\n", f.c_str());
    const std::vector<uint8_t> b = slurp(f);
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
