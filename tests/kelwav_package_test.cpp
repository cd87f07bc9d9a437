// The driver as a package: `cmake --install` of this build into a fresh
// prefix, then the example host built against it with find_package and with
// pkg-config, run, and its dictation read by the installed kelwav.
#include <gtest/gtest.h>

#include <filesystem>

#include "kel_process.h"
#include "kel_test_util.h"

namespace {

namespace fs = std::filesystem;

// The install runs once for the whole suite and its result is kept in static members. Each test
// checks that result first, so a failed install shows up with its output in every test, and no
// test relies on another having run.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // On the heap so that the directory lives exactly from suite setup to teardown; prefix_ lies
    // inside it and has to be set after it.
    dir_ = new keltest::TempDir();
    prefix_ = dir_->file("prefix");
    // --prefix overrides the prefix the build was configured with, so nothing is written to the
    // system's own directories.
    install_ = keltest::run_process({KEL_CMAKE_COMMAND, "--install", KEL_BUILD_DIR, "--prefix", prefix_});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string libdir() { return prefix_ + "/" + KEL_INSTALL_LIBDIR; }
  // Output and status in one message for assertions.
  static std::string report(const keltest::ProcessResult &r) { return r.out + r.err; }

  static keltest::TempDir *dir_;
  static std::string prefix_;
  static keltest::ProcessResult install_;
};

keltest::TempDir *PackageTest::dir_ = nullptr;
std::string PackageTest::prefix_;
keltest::ProcessResult PackageTest::install_;

TEST_F(PackageTest, InstallPutsEveryPieceInPlace) {
  ASSERT_EQ(install_.status, 0) << report(install_);
  // The loop uses EXPECT, so one run lists all missing pieces and not just the first.
  for (const std::string &p :
       {libdir() + "/DUVUREVI.so", libdir() + "/libKELPLAT.so", libdir() + "/libVAZURIV.so",
        prefix_ + "/include/ffd.h", prefix_ + "/include/ffd_installed.h", prefix_ + "/bin/kelwav",
        prefix_ + "/" + KEL_INSTALL_MANDIR + "/man1/kelwav.1",
        libdir() + "/cmake/DUVUREVI/DUVUREVIConfig.cmake",
        libdir() + "/cmake/DUVUREVI/DUVUREVIConfigVersion.cmake", libdir() + "/pkgconfig/duvurevi.pc"})
    EXPECT_TRUE(keltest::file_exists(p)) << p;
}

TEST_F(PackageTest, ExampleHostBuildsWithFindPackageAndRuns) {
  ASSERT_EQ(install_.status, 0) << report(install_);
  const std::string build = dir_->file("example");
  const std::string flags = KEL_EXAMPLE_FLAGS;
  // CMAKE_PREFIX_PATH is what leads find_package to the package files under the fresh prefix. The
  // flags go to both compiling and linking, since some options only work when both steps get them.
  auto configure = keltest::run_process(
      {KEL_CMAKE_COMMAND, "-S", std::string(KEL_TEST_SOURCE_DIR) + "/examples", "-B", build, "-G", "Ninja",
       "-DCMAKE_PREFIX_PATH=" + prefix_, std::string("-DCMAKE_C_COMPILER=") + KEL_C_COMPILER,
       "-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags});
  ASSERT_EQ(configure.status, 0) << report(configure);
  auto compile = keltest::run_process({KEL_CMAKE_COMMAND, "--build", build});
  ASSERT_EQ(compile.status, 0) << report(compile);

  // The host loads the installed driver by default.
  const std::string wave = dir_->file("memo.wav");
  auto host = keltest::run_process({build + "/example_host", wave});
  ASSERT_EQ(host.status, 0) << report(host);
  // This number and the two below hang together: 17600 bytes in 1100 ms is 16000 bytes a second. A
  // change to the length or format of the example's recording has to be carried through to all
  // three.
  EXPECT_NE(host.out.find("played 17600 of 17600 bytes"), std::string::npos) << host.out;
  // Once the host has ended, no directory file may be left beside its wave file.
  EXPECT_FALSE(keltest::file_exists(dir_->file("memo.DIR")));

  // The installed tool finds the installed driver beside it.
  auto info = keltest::run_process({prefix_ + "/bin/kelwav", "info", "--json", wave});
  ASSERT_EQ(info.status, 0) << report(info);
  EXPECT_NE(info.out.find("\"audio_bytes\": 17600"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"duration_ms\": 1100"), std::string::npos) << info.out;
}

TEST_F(PackageTest, PkgConfigNamesTheHeaderAndTheDriver) {
  ASSERT_EQ(install_.status, 0) << report(install_);
  // pkg-config searches this path before its default directories, so a duvurevi.pc installed on
  // the system cannot take the place of the one under test.
  const std::string env = "PKG_CONFIG_PATH=" + libdir() + "/pkgconfig";
  auto cflags = keltest::run_process({"pkg-config", "--cflags", "--libs", "duvurevi"}, "", {env});
  ASSERT_EQ(cflags.status, 0) << report(cflags);
  auto driver = keltest::run_process({"pkg-config", "--variable=driver", "duvurevi"}, "", {env});
  ASSERT_EQ(driver.status, 0) << report(driver);
  // Cuts the newline that ends pkg-config's output; it would otherwise become part of the path.
  std::string path = driver.out.substr(0, driver.out.find('\n'));
  // canonical() resolves links and ".." so that two spellings of one file compare equal. It throws
  // if either path does not exist, which also fails the test.
  EXPECT_EQ(fs::canonical(path), fs::canonical(libdir() + "/DUVUREVI.so"));
  auto includedir = keltest::run_process({"pkg-config", "--variable=includedir", "duvurevi"}, "", {env});
  EXPECT_TRUE(keltest::file_exists(includedir.out.substr(0, includedir.out.find('\n')) + "/ffd.h"));

  // Compile the example host with what pkg-config says and run it.
  std::vector<std::string> cc{KEL_C_COMPILER, std::string(KEL_TEST_SOURCE_DIR) + "/examples/host.c", "-o",
                              dir_->file("host_pc")};
  // These words go after host.c on the command line, because a linker may drop a library named
  // before the code that needs it.
  std::string words = cflags.out + " " + std::string(KEL_EXAMPLE_FLAGS) + " -lm";
  // The arguments go to the compiler as a list, so the text is split here at blanks and newlines.
  // Neighbouring separators, such as the newline and the blank joined on above, give an empty
  // word, which is skipped.
  for (size_t p = 0; p < words.size();) {
    const size_t e = words.find_first_of(" \n", p);
    const std::string w = words.substr(p, e - p);
    if (!w.empty()) cc.push_back(w);
    // After the last word e is npos, and e + 1 would wrap to 0 and start the split over without
    // end.
    if (e == std::string::npos) break;
    p = e + 1;
  }
  auto compile = keltest::run_process(cc);
  ASSERT_EQ(compile.status, 0) << report(compile);
  // It finds the installed driver by itself, and takes the one it is given.
  auto host = keltest::run_process({dir_->file("host_pc"), dir_->file("pc.wav")});
  EXPECT_EQ(host.status, 0) << report(host);
  // The third argument is the driver path taken from the pkg-config variable, so this run also
  // shows that the path can be used as it is printed. Each run has its own wave file.
  auto given = keltest::run_process({dir_->file("host_pc"), dir_->file("given.wav"), path});
  EXPECT_EQ(given.status, 0) << report(given);
}

}  // namespace
