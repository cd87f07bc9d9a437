// kelwav as a user runs it: every subcommand on real files through the
// driver, its output, its exit status and its one-line errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "commands.h"
#include "kel_process.h"
#include "kel_test_util.h"
#include "kel_wave_builder.h"

using keltest::Bytes;
using keltest::ProcessResult;

namespace {

// Path of the built kelwav, put together from the build's KEL_TEST_BIN_DIR. The helpers use it as
// the first element of the argument vector, LiveKelwav hands it to execv, and the terminal test
// puts it between single quotes in a shell line.
const std::string kKelwav = std::string(KEL_TEST_BIN_DIR) + "/kelwav";
constexpr uint32_t kRate = 8000;  // PCM, mono, 16 bits: 16000 bytes per second

Bytes audio(size_t n, uint8_t seed) { return keltest::pattern(n, seed); }

// Joins the parts in the order given. Expected playbacks are written with it and slice: an
// insertion of kB at byte 4000 of kA is the first 4000 bytes of kA, then kB, then the rest of kA.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The range is half open, and only its end is clamped to the size. A data chunk that claims more
// than the file holds thus gives the bytes that are there. The start is not clamped: it must not
// lie behind the clamped end, or the two iterators would be in the wrong order.
Bytes slice(const Bytes &b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

// Counts newline characters, not pieces of text. A message without its closing newline counts as 0
// lines, so the tests that want one line also require that the line is ended.
size_t lines(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Each test gets a fresh object and with it a folder of its own, which is both the working folder
// and the TMPDIR of the kelwav it runs. A bare name in the arguments and file(name) in the checks
// therefore mean the same file. The members are public because standard_folder, a free function,
// calls them on the fixture.
class KelwavTest : public ::testing::Test {
 public:
  // The arguments are taken by value because the program's path is put in front of them. Both
  // checks are EXPECTs, so the result comes back even when one of them fails. A sanitizer report
  // or a death by signal fails the calling test whatever exit status it was waiting for.
  ProcessResult kelwav(std::vector<std::string> args, const std::string &input = "",
                       std::vector<std::string> env = {}) {
    args.insert(args.begin(), kKelwav);
    // Sends kelwav's temporary folders into the test's folder, where the tests look for leftovers
    // and plant old ones for recover --clean to find. A test that needs another TMPDIR has to call
    // run_process itself.
    env.push_back("TMPDIR=" + dir_.path());
    ProcessResult r = keltest::run_process(args, input, env, dir_.path());
    EXPECT_FALSE(keltest::sanitizer_report(r)) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    return r;
  }
  // Runs and expects success.
  ProcessResult ok(std::vector<std::string> args, const std::string &input = "",
                   std::vector<std::string> env = {}) {
    // A wrong status is recorded without ending the test, so the later checks still run and
    // report. The message shows both streams, since a command may explain itself on either.
    ProcessResult r = kelwav(args, input, env);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    return r;
  }
  // Runs and expects failure with one line on standard error holding `text`.
  void fails(std::vector<std::string> args, int status, const std::string &text) {
    // The status is compared exactly, which keeps the two kinds of failure apart: in the tables
    // here 2 goes with a command line that cannot be understood and 1 with a command that was
    // understood and then refused or failed.
    ProcessResult r = kelwav(args);
    EXPECT_EQ(r.status, status) << r.out;
    EXPECT_NE(r.err.find(text), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
  }
  // A shell command line run with a terminal as its standard streams, in
  // the test's folder; what the terminal showed is the output.
  ProcessResult kelwav_through_terminal(const std::string &commandLine) {
    // script(1) runs the line on a pseudo-terminal: -q drops its own messages, -f flushes at once,
    // -e passes on the command's exit status and -c gives the command; the typescript goes to
    // /dev/null. A terminal has one output, so standard error arrives in r.out too, which is why
    // the sanitizer check prints that. The status is left to the caller.
    ProcessResult r = keltest::run_process({"script", "-qfec", commandLine, "/dev/null"}, "",
                                           {"TMPDIR=" + dir_.path()}, dir_.path());
    EXPECT_FALSE(keltest::sanitizer_report(r)) << r.out;
    return r;
  }
  std::string file(const std::string &name) const { return dir_.file(name); }
  bool exists(const std::string &name) const { return keltest::file_exists(file(name)); }

  // A PCM wave file as any other program writes it.
  void write_wave(const std::string &name, const Bytes &data, uint32_t rate = kRate) {
    // The bytes are laid out here without the driver, so a fault in the driver's own writing
    // cannot hide in the input. The byte rate is rate * 2 and the block 2 bytes, as 16-bit mono
    // needs: 16000 bytes a second at 8000 Hz.
    keltest::write_bytes(
        file(name),
        keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, rate, rate * 2, 2, 16)),
                               keltest::chunk("data", data)}));
  }
  // A new PCM dictation holding `data`.
  void make_dictation(const std::string &name, const Bytes &data) {
    // Two runs: new makes an empty file, then record takes the raw bytes from standard input. The
    // second run is left out for empty data because a record that receives no audio fails with
    // status 1. Only the rate is given, as new makes PCM, mono, 16 bits without further options.
    ok({"new", name, "--rate", std::to_string(kRate)});
    if (!data.empty()) ok({"record", name}, std::string(data.begin(), data.end()));
  }
  // What the dictation plays, headerless and through the driver, so the edits of a pending session
  // count. data_chunk gives the bytes as they lie in the file instead; the two agree once a close
  // has brought the file into playback order.
  Bytes play_raw(const std::string &name) {
    ProcessResult r = ok({"play", name, "--raw", "-o", "-"});
    return Bytes(r.out.begin(), r.out.end());
  }
  // Reads the file's bytes directly, past kelwav and the driver. A file without a data chunk gives
  // an empty result, and a chunk size larger than the file is cut by slice to what is there. For
  // an encrypted dictation these are the stored bytes, not the ones that play.
  Bytes data_chunk(const std::string &name) {
    const Bytes b = keltest::read_bytes(file(name));
    size_t off = 0;
    const int64_t size = keltest::find_chunk_size(b, "data", &off);
    if (size < 0) return {};
    return slice(b, off, off + static_cast<size_t>(size));
  }

  // Removed with the fixture, after the test's own local objects are gone. A test that mounts a
  // volume inside the folder relies on that order to unmount it first.
  keltest::TempDir dir_;
};

// ---- Command line -------------------------------------------------------------

struct UsageCase {
  // Arguments without the program's name; kelwav() puts it in front.
  std::vector<std::string> args;
  int status;
  const char *text;
};

class UsageTest : public KelwavTest, public ::testing::WithParamInterface<UsageCase> {};

// The test's folder is empty, so a.wav does not exist in any of these cases. That they answer 2
// with a message about the arguments shows that the command line is judged before a file is
// opened. The same order shows in play of missing.wav without -o, which is told about the option
// and not about the file.
TEST_P(UsageTest, WrongCommandLinesGiveOneMessageAndStatus) {
  fails(GetParam().args, GetParam().status, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageTest,
    ::testing::Values(UsageCase{{}, 2, "no command given"},
                      UsageCase{{"frobnicate"}, 2, "unknown command 'frobnicate'"},
                      UsageCase{{"info"}, 2, "missing FILE"},
                      UsageCase{{"info", "--bogus", "x"}, 2, "unknown option --bogus"},
                      UsageCase{{"delete", "a.wav", "--at"}, 2, "--at needs a value"},
                      UsageCase{{"delete", "a.wav", "--length", "1"}, 2, "missing --at"},
                      UsageCase{{"new", "a.wav", "--format", "vorbis"}, 2, "unknown format 'vorbis'"},
                      UsageCase{{"new", "a.wav", "--rate", "fast"}, 2, "bad rate 'fast'"},
                      UsageCase{{"saveas", "a.wav"}, 2, "missing FILE and NEWNAME"},
                      UsageCase{{"info", "missing.wav"}, 1, "missing.wav: No such file"},
                      UsageCase{{"dir", "missing.wav"}, 1, "No such file"},
                      UsageCase{{"play", "missing.wav"}, 2, "missing -o"}));

// Walks the table that is linked into this test up to the entry with a null name and compares it
// with the built program, so a command added to the table without help is noticed. rfind(text, 0)
// == 0 means that the output begins with the text. A "%s" left in a help text would be a
// placeholder that was not filled in.
TEST_F(KelwavTest, HelpOfTheToolAndOfEveryCommand) {
  ProcessResult r = ok({"--help"});
  for (const kelwav::CommandInfo *c = kelwav::commands(); c->name; ++c) {
    EXPECT_NE(r.out.find(std::string("  ") + c->name), std::string::npos) << c->name;
    ProcessResult h = ok({c->name, "--help"});
    EXPECT_EQ(h.out.rfind(std::string("usage: kelwav ") + c->name, 0), 0u) << h.out;
    EXPECT_EQ(h.out.find("%s"), std::string::npos) << c->name;
  }
}

// The manual page covers every command and every option the help names.
TEST_F(KelwavTest, TheManualCoversEveryCommandAndOption) {
  const Bytes page = keltest::read_bytes(std::string(KEL_TEST_SOURCE_DIR) + "/tools/kelwav/kelwav.1");
  std::string man(page.begin(), page.end());
  // The page is compared as plain text, so the font changes of three characters are taken out
  // first. Otherwise an option printed in bold would have markup inside or next to it and the
  // searches below could miss it.
  for (const char *markup : {"\\fB", "\\fR", "\\fI"})
    for (size_t at; (at = man.find(markup)) != std::string::npos;) man.erase(at, 3);
  // In roff source a printed hyphen is written with a backslash. Only the backslash is erased:
  // "\-\-at" becomes "--at", which is how the help spells it.
  for (size_t at; (at = man.find("\\-")) != std::string::npos;) man.erase(at, 1);
  // The general help comes first, then the help of each command. The command's name is kept beside
  // the text so that a failure can say whose option is not in the manual.
  std::vector<std::pair<std::string, std::string>> helps{{"kelwav", ok({"--help"}).out}};
  for (const kelwav::CommandInfo *c = kelwav::commands(); c->name; ++c) {
    EXPECT_NE(man.find(std::string(".SS \"") + c->name), std::string::npos) << c->name;
    helps.emplace_back(c->name, ok({c->name, "--help"}).out);
  }
  for (const auto &[name, help] : helps)
    for (size_t i = 0; i + 1 < help.size(); ++i) {
      // A dash begins an option only at the start of the text or after a space, bracket, bar or
      // comma. The dash inside --keep-open follows a letter and is passed over.
      const bool starts = help[i] == '-' &&
                          (i == 0 || std::string(" [|(,").find(help[i - 1]) != std::string::npos);
      if (!starts) continue;
      // Steps over one or two dashes and then asks for a letter. A lone "-" for standard input and
      // a negative number such as -1 are no options and are skipped. Inner dashes belong to the
      // name, so --json-lines is taken whole.
      size_t end = i + 1;
      if (end < help.size() && help[end] == '-') ++end;
      if (end >= help.size() || !std::isalpha(static_cast<unsigned char>(help[end]))) continue;
      while (end < help.size() && (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
        ++end;
      const std::string option = help.substr(i, end - i);
      EXPECT_NE(man.find(option), std::string::npos) << name << ": " << option;
      // The loop's own increment then skips the character behind the option. Nothing is lost by
      // that, as this character cannot be a dash: in "-D|-s" the scan goes on at the second dash,
      // whose predecessor is the bar.
      i = end;
    }
}

TEST_F(KelwavTest, DirShowsSeveralFilesAndJsonLines) {
  make_dictation("a.wav", audio(8000, 1));
  make_dictation("b.wav", audio(4000, 2));
  // --keep-open ends the session without a close, so b.DIR stays with the deletion in it. a.wav
  // has no session, and the two files together show both forms of the output.
  ok({"session", "b.wav", "-", "--keep-open"}, "seek 0\ndelete 1000b\n");
  const ProcessResult text = ok({"dir", "a.wav", "b.wav"});
  EXPECT_NE(text.out.find("a.wav\nno pending edit session"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nb.wav\nedit directory b.DIR"), std::string::npos) << text.out;
  const ProcessResult lines = ok({"dir", "--json-lines", "a.wav", "b.wav"});
  // One object per line, so two files give exactly two newlines. The indented form of --json would
  // give more.
  EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 2) << lines.out;
  EXPECT_EQ(lines.out.rfind("{\"file\":\"a.wav\",\"pending_session\":false", 0), 0u) << lines.out;
  EXPECT_NE(lines.out.find("\n{\"file\":\"b.wav\",\"pending_session\":true"), std::string::npos) << lines.out;
  EXPECT_EQ(ok({"dir", "--json", "a.wav", "b.wav"}).out.rfind("[", 0), 0u);
  EXPECT_EQ(ok({"dir", "--json", "a.wav"}).out.rfind("{", 0), 0u);  // one file: its object, as before
  // The missing file stands between two good ones. The status is 1 and the error names it, yet
  // b.wav must still be shown after it: one bad name does not end the run.
  const ProcessResult missing = kelwav({"dir", "a.wav", "missing.wav", "b.wav"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("kelwav dir: missing.wav: No such file"), std::string::npos) << missing.err;
  EXPECT_NE(missing.out.find("\nb.wav\n"), std::string::npos) << missing.out;
}

TEST_F(KelwavTest, HelpCommandShowsTheHelpOfACommand) {
  EXPECT_EQ(ok({"help", "record"}).out, ok({"record", "--help"}).out);
  EXPECT_EQ(ok({"help"}).out, ok({"--help"}).out);
  fails({"help", "frobnicate"}, 2, "unknown command 'frobnicate'");
}

// soxi's single answers, one line per file, for scripts.
TEST_F(KelwavTest, InfoGivesSingleAnswersAsSoxi) {
  make_dictation("a.wav", audio(8000, 1));
  ok({"new", "g.wav", "--format", "gsm", "--rate", "8000"});
  // 25 GSM blocks of 65 bytes. A block codes 320 samples, so this is 8000 samples or 1 second, the
  // numbers expected for g.wav below. The content does not matter for them, so zeros do.
  ok({"record", "g.wav"}, std::string(65 * 25, '\0'));
  const struct {
    std::vector<std::string> args;
    const char *out;
  } cases[] = {{{"info", "-D", "a.wav"}, "0.500000\n"},
               {{"info", "-s", "a.wav"}, "4000\n"},
               {{"info", "-r", "a.wav"}, "8000\n"},
               {{"info", "-c", "a.wav"}, "1\n"},
               {{"info", "-D", "a.wav", "g.wav"}, "0.500000\n1.000000\n"},
               {{"info", "-s", "g.wav"}, "8000\n"}};
  // a.wav holds 8000 bytes, which is 4000 samples of 2 bytes and 0.5 s at 8000 Hz. With two files
  // there is one answer per line, in the order of the arguments.
  for (const auto &c : cases) EXPECT_EQ(ok(c.args).out, c.out) << c.args[1] << " " << c.args[2];
  // Each of these options prints a bare value, so two of them, or one together with --json, would
  // leave the reader guessing which is which. The command line is refused with status 2.
  fails({"info", "-D", "-s", "a.wav"}, 2, "give one of -D, -s, -r, -c");
  fails({"info", "-D", "--json", "a.wav"}, 2, "give one of -D, -s, -r, -c");
}

TEST_F(KelwavTest, AMissingDriverIsNamed) {
  // The wave file is a good one, so the only thing that can fail is loading the driver from a path
  // that does not exist.
  keltest::write_bytes(file("a.wav"), keltest::pcm_wave(100));
  fails({"--driver", file("none.so"), "info", "a.wav"}, 1, "cannot load the driver");
}

// ---- new ----------------------------------------------------------------------

struct NewCase {
  // The options of new, and then the fields of the fmt chunk that the file must hold: format tag,
  // channels, rate, block alignment and average bytes per second.
  std::vector<std::string> options;
  uint16_t tag, channels;
  uint32_t rate;
  uint16_t blockAlign;
  uint32_t avg;
};

class NewTest : public KelwavTest, public ::testing::WithParamInterface<NewCase> {};

TEST_P(NewTest, CreatesTheFormatTheDriverMakes) {
  const NewCase &c = GetParam();
  std::vector<std::string> args{"new", "n.wav"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  ok(args);
  const Bytes b = keltest::read_bytes(file("n.wav"));
  // The offsets hold because fmt is the first chunk: 12 bytes of RIFF header and 8 of chunk header
  // put its body at byte 20. From there follow the tag at 20, the channels at 22, the rate at 24,
  // the byte rate at 28 and the block alignment at 32.
  EXPECT_EQ(keltest::le16(b, 20), c.tag);
  EXPECT_EQ(keltest::le16(b, 22), c.channels);
  EXPECT_EQ(keltest::le32(b, 24), c.rate);
  EXPECT_EQ(keltest::le32(b, 28), c.avg);
  EXPECT_EQ(keltest::le16(b, 32), c.blockAlign);
  const ProcessResult info = ok({"info", "--json", "n.wav"});
  EXPECT_NE(info.out.find("\"format_tag\": " + std::to_string(c.tag)), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"audio_bytes\": 0"), std::string::npos);
  // new also closes what it creates, so no edit directory stays behind. A leftover one would look
  // like a pending session to the next command.
  EXPECT_FALSE(exists("n.DIR"));
}

// The byte rates follow from the blocks. PCM is rate times block: 44100 * 4 = 176400. GSM has 320
// samples in 65 bytes: 11025 * 65 / 320 = 2239 without its fraction. IMA ADPCM has 505 samples in
// 256 bytes: 8000 * 256 / 505 = 4055. The empty option list fixes the defaults: PCM, mono, 16000
// Hz, 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Formats, NewTest,
    ::testing::Values(NewCase{{}, 1, 1, 16000, 2, 32000},
                      NewCase{{"--rate", "44100", "--channels", "2"}, 1, 2, 44100, 4, 176400},
                      NewCase{{"--format", "pcm", "--bits", "8", "--rate", "8000"}, 1, 1, 8000, 1, 8000},
                      NewCase{{"--format", "gsm", "--rate", "11025"}, 0x31, 1, 11025, 65, 2239},
                      NewCase{{"--format", "128"}, 0x11, 1, 8000, 256, 4055},
                      NewCase{{"--format", "alaw"}, 0x06, 1, 8000, 1, 8000},
                      NewCase{{"--format", "speex", "--rate", "8000"}, 0x7258, 1, 8000, 103, 2575}));

TEST_F(KelwavTest, NewRefusesWhatTheDriverRefuses) {
  make_dictation("a.wav", {});
  // Taken before the refused new, so that the comparison after it shows the existing dictation
  // byte for byte as it was.
  const Bytes before = keltest::read_bytes(file("a.wav"));
  fails({"new", "a.wav"}, 1, "FFD_FILE_ALREADY_EXISTS (7)");
  EXPECT_EQ(keltest::read_bytes(file("a.wav")), before);
  fails({"new", "b.wav", "--format", "mp3"}, 1, "FFD_INVALID_FORMATTAG (35)");
  fails({"new", "c.wav", "--channels", "3"}, 1, "FFD_INVALID_CHANNELS (36)");
  fails({"new", "d.wav", "--bits", "12"}, 1, "FFD_INVALID_BITS_PER_SAMPLE (37)");
  // A refused format must not leave an empty or half-made file, which would make the next new with
  // the same name fail as already existing.
  for (const char *n : {"b.wav", "c.wav", "d.wav"}) EXPECT_FALSE(exists(n)) << n;
}

// ---- info ---------------------------------------------------------------------

TEST_F(KelwavTest, InfoDescribesAWaveFileNoDictationProgramWrote) {
  // The LIST chunk is put together by hand: 4 bytes of list type, INAM with 8 + 8 bytes, and IART
  // with 8 + 5 bytes and a padding byte, as RIFF chunks start at even offsets. That makes the 34
  // bytes which info has to report.
  Bytes list;
  keltest::put_text(list, "INFO");
  for (const auto &c : {keltest::chunk("INAM", Bytes{'M', 'e', 'e', 't', 'i', 'n', 'g', 0}),
                        keltest::chunk("IART", Bytes{'D', 'r', ' ', 'X', 0})})
    list.insert(list.end(), c.begin(), c.end());
  Bytes cue;
  // A cue chunk is a count followed by 24 bytes per point. The points stay zero, so the JSON below
  // shows the first one with id 0.
  kel_append_le32(cue, 3);
  cue.resize(4 + 3 * 24, 0);
  keltest::write_bytes(
      file("other.wav"),
      keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, kRate, 16000, 2, 16)),
                             keltest::chunk("data", audio(1000, 3)), keltest::chunk("LIST", list),
                             keltest::chunk("cue ", cue)}));
  // The numbers follow from the layout. The audio starts at 12 + 8 + 18 + 8 = 46 and ends at 1046,
  // where LIST begins. The download length runs from 46 to the end of the file: 1172 - 46 = 1126.
  // The duration is 1000 / 16000 = 0.0625 s, cut to 0.062 and not rounded up.
  const ProcessResult r = ok({"info", "other.wav"});
  for (const char *want :
       {"Format           : 1 PCM", "Sample rate      : 8000 Hz", "Block alignment  : 2 bytes",
        "Duration         : 00:00:00.062 (0.062 s)", "Audio bytes      : 1000",
        "LIST INFO        : INAM \"Meeting\"", "IART \"Dr X\"", "Cue points       : 3",
        "Encrypted form   : no (form type WAVE)", "        1046          34  LIST INFO",
        "Download length  : 1126 bytes", "Pending session  : none"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  const ProcessResult j = ok({"info", "--json", "other.wav"});
  for (const char *want : {"\"cue_points\": [\n      {\n        \"id\": 0,", "\"audio_bytes\": 1000",
                           "\"download_length\": 1126", "\"duration_ms\": 62", "\"pending_session\": null",
                           "\"text\": \"Meeting\""})
    EXPECT_NE(j.out.find(want), std::string::npos) << want << "\n" << j.out;
  EXPECT_EQ(keltest::read_bytes(file("other.wav")).size(), 1172u);  // opened read-only: unchanged
  const ProcessResult dir = ok({"dir", "other.wav"});
  EXPECT_NE(dir.out.find("no pending edit session: the audio is the data chunk in file order"),
            std::string::npos);
  EXPECT_NE(dir.out.find("|  1000 bytes"), std::string::npos) << dir.out;
}

TEST_F(KelwavTest, InfoSaysAFileWasCutShortAndByHowMuch) {
  // 3 s claimed, 29956 bytes (1.872 s) there.
  Bytes full =
      keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, kRate, 16000, 2, 16, false)),
                             keltest::chunk("data", audio(48000, 5))});
  // This fmt chunk has 16 bytes, so the audio starts at byte 44 and 30000 - 44 = 29956 bytes of it
  // remain. Missing are 48000 - 29956 = 18044 bytes, or 1.12775 s, shown as 1.127.
  full.resize(30000);
  keltest::write_bytes(file("cut.wav"), full);
  const ProcessResult r = ok({"info", "cut.wav"});
  for (const char *want : {"Duration         : 00:00:01.872 (1.872 s)", "Audio bytes      : 29956",
                           "Cut short        : by 18044 bytes (1.127 s): the data chunk claims 48000 bytes, "
                           "29956 are in the file"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // Save As keeps the audio that is there.
  ok({"saveas", "cut.wav", "copy.wav"});
  const Bytes copy = keltest::read_bytes(file("copy.wav"));
  size_t off = 0;
  // The copy must state the size it really has. Had Save As carried over the claimed 48000, the
  // copy would be cut short as well.
  ASSERT_EQ(keltest::find_chunk_size(copy, "data", &off), 29956);
  EXPECT_EQ(slice(copy, off, off + 29956), slice(full, 44, 30000));
  const ProcessResult j = ok({"info", "--json", "cut.wav"});
  for (const char *want : {"\"data_missing\": {", "\"bytes\": 18044", "\"streamed_header\": false"})
    EXPECT_NE(j.out.find(want), std::string::npos) << want << "\n" << j.out;

  // ffmpeg writing to a pipe leaves its sizes unset: nothing is missing.
  Bytes streamed =
      keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, kRate, 16000, 2, 16, false)),
                             keltest::chunk("data", audio(8000, 6), 0xFFFFFFFF)});
  // The size of the RIFF form at bytes 4 to 7 is set to all ones, like the data chunk's size
  // above. The duration then has to come from the file's length: 8000 bytes, 0.5 s. Taken at its
  // word, the size would report a file cut short by almost 4 GB.
  for (size_t i = 4; i < 8; ++i) streamed[i] = 0xFF;
  keltest::write_bytes(file("streamed.wav"), streamed);
  const ProcessResult s = ok({"info", "streamed.wav"});
  for (const char *want :
       {"Duration         : 00:00:00.500 (0.500 s)", "Streamed header  : sizes left unset"})
    EXPECT_NE(s.out.find(want), std::string::npos) << want << "\n" << s.out;
  EXPECT_EQ(s.out.find("Cut short"), std::string::npos) << s.out;
}

