// The subcommands' table and help texts.
#include <cstdio>
#include <string>

#include "commands.h"
#include "formats.h"

namespace kelwav {

namespace {

// Keeps the table of subcommands and prints the help from it. The dispatcher in run() walks the
// table through commands() to find what to start, and the help functions walk the same table, so
// one entry both starts and describes a command. The long texts are constants, and some of them
// are printf formats whose %s is filled at print time: this one by command_list(), a command's
// usage by the format list or the position help. A literal percent sign in such a format has to be
// doubled.
const char kToolHelp[] =
    "usage: kelwav [-v | --trace FILE] [-q | -S] [--driver LIB] [--key N] COMMAND [ARGS]\n"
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
    "                   files are made encrypted, encrypted files can be opened.\n"
    "                   The form holds nothing to check a key against: a wrong\n"
    "                   key opens the file and plays noise\n"
    "  -q, --quiet      no progress and no lines but errors and what a command\n"
    "                   is asked to show (info, dir, session)\n"
    "  -S, --show-progress\n"
    "                   the progress line of long work ([hh:]mm:ss, with the\n"
    "                   time left) also when standard error is no terminal\n"
    "  -h, --help       this help; 'kelwav help COMMAND' or 'kelwav COMMAND --help'\n"
    "                   for one command; 'man kelwav' for the manual\n"
    "  --version        the versions of kelwav and of the driver it loads\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 wrong command line, 130 and 143 a\n"
    "record ended by SIGINT or SIGTERM.\n";

// Goes in for the %s of the usages of record, delete, play and session, so the rules for positions
// are written once. It is passed to printf as an argument, not as the format, so a percent sign
// here would print as it stands.
const char kPositionHelp[] =
    "Positions and lengths are written as sox writes them, rounded down to whole\n"
    "blocks of the format:\n"
    "  2.5, 90       seconds (a bare number is seconds)\n"
    "  1:30.5        [[hh:]mm:]ss[.frac]\n"
    "  1500ms        milliseconds\n"
    "  8000s         samples (of every channel at once), as in sox\n"
    "  4000b         bytes\n"
    "A position may be 'start', 'end', -AMOUNT back from the end (-0:05) or\n"
    "=AMOUNT from the start, as sox's trim takes them; a length 'end' is all\n"
    "that is left.\n"
    "A position or length past the end is refused, never clamped.\n"
    "Times of IMA ADPCM and GSM 6.10 follow their samples per block and block\n"
    "size, not the byte rate their format record states (ffmpeg's IMA ADPCM\n"
    "states 16000 bytes a second where the coding gives about 4055).\n";

// The order here is the order of the list in the tool's help. A usage may hold at most one %s,
// because print_command_help passes a single argument; a usage with %s is a printf format, one
// without is written as it is. Loops over the table stop at the entry with the null name, so a new
// command must stand before it or it is neither found nor listed.
const CommandInfo kCommands[] = {
    {"info", cmd_info, "format, length, chunks and side files of dictations",
     "usage: kelwav info [--json | --json-lines | -D | -s | -r | -c] [--raw] FILE...\n"
     "\n"
     "Shows what the driver reports about each FILE (format code and name,\n"
     "format tag, channels, rate, bits, block alignment, bytes per second,\n"
     "duration, audio bytes, size of the finished file, download length) and\n"
     "its raw layout: form type (ZOVU is the encrypted form), every chunk with\n"
     "offset and size, the LIST INFO texts, the cue points, and a pending edit\n"
     "session (a .DIR beside the file) with its entries and playback length.\n"
     "A data chunk that claims more bytes than the file holds is named: cut\n"
     "short (a copy or download that stopped), with how much is missing, or a\n"
     "streamed header (sizes a writer to a pipe left unset); the duration is\n"
     "what plays, the bytes that are there. A stated byte rate that disagrees\n"
     "with the blocks of IMA ADPCM or GSM 6.10 is shown with the one they give.\n"
     "The file is opened read-only; nothing is changed.\n"
     "\n"
     "  --json         a JSON array of one object per file, always with the same\n"
     "                 fields (null where unknown); a file that cannot be read\n"
     "                 gets an object with file, file_name_bytes and error\n"
     "  --json-lines   the same objects, one per line\n"
     "  -D             the duration in seconds alone, one line per file (as soxi)\n"
     "  -s             the count of samples alone\n"
     "  -r             the sample rate alone\n"
     "  -c             the count of channels alone\n"
     "  --raw          the raw layout only, without the driver (for damaged files)\n"},
    {"dir", cmd_dir, "the edit directory, entry by entry, with a picture",
     "usage: kelwav dir [--json | --json-lines] [--width N] [--svg OUT.svg] [--png OUT.png] FILE...\n"
     "\n"
     "Shows the edit directory of each FILE: the .DIR of a pending session, or the\n"
     "whole data chunk in file order when none is pending. Each entry is a range\n"
     "of the data chunk; live ranges play in entry order, deleted ones do not.\n"
     "The picture shows the data chunk in file order and the audio in playback\n"
     "order on one scale: letters A, B, ... are the live ranges in playback\n"
     "order, '-' deleted ranges, '~' the last deletion (undo brings it back).\n"
     "\n"
     "  --json        the entries as a JSON object (an array of them for several\n"
     "                files)\n"
     "  --json-lines  the same objects, one per line\n"
     "  --width N     width of the picture in columns (default 64)\n"
     "  --svg OUT     also draw the picture of one FILE as SVG: the waveform in\n"
     "                playback order and the data chunk in file order, coloured\n"
     "                by recording\n"
     "  --png OUT     the same as PNG (needs rsvg-convert: apt-get install librsvg2-bin)\n"},
    {"new", cmd_new, "create an empty dictation",
     "usage: kelwav new FILE [--format CODE] [--rate HZ] [--channels N] [--bits N]\n"
     "                       [--block-align N]\n"
     "\n"
     "Creates FILE, an empty dictation, and closes it. CODE is a number or a\n"
     "name; default pcm (16000 Hz, 1 channel, 16 bits). The driver derives the\n"
     "fixed codings' parameters itself; --rate matters for pcm, gsm, celp and\n"
     "c131, the others for pcm and speex.\n"
     "\n"
     "Format codes that new files can have:\n"
     "%s"},
    {"record", cmd_record, "append, insert or overwrite audio",
     "usage: kelwav record FILE [--from WAV|-] [--at POS] [--overwrite] [--block LEN]\n"
     "                          [--dry-run]\n"
     "\n"
     "Records audio into FILE in blocks (--block, default 20 ms, at most 10 s of\n"
     "audio), as a recorder does, and closes it. The audio is the data chunk of\n"
     "WAV, or raw bytes from standard input ('-', the default), each block\n"
     "written as it arrives. WAV must have the dictation's coding (that of an\n"
     "extensible record's sub-format), channels, rate, bits, block size and\n"
     "samples per block; its byte rate may differ. A WAV that differs is\n"
     "refused with the fields named. Without --at the audio is appended; with\n"
     "--at it is inserted at POS (up to the end), or with --overwrite written\n"
     "over the audio from POS on. SIGINT (Ctrl-C) or SIGTERM ends the take:\n"
     "what arrived is kept, the file is closed, and the exit status is 130 or\n"
     "143. Input that holds no whole block is an error.\n"
     "--dry-run reads the input and says what would change, changing nothing.\n"
     "\n"
     "%s"},
    {"delete", cmd_delete, "delete audio",
     "usage: kelwav delete FILE --at POS --length LEN [--dry-run]\n"
     "\n"
     "Deletes LEN of audio from POS on and closes the file, which rebuilds it.\n"
     "--dry-run says what would be deleted and the length after, changing\n"
     "nothing.\n"
     "\n"
     "%s"},
    {"play", cmd_play, "the audio in playback order into a wave file",
     "usage: kelwav play FILE -o OUT.wav|- [--force] [--from POS] [--length LEN] [--raw]\n"
     "\n"
     "Reads the audio of FILE in playback order through the driver and writes it\n"
     "as a wave file (or, with --raw, the bytes alone) to OUT or to standard\n"
     "output. A pending edit session is played as edited, through a read-only\n"
     "opening that leaves it pending. Encrypted files are written decoded. OUT\n"
     "is not replaced when it exists unless --force (-f) is given; an OUT that\n"
     "cannot be written whole (a full disk) is removed again.\n"
     "\n"
     "%s"},
    {"saveas", cmd_saveas, "save the audio as a new file",
     "usage: kelwav saveas FILE NEWNAME\n"
     "\n"
     "Writes the audio of FILE in playback order into the new dictation NEWNAME\n"
     "(relative to the current folder; it must have an extension and must not\n"
     "exist). FILE is not changed; a pending session is saved as edited.\n"},
    {"close", cmd_close, "finish pending edit sessions",
     "usage: kelwav close FILE...\n"
     "\n"
     "Finishes the pending edit session of each FILE (a .DIR beside it, left by\n"
     "a program that did not close the file): the driver takes the directory\n"
     "up, rebuilds the file in playback order when needed, writes its closing\n"
     "chunks and deletes the .DIR.\n"},
    {"recover", cmd_recover, "finish every pending session found",
     "usage: kelwav recover [--clean] DIR|FILE...\n"
     "\n"
     "Looks in each DIR (with its subfolders) and at each FILE for pending edit\n"
     "sessions and finishes them, one progress line per dictation and a summary\n"
     "of what was finished, failed, left alone, in use and removed.\n"
     "A dictation that an interrupted rebuild deleted is restored by the driver\n"
     "from its complete .recovery copy. The .recovery copies beside a dictation\n"
     "recover has closed (or that has no pending session) hold nothing it does\n"
     "not and are removed, as is the incomplete copy of an interrupted Save As\n"
     "(an incomplete copy changed in the last minute is left for a later run).\n"
     "A dictation another program holds open (a recording in progress) is\n"
     "skipped as in use and does not make the run fail.\n"
     "\n"
     "  --clean   first remove, and list, what an interrupted kelwav or driver\n"
     "            left: edit directories the driver set aside (.unmatched) over\n"
     "            a week ago in each DIR, and kelwav's temporary folders in\n"
     "            TMPDIR over a day old\n"},
    {"session", cmd_session, "run a script of operations in one open session",
     "usage: kelwav session FILE SCRIPT|- [--keep-open] [--keep-going] [--no-picture]\n"
     "                      [--width N] [--format CODE ...]\n"
     "\n"
     "Opens FILE for writing (creating it when --format and the options of\n"
     "'kelwav new' are given and it does not exist), runs the operations of\n"
     "SCRIPT (or standard input), one per line, and shows the result, position,\n"
     "length and directory after each. '#' starts a comment.\n"
     "\n"
     "  seek POS              move the position\n"
     "  write SRC [LEN]       insert SRC at the position\n"
     "  overwrite SRC [LEN]   write SRC over the audio at the position\n"
     "  delete LEN            delete LEN after the position\n"
     "  undo                  take back the last delete\n"
     "  store | restore       keep a snapshot of the edit state | go back to it\n"
     "  saveas NAME           save the audio as a new file\n"
     "  play OUT.wav          the whole audio into a wave file\n"
     "\n"
     "SRC is a wave file of the dictation's format (its data chunk), 'zeros', or\n"
     "'tone' / 'tone:HZ' (PCM only); LEN is needed for zeros and tones.\n"
     "The session stops at the first failing step (--keep-going runs on) and is\n"
     "closed at the end; --keep-open leaves it pending as an interrupted host\n"
     "would, for 'kelwav close' or 'kelwav recover'.\n"
     "\n"
     "%s"},
    {"demo", cmd_demo, "record and edit a short dictation, step by step",
     "usage: kelwav demo [--out DIR] [--tones]\n"
     "\n"
     "Makes a short dictation (speech from espeak-ng when installed, a tone\n"
     "sequence otherwise), records it through the driver in 20 ms blocks, then\n"
     "inserts a correction, overwrites a word, deletes a pause and undoes that,\n"
     "stores and restores a snapshot, saves a copy and closes with a rebuild,\n"
     "showing each step, also as a drawing (step-N.svg in DIR). The result is\n"
     "checked (with sox when installed).\n"
     "\n"
     "  --out DIR   where the files go (default ./kelwav-demo)\n"
     "  --tones     use the tone sequence even when espeak-ng is installed\n"},
    {"help", cmd_help, "the help of kelwav or of one command",
     "usage: kelwav help [COMMAND]\n"
     "\n"
     "Shows the help of COMMAND (as 'kelwav COMMAND --help'), or of kelwav.\n"
     "The manual page: man kelwav.\n"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Builds the command lines for kToolHelp from the table at each call, so a new entry appears in
// the tool's help without a change to that text.
std::string command_list() {
  std::string s;
  for (const CommandInfo *c = kCommands; c->name; ++c) {
    // Holds 127 characters and the terminator. Indent, name column, space and line end take 13 of
    // them, which leaves 114 for a summary beside a name of up to 9 characters. snprintf cuts a
    // longer one and its line end goes with it, so the next command would run on in the same line.
    char line[128];
    // The name is padded to 9 columns: "info" gets five spaces of padding and the one from the
    // format, so its summary starts in column 13, as that of "record" does. A name over 9
    // characters would push its own summary to the right.
    std::snprintf(line, sizeof line, "  %-9s %s\n", c->name, c->summary);
    s += line;
  }
  // The text ends with a line end of its own; the one that follows %s in kToolHelp therefore makes
  // the blank line before the options.
  return s;
}

namespace {

// Builds the list that fills the %s in the usage of "new". It reads format_codes(), so the help
// follows the format table by itself. The walk ends at a null name and not at code 0, so the
// closing entry of that table needs a null name too.
std::string format_list() {
  std::string s;
  for (const FormatCode *f = format_codes(); f->name; ++f) {
    // The usage announces the codes that new files can have, so a format that is known but cannot
    // be created is left out here.
    if (!f->creatable) continue;
    char line[128];
    // A uint16_t has at most five digits (65535), so %5u keeps the codes right-aligned in one
    // column; code 8 comes after six spaces, two from the indent and four from the padding. A
    // title too long for the buffer is cut together with its line end, as in command_list().
    std::snprintf(line, sizeof line, "  %5u  %-10s %s\n", f->code, f->name, f->title);
    s += line;
  }
  return s;
}

}  // namespace

// Prints one command's help to standard output, for both "kelwav help COMMAND" and "kelwav COMMAND
// --help", so the two show the same text.
void print_command_help(const CommandInfo &c) {
  const std::string usage = c.usage;
  // Only a usage with a %s goes through printf; the others are written with fputs, so that a
  // percent sign in them is not taken for a conversion. The name "new" selects the format list and
  // every other name the position help, so a further command with a %s gets the position help
  // unless a case is added. The string from format_list() lives until the end of the whole printf
  // statement, which keeps its c_str() valid during the call.
  if (usage.find("%s") == std::string::npos) std::fputs(c.usage, stdout);
  else std::printf(c.usage, std::string(c.name) == "new" ? format_list().c_str() : kPositionHelp);
}

// Gives out the static table itself, which lasts as long as the process and is not to be freed. It
// carries no count: callers go on until the null name.
const CommandInfo *commands() { return kCommands; }

// The temporary from command_list() lives until printf has returned, so the pointer into it stays
// valid. The one argument matches the one %s in kToolHelp.
void print_tool_help() { std::printf(kToolHelp, command_list().c_str()); }

// Runs for "kelwav help" with or without a command name. "kelwav help --help" does not come here:
// run() takes --help out as a global option and prints the table's entry for "help" itself.
int cmd_help(Context &, const std::vector<std::string> &argv) {
  Args a(argv, {}, {});
  // A bare "kelwav help" is a valid request, so it has to be answered before expect_operands()
  // asks for one operand.
  if (a.operands().empty()) {
    print_tool_help();
    return kExitOk;
  }
  a.expect_operands(1, "COMMAND");
  // The comparison is exact and minds case: "info" is found, "Info" and "inf" are not. The null
  // name ends the search.
  for (const CommandInfo *c = kCommands; c->name; ++c)
    if (a.operands()[0] == c->name) {
      print_command_help(*c);
      return kExitOk;
    }
  // Reached when the whole table has been walked without a match. main() catches this and ends
  // with the error's status; for "kelwav help foo" it prints "kelwav help: unknown command 'foo'
  // (see kelwav help --help)".
  throw UsageError("unknown command '" + a.operands()[0] + "'");
}

}  // namespace kelwav
