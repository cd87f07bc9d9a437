// Bad input never crashes kelwav: truncated, mutated and random wave files,
// and random ".DIR" files beside sound ones, fed to info, dir, play and
// close. Every run must end with status 0 or 1, by itself, without a
// sanitizer report.
#include <gtest/gtest.h>

#include <random>

#include "kel_process.h"
#include "kel_test_util.h"
#include "kel_wave_builder.h"

using keltest::Bytes;

namespace {

const std::string kKelwav = std::string(KEL_TEST_BIN_DIR) + "/kelwav";

// gtest builds a new fixture for each test, so each one gets its own directory and its own two
// sound files. SetUp makes those files, variants() derives the damaged ones from them in memory,
// and survives() runs the tool on what a test has written to disk.
class KelwavFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A closed dictation as the driver writes it, and a foreign wave file
    // with LIST and cue chunks.
    run_ok({"new", "d.wav", "--rate", "8000"});
    run_ok({"record", "d.wav"}, std::string(3000, '\x11'));
    dictation_ = keltest::read_bytes(dir_.file("d.wav"));
    Bytes list;
    keltest::put_text(list, "INFO");
    const Bytes inam = keltest::chunk("INAM", Bytes{'x', 'y', 0});
    list.insert(list.end(), inam.begin(), inam.end());
    Bytes cue;
    kel_append_le32(cue, 1);
    // The count of 1 is followed by a single 24-byte cue point, all zero: 4 + 24 = 28 bytes.
    cue.resize(28, 0);
    foreign_ = keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, 8000, 16000, 2, 16)),
                                      keltest::chunk("data", keltest::pattern(900)),
                                      keltest::chunk("LIST", list), keltest::chunk("cue ", cue)});
  }

  keltest::ProcessResult run(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), kKelwav);
    // The tool runs inside the temporary directory, so tests pass bare file names and its
    // temporary files land there too.
    return keltest::run_process(args, input, {"TMPDIR=" + dir_.path()}, dir_.path());
  }
  void run_ok(std::vector<std::string> args, const std::string &input = "") {
    const auto r = run(args, input);
    // A failed assertion returns only from this helper, but gtest then skips the test body, so no
    // variants are built from an empty dictation_.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Status 0 or 1, no signal, no sanitizer report.
  void survives(const std::vector<std::string> &args) {
    const auto r = run(args);
    EXPECT_EQ(r.signal, 0) << args[0] << " " << args.back() << "\n" << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << args[0] << " " << args.back() << " -> " << r.status << "\n"
                                                << r.err;
    // AddressSanitizer exits with status 1 by default, which the status check above would accept,
    // so the output is searched as well.
    EXPECT_FALSE(keltest::sanitizer_report(r)) << args[0] << " " << args.back() << "\n" << r.err;
  }

  // Broken variants of the two sound files.
  std::vector<Bytes> variants() {
    // The fixed seed gives the same files on every run, so v17.wav in a failure message can be
    // made again. Adding or moving a draw changes all the random files after it.
    std::mt19937 rng(20240501);
    std::vector<Bytes> out;
    for (const Bytes *base : {&dictation_, &foreign_}) {
      // The subtractions are unsigned and count on a base of at least 70 bytes.
      for (size_t cut : {size_t{0}, size_t{3}, size_t{11}, size_t{12}, size_t{19}, size_t{37}, size_t{45},
                         size_t{57}, size_t{100}, base->size() - 70, base->size() - 20, base->size() - 1})
        out.emplace_back(base->begin(), base->begin() + static_cast<long>(std::min(cut, base->size())));
      for (int i = 0; i < 12; ++i) {
        Bytes b = *base;
        // One to four writes, all within the first 120 bytes, where the headers are; two writes
        // may hit the same byte.
        for (int k = 0; k < 1 + i % 4; ++k)
          b[rng() % std::min<size_t>(b.size(), 120)] = static_cast<uint8_t>(rng());
        out.push_back(b);
      }
      // The offsets follow the dictation: with an 18-byte fmt body, fact starts at 12 + 8 + 18 =
      // 38 and has its size at 42, and its 4-byte body puts the data size at 54. The foreign file
      // has no fact chunk, so there the last two overwrite whatever lies at those places.
      for (size_t at : {size_t{4}, size_t{16}, size_t{42}, size_t{54}}) {  // sizes of RIFF, fmt, fact, data
        Bytes b = *base;
        for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
          // Little-endian, so 0x7FFFFFFF becomes FF FF FF 7F. All four bytes are replaced each
          // time, so b can be reused for the next value.
          for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
          out.push_back(b);
        }
      }
    }
    for (int i = 0; i < 8; ++i) {
      Bytes b(rng() % 300);
      for (auto &x : b) x = static_cast<uint8_t>(rng());
      // Odd rounds get a valid RIFF/WAVE start claiming 64 bytes whatever the real length, so that
      // reading goes on to the random chunks. The explicit 12 is needed because the literal
      // contains zero bytes.
      if (i % 2 && b.size() >= 12) std::copy_n("RIFF\x40\0\0\0WAVE", 12, b.begin());
      out.push_back(b);
    }
    return out;
  }

  keltest::TempDir dir_;
  Bytes dictation_, foreign_;
};

TEST_F(KelwavFuzzTest, InfoAndDirSurviveDamagedFiles) {
  const std::vector<Bytes> files = variants();
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size(); ++i) {
    names.push_back("v" + std::to_string(i) + ".wav");
    keltest::write_bytes(dir_.file(names.back()), files[i]);
  }
  for (const char *mode : {"", "--json", "--raw"}) {
    std::vector<std::string> args{"info"};
    if (*mode) args.push_back(mode);
    args.insert(args.end(), names.begin(), names.end());
    survives(args);
  }
  // One file per process here, so a failure message names the very file, unlike the info runs
  // above that take them all at once.
  for (size_t i = 0; i < names.size(); i += 3) survives({"dir", names[i]});
  for (size_t i = 1; i < names.size(); i += 7) survives({"dir", "--json", names[i]});
}

TEST_F(KelwavFuzzTest, RandomDirectoryFilesBesideASoundFileNeverCrash) {
  std::mt19937 rng(77);
  // Entries are laid out in 12-byte groups below: 5 is less than one, and 65536 and 65540 end 4
  // and 8 bytes into a group.
  const size_t sizes[] = {0, 5, 12, 24, 36, 120, 65536, 65540};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string wave = "p" + std::to_string(i) + ".wav";
    keltest::write_bytes(dir_.file(wave), dictation_);
    Bytes dir(sizes[i]);
    for (size_t k = 0; k < dir.size(); ++k) {
      // Plausible entries now and then, so that the walks go deep.
      if (k % 12 == 0) dir[k] = static_cast<uint8_t>("\x01\x03\x0b\x05"[rng() % 4]);
      else dir[k] = static_cast<uint8_t>(k % 12 < 4 ? 0 : rng() % 16);
    }
    keltest::write_bytes(dir_.file("p" + std::to_string(i) + ".DIR"), dir);
    survives({"info", wave});
    survives({"dir", wave});
    survives({"play", wave, "-o", "out.wav"});
    // Closing comes last, after the other commands have met the random file; the next round uses
    // new names, so nothing carries over.
    survives({"close", wave});
  }
}

}  // namespace