struct RefusedCase {
  const char *name;
  Bytes file;
  const char *text;
  // Whether info --raw still shows the file. In the cases below it does for the RIFF files whose
  // format or form the driver refuses, and it does not for bytes that are no RIFF file at all.
  bool rawWorks;
};

class InfoRefusedTest : public KelwavTest, public ::testing::WithParamInterface<RefusedCase> {};

// The same file goes through both forms of info. The plain one must fail with the driver's result,
// while the raw one may succeed, so it is run without an expectation on its status until the
// case's flag decides.
TEST_P(InfoRefusedTest, NamesTheDriversResult) {
  const RefusedCase &c = GetParam();
  keltest::write_bytes(file("x.wav"), c.file);
  fails({"info", "x.wav"}, 1, c.text);
  const ProcessResult raw = kelwav({"info", "--raw", "x.wav"});
  EXPECT_EQ(raw.status, c.rawWorks ? 0 : 1) << raw.err;
}

// Each file is refused for one reason: no RIFF header, a fmt chunk of 15 bytes where a format
// needs 16, a coding the driver does not take, and the encrypted form type without a key. The
// names become part of the test names, which is why they hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, InfoRefusedTest,
    ::testing::Values(
        RefusedCase{"not_riff", Bytes(100, 'x'), "FFD_FILE_IO_ERROR (29): not a RIFF file", false},
        RefusedCase{"short_fmt",
                    keltest::riff(
                        "WAVE", {keltest::chunk("fmt ", Bytes(15, 1)), keltest::chunk("data", Bytes(10, 0))}),
                    "FFD_INVALID_FORMAT (26)", true},
        RefusedCase{"ms_adpcm",
                    keltest::riff("WAVE",
                                  {keltest::chunk("fmt ", keltest::fmt_body(2, 1, 8000, 4096, 256, 4)),
                                   keltest::chunk("data", Bytes(512, 0))}),
                    "FFD_INVALID_FORMATTAG (35)", true},
        RefusedCase{"encrypted_without_key", keltest::pcm_wave(100, "ZOVU"), "give its value with --key",
                    true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KelwavTest, InfoGoesOnAfterAFileItCannotRead) {
  keltest::write_bytes(file("good.wav"), keltest::pcm_wave(200));
  keltest::write_bytes(file("bad.wav"), Bytes(10, 0));
  // The unreadable file stands in the middle, so the second good.wav shows that the run went on
  // after it. The exit status still tells a script that something failed.
  const ProcessResult r = kelwav({"info", "--json", "good.wav", "bad.wav", "good.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("bad.wav"), std::string::npos);
  EXPECT_EQ(r.out.front(), '[');
  size_t objects = 0;
  // Counts the hits. The search position moves one past each hit by the loop's increment; without
  // that, find would return the same place for ever.
  for (size_t p = 0; (p = r.out.find("\"file\": \"good.wav\"", p)) != std::string::npos; ++p) ++objects;
  EXPECT_EQ(objects, 2u) << r.out;
}

// ---- record, delete, play --------------------------------------------------------

struct EditCase {
  const char *name;
  // Each element is a whole kelwav command line, run in order on the same a.wav and expected to
  // succeed.
  std::vector<std::vector<std::string>> steps;  // after "a.wav" holds A (8000 bytes)
  Bytes expected;
};

// The two pieces the cases are computed from: kA is 8000 bytes or 0.5 s, kB 1600 bytes or 0.1 s.
// The byte offsets in the expectations depend on these lengths, so changing one means reworking
// them.
const Bytes kA = audio(8000, 1);
const Bytes kB = audio(1600, 50);

class EditTest : public KelwavTest, public ::testing::WithParamInterface<EditCase> {};

// The result is checked twice, through the driver and in the file's bytes. Either check alone
// would miss something: a file that was not rebuilt can still play correctly, and a rebuilt one
// could be read wrongly.
TEST_P(EditTest, PlaysAndFinishesInTheEditedOrder) {
  write_wave("b.wav", kB);
  make_dictation("a.wav", kA);
  for (auto args : GetParam().steps) ok(args);
  EXPECT_EQ(play_raw("a.wav"), GetParam().expected);
  EXPECT_EQ(data_chunk("a.wav"), GetParam().expected);  // closed and rebuilt: file order is playback order
  EXPECT_FALSE(exists("a.DIR"));
}

// Times turn into bytes at 16000 a second: 250ms is 4000, and the overwrite at 0.1 replaces bytes
// 1600 to 3200. Odd byte counts go down to whole samples: 7001b acts as 7000, and a length of
// 3001b from 1000 deletes up to 4000. An overwrite longer than the rest extends the audio: 7000 +
// 1600 = 8600 bytes. small_blocks sends kB in 80 pieces of 20 bytes, which must land one behind
// the other and not each at the start position.
INSTANTIATE_TEST_SUITE_P(
    Edits, EditTest,
    ::testing::Values(
        EditCase{"append", {{"record", "a.wav", "--from", "b.wav"}}, cat({kA, kB})},
        EditCase{"insert",
                 {{"record", "a.wav", "--from", "b.wav", "--at", "250ms"}},
                 cat({slice(kA, 0, 4000), kB, slice(kA, 4000, 8000)})},
        EditCase{"insert_at_start", {{"record", "a.wav", "--from", "b.wav", "--at", "start"}}, cat({kB, kA})},
        EditCase{"overwrite",
                 {{"record", "a.wav", "--from", "b.wav", "--at", "0.1", "--overwrite"}},
                 cat({slice(kA, 0, 1600), kB, slice(kA, 3200, 8000)})},
        EditCase{"overwrite_past_end",
                 {{"record", "a.wav", "--from", "b.wav", "--at", "7001b", "--overwrite"}},
                 cat({slice(kA, 0, 7000), kB})},
        EditCase{"delete",
                 {{"delete", "a.wav", "--at", "1000b", "--length", "3001b"}},
                 cat({slice(kA, 0, 1000), slice(kA, 4000, 8000)})},
        EditCase{"delete_to_the_end",
                 {{"delete", "a.wav", "--at", "6000b", "--length", "end"}},
                 slice(kA, 0, 6000)},
        EditCase{"small_blocks",
                 {{"record", "a.wav", "--from", "b.wav", "--at", "2000b", "--block", "20b"}},
                 cat({slice(kA, 0, 2000), kB, slice(kA, 2000, 8000)})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KelwavTest, RecordRefusesAudioOfAnotherFormat) {
  make_dictation("a.wav", kA);
  // Same coding as the dictation at twice the rate. Taken over byte for byte it would play at half
  // speed, so the refusal has to come before a byte is recorded; the playback afterwards proves
  // that.
  write_wave("fast.wav", kB, 16000);
  fails({"record", "a.wav", "--from", "fast.wav"}, 1, "convert it first");
  EXPECT_EQ(play_raw("a.wav"), kA);
}

// ---- Files other programs made ----------------------------------------------------

bool have(const std::string &tool) {
  // The shell looks the tool up in PATH and answers with its exit status. The name goes into the
  // command line unquoted, so it must be a plain word.
  return keltest::run_process({"sh", "-c", "command -v " + tool}).status == 0;
}

// What a peer says of a file, as one line: its duration in seconds or its
// samples.
std::string peer_answer(const std::vector<std::string> &argv) {
  // Runs another program, so it does not go through kelwav() and its sanitizer check. Only the
  // first line of the output is kept; output without a newline is returned whole.
  const ProcessResult r = keltest::run_process(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

std::string soundfile_answer(const std::string &path, const char *what) {
  // The attribute's name, such as duration or frames, is pasted into the Python line. The path is
  // passed as an argument instead, so it needs no quoting inside the code.
  return peer_answer({"/usr/bin/python3", "-c",
                      std::string("import soundfile, sys; print(soundfile.info(sys.argv[1]).") + what + ")",
                      path});
}

struct ImaMaker {
  const char *name;
  // The test replaces SRC and OUT where they stand as whole arguments; inside a longer argument
  // they would stay as they are.
  std::vector<std::string> argv;  // SRC and OUT stand for the paths
};

class BlockTimesTest : public KelwavTest, public ::testing::WithParamInterface<ImaMaker> {};

// IMA ADPCM from ffmpeg states 16000 bytes a second, sox's 4055, where the
// coding gives 505 samples per 256-byte block: kelwav's times, samples and
// fact chunks follow the blocks, and agree with sox, ffprobe and libsndfile.
TEST_P(BlockTimesTest, FollowSamplesPerBlockNotTheStatedByteRate) {
  // The peers are tools of the machine and not of the build. Where one is missing, the comparison
  // cannot be made and the test is skipped, not failed.
  const std::vector<std::string> &maker = GetParam().argv;
  if (!have(maker[0]) || !have("soxi") || !have("ffprobe")) GTEST_SKIP() << "sox or ffmpeg missing";
  if (keltest::run_process({"/usr/bin/python3", "-c", "import soundfile"}).status != 0)
    GTEST_SKIP() << "python3-soundfile is not installed";
  // 21 * 505 = 10605 samples fill the blocks exactly. With a remainder the coders would have to
  // pad the last block, and their sample counts could differ from the one expected here.
  write_wave("src.wav", audio(2 * 10605, 9));  // 21 blocks of 505 samples
  std::vector<std::string> argv;
  for (const std::string &a : maker)
    argv.push_back(a == "SRC" ? file("src.wav") : a == "OUT" ? file("ima.wav") : a);
  const ProcessResult made = keltest::run_process(argv);
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes coded = data_chunk("ima.wav");
  // Makes sure the maker really used blocks of 256 bytes; the block arithmetic below depends on
  // it.
  ASSERT_EQ(coded.size(), 21u * 256);

  const std::string path = file("ima.wav");
  const std::string duration = ok({"info", "-D", "ima.wav"}).out;
  // 10605 samples / 8000 = 1.325625 s. From the stated byte rate the 5376 bytes would come out as
  // 0.336 s for the ffmpeg file, which is the mistake this test guards against.
  EXPECT_EQ(duration, "1.325625\n");
  EXPECT_EQ(ok({"info", "-s", "ima.wav"}).out, "10605\n");
  for (const std::string &peer :
       {peer_answer({"soxi", "-D", path}), soundfile_answer(path, "duration"),
        peer_answer({"ffprobe", "-v", "error", "-show_entries", "stream=duration", "-of", "csv=p=0", path})})
    EXPECT_NEAR(std::stod(peer), std::stod(duration), 1e-6) << peer;
  // Both places show whole milliseconds, and 1325.625 is cut to 1325, not rounded to 1326.
  const ProcessResult info = ok({"info", "ima.wav"});
  EXPECT_NE(info.out.find("Duration         : 00:00:01.325 (1.325 s)"), std::string::npos) << info.out;
  const ProcessResult json = ok({"info", "--json", "ima.wav"});
  EXPECT_NE(json.out.find("\"duration_ms\": 1325,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"audio_samples\": 10605,"), std::string::npos) << json.out;

  // 0.2 s is 1600 samples, in the fourth block; 100 ms is less than two.
  const ProcessResult del = ok({"delete", "ima.wav", "--at", "0.2", "--length", "100ms"});
  // Sample 1600 lies in block 1600 / 505 = 3, which begins at byte 3 * 256 = 768 and sample 1515,
  // or 0.189 s. The length of 800 samples holds one whole block: 256 bytes, 505 samples, 0.063 s.
  // Positions and lengths both go down to blocks, since a part of a block cannot be cut out.
  EXPECT_NE(del.out.find("deleted 0.063 s (256 bytes) at 0.189 s (768 bytes)"), std::string::npos) << del.out;
  EXPECT_EQ(data_chunk("ima.wav"), cat({slice(coded, 0, 768), slice(coded, 1024, coded.size())}));

  // 20 blocks are left after the deletion. Sample 1010 is the start of the third block, so 18
  // blocks are written, and the fact chunk has to say 18 * 505 = 9090 samples. The two peers read
  // the written file to confirm the count.
  ok({"play", "ima.wav", "-o", "out.wav", "--from", "1010s"});
  const Bytes out = keltest::read_bytes(file("out.wav"));
  size_t fact = 0;
  ASSERT_EQ(keltest::find_chunk_size(out, "fact", &fact), 4);
  EXPECT_EQ(keltest::le32(out, fact), 18u * 505);
  EXPECT_EQ(peer_answer({"soxi", "-s", file("out.wav")}), std::to_string(18 * 505));
  EXPECT_EQ(soundfile_answer(file("out.wav"), "frames"), std::to_string(18 * 505));
}

// ffmpeg is told its block size because its default is larger, as the case of larger blocks
// further down shows. sox is left to its default, and the size check in the test confirms that it
// matches.
INSTANTIATE_TEST_SUITE_P(Peers, BlockTimesTest,
                         ::testing::Values(ImaMaker{"Ffmpeg",
                                                    {"ffmpeg", "-v", "error", "-y", "-i", "SRC", "-c:a",
                                                     "adpcm_ima_wav", "-block_size", "256", "OUT"}},
                                           ImaMaker{"Sox", {"sox", "SRC", "-e", "ima-adpcm", "OUT"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Sources for record --from as libsndfile (WAVEX) and ffmpeg write them:
// what the driver opens as the dictation's coding is recorded, byte for
// byte; otherwise the refusal names the fields that differ.
struct PeerSourceCase {
  // One source file and the dictation it is recorded into. The maker's command runs in the test's
  // folder, and the field with the refusal decides which half of the test applies.
  const char *name;
  std::vector<std::string> dictation;  // kelwav new's format options
  std::vector<std::string> maker;      // OUT stands for the source's path
  const char *refusal;                 // null: recorded
};

class RecordFromPeerTest : public KelwavTest, public ::testing::WithParamInterface<PeerSourceCase> {};

// libsndfile through python3-soundfile: a tone of 0.5 s.
std::vector<std::string> soundfile_maker(const char *rate, const char *format, const char *subtype) {
  // The signal is a ramp of 80 steps, repeated over rate / 2 samples, which is half a second at
  // either rate. Its peak is 79 * 400 = 31600, inside the range of 16 bits, so the conversion to
  // int16 does not wrap.
  return {"/usr/bin/python3", "-c",
          std::string("import sys, numpy as np, soundfile as sf; x = (np.arange(") + rate +
              " // 2) % 80 * 400).astype(np.int16); sf.write(sys.argv[1], x, " + rate + ", format='" +
              format + "', subtype='" + subtype + "')",
          "OUT"};
}

TEST_P(RecordFromPeerTest, TakesWhatTheDriverOpensAndNamesWhatDiffers) {
  const PeerSourceCase &c = GetParam();
  // The condition asks for the tool this case needs: ffmpeg in PATH, or a Python that can import
  // soundfile. It is true when the tool is missing.
  if (c.maker[0] == "ffmpeg"
          ? !have("ffmpeg")
          : keltest::run_process({"/usr/bin/python3", "-c", "import soundfile"}).status != 0)
    GTEST_SKIP() << c.maker[0] << " cannot make the source";
  std::vector<std::string> newArgs = {"new", "d.wav"};
  newArgs.insert(newArgs.end(), c.dictation.begin(), c.dictation.end());
  ok(newArgs);
  std::vector<std::string> argv;
  for (const std::string &a : c.maker) argv.push_back(a == "OUT" ? file("src.wav") : a);
  const ProcessResult made = keltest::run_process(argv, "", {}, dir_.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes source = data_chunk("src.wav");
  // An empty source would make the comparison with the recorded data chunk say nothing about the
  // recording.
  ASSERT_FALSE(source.empty());
  const Bytes before = keltest::read_bytes(file("d.wav"));
  // Both outcomes are right for some case, so the command runs without an expected status and the
  // case decides afterwards.
  const ProcessResult r = kelwav({"record", "d.wav", "--from", "src.wav"});
  if (c.refusal == nullptr) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(data_chunk("d.wav"), source);
    return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("src.wav differs from the dictation in " + std::string(c.refusal)), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("LPC BB"), std::string::npos) << r.err;
  // The refusal must come before the dictation is touched, so its bytes are compared whole, header
  // included.
  EXPECT_EQ(keltest::read_bytes(file("d.wav")), before);
}

// The common start of ffmpeg's command line: a generated sine tone of half a second at 8000 Hz as
// its input. It is not complete without ffmpeg_maker, which adds the options for the output and
// then the output's path, the order ffmpeg expects.
const std::vector<std::string> kFfmpegTone = {
    "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=500:sample_rate=8000:duration=0.5"};

std::vector<std::string> ffmpeg_maker(std::vector<std::string> options) {
  std::vector<std::string> argv = kFfmpegTone;
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("OUT");
  return argv;
}

// The accepted sources differ from the dictation only in the way the header is written: an
// extensible header around the same coding, or another stated byte rate. In the refused ones a
// field that decides how the bytes are decoded differs, and several differences are listed
// together. For IMA ADPCM a block of n bytes codes (n - 4) * 2 + 1 samples: 505 for 256 bytes and
// 2041 for 1024.
INSTANTIATE_TEST_SUITE_P(
    Peers, RecordFromPeerTest,
    ::testing::Values(
        PeerSourceCase{"WavexPcm16", {"--rate", "8000"}, soundfile_maker("8000", "WAVEX", "PCM_16"), nullptr},
        PeerSourceCase{"WavexAlaw", {"--format", "alaw"}, soundfile_maker("8000", "WAVEX", "ALAW"), nullptr},
        PeerSourceCase{"FfmpegExtensiblePcm16",
                       {"--rate", "8000"},
                       ffmpeg_maker({"-af", "aformat=channel_layouts=FL", "-c:a", "pcm_s16le"}),
                       nullptr},
        PeerSourceCase{"FfmpegExtensibleAlaw",
                       {"--format", "alaw"},
                       ffmpeg_maker({"-af", "aformat=channel_layouts=FL", "-c:a", "pcm_alaw"}),
                       nullptr},
        // Its byte rate, 16000 for about 4055, is no field of the meaning.
        PeerSourceCase{"FfmpegIma",
                       {"--format", "ima-adpcm"},
                       ffmpeg_maker({"-c:a", "adpcm_ima_wav", "-block_size", "256"}),
                       nullptr},
        PeerSourceCase{
            "FfmpegImaOfLargerBlocks",
            {"--format", "ima-adpcm"},
            ffmpeg_maker({"-c:a", "adpcm_ima_wav"}),
            "the block size: 1024 bytes against 256 bytes; the samples per block: 2041 against 505"},
        PeerSourceCase{"WavexPcm16AtAnotherRate",
                       {"--rate", "8000"},
                       soundfile_maker("16000", "WAVEX", "PCM_16"),
                       "the sample rate: 16000 Hz against 8000 Hz"},
        PeerSourceCase{"WavexPcm16IntoAlaw",
                       {"--format", "alaw"},
                       soundfile_maker("8000", "WAVEX", "PCM_16"),
                       "the coding: extensible, PCM (0xFFFE) against A-law (0x0006)"},
        PeerSourceCase{"WavexFloat",
                       {"--rate", "8000"},
                       soundfile_maker("8000", "WAVEX", "FLOAT"),
                       "the coding: extensible, floating-point PCM (0xFFFE) against PCM (0x0001)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KelwavTest, RecordLeavesOutAPartialBlock) {
  make_dictation("a.wav", {});
  // 1001 bytes are 500 samples and one byte. The command succeeds with the 1000 whole bytes, and
  // says on standard error what it left out.
  const ProcessResult r = ok({"record", "a.wav"}, std::string(1001, 'x'));
  EXPECT_NE(r.err.find("1 trailing byte is not a whole 2-byte block"), std::string::npos) << r.err;
  EXPECT_EQ(play_raw("a.wav").size(), 1000u);
}

TEST_F(KelwavTest, PlayWritesAWaveFileOfTheDictationsFormat) {
  make_dictation("a.wav", kA);
  // At 16000 bytes a second the piece starts at byte 1600 and is 800 bytes long, so it ends at
  // 2400.
  ok({"play", "a.wav", "-o", "out.wav", "--from", "100ms", "--length", "50ms"});
  const Bytes out = keltest::read_bytes(file("out.wav"));
  ASSERT_GE(out.size(), 44u);
  EXPECT_EQ(keltest::fourcc(out, 0), "RIFF");
  // A RIFF header's size does not count the first 8 bytes of the file. This shows that the size
  // was filled in after the audio's length was known.
  EXPECT_EQ(keltest::le32(out, 4), out.size() - 8);
  EXPECT_EQ(keltest::le32(out, 24), kRate);
  EXPECT_EQ(data_chunk("out.wav"), slice(kA, 1600, 2400));
  const ProcessResult toStdout = ok({"play", "a.wav", "-o", "-"});
  EXPECT_EQ(toStdout.out.substr(0, 4), "RIFF");
  // The header is 12 bytes of RIFF, 8 + 18 of fmt and 8 of the data chunk, 46 in all, with the
  // 8000 bytes of kA behind it. A stray message on standard output would make the total larger.
  EXPECT_EQ(toStdout.out.size(), 46u + kA.size());  // fmt of 18 bytes, as the driver stores it
}

// ---- saveas ---------------------------------------------------------------------

TEST_F(KelwavTest, SaveAsWritesTheAudioUnderANewNameOnly) {
  make_dictation("a.wav", kA);
  // Cut first, so that the copy can be told from the original audio: it must hold bytes 2000 to
  // 8000.
  ok({"delete", "a.wav", "--at", "0", "--length", "2000b"});
  ok({"saveas", "a.wav", "copy.wav"});
  EXPECT_EQ(data_chunk("copy.wav"), slice(kA, 2000, 8000));
  // The second Save As to the same name has to be refused, and a name without an extension is
  // turned away before a file is made, as the last check shows.
  fails({"saveas", "a.wav", "copy.wav"}, 1, "FFD_FILE_ALREADY_EXISTS (7)");
  fails({"saveas", "a.wav", "noextension"}, 1, "noextension: the name has no extension");
  fails({"saveas", "missing.wav", "x.wav"}, 1, "No such file");
  EXPECT_FALSE(exists("noextension"));
}

// ---- session, pending sessions, close ------------------------------------------------

TEST_F(KelwavTest, SessionRunsAScriptAndShowsEveryStep) {
  write_wave("b.wav", kB);
  // The tone is 8000 bytes. kB goes in at 4000, which makes 9600 with the position at 5600. The
  // first deletion is undone, the state is stored, and the second deletion is taken back by
  // restore, so the audio is again 9600 bytes long when it is saved, played and closed.
  const std::string script =
      "# build, edit, undo and restore\n"
      "write tone:440 500ms\n"
      "seek 250ms\n"
      "write b.wav\n"
      "seek 0\n"
      "delete 100ms\n"
      "undo\n"
      "store\n"
      "delete 200ms\n"
      "restore\n"
      "saveas \"saved copy.wav\"\n"
      "play played.wav\n";
  // s.wav does not exist yet, so the session creates it with the format given. The script comes
  // from standard input, which is what the "-" stands for.
  const ProcessResult r = ok({"session", "s.wav", "-", "--format", "pcm", "--rate", "8000"}, script);
  // The step numbers count operations and not script lines: the comment line has no number, so the
  // write of b.wav is step 3 and restore is step 9.
  EXPECT_NE(
      r.out.find(
          "[3] write b.wav\n    inserted 1600 (0.100 s)\n    -> FFD_NOERROR (0)\n    position 5600 (0.350 s), length 9600"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("~ deleted, undo brings it back"), std::string::npos);
  EXPECT_NE(
      r.out.find("[9] restore\n    -> FFD_NOERROR (0)\n    position 0 (0.000 s), length 9600 (0.600 s)"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("restored from the snapshot"), std::string::npos);
  EXPECT_NE(r.out.find("s.wav: closed, rebuilt in playback order"), std::string::npos);
  const Bytes result = data_chunk("s.wav");
  ASSERT_EQ(result.size(), 9600u);
  // The inserted piece must lie at bytes 4000 to 5600 of the closed file. Had the undo or the
  // restore gone wrong, it would have moved by the length of a deletion.
  EXPECT_EQ(slice(result, 4000, 5600), kB);
  EXPECT_EQ(data_chunk("saved copy.wav"), result);
  EXPECT_EQ(data_chunk("played.wav"), result);
  EXPECT_FALSE(exists("s.DIR"));
}

TEST_F(KelwavTest, SessionStopsAtTheFirstFailureUnlessToldToGoOn) {
  make_dictation("a.wav", kA);
  // A new session has nothing to undo, so its first line fails with a known code. The deletion in
  // the second line shows whether the run went on.
  const std::string script = "undo\ndelete 1000b\n";
  ProcessResult r = kelwav({"session", "a.wav", "-"}, script);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("script line 1 (undo): undo: FFD_NOTHING_TO_UNDO (24)"), std::string::npos) << r.err;
  // Neither the second step's output nor a change in the audio may be there: the session stopped,
  // and what it had done so far was closed.
  EXPECT_EQ(r.out.find("[2]"), std::string::npos);
  EXPECT_EQ(play_raw("a.wav"), kA);
  // With --keep-going the deletion is carried out, but the status stays 1, so a script can still
  // see that a step failed.
  r = kelwav({"session", "a.wav", "-", "--keep-going", "--no-picture"}, script);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[2] delete 1000b\n    -> FFD_NOERROR (0)"), std::string::npos) << r.out;
  EXPECT_EQ(play_raw("a.wav"), slice(kA, 1000, 8000));
}

TEST_F(KelwavTest, SessionScriptErrorsComeBeforeAnyStep) {
  const struct {
    const char *script, *text;
  } cases[] = {{"seek 0\nbogus 1\n", "script line 2: unknown operation 'bogus'"},
               {"delete\n", "script line 1: 'delete' takes 1 argument ("},
               {"saveas \"open\n", "script line 1: unterminated quote"}};
  for (const auto &c : cases) {
    const ProcessResult r = kelwav({"session", "new.wav", "-", "--format", "pcm"}, c.script);
    EXPECT_EQ(r.status, 2) << c.script;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_FALSE(exists("new.wav"));
  }
  // A missing file is only created when a format is given; a mistyped name would otherwise become
  // a new, empty dictation.
  fails({"session", "none.wav", "-"}, 1, "give --format to create it");
}

TEST_F(KelwavTest, APendingSessionIsShownPlayedSavedAndClosed) {
  make_dictation("a.wav", kA);
  write_wave("b.wav", kB);
  // kB goes in at byte 1000, then the first 500 bytes are deleted. What plays is 500 to 1000 of
  // kA, kB, and the rest of kA: 500 + 1600 + 7000 = 9100 bytes.
  ok({"session", "a.wav", "-", "--keep-open"}, "seek 1000b\nwrite b.wav\nseek 0\ndelete 500b\n");
  ASSERT_TRUE(exists("a.DIR"));
  const Bytes edited = cat({slice(kA, 500, 1000), kB, slice(kA, 1000, 8000)});
  // Compared again after the commands that only look, together with the directory file below. A
  // read that finished the session or rewrote its directory would show as a difference.
  const Bytes fileBefore = keltest::read_bytes(file("a.wav"));

  const ProcessResult info = ok({"info", "a.wav"});
  EXPECT_NE(info.out.find("Pending session  : yes"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("plays " + std::to_string(edited.size()) + " bytes"), std::string::npos)
      << info.out;
  const ProcessResult dir = ok({"dir", "a.wav"});
  EXPECT_NE(dir.out.find("(pending session)"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("closing rebuilds the file in playback order"), std::string::npos);
  EXPECT_NE(dir.out.find("deleted, undoable (11)"), std::string::npos) << dir.out;
  const ProcessResult dirJson = ok({"dir", "--json", "a.wav"});
  EXPECT_NE(dirJson.out.find("\"pending_session\": true"), std::string::npos);
  EXPECT_NE(dirJson.out.find("\"playback_bytes\": " + std::to_string(edited.size())), std::string::npos);

  const Bytes dirBefore = keltest::read_bytes(file("a.DIR"));
  EXPECT_EQ(play_raw("a.wav"), edited);
  ok({"saveas", "a.wav", "copy.wav"});
  EXPECT_EQ(data_chunk("copy.wav"), edited);
  EXPECT_TRUE(exists("a.DIR"));  // looking at it does not finish it
  EXPECT_EQ(keltest::read_bytes(file("a.wav")), fileBefore);
  EXPECT_EQ(keltest::read_bytes(file("a.DIR")), dirBefore);
  // Played and saved through the read-only opening, not a copy: a
  // temporary folder that cannot be written is no obstacle.
  const std::vector<std::string> noTemp = {"TMPDIR=" + file("no such folder")};
  ProcessResult r =
      keltest::run_process({kKelwav, "play", "a.wav", "--raw", "-o", "-"}, "", noTemp, dir_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), edited);
  r = keltest::run_process({kKelwav, "saveas", "a.wav", "copy2.wav"}, "", noTemp, dir_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(its pending edits)"), std::string::npos) << r.out;
  EXPECT_EQ(data_chunk("copy2.wav"), edited);
  EXPECT_EQ(keltest::read_bytes(file("a.DIR")), dirBefore);

  const ProcessResult closed = ok({"close", "a.wav"});
  EXPECT_NE(closed.out.find("closed, rebuilt in playback order"), std::string::npos) << closed.out;
  EXPECT_FALSE(exists("a.DIR"));
  EXPECT_EQ(data_chunk("a.wav"), edited);
  // Closing a second time succeeds and says there was nothing to do, so a script may close without
  // checking first.
  EXPECT_NE(ok({"close", "a.wav"}).out.find("no pending edit session"), std::string::npos);
}

TEST_F(KelwavTest, RecoverFinishesEveryPendingSessionItFinds) {
  std::filesystem::create_directories(file("d/sub"));
  write_wave("b.wav", kB);
  make_dictation("d/one.wav", kA);
  make_dictation("d/sub/two.wav", kA);
  make_dictation("d/clean.wav", kA);
  // Two kinds of pending work. The deletion at the start leaves audio in the file that no longer
  // plays, so its close has to rebuild; the recording at the end already lies in playback order
  // and is closed in place.
  ok({"session", "d/one.wav", "-", "--keep-open"}, "seek 0\ndelete 1000b\n");
  ok({"session", "d/sub/two.wav", "-", "--keep-open"}, "seek end\nwrite b.wav\n");
  const ProcessResult r = ok({"recover", "d"});
  // The numbering counts the pending sessions that were found: 2, although the folders hold three
  // dictations. clean.wav has no edit directory and is not counted.
  EXPECT_NE(r.out.find("[1/2] d/one.wav: closed, rebuilt in playback order"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[2/2] d/sub/two.wav: closed in place"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("recover: 2 finished, 0 failed, 0 left alone"), std::string::npos) << r.out;
  EXPECT_EQ(data_chunk("d/one.wav"), slice(kA, 1000, 8000));
  EXPECT_EQ(data_chunk("d/sub/two.wav"), cat({kA, kB}));
  EXPECT_FALSE(exists("d/one.DIR"));
  EXPECT_FALSE(exists("d/sub/two.DIR"));
  EXPECT_NE(ok({"recover", "d"}).out.find("no pending sessions found"), std::string::npos);
}

TEST_F(KelwavTest, RecoverRestoresACompleteCopyAndRemovesAnIncompleteOne) {
  const std::string uuid = "0b2c3d4e-1111-2222-3333-444455556666";
  make_dictation("gone.wav", kA);
  // Stands for a close that was interrupted after it had removed the old file and before its
  // finished copy got the dictation's name: the copy is complete, the dictation is gone.
  std::filesystem::rename(file("gone.wav"), file("gone.wav_" + uuid + ".recovery"));
  keltest::write_bytes(file("gone.DIR"), Bytes(24, 1));  // stale, from before the rebuild
  make_dictation("intact.wav", kB);
  // The opposite case: the dictation is there and the copy beside it holds 30 zero bytes, which is
  // no complete wave file. Only this one may be removed.
  keltest::write_bytes(file("intact.wav_" + uuid + ".recovery"), Bytes(30, 0));
  // A copy changed within the last minute may still be in the making and would be left alone, so
  // this one is made two minutes old.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
  std::filesystem::last_write_time(file("intact.wav_" + uuid + ".recovery"), old);
  const ProcessResult r = ok({"recover", "."});
  EXPECT_NE(r.out.find("gone.wav: restored by the driver from the rebuild's copy, closed in place"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("intact.wav: no pending session; removed intact.wav_" + uuid +
                       ".recovery (an incomplete copy of an interrupted close)"),
            std::string::npos)
      << r.out;
  // Both files count as finished, the one that was restored and the one where only the copy had to
  // go. The count of removed copies holds just the incomplete one, as the complete one became the
  // dictation.
  EXPECT_NE(r.out.find("recover: 2 finished, 0 failed, 0 left alone, 0 in use, 1 copy removed"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(play_raw("gone.wav"), kA);
  EXPECT_EQ(play_raw("intact.wav"), kB);
  EXPECT_FALSE(exists("gone.DIR"));
  EXPECT_FALSE(exists("intact.wav_" + uuid + ".recovery"));
}

// A new directory file left beside the .DIR by a write of the directory
// that a kill interrupted before its rename: info shows it, recover removes
// it, with the pending session finished from the .DIR or, without one,
// alone; named by its own path or by the dictation's.
TEST_F(KelwavTest, InfoShowsAndRecoverRemovesALeftoverNewDirectoryFile) {
  write_wave("b.wav", kB);
  // Three ways of naming the same leftover, each with and without a pending session: six rounds
  // that must all end in the same summary and the same clean folder.
  for (const std::string arg : {".", "memo.wav", "memo.DIR.new"}) {
    for (const bool pending : {true, false}) {
      SCOPED_TRACE(arg + (pending ? " with a pending session" : " alone"));
      make_dictation("memo.wav", kA);
      if (pending) ok({"session", "memo.wav", "-", "--keep-open"}, "seek 0\ndelete 1000b\n");
      keltest::write_bytes(file("memo.DIR.new"), Bytes(4096, 1));
      const ProcessResult info = ok({"info", "memo.wav"});
      EXPECT_NE(info.out.find("Left-over directory"), std::string::npos) << info.out;
      EXPECT_NE(ok({"info", "--json", "memo.wav"}).out.find("\"new_dir_file\": \"memo.DIR.new\""),
                std::string::npos);
      const ProcessResult r = ok({"recover", arg});
      EXPECT_NE(r.out.find("removed memo.DIR.new"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("1 finished, 0 failed, 0 left alone"), std::string::npos) << r.out;
      EXPECT_FALSE(exists("memo.DIR.new"));
      EXPECT_FALSE(exists("memo.DIR"));
      // With a session the deletion of 1000 bytes must be in the closed file, read from memo.DIR
      // and not from the leftover, whose bytes are filler. Without one the audio stays whole.
      EXPECT_EQ(data_chunk("memo.wav"), pending ? slice(kA, 1000, kA.size()) : kA);
      // The next round makes the dictation anew, and new refuses a name that exists.
      std::filesystem::remove(file("memo.wav"));
    }
  }
}

// A backup with the dictation's name beside it does not take the session
// of the dictation that an interrupted rebuild deleted; naming the missing
// dictation itself restores it too.
TEST_F(KelwavTest, RecoverRestoresTheDictationTheCopiesNameNotAFileWithItsName) {
  const std::string uuid = "0b2c3d4e-1111-2222-3333-444455556666";
  write_wave("b.wav", kB);
  for (const bool byFolder : {true, false}) {
    SCOPED_TRACE(byFolder ? "recover ." : "recover memo.wav");
    // The backup is a valid dictation whose name differs only in its extension, so by name alone
    // memo.DIR could be taken for its directory. It holds kB and the lost dictation kA, which lets
    // the playback tell which of them was used.
    make_dictation("memo.bak", kB);
    make_dictation("memo.wav", kA);
    std::filesystem::rename(file("memo.wav"), file("memo.wav_" + uuid + ".recovery"));
    keltest::write_bytes(file("memo.DIR"), Bytes(24, 1));  // stale, from before the rebuild
    const Bytes backup = keltest::read_bytes(file("memo.bak"));
    const ProcessResult r = ok({"recover", byFolder ? "." : "memo.wav"});
    EXPECT_NE(r.out.find("memo.wav: restored by the driver from the rebuild's copy"), std::string::npos)
        << r.out;
    EXPECT_EQ(play_raw("memo.wav"), kA);
    // Opening the backup together with the stale directory could have changed it, so its bytes are
    // compared whole.
    EXPECT_EQ(keltest::read_bytes(file("memo.bak")), backup) << "the backup was left alone";
    std::filesystem::remove(file("memo.wav"));
    std::filesystem::remove(file("memo.bak"));
  }
}

// A file another program wrote with a partial last block: the opening
// leaves the block out of the audio behind a deleted entry, and a close
// that edited nothing keeps the file in place (the block cut off), as the
// driver decides it, even when an earlier session's edits are pending.
// Only an edit in the closing session makes it rebuild.
TEST_F(KelwavTest, APartialLastBlockLeftOutIsClosedInPlaceUnlessEdited) {
  const Bytes odd = cat({kA, Bytes{0x5A}});  // 4000 samples and half of one
  write_wave("p.wav", odd);
  // Edits that leave the audio as it was: the ".DIR" names the partial block.
  ok({"session", "p.wav", "-", "--keep-open"}, "seek 0\ndelete 2b\nundo\n");
  // A directory entry is 12 bytes: status, start and end, each a little-endian 32-bit number. Byte
  // 2 * 12 + 8 is the end of the third entry, and 8001 is the end of the data chunk with its odd
  // byte. The test thus starts from a directory that really names the partial block.
  ASSERT_EQ(keltest::le32(keltest::read_bytes(file("p.DIR")), 2 * 12 + 8), 8001u);
  const ProcessResult dir = ok({"dir", "p.wav"});
  EXPECT_NE(dir.out.find("closing keeps the file in place"), std::string::npos) << dir.out;
  EXPECT_NE(ok({"dir", "--json", "p.wav"}).out.find("\"close_rebuilds\": false"), std::string::npos);
  const ProcessResult closed = ok({"close", "p.wav"});
  EXPECT_NE(closed.out.find("p.wav: closed in place"), std::string::npos) << closed.out;
  EXPECT_FALSE(exists("p.DIR"));
  EXPECT_EQ(data_chunk("p.wav"), kA);

  // Two sessions on the same 8001 bytes. The first only moves the position, and its close keeps
  // the file in place. The second deletes a sample and undoes it: the audio is the same
  // afterwards, yet the session has edited, and its close rebuilds.
  const struct {
    const char *script;
    const char *closed;
  } sessions[] = {{"seek 0\n", "s.wav: closed in place"},
                  {"seek 0\ndelete 2b\nundo\n", "s.wav: closed, rebuilt in playback order"}};
  for (const auto &c : sessions) {
    SCOPED_TRACE(c.script);
    // Written anew in each round, because the first close has already cut the partial block off.
    write_wave("s.wav", odd);
    const ProcessResult r = ok({"session", "s.wav", "-"}, c.script);
    EXPECT_NE(r.out.find(c.closed), std::string::npos) << r.out;
    EXPECT_FALSE(exists("s.DIR"));
    EXPECT_EQ(data_chunk("s.wav"), kA);
  }
}

// a.wav and a.dss share a.DIR: working on one must not take or destroy the
// other's pending edits.
TEST_F(KelwavTest, AFileWhoseEditDirectoryBelongsToAnotherIsRefused) {
  make_dictation("a.wav", kA);
  ok({"session", "a.wav", "-", "--keep-open"}, "seek 0\ndelete 1000b\n");
  const Bytes pending = keltest::read_bytes(file("a.DIR"));
  // A real dictation with the same audio, so the refusals below cannot come from its content. Only
  // the shared name of the edit directory is in the way.
  std::filesystem::copy_file(file("a.wav"), file("a.dss"));
  write_wave("b.wav", kB);
  // Each command that could open, create or close a dictation is tried. new is among them although
  // a.dct does not exist, since creating it would claim a.DIR too.
  const std::vector<std::vector<std::string>> commands = {{"new", "a.dct"},
                                                          {"record", "a.dss", "--from", "b.wav"},
                                                          {"delete", "a.dss", "--at", "0", "--length",
                                                           "100b"},
                                                          {"close", "a.dss"},
                                                          {"session", "a.dss", "-"}};
  for (const auto &c : commands) {
    SCOPED_TRACE(c[0]);
    const ProcessResult r = kelwav(c, "seek 0\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("may hold the pending edits of"), std::string::npos) << r.err;
    // Compared after each command, so a failure names the command that touched the other
    // dictation's edits.
    EXPECT_EQ(keltest::read_bytes(file("a.DIR")), pending);
  }
  EXPECT_FALSE(exists("a.dct"));
  // With the second dictation gone, a.DIR has one possible owner again and the commands on a.wav
  // go through.
  std::filesystem::remove(file("a.dss"));

  // Files beside it that are no dictations (a transcript, the raw audio
  // played out) own no edit directory: nothing is refused for them.
  keltest::write_bytes(file("a.txt"), Bytes{'n', 'o', 't', 'e', 's'});
  ok({"play", "a.wav", "--raw", "-o", "a.pcm"});
  EXPECT_EQ(play_raw("a.wav"), slice(kA, 1000, 8000)) << "the session is still a.wav's";
  // Without --at the recording goes to the end of what plays. It takes up the pending session, so
  // the closed file holds the earlier deletion and the new audio: bytes 1000 to 8000 of kA and
  // then kB.
  ok({"record", "a.wav", "--from", "b.wav"});
  EXPECT_EQ(data_chunk("a.wav"), cat({slice(kA, 1000, 8000), kB}));
}

// Playing into the dictation itself or its directory would destroy what is
// read.
TEST_F(KelwavTest, PlayRefusesToWriteOverTheDictation) {
  make_dictation("a.wav", kA);
  ok({"session", "a.wav", "-", "--keep-open"}, "seek 0\ndelete 1000b\n");
  const Bytes wave = keltest::read_bytes(file("a.wav")), dir = keltest::read_bytes(file("a.DIR"));
  // "./a.wav" is the dictation under another spelling. Comparing the names as text would let it
  // through.
  for (const std::string out : {"a.wav", "./a.wav", "a.DIR"}) {
    SCOPED_TRACE(out);
    const ProcessResult r = kelwav({"play", "a.wav", "-o", out});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(keltest::read_bytes(file("a.wav")), wave);
    EXPECT_EQ(keltest::read_bytes(file("a.DIR")), dir);
  }
  // The same protection inside a session, where the dictation is already open when the play step
  // names it as its output.
  const ProcessResult s = kelwav({"session", "a.wav", "-", "--keep-open"}, "play a.wav\n");
  EXPECT_NE(s.status, 0) << s.out;
  EXPECT_EQ(keltest::read_bytes(file("a.DIR")), dir);
  EXPECT_EQ(play_raw("a.wav"), slice(kA, 1000, 8000));
}

// Entries that add up to the data chunk but play one half twice: the
// driver resets such a directory, and the tool says so instead of showing
// the double half as what closing makes.
TEST_F(KelwavTest, ADirectoryThatOverlapsIsShownAsOneTheDriverResets) {
  make_dictation("a.wav", kA);
  Bytes dir;
  // Both entries are live and run from 0 to 4000. Their lengths add up to the 8000 bytes of the
  // data chunk, so a check of the sum alone finds nothing wrong; only their positions show that
  // the first half plays twice and the second not at all. 4000 is 0x0FA0, stored with the low byte
  // first.
  for (const uint32_t end : {4000u, 4000u}) {
    const Bytes e = {1, 0, 0, 0, 0, 0, 0, 0, uint8_t(end), uint8_t(end >> 8), 0, 0};
    dir.insert(dir.end(), e.begin(), e.end());
  }
  dir.resize(65536, 0);
  keltest::write_bytes(file("a.DIR"), dir);
  const ProcessResult shown = ok({"dir", "a.wav"});
  EXPECT_NE(shown.out.find("overlap or leave gaps"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("closing rebuilds"), std::string::npos) << shown.out;
  // The close must give back the audio as it lies in the file. Had the entries been believed, the
  // rebuilt file would hold the first half twice and the second half would be lost.
  const ProcessResult closed = ok({"close", "a.wav"});
  EXPECT_EQ(closed.out.find("rebuilt"), std::string::npos) << closed.out;
  EXPECT_EQ(data_chunk("a.wav"), kA);
}

TEST_F(KelwavTest, RecoverReportsAFileTheDriverRefuses) {
  // The wave file is no RIFF file, but its directory makes it look like a dictation with a pending
  // session. recover has to try it, report the driver's result in its list and count it as failed.
  keltest::write_bytes(file("junk.wav"), Bytes(50, 'j'));
  keltest::write_bytes(file("junk.DIR"), Bytes(24, 1));
  const ProcessResult r = kelwav({"recover", "junk.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[1/1] junk.wav: failed: junk.wav: cannot open: FFD_FILE_IO_ERROR (29)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("0 finished, 1 failed"), std::string::npos);
}

// ---- trace and encrypted form ------------------------------------------------------

TEST_F(KelwavTest, VerboseTurnsTheDriversTraceOn) {
  make_dictation("a.wav", kA);
  // A plain run writes nothing to standard error, which makes the check after it meaningful: what
  // appears there with -v is the trace.
  const ProcessResult quiet = ok({"info", "a.wav"});
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
  const ProcessResult loud = ok({"-v", "info", "a.wav"});
  EXPECT_NE(loud.err.find("DUVUREVI.DLL"), std::string::npos);
  EXPECT_NE(loud.err.find("FFDCreateFile"), std::string::npos);
  // With a file given, the trace goes there and standard error stays empty, so a script can trace
  // without mixing it into the error messages.
  const ProcessResult toFile = ok({"info", "a.wav", "--trace", "t.log"});
  EXPECT_TRUE(toFile.err.empty());
  EXPECT_GT(keltest::read_bytes(file("t.log")).size(), 100u);
}

TEST_F(KelwavTest, TheKeyMakesAndOpensEncryptedFiles) {
  ok({"--key", "7", "new", "e.wav", "--rate", "8000"});
  ok({"--key", "7", "record", "e.wav"}, std::string(kB.begin(), kB.end()));
  EXPECT_EQ(keltest::fourcc(keltest::read_bytes(file("e.wav")), 8), "ZOVU");
  Bytes stored = kB;
  // The stored form is the audio with each byte combined with the key by exclusive or, so the same
  // step with the same key gives the audio back. The test computes it independently and compares
  // it with the bytes in the file.
  for (auto &x : stored) x ^= 7;
  EXPECT_EQ(data_chunk("e.wav"), stored);
  fails({"info", "e.wav"}, 1, "--key");
  EXPECT_NE(ok({"--key", "7", "info", "e.wav"}).out.find("Encrypted form   : yes"), std::string::npos);
  // The form cannot tell a wrong key: the help and info say it plays noise.
  EXPECT_NE(ok({"--key", "8", "info", "e.wav"}).out.find("a wrong --key plays noise"), std::string::npos);
  EXPECT_NE(ok({"--help"}).out.find("a wrong\n                   key opens the file and plays noise"),
            std::string::npos);
  const ProcessResult played = ok({"--key", "7", "play", "e.wav", "--raw", "-o", "-"});
  EXPECT_EQ(Bytes(played.out.begin(), played.out.end()), kB);
  // A value that is no possible key is a mistake of the command line and answers 2, before the
  // file is opened.
  fails({"--key", "1000", "info", "e.wav"}, 2, "bad key");
}

// ---- One command line each: status, message and the files after it -------------

const std::string kUuid = "0b2c3d4e-1111-2222-3333-444455556666";

// The folder of every case: a.wav holds kA (0.5 s of 8000 Hz PCM), b.wav
// is kB as another program writes it, i.wav an IMA ADPCM dictation (256-byte
// blocks of 64 ms), p.wav a dictation with a pending session, gone.wav a
// dictation an interrupted close deleted beside its complete copy, and
// files that are no dictations.
void standard_folder(KelwavTest &t) {
  // The order matters for gone.wav: it has to be made as a complete dictation first and then
  // renamed to the copy's name. The result is a missing dictation whose audio is all in the copy.
  t.make_dictation("a.wav", kA);
  t.write_wave("b.wav", kB);
  t.ok({"new", "i.wav", "--format", "ima-adpcm"});
  // 2048 bytes are 8 blocks of 256. The cases that ask for less than a block need a format whose
  // block is long enough in time to fall short of.
  t.ok({"record", "i.wav"}, std::string(2048, '\0'));
  t.make_dictation("p.wav", kA);
  // Leaves p.wav playing 7000 of its 8000 bytes, 0.437 s, with p.DIR beside it. The messages
  // expected of the cases on p.wav state this length and not the file's.
  t.ok({"session", "p.wav", "-", "--keep-open"}, "seek 0\ndelete 1000b\n");
  t.make_dictation("gone.wav", kB);
  std::filesystem::rename(t.file("gone.wav"), t.file("gone.wav_" + kUuid + ".recovery"));
  keltest::write_bytes(t.file("t.txt"), Bytes{'n', 'o', 't', 'e', 's', '\n'});
  keltest::write_bytes(t.file("e.wav"), {});
  // Two wave files that are correct in themselves but in formats the driver does not open: 24-bit
  // samples in blocks of 3 bytes, and floating-point samples with format tag 3.
  keltest::write_bytes(
      t.file("w24.wav"),
      keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, 8000, 24000, 3, 24)),
                             keltest::chunk("data", Bytes(300, 0))}));
  keltest::write_bytes(
      t.file("f32.wav"),
      keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(3, 1, 8000, 32000, 4, 32)),
                             keltest::chunk("data", Bytes(400, 0))}));
  // A directory without a dictation of its name, and below it a dictation whose directory is an
  // empty file. The first belongs to nobody and must be left alone; the second is a session in
  // which nothing was edited.
  keltest::write_bytes(t.file("orphan.DIR"), Bytes(24, 1));
  keltest::write_bytes(t.file("empty.wav"), keltest::read_bytes(t.file("a.wav")));
  keltest::write_bytes(t.file("empty.DIR"), {});
}

// The rows fill the fields by position, so a new field belongs at the end with a default, or each
// row has to change. The trailing fields have defaults, and a row names only what it checks.
struct LineCase {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  int status;
  // In the one line on standard error when the command fails, in standard
  // output when it succeeds; none: no output at all.
  std::optional<std::string> text;
  std::vector<std::string> unchanged = {};  // files whose bytes stay
  std::vector<std::string> absent = {};     // files that must not be there afterwards
  // No value means that the playback is not checked, which is different from an empty one: that
  // would say a.wav must play nothing.
  std::optional<Bytes> aPlays = {};         // what a.wav then plays
};

class LineTest : public KelwavTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTest, ExitsWithItsStatusAndMessageAndLeavesTheFilesRight) {
  const LineCase &c = GetParam();
  // The folder is built anew for each case, so no case sees what another did. The bytes to compare
  // are read after this and before the command.
  standard_folder(*this);
  std::map<std::string, Bytes> before;
  for (const auto &f : c.unchanged) before[f] = keltest::read_bytes(file(f));
  const ProcessResult r = kelwav(c.args, c.input);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (!c.text) {
    // For the quiet cases both streams have to be empty, which is why they are joined for the
    // comparison.
    EXPECT_EQ(r.out + r.err, "");
  } else if (c.status != 0) {
    // A failing command may say only one thing: exactly one line, and the expected text in it. On
    // success the text is looked for in standard output, where other lines may stand around it.
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(*c.text), std::string::npos) << r.err;
  } else {
    EXPECT_NE(r.out.find(*c.text), std::string::npos) << r.out << r.err;
  }
  for (const auto &[f, bytes] : before) EXPECT_EQ(keltest::read_bytes(file(f)), bytes) << f;
  for (const auto &f : c.absent) EXPECT_FALSE(exists(f)) << f;
  if (c.aPlays) {
    // Starts kelwav once more and opens a.wav, so it comes after the checks of the files' bytes
    // and of the names that must be absent.
    EXPECT_EQ(play_raw("a.wav"), *c.aPlays);
  }
}

const std::string kPending = "p.wav", kGoneCopy = "gone.wav_" + kUuid + ".recovery";

// Numbers in the messages come from the 16000 bytes a second of a.wav: 10 s is byte 160000 and 99
// s is 1584000, both behind its 8000 bytes. Positions with a minus count from the end: -500s is
// 500 samples or 1000 bytes before it, byte 7000, and -0.05 is byte 7200, so an overwrite of 3200
// bytes there makes 10400. Nothing is shortened silently: a length past the end is refused, and
// the row then also checks that neither the file nor a pending session changed.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTest,
    ::testing::Values(
        // No silent no-ops.
        LineCase{"delete_past_the_end",
                 {"delete", "a.wav", "--at", "10", "--length", "1"},
                 "",
                 1,
                 "position 10.000 s (160000 bytes) is past the end of the audio",
                 {"a.wav"},
                 {"a.DIR"},
                 kA},
        LineCase{"refused_delete_keeps_a_pending_session",
                 {"delete", kPending, "--at", "10", "--length", "1"},
                 "",
                 1,
                 "is past the end of the audio (0.437 s (7000 bytes))",
                 {"p.wav", "p.DIR"}},
        LineCase{"refused_record_keeps_a_pending_session",
                 {"record", kPending, "--from", "b.wav", "--block", "1b"},
                 "",
                 1,
                 "block '1b' holds no whole 2-byte block",
                 {"p.wav", "p.DIR"}},
        LineCase{"delete_at_the_end",
                 {"delete", "a.wav", "--at", "end", "--length", "1"},
                 "",
                 1,
                 "nothing to delete after it",
                 {"a.wav"},
                 {"a.DIR"}},
        LineCase{"delete_less_than_a_block",
                 {"delete", "i.wav", "--at", "0", "--length", "50ms"},
                 "",
                 1,
                 "less than one block of the format (0.063 s (256 bytes))",
                 {"i.wav"},
                 {"i.DIR"}},
        LineCase{
            "record_past_the_end",
            {"record", "a.wav", "--from", "b.wav", "--at", "10"},
            "",
            1,
            "is past the end of the audio (0.500 s (8000 bytes)); give a position up to the end, or --at end",
            {"a.wav"},
            {"a.DIR"},
            kA},
        LineCase{"overwrite_without_position",
                 {"record", "a.wav", "--from", "b.wav", "--overwrite"},
                 "",
                 1,
                 "--overwrite needs --at POS",
                 {"a.wav"},
                 {"a.DIR"}},
        LineCase{"block_zero",
                 {"record", "a.wav", "--from", "b.wav", "--block", "0"},
                 "",
                 1,
                 "block '0' holds no whole 2-byte block",
                 {"a.wav"},
                 {"a.DIR"}},
        LineCase{"width_zero", {"dir", "a.wav", "--width", "0"}, "", 1, "width 0 is too narrow"},
        LineCase{"session_delete_at_the_end",
                 {"session", "a.wav", "-", "--no-picture"},
                 "seek end\ndelete 1\n",
                 1,
                 "script line 2 (delete 1): the position is at the end of the audio",
                 {},
                 {"a.DIR"},
                 kA},
        // Errors that name the cause.
        LineCase{"info_of_text",
                 {"info", "t.txt"},
                 "",
                 1,
                 "t.txt: cannot open: FFD_FILE_IO_ERROR (29): not a RIFF file"},
        LineCase{"play_of_text",
                 {"play", "t.txt", "-o", "x.wav"},
                 "",
                 1,
                 "FFD_FILE_IO_ERROR (29): not a RIFF file",
                 {},
                 {"x.wav"}},
        LineCase{"record_into_text",
                 {"record", "t.txt", "--from", "b.wav"},
                 "",
                 1,
                 "not a RIFF file",
                 {"t.txt"},
                 {"t.DIR"}},
        LineCase{"close_of_text",
                 {"close", "t.txt"},
                 "",
                 1,
                 "t.txt: cannot open: FFD_FILE_IO_ERROR (29): not a RIFF file"},
        LineCase{"close_of_empty_file",
                 {"close", "e.wav"},
                 "",
                 1,
                 "not a RIFF file (the file is empty)",
                 {"e.wav"}},
        LineCase{"close_of_24_bit_wave",
                 {"close", "w24.wav"},
                 "",
                 1,
                 "w24.wav: cannot open: FFD_INVALID_",
                 {"w24.wav"}},
        LineCase{"close_of_float_wave",
                 {"close", "f32.wav"},
                 "",
                 1,
                 "f32.wav: cannot open: FFD_INVALID_",
                 {"f32.wav"}},
        LineCase{"trace_that_cannot_be_written",
                 {"--trace", "no/such/folder/t.log", "delete", "a.wav", "--at", "0", "--length", "100b"},
                 "",
                 1,
                 "--trace no/such/folder/t.log: cannot write",
                 {"a.wav"},
                 {"a.DIR"},
                 kA},
        // Protecting the user's files.
        LineCase{"play_into_the_directory_to_be",
                 {"play", "a.wav", "-o", "a.DIR"},
                 "",
                 1,
                 "is its edit directory",
                 {},
                 {"a.DIR"}},
        LineCase{"play_into_the_pending_directory",
                 {"play", kPending, "-o", "p.DIR"},
                 "",
                 1,
                 "is its edit directory",
                 {"p.DIR", "p.wav"}},
        LineCase{"play_into_a_copy_name",
                 {"play", "a.wav", "-o", "a.wav_" + kUuid + ".recovery"},
                 "",
                 1,
                 "a copy of its interrupted close",
                 {},
                 {"a.wav_" + kUuid + ".recovery"}},
        LineCase{"play_into_the_copy",
                 {"play", "gone.wav_" + kUuid + ".recovery", "-o", "x.wav"},
                 "",
                 0,
                 "played"},
        LineCase{"saveas_onto_the_directory",
                 {"saveas", "a.wav", "a.DIR"},
                 "",
                 1,
                 "is its edit directory",
                 {},
                 {"a.DIR"}},
        LineCase{"saveas_onto_the_pending_directory",
                 {"saveas", kPending, "p.DIR"},
                 "",
                 1,
                 "is its edit directory",
                 {"p.DIR"}},
        LineCase{"new_beside_a_complete_copy",
                 {"new", "gone.wav"},
                 "",
                 1,
                 "an interrupted close left the complete copy ./gone.wav_" + kUuid +
                     ".recovery of this dictation; 'kelwav recover gone.wav' restores it",
                 {kGoneCopy},
                 {"gone.wav", "gone.DIR"}},
        LineCase{"info_of_a_missing_dictation_with_its_copy",
                 {"info", "gone.wav"},
                 "",
                 1,
                 "gone.wav: missing; an interrupted close left its complete copy",
                 {kGoneCopy},
                 {"gone.wav"}},
        LineCase{"info_of_an_empty_directory",
                 {"info", "empty.wav"},
                 "",
                 0,
                 "Pending session  : yes, with nothing edited: empty.DIR is empty",
                 {"empty.DIR"}},
        LineCase{"dir_of_an_empty_directory",
                 {"dir", "empty.wav"},
                 "",
                 0,
                 "edit directory empty.DIR is empty: nothing was edited",
                 {"empty.DIR", "empty.wav"}},
        LineCase{"recover_of_an_orphan_directory",
                 {"recover", "orphan.DIR"},
                 "",
                 0,
                 "[1/1] orphan.DIR: left alone: no single dictation beside it owns it",
                 {"orphan.DIR"}},
        LineCase{"recover_of_an_empty_directory",
                 {"recover", "empty.wav"},
                 "",
                 0,
                 "[1/1] empty.wav: closed in place",
                 {},
                 {"empty.DIR"}},
        // Conventions.
        LineCase{"version", {"--version"}, "", 0, "kelwav 1.0.0\ndriver "},
        LineCase{"unknown_option",
                 {"--bogus"},
                 "",
                 2,
                 "kelwav: unknown option --bogus (see kelwav --help)\n"},
        LineCase{"unknown_format_once",
                 {"new", "x.wav", "--format", "vorbis"},
                 "",
                 2,
                 "kelwav new: unknown format 'vorbis' (see kelwav new --help)\n",
                 {},
                 {"x.wav"}},
        LineCase{"clock_positions",
                 {"delete", "a.wav", "--at", "0:00.125", "--length", "0:00:00.25"},
                 "",
                 0,
                 "deleted 0.250 s (4000 bytes) at 0.125 s (2000 bytes)",
                 {},
                 {"a.DIR"},
                 cat({slice(kA, 0, 2000), slice(kA, 6000, 8000)})},
        LineCase{"minutes_and_seconds",
                 {"play", "a.wav", "-o", "x.wav", "--from", "0:0.25", "--length", "0:00.25"},
                 "",
                 0,
                 "played 0.250 s (4000 bytes) from 0.250 s"},
        LineCase{
            "malformed_time",
            {"delete", "a.wav", "--at", "1x", "--length", "1"},
            "",
            2,
            "bad position '1x' (seconds as 2.5, [[hh:]mm:]ss[.frac] as 1:30.5, milliseconds as 1500ms, samples as 8000s, "
            "bytes as 4000b)",
            {"a.wav"}},
        // Positions from the end and from the start, as sox's trim.
        LineCase{"from_the_end",
                 {"delete", "a.wav", "--at", "-0:00.125", "--length", "end"},
                 "",
                 0,
                 "deleted 0.125 s (2000 bytes) at 0.375 s (6000 bytes)",
                 {},
                 {"a.DIR"},
                 slice(kA, 0, 6000)},
        LineCase{"from_the_start",
                 {"delete", "a.wav", "--at", "=0.125", "--length", "1000s"},
                 "",
                 0,
                 "deleted 0.125 s (2000 bytes) at 0.125 s (2000 bytes)",
                 {},
                 {"a.DIR"},
                 cat({slice(kA, 0, 2000), slice(kA, 4000, 8000)})},
        LineCase{"before_the_start",
                 {"play", "a.wav", "-o", "x.wav", "--from", "-1"},
                 "",
                 1,
                 "position '-1' lies before the start: the audio is 8000 bytes long",
                 {},
                 {"x.wav"}},
        LineCase{"session_seek_from_the_end",
                 {"session", "a.wav", "-", "--no-picture"},
                 "seek -500s\ndelete end\n",
                 0,
                 "position 7000 (0.437 s), length 8000 (0.500 s)",
                 {},
                 {"a.DIR"},
                 slice(kA, 0, 7000)},
        LineCase{"signed_time",
                 {"delete", "a.wav", "--at", "+1s", "--length", "1"},
                 "",
                 2,
                 "[[hh:]mm:]ss[.frac]"},
        LineCase{"two_dots",
                 {"delete", "a.wav", "--at", "1.5.5s", "--length", "1"},
                 "",
                 2,
                 "[[hh:]mm:]ss[.frac]"},
        LineCase{"huge_exponent",
                 {"delete", "a.wav", "--at", "1e400s", "--length", "1"},
                 "",
                 2,
                 "[[hh:]mm:]ss[.frac]"},
        LineCase{"sixty_seconds",
                 {"delete", "a.wav", "--at", "1:60", "--length", "1"},
                 "",
                 2,
                 "bad position '1:60'"},
        LineCase{"quiet",
                 {"-q", "delete", "a.wav", "--at", "0", "--length", "2000b"},
                 "",
                 0,
                 std::nullopt,
                 {},
                 {"a.DIR"},
                 slice(kA, 2000, 8000)},
        LineCase{"quiet_recover", {"-q", "recover", kPending}, "", 0, std::nullopt, {}, {"p.DIR"}},
        LineCase{"one_byte",
                 {"play", "a.wav", "-o", "x.wav", "--length", "1b"},
                 "",
                 0,
                 "played 0.000 s (0 bytes)"},
        // sox's units: 8000s is samples, a bare number seconds; nothing past the
        // end is clamped.
        LineCase{"samples",
                 {"delete", "a.wav", "--at", "1000s", "--length", "2000s"},
                 "",
                 0,
                 "deleted 0.250 s (4000 bytes) at 0.125 s (2000 bytes)",
                 {},
                 {"a.DIR"},
                 cat({slice(kA, 0, 2000), slice(kA, 6000, 8000)})},
        LineCase{"bare_seconds",
                 {"delete", "a.wav", "--at", "0.125", "--length", "0.25"},
                 "",
                 0,
                 "deleted 0.250 s (4000 bytes) at 0.125 s (2000 bytes)",
                 {},
                 {"a.DIR"},
                 cat({slice(kA, 0, 2000), slice(kA, 6000, 8000)})},
        LineCase{
            "length_past_the_end",
            {"delete", "a.wav", "--at", "0", "--length", "8000s"},
            "",
            1,
            "length 1.000 s (16000 bytes) from 0.000 s (0 bytes) runs past the end of the audio (0.500 s (8000 "
            "bytes)); at most 0.500 s (8000 bytes) can be deleted there, or give --length end",
            {"a.wav"},
            {"a.DIR"},
            kA},
        LineCase{"length_past_the_end_keeps_a_pending_session",
                 {"delete", kPending, "--at", "0", "--length", "1"},
                 "",
                 1,
                 "runs past the end of the audio",
                 {"p.wav", "p.DIR"}},
        LineCase{"fractional_samples",
                 {"delete", "a.wav", "--at", "0", "--length", "1.5s"},
                 "",
                 2,
                 "a count of samples (the s suffix) is whole; give seconds without a suffix (1.5)",
                 {"a.wav"}},
        LineCase{"play_length_past_the_end",
                 {"play", "a.wav", "-o", "x.wav", "--from", "0.25", "--length", "1:00"},
                 "",
                 1,
                 "runs past the end of the audio (0.500 s (8000 bytes)); at most 0.250 s (4000 bytes) plays",
                 {},
                 {"x.wav"}},
        LineCase{
            "play_from_the_end",
            {"play", "a.wav", "-o", "x.wav", "--from", "end"},
            "",
            1,
            "position 0.500 s (8000 bytes) is the end of the audio (0.500 s (8000 bytes)): there is nothing to "
            "play after it",
            {},
            {"x.wav"}},
        LineCase{"play_to_the_end",
                 {"play", "a.wav", "-o", "x.wav", "--from", "0.25", "--length", "end"},
                 "",
                 0,
                 "played 0.250 s (4000 bytes) from 0.250 s"},
        LineCase{"session_seek_past_the_end",
                 {"session", "a.wav", "-", "--no-picture"},
                 "seek 99\n",
                 1,
                 "script line 1 (seek 99): position 1584000 (99.000 s) is past the end of the audio",
                 {},
                 {"a.DIR"},
                 kA},
        LineCase{"session_delete_past_the_end",
                 {"session", "a.wav", "-", "--no-picture"},
                 "seek 0\ndelete 1\n",
                 1,
                 "script line 2 (delete 1): length 16000 (1.000 s) runs past the end",
                 {},
                 {"a.DIR"},
                 kA},
        // Rates and sizes with bounds.
        LineCase{
            "rate_zero",
            {"new", "z.wav", "--rate", "0"},
            "",
            1,
            "z.wav: cannot create: FFD_INVALID_SAMPLES_PER_SEC (38): a rate of 0 Hz is not supported by the "
            "driver (PCM takes 1 to 768000 Hz)",
            {},
            {"z.wav", "z.DIR"}},
        LineCase{
            "alaw_rate_zero",
            {"new", "z.wav", "--format", "alaw", "--rate", "0"},
            "",
            1,
            "FFD_INVALID_SAMPLES_PER_SEC (38): a rate of 0 Hz is not supported by the driver (8000 Hz only)",
            {},
            {"z.wav", "z.DIR"}},
        LineCase{"block_too_large",
                 {"record", "a.wav", "--from", "b.wav", "--block", "99999s"},
                 "",
                 1,
                 "block '99999s' is 12.499 s (199998 bytes); a block is at most 10.000 s (160000 bytes)",
                 {"a.wav"},
                 {"a.DIR"},
                 kA},
        // Nothing done is not success.
        LineCase{"record_from_an_empty_pipe",
                 {"record", "a.wav"},
                 "",
                 1,
                 "standard input: no audio arrived; nothing was recorded and a.wav is unchanged",
                 {"a.wav"},
                 {"a.DIR"},
                 kA},
        LineCase{"record_less_than_a_block",
                 {"record", "a.wav"},
                 "x",
                 1,
                 "standard input: less than one whole block of audio arrived",
                 {"a.wav"},
                 {"a.DIR"},
                 kA},
        LineCase{"record_nothing_keeps_a_pending_session",
                 {"record", kPending},
                 "",
                 1,
                 "no audio arrived",
                 {"p.wav", "p.DIR"}},
        // Names a dictation cannot have, and folders that are not there.
        LineCase{"saveas_to_mp3",
                 {"saveas", "a.wav", "x.mp3"},
                 "",
                 1,
                 "x.mp3: a dictation is a RIFF wave file, not .mp3; give it the extension .wav",
                 {},
                 {"x.mp3"}},
        LineCase{"new_without_extension",
                 {"new", "ten3"},
                 "",
                 1,
                 "ten3: the name has no extension (as .wav); the driver names the edit directory after it",
                 {},
                 {"ten3"}},
        LineCase{"saveas_without_extension",
                 {"saveas", "a.wav", "ten3"},
                 "",
                 1,
                 "ten3: the name has no extension",
                 {},
                 {"ten3"}},
        LineCase{"new_in_a_missing_folder",
                 {"new", "nofolder/x.wav"},
                 "",
                 1,
                 "FFD_INVALID_PATH (1): the folder nofolder does not exist"},
        LineCase{"saveas_into_a_missing_folder",
                 {"saveas", "a.wav", "nofolder/x.wav"},
                 "",
                 1,
                 "/nofolder/x.wav: FFD_INVALID_PATH (1): the folder "},
        // play -o replaces a file only when told.
        LineCase{"play_over_an_existing_file",
                 {"play", "a.wav", "-o", "b.wav"},
                 "",
                 1,
                 "b.wav: exists; give --force to replace it",
                 {"b.wav"}},
        LineCase{"play_over_an_existing_file_by_force",
                 {"play", "a.wav", "-o", "b.wav", "--force"},
                 "",
                 0,
                 "played 0.500 s (8000 bytes) from 0.000 s (0 bytes) of a.wav into b.wav"},
        LineCase{"download_length_said_what_it_is",
                 {"info", "a.wav"},
                 "",
                 0,
                 "(from the first audio byte to the end of the file, what a host transfers)"},
        // --dry-run says what would change and changes nothing.
        LineCase{
            "dry_run_delete",
            {"delete", "a.wav", "--at", "0.125", "--length", "0.25", "--dry-run"},
            "",
            0,
            "would delete 0.250 s (4000 bytes) at 0.125 s (2000 bytes) from a.wav; length would be 0.250 s (4000 "
            "bytes) (now 0.500 s (8000 bytes)); nothing was changed",
            {"a.wav"},
            {"a.DIR"},
            kA},
        LineCase{"dry_run_delete_keeps_a_pending_session",
                 {"delete", kPending, "--at", "0", "--length", "end", "--dry-run"},
                 "",
                 0,
                 "length would be 0.000 s (0 bytes) (now 0.437 s (7000 bytes))",
                 {"p.wav", "p.DIR"}},
        LineCase{
            "dry_run_insert",
            {"record", "a.wav", "--from", "b.wav", "--at", "0.25", "--dry-run"},
            "",
            0,
            "would insert 0.100 s (1600 bytes) at 0.250 s (4000 bytes) into a.wav; length would be 0.600 s (9600 "
            "bytes) (now 0.500 s (8000 bytes)); nothing was changed",
            {"a.wav"},
            {"a.DIR"},
            kA},
        LineCase{
            "dry_run_overwrite",
            {"record", "a.wav", "--at", "-0.05", "--overwrite", "--dry-run"},
            std::string(3200, 'x'),
            0,
            "would overwrite with 0.200 s (3200 bytes) at 0.450 s (7200 bytes) in a.wav; length would be 0.650 s "
            "(10400 bytes)",
            {"a.wav"},
            {"a.DIR"},
            kA},
        LineCase{"dry_run_refusal",
                 {"delete", "a.wav", "--at", "0", "--length", "1", "--dry-run"},
                 "",
                 1,
                 "runs past the end of the audio",
                 {"a.wav"},
                 {"a.DIR"},
                 kA},
        LineCase{"option_given_twice",
                 {"delete", "a.wav", "--at", "0", "--at", "1", "--length", "1b"},
                 "",
                 2,
                 "option --at given twice",
                 {"a.wav"},
                 {"a.DIR"},
                 kA}),
    [](const auto &info) { return std::string(info.param.name); });

// info --json is always an array, with an object for a file that fails;
// --json-lines gives one object per line.
TEST_F(KelwavTest, InfoJsonHasOneShape) {
  standard_folder(*this);
  // The byte 0xFF does not occur in valid UTF-8, so this name cannot be written as a JSON string
  // without loss. The output gives its bytes in hexadecimal as well.
  const std::string odd = std::string("odd\xff") + ".wav";  // not UTF-8
  std::filesystem::copy_file(file("a.wav"), file(odd));
  const ProcessResult one = ok({"info", "--json", "a.wav"});
  // Even for one file the output begins with an array, so a reader needs only one way of parsing
  // it. dir --json behaves differently and gives a bare object for one file.
  EXPECT_EQ(one.out.rfind(
                "[\n  {\n    \"file\": \"a.wav\",\n    \"file_name_bytes\": null,\n    \"error\": null", 0),
            0u)
      << one.out;
  for (const char *want : {"\"audio_samples\": 4000", "\"cue_points\": []", "\"duration_ms\": 500"})
    EXPECT_NE(one.out.find(want), std::string::npos) << want << one.out;
  const ProcessResult pending = ok({"info", "--json", kPending});
  EXPECT_NE(pending.out.find("\"status_name\": \"deleted, undoable\""), std::string::npos) << pending.out;
  // 7000 bytes play in the pending session, 3500 samples of 2 bytes. The file's own 8000 bytes
  // would give 4000.
  EXPECT_NE(pending.out.find("\"playback_samples\": 3500"), std::string::npos) << pending.out;

  const ProcessResult several = kelwav({"info", "--json-lines", "a.wav", "t.txt", odd});
  EXPECT_EQ(several.status, 1);
  // One line for each of the three files, the failed one included. A reader can match the lines to
  // the arguments by their order.
  ASSERT_EQ(lines(several.out), 3u) << several.out;
  EXPECT_EQ(several.out.rfind("{\"file\":\"a.wav\",", 0), 0u) << several.out;
  EXPECT_NE(several.out.find("{\"file\":\"t.txt\",\"file_name_bytes\":null,\"error\":\"t.txt: cannot open: "
                             "FFD_FILE_IO_ERROR (29): not a RIFF file\"}\n"),
            std::string::npos)
      << several.out;
  // The name's bytes: 6f6464 is "odd", ff the byte that is no text, and 2e776176 ".wav".
  EXPECT_NE(several.out.find("\"file_name_bytes\":\"6f6464ff2e776176\""), std::string::npos) << several.out;
  fails({"info", "--json", "--json-lines", "a.wav"}, 2, "exclude each other");
}

// A dictation with an entry of an unknown status: shown damaged, not live.
TEST_F(KelwavTest, DirShowsAnEntryOfUnknownStatusAsDamaged) {
  make_dictation("a.wav", kA);
  // One entry with status 5, start 0 and end 0x1f40 = 8000, low byte first. Its range covers the
  // audio exactly, so the status is the only thing wrong with it.
  Bytes dir = {5, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x1f, 0, 0};
  dir.resize(65536, 0);
  keltest::write_bytes(file("a.DIR"), dir);
  const ProcessResult shown = ok({"dir", "a.wav"});
  EXPECT_NE(shown.out.find("? damaged (5)"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("live ("), std::string::npos) << shown.out;
  // What a close would do is not foretold for a damaged directory, since the driver first repairs
  // or resets it.
  EXPECT_EQ(shown.out.find("closing"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("the driver repairs or resets the directory"), std::string::npos) << shown.out;
  EXPECT_NE(ok({"dir", "--json", "a.wav"}).out.find("\"state\": \"damaged\""), std::string::npos);
}

// ---- Recording while the input still arrives ------------------------------------

// kelwav running in the background with a pipe into its standard input and
// its output in files, as a recorder feeding it and a user stopping it.
class LiveKelwav {
 public:
  // Starts kelwav in a child and returns at once, with the pipe's writing end kept here. Standard
  // output and error go to files, so the child cannot block on a full pipe that nobody reads, and
  // a test can look at them while it runs. Nothing tells when kelwav is ready: a test waits with
  // eventually for something it can see in the folder.
  LiveKelwav(const std::vector<std::string> &args, const std::string &folder, bool asNobody = false) {
    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
    out_ = folder + "/live.out";
    err_ = folder + "/live.err";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      // Opened before the change of user, while the child still has the rights to create files in
      // the folder. The descriptors stay usable afterwards.
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The codes 125, 126 and 127 report a failure between fork and exec. Tests that run as
      // another user skip on them, as kelwav itself never ran.
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) _exit(126);
      if (::chdir(folder.c_str()) != 0) _exit(127);
      // The group is given up first: after setuid the process no longer has the right to change
      // its group. 65534 is the usual number of the user nobody.
      if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(125);
      setenv("TMPDIR", folder.c_str(), 1);
      // The vector borrows the strings' memory, which stays valid until execv replaces the
      // process. execv wants pointers to non-const characters but does not write through them,
      // hence the casts. The null at the end marks the end of the list.
      std::vector<char *> argv{const_cast<char *>(kKelwav.c_str())};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      // Reached only when execv fails. _exit is used because this is a forked copy of the test
      // program, whose exit handlers and test objects must not run a second time.
      _exit(127);
    }
    ::close(in[0]);
    // The parent keeps just the writing end. With the reading end closed here, a write after
    // kelwav has gone fails at once, and as SIGPIPE is ignored it comes back as an error and does
    // not end the test program.
    in_ = in[1];
    ::signal(SIGPIPE, SIG_IGN);
  }
  // For a test that returns early on a failed ASSERT. The kill keeps the wait from lasting for
  // ever, and finish collects the child so that no zombie stays. After a normal finish pid_ is -1
  // and nothing happens here.
  ~LiveKelwav() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }
  // write on a pipe may take only a part, and it blocks while the pipe is full, so the rest is
  // sent in a loop. An error ends it silently: kelwav may have stopped reading, and the test sees
  // the reason in the result of finish.
  void feed(const Bytes &b) {
    for (size_t done = 0; done < b.size();) {
      const ssize_t n = ::write(in_, b.data() + done, b.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Closing the writing end is what kelwav sees as the end of its input. May be called again, as
  // the descriptor is set to -1.
  void end_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Only meaningful before finish: afterwards pid_ is -1, which kill takes as a request to signal
  // many processes and not one.
  void signal(int sig) { ::kill(pid_, sig); }
  // The input is ended before the wait, since a recording kelwav reads until its end and would not
  // exit otherwise. The output files are read after the exit, when they are complete. Either the
  // status or the signal is filled in, depending on how the process ended.
  ProcessResult finish() {
    end_input();
    int st = 0;
    ProcessResult r;
    if (::waitpid(pid_, &st, 0) == pid_) {
      if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    }
    pid_ = -1;
    const Bytes o = keltest::read_bytes(out_), e = keltest::read_bytes(err_);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
  }

 private:
  // -1 in either field means that there is nothing left to wait for or to close.
  pid_t pid_ = -1;
  int in_ = -1;
  std::string out_, err_;
};

// Waits up to 10 s for a condition that a running kelwav brings about.
template <typename F>
bool eventually(F f) {
  // 1000 rounds of 10 ms, plus the time the condition takes. It is asked once more after the last
  // pause, so a change in that moment still counts. Polling with a generous limit keeps the tests
  // quick on a fast machine and steady on a slow one.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    ::usleep(10000);
  }
  return f();
}

// The data chunk's size as the file lies now.
int64_t data_size_now(const std::string &path) {
  // The file is read while kelwav writes it. Before a data chunk can be found the size is
  // negative, which is smaller than what the callers wait for, so they go on waiting.
  const Bytes b = keltest::read_bytes(path);
  return keltest::find_chunk_size(b, "data", nullptr);
}

TEST_F(KelwavTest, RecordWritesEachBlockAsItArrives) {
  make_dictation("f.wav", kA);
  // 0.25 s is byte 4000, the middle of kA. No input is there yet; the recording waits on the pipe.
  LiveKelwav live({"record", "f.wav", "--at", "0.25"}, dir_.path());
  live.feed(kB);
  // The audio is in the file while the pipe is still open.
  EXPECT_TRUE(eventually(
      [&] { return data_size_now(file("f.wav")) >= static_cast<int64_t>(kA.size() + kB.size()); }));
  // The edit directory exists while the recording runs, so a kill at this point would leave a
  // pending session and not lost audio.
  EXPECT_TRUE(exists("f.DIR"));
  live.feed(kB);
  const ProcessResult r = live.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("recorded 0.200 s (3200 bytes) at 0.250 s (4000 bytes)"), std::string::npos) << r.out;
  // The second block has to go behind the first, at 5600, and not at the start position again. The
  // reported length of 3200 bytes counts both.
  EXPECT_EQ(data_chunk("f.wav"), cat({slice(kA, 0, 4000), kB, kB, slice(kA, 4000, 8000)}));
  EXPECT_FALSE(exists("f.DIR"));
}

TEST_F(KelwavTest, AStopSignalKeepsWhatArrivedAndClosesTheFile) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    make_dictation("s.wav", {});
    LiveKelwav live({"record", "s.wav"}, dir_.path());
    live.feed(kA);
    live.feed(Bytes(1, 9));  // half a sample: not kept
    // Waits until the audio has reached the file before the signal is sent. A signal that came
    // earlier would find an unknown part of it read, and the amount kept could not be checked.
    ASSERT_TRUE(eventually([&] { return data_size_now(file("s.wav")) >= static_cast<int64_t>(kA.size()); }));
    live.signal(sig);
    const ProcessResult r = live.finish();
    // 128 plus the signal's number, as shells report it: 143 for SIGTERM and 130 for SIGINT.
    // kelwav exits by itself here, after closing the file, so the result holds a status and not a
    // signal.
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(std::string("kelwav record: stopped by ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                         ": kept 0.500 s (8000 bytes) of the input"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("closed in place"), std::string::npos) << r.err;
    EXPECT_EQ(data_chunk("s.wav"), kA);
    EXPECT_FALSE(exists("s.DIR"));
    // Makes room for the new of the second round.
    std::filesystem::remove(file("s.wav"));
  }
}

// A dictation another program holds open is named as in use, not as
// denied alone; one whose folder cannot take the ".DIR" says so.
TEST_F(KelwavTest, AccessDeniedNamesItsCause) {
  make_dictation("a.wav", kA);
  write_wave("b.wav", kB);
  {
    // A record without input holds the dictation open and waits. The appearance of a.DIR tells
    // that it has got that far, so the commands below really meet an open file.
    LiveKelwav holder({"record", "a.wav"}, dir_.path());
    ASSERT_TRUE(eventually([&] { return exists("a.DIR"); }));
    fails({"record", "a.wav", "--from", "b.wav"}, 1,
          "a.wav: cannot open: FFD_ERROR_ACCESS_DENIED (5): the file is in use by another program");
    fails({"delete", "a.wav", "--at", "0", "--length", "1"}, 1, "the file is in use by another program");
    // Some audio has to arrive, or the holder's recording would itself fail for want of input. 100
    // bytes are 50 whole samples.
    holder.feed(slice(kA, 0, 100));
    EXPECT_EQ(holder.finish().status, 0);
  }
  // The first half has been checked by now; the rest needs the right to change the user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run kelwav as another user";
  // A folder of root's with a file anybody may write: no ".DIR" can be made.
  std::filesystem::permissions(dir_.path(),
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  // With the file itself open to everybody, the only thing that can be denied is the making of
  // a.DIR in root's folder. The message has to name the folder and not the file.
  std::filesystem::permissions(file("a.wav"), std::filesystem::perms::all);
  std::filesystem::permissions(file("b.wav"), std::filesystem::perms::all);
  const Bytes before = keltest::read_bytes(file("a.wav"));
  LiveKelwav nobody({"record", "a.wav", "--from", "b.wav"}, dir_.path(), true);
  const ProcessResult r = nobody.finish();
  // These codes come from the child's setup and not from kelwav, so they say nothing about the
  // message under test.
  if (r.status == 125 || r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run as nobody here";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("permission denied for the folder ., where a.DIR must be made"), std::string::npos)
      << r.err;
  EXPECT_EQ(keltest::read_bytes(file("a.wav")), before);
}

// A Save As stopped while it wrote leaves an incomplete copy under the new
// name's copy form; recover removes it instead of failing on it for ever.
TEST_F(KelwavTest, RecoverRemovesTheCopyOfAnInterruptedSaveAs) {
  make_dictation("a.wav", kA);
  const std::string copy = "out.wav_" + kUuid + ".recovery";
  // The first 3000 bytes of a file of 8046: the header is whole, but the audio it announces is
  // not. There is no out.wav, which distinguishes an interrupted Save As from the interrupted
  // close of an existing dictation.
  keltest::write_bytes(file(copy), slice(keltest::read_bytes(file("a.wav")), 0, 3000));
  // Changed in the last minute, it may be a Save As still writing it.
  EXPECT_NE(ok({"recover", "."}).out.find("changed in the last minute, so it may still be written"),
            std::string::npos);
  EXPECT_TRUE(exists(copy));
  // Two minutes old, it is past the limit within which it was left alone above. Nothing else has
  // changed, so the different answer comes from the age alone.
  std::filesystem::last_write_time(file(copy),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  const ProcessResult r = ok({"recover", "."});
  EXPECT_NE(r.out.find("out.wav: not there: a Save As into it was interrupted; removed out.wav_" + kUuid +
                       ".recovery (the incomplete copy of that Save As; save again)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1 finished, 0 failed, 0 left alone, 0 in use, 1 copy removed"), std::string::npos)
      << r.out;
  EXPECT_FALSE(exists("out.wav_" + kUuid + ".recovery"));
  EXPECT_FALSE(exists("out.wav"));
  EXPECT_EQ(play_raw("a.wav"), kA);
}

// recover --clean removes what is old enough to be nobody's and lists it.
TEST_F(KelwavTest, RecoverCleanRemovesOldLeftovers) {
  namespace fs = std::filesystem;
  // Sets a file's or folder's time of last change back by h hours. It has to be the last thing
  // done to a folder, because putting a file into it renews its time.
  const auto age = [&](const std::string &name, std::chrono::hours h) {
    fs::last_write_time(file(name), fs::file_time_type::clock::now() - h);
  };
  fs::create_directories(file("d"));
  const std::string oldAside = "d/a.DIR_" + kUuid + ".unmatched",
                    newAside = "d/b.DIR_" + kUuid + ".unmatched";
  keltest::write_bytes(file(oldAside), Bytes(12, 1));
  keltest::write_bytes(file(newAside), Bytes(12, 1));
  // Old as well, but the name goes on after ".unmatched". It is a user's file that merely looks
  // similar and has to stay.
  keltest::write_bytes(file("d/notes_" + kUuid + ".unmatched.txt"), Bytes(3, 1));
  // Eight days, one more than the week after which a directory that was set aside may go. The 30
  // hours below likewise exceed the day that is allowed to temporary folders.
  age(oldAside, std::chrono::hours(24 * 8));
  age("d/notes_" + kUuid + ".unmatched.txt", std::chrono::hours(24 * 8));
  fs::create_directories(file("kelwav-tmp-Old123"));
  keltest::write_bytes(file("kelwav-tmp-Old123/x.csf"), Bytes(4, 0));
  age("kelwav-tmp-Old123", std::chrono::hours(30));
  fs::create_directories(file("kelwav-view-New123"));
  // Only d is named, yet the temporary folders beside it are looked at too, since they are
  // searched for in TMPDIR, which is the test's folder.
  const ProcessResult r = ok({"recover", "--clean", "d"});
  EXPECT_NE(r.out.find("removed d/a.DIR_" + kUuid +
                       ".unmatched (an edit directory the driver set aside over a week ago)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("kelwav-tmp-Old123 (a temporary folder of kelwav's over a day old)"),
            std::string::npos)
      << r.out;
  // Exactly two: the old directory and the old temporary folder. The checks that follow make sure
  // that the two fresh ones and the user's file are still there.
  EXPECT_NE(r.out.find("recover --clean: 2 leftovers removed"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(oldAside));
  EXPECT_FALSE(exists("kelwav-tmp-Old123"));
  EXPECT_TRUE(exists(newAside));
  EXPECT_TRUE(exists("d/notes_" + kUuid + ".unmatched.txt"));
  EXPECT_TRUE(exists("kelwav-view-New123"));
}

// A recording in progress beside others: skipped as in use, the run does
// not fail (a cron job must not alarm for it), the others are finished.
TEST_F(KelwavTest, RecoverSkipsADictationInUse) {
  make_dictation("live.wav", kA);
  make_dictation("left.wav", kA);
  ok({"session", "left.wav", "-", "--keep-open"}, "seek 0\ndelete 1000b\n");
  LiveKelwav live({"record", "live.wav"}, dir_.path());
  // Until live.DIR exists, recover could come before the recording has opened its file and would
  // find nothing in use.
  ASSERT_TRUE(eventually([&] { return exists("live.DIR"); }));
  // Run through ok, so the status has to be 0 even though one dictation was skipped.
  const ProcessResult r = ok({"recover", "."});
  EXPECT_NE(r.out.find("live.wav: in use by another program (a recording in progress?): skipped"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("left.wav: closed, rebuilt in playback order"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("recover: 1 finished, 0 failed, 0 left alone, 1 in use, 0 copies removed"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(exists("live.DIR"));
  // The recording goes on after recover has passed by. Its result, kA with kB behind it, shows
  // that the run did not disturb it.
  live.feed(kB);
  EXPECT_EQ(live.finish().status, 0);
  EXPECT_EQ(play_raw("live.wav"), cat({kA, kB}));
}

// The folders kelwav makes in TMPDIR, in the test's folder.
std::vector<std::string> temp_folders_in(const std::string &folder) {
  std::vector<std::string> found;
  // Gives bare names and not paths; a caller passes them to file(). The prefix covers each folder
  // name beginning with "kelwav-", whatever purpose follows in it.
  for (const auto &e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind("kelwav-", 0) == 0) found.push_back(e.path().filename().string());
  return found;
}

// Nothing of kelwav's stays in TMPDIR: not after a session left open (with a
// stored status in its folder), nor after SIGINT or SIGTERM outside a take.
TEST_F(KelwavTest, NothingIsLeftInTheTemporaryFolder) {
  make_dictation("a.wav", kA);
  // store writes a snapshot of the session into the temporary folder, and --keep-open ends without
  // a close, so the cleaning up cannot rely on the close.
  ok({"session", "a.wav", "-", "--keep-open"}, "seek 0\nstore\ndelete 1000b\n");
  EXPECT_EQ(temp_folders_in(dir_.path()), std::vector<std::string>{});
  ok({"play", "a.wav", "-o", "x.wav"});  // the pending session, read-only
  EXPECT_EQ(temp_folders_in(dir_.path()), std::vector<std::string>{});
  ok({"close", "a.wav"});
  // A play into a FIFO waits for a reader, with the snapshot's folder made.
  ASSERT_EQ(::mkfifo(file("out.fifo").c_str(), 0644), 0);
  // The bytes are the script "store" and "play out.fifo", one to a line. It comes from a file, so
  // the state of standard input plays no part in when the session ends.
  keltest::write_bytes(file("script.txt"), Bytes{'s', 't', 'o', 'r', 'e', '\n', 'p', 'l', 'a', 'y',
                                                 ' ', 'o', 'u', 't', '.', 'f',  'i', 'f', 'o', '\n'});
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    LiveKelwav live({"session", "a.wav", "script.txt"}, dir_.path());
    // A folder with something in it means that store has been carried out. With the signal sent
    // earlier there might be nothing to clean up, and the test would pass without having tried it.
    ASSERT_TRUE(eventually([&] {
      for (const std::string &f : temp_folders_in(dir_.path()))
        if (!std::filesystem::is_empty(file(f))) return true;
      return false;
    }));
    live.signal(sig);
    // Outside a recording kelwav is ended by the signal itself, after its cleaning up. That is the
    // difference to a stopped record, which exits with 128 plus the number.
    EXPECT_EQ(live.finish().signal, sig);
    EXPECT_EQ(temp_folders_in(dir_.path()), std::vector<std::string>{});
  }
}

// A play that fills the disk leaves no empty or partial wave file.
TEST_F(KelwavTest, APlayThatFillsTheDiskLeavesNoFile) {
  // Mounting needs root, and some containers refuse it even then, so both conditions skip the
  // test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  const std::string mnt = file("small");
  std::filesystem::create_directories(mnt);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + mnt + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small volume here";
  // Unmounts on each way out of the test, an early return included. As a local object it goes
  // before the fixture's folder is removed, which could not be deleted with a volume mounted in
  // it.
  struct Unmount {
    std::string m;
    ~Unmount() { (void)std::system(("umount '" + m + "'").c_str()); }
  } unmount{mnt};
  // 200000 bytes against a volume of 64 KiB, so the write is sure to run out of space. The
  // dictation itself lies outside the volume and only the output goes there.
  make_dictation("a.wav", audio(200000, 9));
  // The wave form has a header to write and the raw form does not. Both must remove what they had
  // written when the disk was full.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw);
    std::vector<std::string> args{"play", "a.wav", "-o", "small/out.wav"};
    if (raw) args.push_back("--raw");
    const ProcessResult r = kelwav(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err.rfind("kelwav play: small/out.wav: cannot write", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("small/out.wav"));
  }
}

// A damaged header is named with what is wrong in it, not with the code alone.
TEST_F(KelwavTest, ADamagedHeaderIsNamed) {
  make_dictation("a.wav", kA);
  const Bytes good = keltest::read_bytes(file("a.wav"));
  size_t fmtAt = 0;
  ASSERT_GE(keltest::find_chunk_size(good, "fmt ", &fmtAt), 16);
  // fmtAt points to the body of the fmt chunk, so 8 bytes less is where its header starts. A
  // header that states 10 bytes is put there with just those 10 bytes behind it, and the file ends
  // with them.
  Bytes cutFmt = slice(good, 0, fmtAt - 8);  // the chunk header, a size of 10 and 10 bytes
  keltest::put_text(cutFmt, "fmt ");
  kel_append_le32(cutFmt, 10);
  const Bytes fmtStart = slice(good, fmtAt, fmtAt + 10);
  cutFmt.insert(cutFmt.end(), fmtStart.begin(), fmtStart.end());
  Bytes otherForm = good;
  // Bytes 8 to 11 of a RIFF file name its form. Only they change, so what remains is a sound file
  // in all but its kind.
  std::memcpy(otherForm.data() + 8, "AVI ", 4);
  // Ends after the 16 bytes that a format needs, so the format can still be read and the missing
  // data chunk is the fault to report.
  Bytes noData = slice(good, 0, fmtAt + 16);
  const struct {
    const char *name;
    Bytes bytes;
    const char *text;
  } cases[] = {{"cutfmt.wav", cutFmt, "the fmt chunk is cut off: 10 bytes of the 16 a format needs"},
               {"avi.wav", otherForm, "a RIFF file of form 'AVI ', not a wave file"},
               {"nodata.wav", noData, "the file has no data chunk (the header is damaged)"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    keltest::write_bytes(file(c.name), c.bytes);
    fails({"info", c.name}, 1, c.text);
    // play has to give the same reason as info, and neither of them may repair or change the
    // damaged file, as the comparison after it shows.
    fails({"play", c.name, "-o", "x.wav"}, 1, c.text);
    EXPECT_EQ(keltest::read_bytes(file(c.name)), c.bytes);
  }
}

// A Save As into a folder the user may not write names the folder, whatever
// code the driver answers (the refused copy or its failed write).
TEST_F(KelwavTest, ASaveAsIntoAFolderThatCannotBeWrittenNamesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run kelwav as another user";
  make_dictation("a.wav", kA);
  std::filesystem::create_directories(file("ro"));
  // Nobody may reach the test's folder but not write in ro.
  std::filesystem::permissions(std::filesystem::path(dir_.path()).parent_path(),
                               std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  // The test's folder and a.wav are open to everybody while ro can be read and entered but not
  // written. That leaves the making of x.wav in ro as the one thing that can be refused.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::permissions(file("ro"),
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  std::filesystem::permissions(file("a.wav"), std::filesystem::perms::all);
  // The object is a temporary, which finish waits for before it goes away. Its input ends at once,
  // and saveas needs none.
  const ProcessResult r = LiveKelwav({"saveas", "a.wav", "ro/x.wav"}, dir_.path(), true).finish();
  if (r.status == 125 || r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run as nobody here";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("permission denied for the folder " + file("ro") + ", where x.wav must be made"),
            std::string::npos)
      << r.err;
  // A refusal for want of rights must not be taken for a file that another program holds open; the
  // driver's code alone may not tell the two apart.
  EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("ro/x.wav"));
}

// A volume that fills up during a record: what was kept, and how to finish.
TEST_F(KelwavTest, AFullVolumeDuringARecordSaysWhatWasKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  const std::string mnt = file("small");
  std::filesystem::create_directories(mnt);
  // Large enough to create the dictation and to begin the recording, too small for the 200000
  // bytes that arrive.
  if (std::system(("mount -t tmpfs -o size=96k tmpfs '" + mnt + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small volume here";
  struct Unmount {
    std::string m;
    ~Unmount() { (void)std::system(("umount '" + m + "'").c_str()); }
  } unmount{mnt};
  ok({"new", "small/f.wav", "--rate", "8000"});
  const ProcessResult r = kelwav({"record", "small/f.wav"}, std::string(200000, 'x'));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  // The one line has to give the cause and how much of the input was kept, so the user knows where
  // to take up the recording again.
  EXPECT_NE(r.err.find("no space left on the device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of the input"), std::string::npos) << r.err;
}

// A complete copy of a close that could not replace the dictation goes once
// recover has closed the dictation: nothing is left to send the user back.
TEST_F(KelwavTest, RecoverRemovesTheCopyOfAnInterruptedCloseAndNamesUnreadableFolders) {
  make_dictation("intact.wav", kA);
  ok({"session", "intact.wav", "-", "--keep-open"}, "seek 0\ndelete 1000b\n");
  make_dictation("spare.wav", kB);
  // A complete dictation with other audio gets the name of a copy of intact.wav. If it were
  // wrongly used in place of the pending session, the playback at the end would be kB.
  std::filesystem::rename(file("spare.wav"), file("intact.wav_" + kUuid + ".recovery"));
  EXPECT_NE(
      ok({"info", "intact.wav"}).out.find("Left-over copy   : ./intact.wav_" + kUuid + ".recovery (complete"),
      std::string::npos);
  const ProcessResult r = ok({"recover", "."});
  // The driver's close of the pending session takes the stale complete
  // copy with it; nothing is left alone.
  EXPECT_NE(r.out.find("intact.wav: closed, rebuilt in playback order, 0.437 s (7000 bytes)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("recover: 1 finished, 0 failed, 0 left alone, 0 in use"), std::string::npos) << r.out;
  EXPECT_FALSE(exists("intact.wav_" + kUuid + ".recovery"));
  const ProcessResult info = ok({"info", "intact.wav"});
  EXPECT_EQ(info.out.find("Left-over copy"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("recover"), std::string::npos) << info.out;
  // The deletion of the pending session is in the result, so it came from intact.DIR and not from
  // the copy.
  EXPECT_EQ(play_raw("intact.wav"), slice(kA, 1000, 8000));

  // Root reads every folder: it looks as nobody then, who may read the
  // test's folder but not the locked one.
  std::filesystem::create_directories(file("locked/inner"));
  // Without any rights for anybody the folder cannot be listed. Root is not held by permissions,
  // which is why that case runs as nobody.
  std::filesystem::permissions(file("locked"), std::filesystem::perms::none);
  ProcessResult locked;
  if (::geteuid() == 0) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    locked = LiveKelwav({"recover", "."}, dir_.path(), true).finish();
  } else {
    locked = kelwav({"recover", "."});
  }
  // Given back before the first check that could end the test, so that the folder can be removed
  // with the rest.
  std::filesystem::permissions(file("locked"), std::filesystem::perms::owner_all);
  if (locked.status >= 125) GTEST_SKIP() << "cannot run as nobody here";
  // A folder that could not be looked into may hold pending sessions, so the run cannot count as a
  // success even if nothing else went wrong.
  EXPECT_EQ(locked.status, 1) << locked.err;
  EXPECT_NE(locked.out.find("recover: could not read the folder ./locked: Permission denied"),
            std::string::npos)
      << locked.out;
  EXPECT_NE(locked.err.find("could not be read"), std::string::npos)
      << locked.err;  // the left-open session's too
}

// Progress shows on a terminal once the work takes more than a second, and
// -q keeps it away; script(1) gives kelwav a terminal for standard error.
TEST_F(KelwavTest, ProgressShowsOnATerminalUnlessQuiet) {
  const auto script = keltest::run_process({"sh", "-c", "command -v script"});
  if (script.status != 0) GTEST_SKIP() << "no script(1) here";
  make_dictation("f.wav", {});
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "plain");
    // The pause of 1.6 s takes the recording past the second after which progress appears, and
    // 3200 zero bytes, 0.2 s, follow. The pipe is only kelwav's standard input; its output streams
    // stay on the terminal. The quotes keep a program path with spaces together.
    const std::string line = std::string("(sleep 1.6; head -c 3200 /dev/zero) | '") + kKelwav + "'" +
                             (quiet ? " -q" : "") + " record f.wav";
    const ProcessResult r = kelwav_through_terminal(line);
    // Compared with !quiet, one line covers both rounds: the text must be there without -q and
    // must be missing with it.
    EXPECT_EQ(r.out.find("recording into f.wav... 00:01") != std::string::npos, !quiet) << r.out;
    EXPECT_EQ(r.out.find("\rrecorded 0.200 s") != std::string::npos, !quiet)
        << r.out;  // after the line is gone
  }
  // Two rounds of 3200 bytes each, recorded one behind the other.
  EXPECT_EQ(data_chunk("f.wav").size(), 6400u);
  // -S shows it in a pipe too, with the time left of a known total.
  make_dictation("g.wav", audio(16000, 3));
  LiveKelwav live({"-S", "record", "g.wav", "--at", "0.5"}, dir_.path());
  live.feed(audio(8000, 4));
  // Waits until progress has been written before more input follows. Otherwise the recording could
  // be over before there was anything to show.
  ASSERT_TRUE(
      eventually([&] { return exists("live.err") && !keltest::read_bytes(file("live.err")).empty(); }));
  live.feed(audio(800, 5));
  const ProcessResult shown = live.finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("\rrecording into g.wav: 00:00"), std::string::npos) << shown.err;
}

// ---- demo ---------------------------------------------------------------------

TEST_F(KelwavTest, DemoEndsWithCheckedPlayableFiles) {
  for (const char *mode : {"--tones", ""}) {  // the second uses espeak-ng when it is installed
    // The mode is also part of the folder's name, so the two runs write to "demo--tones" and
    // "demo" and do not get in each other's way.
    std::vector<std::string> args{"demo", "--out", std::string("demo") + mode};
    if (*mode) args.push_back(mode);
    const ProcessResult r = ok(args);
    EXPECT_NE(r.out.find("dictation.wav audio equals the expected edit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dictation-copy.wav audio equals the expected edit"), std::string::npos);
    EXPECT_NE(r.out.find("Done. The finished, playable files:"), std::string::npos);
    const std::string out = std::string("demo") + mode;
    // The copy was saved from the session and the dictation was closed by it. Equal data chunks
    // mean that Save As and the close arrived at the same audio by different ways.
    EXPECT_EQ(data_chunk(out + "/dictation.wav"), data_chunk(out + "/dictation-copy.wav"));
    EXPECT_FALSE(exists(out + "/dictation.DIR"));
    for (const char *step : {"== 3. Insert a correction", "== 4. Overwrite", "== 5. Delete the pause",
                             "~ deleted, undo brings it back", "== 6. Store a snapshot", "== 8. Close"})
      EXPECT_NE(r.out.find(step), std::string::npos) << step;
  }
}

}  // namespace
