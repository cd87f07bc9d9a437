// kelwav as a user runs it: every subcommand on real files through the
// driver, its output, its exit status and its one-line errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "commands.h"
#include "kel_process.h"
#include "kel_test_util.h"
#include "kel_wave_builder.h"

using keltest::Bytes;
using keltest::ProcessResult;

namespace {

const std::string kKelwav = std::string(KEL_TEST_BIN_DIR) + "/kelwav";
constexpr uint32_t kRate = 8000;  // PCM, mono, 16 bits: 16000 bytes per second

Bytes audio(size_t n, uint8_t seed) { return keltest::pattern(n, seed); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes slice(const Bytes &b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

size_t lines(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

class KelwavTest : public ::testing::Test {
 protected:
  ProcessResult kelwav(std::vector<std::string> args, const std::string &input = "",
                       std::vector<std::string> env = {}) {
    args.insert(args.begin(), kKelwav);
    env.push_back("TMPDIR=" + dir_.path());
    ProcessResult r = keltest::run_process(args, input, env, dir_.path());
    EXPECT_FALSE(keltest::sanitizer_report(r)) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    return r;
  }
  // Runs and expects success.
  ProcessResult ok(std::vector<std::string> args, const std::string &input = "", std::vector<std::string> env = {}) {
    ProcessResult r = kelwav(args, input, env);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    return r;
  }
  // Runs and expects failure with one line on standard error holding `text`.
  void fails(std::vector<std::string> args, int status, const std::string &text) {
    ProcessResult r = kelwav(args);
    EXPECT_EQ(r.status, status) << r.out;
    EXPECT_NE(r.err.find(text), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
  }
  std::string file(const std::string &name) const { return dir_.file(name); }
  bool exists(const std::string &name) const { return keltest::file_exists(file(name)); }

  // A PCM wave file as any other program writes it.
  void write_wave(const std::string &name, const Bytes &data, uint32_t rate = kRate) {
    keltest::write_bytes(file(name), keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, rate, rate * 2, 2, 16)),
                                                           keltest::chunk("data", data)}));
  }
  // A new PCM dictation holding `data`.
  void make_dictation(const std::string &name, const Bytes &data) {
    ok({"new", name, "--rate", std::to_string(kRate)});
    if (!data.empty()) ok({"record", name}, std::string(data.begin(), data.end()));
  }
  Bytes play_raw(const std::string &name) {
    ProcessResult r = ok({"play", name, "--raw", "-o", "-"});
    return Bytes(r.out.begin(), r.out.end());
  }
  Bytes data_chunk(const std::string &name) {
    const Bytes b = keltest::read_bytes(file(name));
    size_t off = 0;
    const int64_t size = keltest::find_chunk_size(b, "data", &off);
    if (size < 0) return {};
    return slice(b, off, off + static_cast<size_t>(size));
  }

  keltest::TempDir dir_;
};

// ---- Command line -------------------------------------------------------------

struct UsageCase {
  std::vector<std::string> args;
  int status;
  const char *text;
};

class UsageTest : public KelwavTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, WrongCommandLinesGiveOneMessageAndStatus) {
  fails(GetParam().args, GetParam().status, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageTest,
    ::testing::Values(UsageCase{{}, 2, "no command given"}, UsageCase{{"frobnicate"}, 2, "unknown command 'frobnicate'"},
                      UsageCase{{"info"}, 2, "missing FILE"}, UsageCase{{"info", "--bogus", "x"}, 2, "unknown option --bogus"},
                      UsageCase{{"delete", "a.wav", "--at"}, 2, "--at needs a value"},
                      UsageCase{{"delete", "a.wav", "--length", "1"}, 2, "missing --at"},
                      UsageCase{{"new", "a.wav", "--format", "vorbis"}, 2, "unknown format 'vorbis'"},
                      UsageCase{{"new", "a.wav", "--rate", "fast"}, 2, "bad rate 'fast'"},
                      UsageCase{{"saveas", "a.wav"}, 2, "missing FILE and NEWNAME"},
                      UsageCase{{"info", "missing.wav"}, 1, "missing.wav: No such file"},
                      UsageCase{{"dir", "missing.wav"}, 1, "No such file"},
                      UsageCase{{"play", "missing.wav"}, 2, "missing -o"}));

TEST_F(KelwavTest, HelpOfTheToolAndOfEveryCommand) {
  ProcessResult r = ok({"--help"});
  for (const kelwav::CommandInfo *c = kelwav::commands(); c->name; ++c) {
    EXPECT_NE(r.out.find(std::string("  ") + c->name), std::string::npos) << c->name;
    ProcessResult h = ok({c->name, "--help"});
    EXPECT_EQ(h.out.rfind(std::string("usage: kelwav ") + c->name, 0), 0u) << h.out;
    EXPECT_EQ(h.out.find("%s"), std::string::npos) << c->name;
  }
}

TEST_F(KelwavTest, AMissingDriverIsNamed) {
  keltest::write_bytes(file("a.wav"), keltest::pcm_wave(100));
  fails({"--driver", file("none.so"), "info", "a.wav"}, 1, "cannot load the driver");
}

// ---- new ----------------------------------------------------------------------

struct NewCase {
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
  EXPECT_EQ(keltest::le16(b, 20), c.tag);
  EXPECT_EQ(keltest::le16(b, 22), c.channels);
  EXPECT_EQ(keltest::le32(b, 24), c.rate);
  EXPECT_EQ(keltest::le32(b, 28), c.avg);
  EXPECT_EQ(keltest::le16(b, 32), c.blockAlign);
  const ProcessResult info = ok({"info", "--json", "n.wav"});
  EXPECT_NE(info.out.find("\"format_tag\": " + std::to_string(c.tag)), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"audio_bytes\": 0"), std::string::npos);
  EXPECT_FALSE(exists("n.DIR"));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NewTest,
    ::testing::Values(NewCase{{}, 1, 1, 16000, 2, 32000}, NewCase{{"--rate", "44100", "--channels", "2"}, 1, 2, 44100, 4, 176400},
                      NewCase{{"--format", "pcm", "--bits", "8", "--rate", "8000"}, 1, 1, 8000, 1, 8000},
                      NewCase{{"--format", "gsm", "--rate", "11025"}, 0x31, 1, 11025, 65, 2239},
                      NewCase{{"--format", "128"}, 0x11, 1, 8000, 256, 4055},
                      NewCase{{"--format", "alaw"}, 0x06, 1, 8000, 1, 8000},
                      NewCase{{"--format", "speex", "--rate", "8000"}, 0x7258, 1, 8000, 103, 2575}));

