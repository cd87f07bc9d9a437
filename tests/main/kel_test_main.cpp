// The main of every Linux test program: the process gets a temporary folder
// of its own (TMPDIR) before any test runs, and removes it at the end.
//
// ctest runs each test case as a process of its own, many at once, and the
// driver names its ".csf" status files after the time in seconds in the
// temporary folder: in one shared folder, a test that checks that its status
// file is gone after a close would find another process's file of the same
// name made in the same second. Children (kelwav) inherit the folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kel-tmp-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  std::string own;
  if (mkdtemp(buf.data())) {
    own = buf.data();
    setenv("TMPDIR", own.c_str(), 1);
  }
  const int rc = RUN_ALL_TESTS();
  if (!own.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(own, ec);
  }
  return rc;
}