TEST_F(KelwavTest, NewRefusesWhatTheDriverRefuses) {
  make_dictation("a.wav", {});
  const Bytes before = keltest::read_bytes(file("a.wav"));
  fails({"new", "a.wav"}, 1, "FFD_FILE_ALREADY_EXISTS (7)");
  EXPECT_EQ(keltest::read_bytes(file("a.wav")), before);
  fails({"new", "b.wav", "--format", "mp3"}, 1, "FFD_INVALID_FORMATTAG (35)");
  fails({"new", "c.wav", "--channels", "3"}, 1, "FFD_INVALID_CHANNELS (36)");
  fails({"new", "d.wav", "--bits", "12"}, 1, "FFD_INVALID_BITS_PER_SAMPLE (37)");
  for (const char *n : {"b.wav", "c.wav", "d.wav"}) EXPECT_FALSE(exists(n)) << n;
}

// ---- info ---------------------------------------------------------------------

TEST_F(KelwavTest, InfoDescribesAWaveFileNoDictationProgramWrote) {
  Bytes list;
  keltest::put_text(list, "INFO");
  for (const auto &c : {keltest::chunk("INAM", Bytes{'M', 'e', 'e', 't', 'i', 'n', 'g', 0}),
                        keltest::chunk("IART", Bytes{'D', 'r', ' ', 'X', 0})})
    list.insert(list.end(), c.begin(), c.end());
  Bytes cue;
  keltest::put32(cue, 3);
  cue.resize(4 + 3 * 24, 0);
  keltest::write_bytes(file("other.wav"),
                       keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(1, 1, kRate, 16000, 2, 16)),
                                              keltest::chunk("data", audio(1000, 3)), keltest::chunk("LIST", list),
                                              keltest::chunk("cue ", cue)}));
  const ProcessResult r = ok({"info", "other.wav"});
  for (const char *want : {"Format           : 1 PCM", "Sample rate      : 8000 Hz", "Block alignment  : 2 bytes",
                           "Duration         : 00:00:00.062 (0.062 s)", "Audio bytes      : 1000",
                           "LIST INFO        : INAM \"Meeting\"", "IART \"Dr X\"", "Cue points       : 3",
                           "Encrypted form   : no (form type WAVE)", "        1046          34  LIST INFO",
                           "Download length  : 1126 bytes", "Pending session  : none"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  const ProcessResult j = ok({"info", "--json", "other.wav"});
  for (const char *want : {"\"cue_points\": 3", "\"audio_bytes\": 1000", "\"download_length\": 1126",
                           "\"duration_ms\": 62", "\"pending_session\": null", "\"text\": \"Meeting\""})
    EXPECT_NE(j.out.find(want), std::string::npos) << want << "\n" << j.out;
  EXPECT_EQ(keltest::read_bytes(file("other.wav")).size(), 1172u);  // opened read-only: unchanged
  const ProcessResult dir = ok({"dir", "other.wav"});
  EXPECT_NE(dir.out.find("no pending edit session: the audio is the data chunk in file order"), std::string::npos);
  EXPECT_NE(dir.out.find("|  1000 bytes"), std::string::npos) << dir.out;
}

struct RefusedCase {
  const char *name;
  Bytes file;
  const char *text;
  bool rawWorks;
};

class InfoRefusedTest : public KelwavTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(InfoRefusedTest, NamesTheDriversResult) {
  const RefusedCase &c = GetParam();
  keltest::write_bytes(file("x.wav"), c.file);
  fails({"info", "x.wav"}, 1, c.text);
  const ProcessResult raw = kelwav({"info", "--raw", "x.wav"});
  EXPECT_EQ(raw.status, c.rawWorks ? 0 : 1) << raw.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, InfoRefusedTest,
    ::testing::Values(
        RefusedCase{"not_riff", Bytes(100, 'x'), "FFD_FILE_IO_ERROR (29)", false},
        RefusedCase{"short_fmt",
                    keltest::riff("WAVE", {keltest::chunk("fmt ", Bytes(15, 1)), keltest::chunk("data", Bytes(10, 0))}),
                    "FFD_INVALID_FORMAT (26)", true},
        RefusedCase{"ms_adpcm",
                    keltest::riff("WAVE", {keltest::chunk("fmt ", keltest::fmt_body(2, 1, 8000, 4096, 256, 4)),
                                           keltest::chunk("data", Bytes(512, 0))}),
                    "FFD_INVALID_FORMATTAG (35)", true},
        RefusedCase{"encrypted_without_key", keltest::pcm_wave(100, "ZOVU"), "give its value with --key", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KelwavTest, InfoGoesOnAfterAFileItCannotRead) {
  keltest::write_bytes(file("good.wav"), keltest::pcm_wave(200));
  keltest::write_bytes(file("bad.wav"), Bytes(10, 0));
  const ProcessResult r = kelwav({"info", "--json", "good.wav", "bad.wav", "good.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("bad.wav"), std::string::npos);
  EXPECT_EQ(r.out.front(), '[');
  size_t objects = 0;
  for (size_t p = 0; (p = r.out.find("\"file\": \"good.wav\"", p)) != std::string::npos; ++p) ++objects;
  EXPECT_EQ(objects, 2u) << r.out;
}

// ---- record, delete, play --------------------------------------------------------

struct EditCase {
  const char *name;
  std::vector<std::vector<std::string>> steps;  // after "a.wav" holds A (8000 bytes)
  Bytes expected;
};

const Bytes kA = audio(8000, 1);
const Bytes kB = audio(1600, 50);

class EditTest : public KelwavTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditTest, PlaysAndFinishesInTheEditedOrder) {
  write_wave("b.wav", kB);
  make_dictation("a.wav", kA);
  for (auto args : GetParam().steps) ok(args);
  EXPECT_EQ(play_raw("a.wav"), GetParam().expected);
  EXPECT_EQ(data_chunk("a.wav"), GetParam().expected);  // closed and rebuilt: file order is playback order
  EXPECT_FALSE(exists("a.DIR"));
}

INSTANTIATE_TEST_SUITE_P(
    Edits, EditTest,
    ::testing::Values(
        EditCase{"append", {{"record", "a.wav", "--from", "b.wav"}}, cat({kA, kB})},
        EditCase{"insert", {{"record", "a.wav", "--from", "b.wav", "--at", "250ms"}},
                 cat({slice(kA, 0, 4000), kB, slice(kA, 4000, 8000)})},
        EditCase{"insert_at_start", {{"record", "a.wav", "--from", "b.wav", "--at", "start"}}, cat({kB, kA})},
        EditCase{"overwrite", {{"record", "a.wav", "--from", "b.wav", "--at", "0.1s", "--overwrite"}},
                 cat({slice(kA, 0, 1600), kB, slice(kA, 3200, 8000)})},
        EditCase{"overwrite_past_end", {{"record", "a.wav", "--from", "b.wav", "--at", "7001", "--overwrite"}},
                 cat({slice(kA, 0, 7000), kB})},
        EditCase{"delete", {{"delete", "a.wav", "--at", "1000", "--length", "3001"}},
                 cat({slice(kA, 0, 1000), slice(kA, 4000, 8000)})},
        EditCase{"delete_beyond_end", {{"delete", "a.wav", "--at", "6000", "--length", "1s"}}, slice(kA, 0, 6000)},
        EditCase{"small_blocks", {{"record", "a.wav", "--from", "b.wav", "--at", "2000", "--block", "20"}},
                 cat({slice(kA, 0, 2000), kB, slice(kA, 2000, 8000)})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KelwavTest, RecordRefusesAudioOfAnotherFormat) {
  make_dictation("a.wav", kA);
  write_wave("fast.wav", kB, 16000);
  fails({"record", "a.wav", "--from", "fast.wav"}, 1, "convert it first");
  EXPECT_EQ(play_raw("a.wav"), kA);
}

TEST_F(KelwavTest, RecordLeavesOutAPartialBlock) {
  make_dictation("a.wav", {});
  const ProcessResult r = ok({"record", "a.wav"}, std::string(1001, 'x'));
  EXPECT_NE(r.err.find("1 trailing bytes are not a whole 2-byte block"), std::string::npos) << r.err;
  EXPECT_EQ(play_raw("a.wav").size(), 1000u);
}

TEST_F(KelwavTest, PlayWritesAWaveFileOfTheDictationsFormat) {
  make_dictation("a.wav", kA);
  ok({"play", "a.wav", "-o", "out.wav", "--from", "100ms", "--length", "50ms"});
  const Bytes out = keltest::read_bytes(file("out.wav"));
  ASSERT_GE(out.size(), 44u);
  EXPECT_EQ(keltest::fourcc(out, 0), "RIFF");
  EXPECT_EQ(keltest::le32(out, 4), out.size() - 8);
  EXPECT_EQ(keltest::le32(out, 24), kRate);
  EXPECT_EQ(data_chunk("out.wav"), slice(kA, 1600, 2400));
  const ProcessResult toStdout = ok({"play", "a.wav", "-o", "-"});
  EXPECT_EQ(toStdout.out.substr(0, 4), "RIFF");
  EXPECT_EQ(toStdout.out.size(), 46u + kA.size());  // fmt of 18 bytes, as the driver stores it
}

// ---- saveas ---------------------------------------------------------------------

TEST_F(KelwavTest, SaveAsWritesTheAudioUnderANewNameOnly) {
  make_dictation("a.wav", kA);
  ok({"delete", "a.wav", "--at", "0", "--length", "2000"});
  ok({"saveas", "a.wav", "copy.wav"});
  EXPECT_EQ(data_chunk("copy.wav"), slice(kA, 2000, 8000));
  fails({"saveas", "a.wav", "copy.wav"}, 1, "FFD_FILE_ALREADY_EXISTS (7)");
  fails({"saveas", "a.wav", "noextension"}, 1, "FFD_INVALID_PATH (1)");
  fails({"saveas", "missing.wav", "x.wav"}, 1, "No such file");
  EXPECT_FALSE(exists("noextension"));
}

// ---- session, pending sessions, close ------------------------------------------------

TEST_F(KelwavTest, SessionRunsAScriptAndShowsEveryStep) {
  write_wave("b.wav", kB);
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
  const ProcessResult r = ok({"session", "s.wav", "-", "--format", "pcm", "--rate", "8000"}, script);
  EXPECT_NE(r.out.find("[3] write b.wav\n    inserted 1600 (0.100 s)\n    -> FFD_NOERROR (0)\n    position 5600 (0.350 s), length 9600"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("~ deleted, undo brings it back"), std::string::npos);
  EXPECT_NE(r.out.find("[9] restore\n    -> FFD_NOERROR (0)\n    position 0 (0.000 s), length 9600 (0.600 s)"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("restored from the snapshot"), std::string::npos);
  EXPECT_NE(r.out.find("s.wav: closed, rebuilt in playback order"), std::string::npos);
  const Bytes result = data_chunk("s.wav");
  ASSERT_EQ(result.size(), 9600u);
  EXPECT_EQ(slice(result, 4000, 5600), kB);
  EXPECT_EQ(data_chunk("saved copy.wav"), result);
  EXPECT_EQ(data_chunk("played.wav"), result);
  EXPECT_FALSE(exists("s.DIR"));
}

TEST_F(KelwavTest, SessionStopsAtTheFirstFailureUnlessToldToGoOn) {
  make_dictation("a.wav", kA);
  const std::string script = "undo\ndelete 1000\n";
  ProcessResult r = kelwav({"session", "a.wav", "-"}, script);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("script line 1 (undo): undo: FFD_NOTHING_TO_UNDO (24)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[2]"), std::string::npos);
  EXPECT_EQ(play_raw("a.wav"), kA);
  r = kelwav({"session", "a.wav", "-", "--keep-going", "--no-picture"}, script);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[2] delete 1000\n    -> FFD_NOERROR (0)"), std::string::npos) << r.out;
  EXPECT_EQ(play_raw("a.wav"), slice(kA, 1000, 8000));
}

TEST_F(KelwavTest, SessionScriptErrorsComeBeforeAnyStep) {
  const struct {
    const char *script, *text;
  } cases[] = {{"seek 0\nbogus 1\n", "script line 2: unknown operation 'bogus'"},
               {"delete\n", "script line 1: 'delete' takes 1 argument(s)"},
               {"saveas \"open\n", "script line 1: unterminated quote"}};
  for (const auto &c : cases) {
    const ProcessResult r = kelwav({"session", "new.wav", "-", "--format", "pcm"}, c.script);
    EXPECT_EQ(r.status, 2) << c.script;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_FALSE(exists("new.wav"));
  }
  fails({"session", "none.wav", "-"}, 1, "give --format to create it");
}

TEST_F(KelwavTest, APendingSessionIsShownPlayedSavedAndClosed) {
  make_dictation("a.wav", kA);
  write_wave("b.wav", kB);
  ok({"session", "a.wav", "-", "--keep-open"}, "seek 1000\nwrite b.wav\nseek 0\ndelete 500\n");
  ASSERT_TRUE(exists("a.DIR"));
  const Bytes edited = cat({slice(kA, 500, 1000), kB, slice(kA, 1000, 8000)});
  const Bytes fileBefore = keltest::read_bytes(file("a.wav"));

  const ProcessResult info = ok({"info", "a.wav"});
  EXPECT_NE(info.out.find("Pending session  : yes"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("plays " + std::to_string(edited.size()) + " bytes"), std::string::npos) << info.out;
  const ProcessResult dir = ok({"dir", "a.wav"});
  EXPECT_NE(dir.out.find("(pending session)"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("closing rebuilds the file in playback order"), std::string::npos);
  EXPECT_NE(dir.out.find("deleted, undoable (11)"), std::string::npos) << dir.out;
  const ProcessResult dirJson = ok({"dir", "--json", "a.wav"});
  EXPECT_NE(dirJson.out.find("\"pending_session\": true"), std::string::npos);
  EXPECT_NE(dirJson.out.find("\"playback_bytes\": " + std::to_string(edited.size())), std::string::npos);

  EXPECT_EQ(play_raw("a.wav"), edited);
  ok({"saveas", "a.wav", "copy.wav"});
  EXPECT_EQ(data_chunk("copy.wav"), edited);
  EXPECT_TRUE(exists("a.DIR"));  // looking at it does not finish it
  EXPECT_EQ(keltest::read_bytes(file("a.wav")), fileBefore);

  const ProcessResult closed = ok({"close", "a.wav"});
  EXPECT_NE(closed.out.find("closed, rebuilt in playback order"), std::string::npos) << closed.out;
  EXPECT_FALSE(exists("a.DIR"));
  EXPECT_EQ(data_chunk("a.wav"), edited);
  EXPECT_NE(ok({"close", "a.wav"}).out.find("no pending edit session"), std::string::npos);
}

TEST_F(KelwavTest, RecoverFinishesEveryPendingSessionItFinds) {
  std::filesystem::create_directories(file("d/sub"));
  write_wave("b.wav", kB);
  make_dictation("d/one.wav", kA);
  make_dictation("d/sub/two.wav", kA);
  make_dictation("d/clean.wav", kA);
  ok({"session", "d/one.wav", "-", "--keep-open"}, "seek 0\ndelete 1000\n");
  ok({"session", "d/sub/two.wav", "-", "--keep-open"}, "seek end\nwrite b.wav\n");
  const ProcessResult r = ok({"recover", "d"});
  EXPECT_NE(r.out.find("[1/2] d/one.wav: closed, rebuilt in playback order"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[2/2] d/sub/two.wav: closed in place"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("recover: 2 finished, 0 failed, 0 left alone"), std::string::npos) << r.out;
  EXPECT_EQ(data_chunk("d/one.wav"), slice(kA, 1000, 8000));
  EXPECT_EQ(data_chunk("d/sub/two.wav"), cat({kA, kB}));
  EXPECT_FALSE(exists("d/one.DIR"));
  EXPECT_FALSE(exists("d/sub/two.DIR"));
  EXPECT_NE(ok({"recover", "d"}).out.find("no pending sessions found"), std::string::npos);
}

TEST_F(KelwavTest, RecoverRestoresACompleteCopyAndLeavesAnIncompleteOneAlone) {
  const std::string uuid = "0b2c3d4e-1111-2222-3333-444455556666";
  make_dictation("gone.wav", kA);
  std::filesystem::rename(file("gone.wav"), file("gone.wav_" + uuid + ".recovery"));
  keltest::write_bytes(file("gone.DIR"), Bytes(24, 1));  // stale, from before the rebuild
  make_dictation("intact.wav", kB);
  keltest::write_bytes(file("intact.wav_" + uuid + ".recovery"), Bytes(30, 0));
  const ProcessResult r = ok({"recover", "."});
  EXPECT_NE(r.out.find("gone.wav: restored by the driver from the rebuild's copy, closed in place"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("left alone: intact.wav_" + uuid + ".recovery"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 finished, 0 failed, 1 left alone"), std::string::npos) << r.out;
  EXPECT_EQ(play_raw("gone.wav"), kA);
  EXPECT_FALSE(exists("gone.DIR"));
  EXPECT_TRUE(exists("intact.wav_" + uuid + ".recovery"));
}

// A backup with the dictation's name beside it does not take the session
// of the dictation that an interrupted rebuild deleted; naming the missing
// dictation itself restores it too.
TEST_F(KelwavTest, RecoverRestoresTheDictationTheCopiesNameNotAFileWithItsName) {
  const std::string uuid = "0b2c3d4e-1111-2222-3333-444455556666";
  write_wave("b.wav", kB);
  for (const bool byFolder : {true, false}) {
    SCOPED_TRACE(byFolder ? "recover ." : "recover memo.wav");
    make_dictation("memo.bak", kB);
    make_dictation("memo.wav", kA);
    std::filesystem::rename(file("memo.wav"), file("memo.wav_" + uuid + ".recovery"));
    keltest::write_bytes(file("memo.DIR"), Bytes(24, 1));  // stale, from before the rebuild
    const Bytes backup = keltest::read_bytes(file("memo.bak"));
    const ProcessResult r = ok({"recover", byFolder ? "." : "memo.wav"});
    EXPECT_NE(r.out.find("memo.wav: restored by the driver from the rebuild's copy"), std::string::npos) << r.out;
    EXPECT_EQ(play_raw("memo.wav"), kA);
    EXPECT_EQ(keltest::read_bytes(file("memo.bak")), backup) << "the backup was left alone";
    std::filesystem::remove(file("memo.wav"));
    std::filesystem::remove(file("memo.bak"));
  }
}

// a.wav and a.dss share a.DIR: working on one must not take or destroy the
// other's pending edits.
TEST_F(KelwavTest, AFileWhoseEditDirectoryBelongsToAnotherIsRefused) {
  make_dictation("a.wav", kA);
  ok({"session", "a.wav", "-", "--keep-open"}, "seek 0\ndelete 1000\n");
  const Bytes pending = keltest::read_bytes(file("a.DIR"));
  std::filesystem::copy_file(file("a.wav"), file("a.dss"));
  write_wave("b.wav", kB);
  const std::vector<std::vector<std::string>> commands = {
      {"new", "a.mp3"},
      {"record", "a.dss", "--from", "b.wav"},
      {"delete", "a.dss", "--at", "0", "--length", "100"},
      {"close", "a.dss"},
      {"session", "a.dss", "-"}};
  for (const auto &c : commands) {
    SCOPED_TRACE(c[0]);
    const ProcessResult r = kelwav(c, "seek 0\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("may hold the pending edits of"), std::string::npos) << r.err;
    EXPECT_EQ(keltest::read_bytes(file("a.DIR")), pending);
  }
  EXPECT_FALSE(exists("a.mp3"));
  std::filesystem::remove(file("a.dss"));

  // Files beside it that are no dictations (a transcript, the raw audio
  // played out) own no edit directory: nothing is refused for them.
  keltest::write_bytes(file("a.txt"), Bytes{'n', 'o', 't', 'e', 's'});
  ok({"play", "a.wav", "--raw", "-o", "a.pcm"});
  EXPECT_EQ(play_raw("a.wav"), slice(kA, 1000, 8000)) << "the session is still a.wav's";
  ok({"record", "a.wav", "--from", "b.wav"});
  EXPECT_EQ(data_chunk("a.wav"), cat({slice(kA, 1000, 8000), kB}));
}

// Playing into the dictation itself or its directory would destroy what is
// read.
TEST_F(KelwavTest, PlayRefusesToWriteOverTheDictation) {
  make_dictation("a.wav", kA);
  ok({"session", "a.wav", "-", "--keep-open"}, "seek 0\ndelete 1000\n");
  const Bytes wave = keltest::read_bytes(file("a.wav")), dir = keltest::read_bytes(file("a.DIR"));
  for (const std::string out : {"a.wav", "./a.wav", "a.DIR"}) {
    SCOPED_TRACE(out);
    const ProcessResult r = kelwav({"play", "a.wav", "-o", out});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(keltest::read_bytes(file("a.wav")), wave);
    EXPECT_EQ(keltest::read_bytes(file("a.DIR")), dir);
  }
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
  for (const uint32_t end : {4000u, 4000u}) {
    const Bytes e = {1, 0, 0, 0, 0, 0, 0, 0, uint8_t(end), uint8_t(end >> 8), 0, 0};
    dir.insert(dir.end(), e.begin(), e.end());
  }
  dir.resize(65536, 0);
  keltest::write_bytes(file("a.DIR"), dir);
  const ProcessResult shown = ok({"dir", "a.wav"});
  EXPECT_NE(shown.out.find("overlap or leave gaps"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("closing rebuilds"), std::string::npos) << shown.out;
  const ProcessResult closed = ok({"close", "a.wav"});
  EXPECT_EQ(closed.out.find("rebuilt"), std::string::npos) << closed.out;
  EXPECT_EQ(data_chunk("a.wav"), kA);
}

TEST_F(KelwavTest, RecoverReportsAFileTheDriverRefuses) {
  keltest::write_bytes(file("junk.wav"), Bytes(50, 'j'));
  keltest::write_bytes(file("junk.DIR"), Bytes(24, 1));
  const ProcessResult r = kelwav({"recover", "junk.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[1/1] junk.wav: failed: junk.wav: cannot open: FFD_FILE_IO_ERROR (29)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("0 finished, 1 failed"), std::string::npos);
}

// ---- trace and encrypted form ------------------------------------------------------

TEST_F(KelwavTest, VerboseTurnsTheDriversTraceOn) {
  make_dictation("a.wav", kA);
  const ProcessResult quiet = ok({"info", "a.wav"});
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
  const ProcessResult loud = ok({"-v", "info", "a.wav"});
  EXPECT_NE(loud.err.find("DUVUREVI.DLL"), std::string::npos);
  EXPECT_NE(loud.err.find("FFDCreateFile"), std::string::npos);
  const ProcessResult toFile = ok({"info", "a.wav", "--trace", "t.log"});
  EXPECT_TRUE(toFile.err.empty());
  EXPECT_GT(keltest::read_bytes(file("t.log")).size(), 100u);
}

TEST_F(KelwavTest, TheKeyMakesAndOpensEncryptedFiles) {
  ok({"--key", "7", "new", "e.wav", "--rate", "8000"});
  ok({"--key", "7", "record", "e.wav"}, std::string(kB.begin(), kB.end()));
  EXPECT_EQ(keltest::fourcc(keltest::read_bytes(file("e.wav")), 8), "ZOVU");
  Bytes stored = kB;
  for (auto &x : stored) x ^= 7;
  EXPECT_EQ(data_chunk("e.wav"), stored);
  fails({"info", "e.wav"}, 1, "--key");
  EXPECT_NE(ok({"--key", "7", "info", "e.wav"}).out.find("Encrypted form   : yes"), std::string::npos);
  const ProcessResult played = ok({"--key", "7", "play", "e.wav", "--raw", "-o", "-"});
  EXPECT_EQ(Bytes(played.out.begin(), played.out.end()), kB);
  fails({"--key", "1000", "info", "e.wav"}, 2, "bad key");
}

// ---- demo ---------------------------------------------------------------------

TEST_F(KelwavTest, DemoEndsWithCheckedPlayableFiles) {
  for (const char *mode : {"--tones", ""}) {  // the second uses espeak-ng when it is installed
    std::vector<std::string> args{"demo", "--out", std::string("demo") + mode};
    if (*mode) args.push_back(mode);
    const ProcessResult r = ok(args);
    EXPECT_NE(r.out.find("dictation.wav audio equals the expected edit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dictation-copy.wav audio equals the expected edit"), std::string::npos);
    EXPECT_NE(r.out.find("Done. The finished, playable files:"), std::string::npos);
    const std::string out = std::string("demo") + mode;
    EXPECT_EQ(data_chunk(out + "/dictation.wav"), data_chunk(out + "/dictation-copy.wav"));
    EXPECT_FALSE(exists(out + "/dictation.DIR"));
    for (const char *step : {"== 3. Insert a correction", "== 4. Overwrite", "== 5. Delete the pause",
                             "~ deleted, undo brings it back", "== 6. Store a snapshot", "== 8. Close"})
      EXPECT_NE(r.out.find(step), std::string::npos) << step;
  }
}

}  // namespace
