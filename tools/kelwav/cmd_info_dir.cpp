// kelwav info and kelwav dir: what a dictation holds, through the driver and
// from its raw layout.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "byteorder.h"
#include "commands.h"
#include "formats.h"
#include "json.h"
#include "sidefiles.h"
#include "svg.h"

namespace kelwav {

namespace {

// What the driver reports about an opened file.
struct DriverFacts {
  AudioFormat format;
  // Taken through a read-only opening. When an edit session is pending, print_text marks this
  // figure as that of the file as it lies, since the session plays something else.
  uint32_t audioBytes = 0;
  uint32_t finishedSize = 0;
  // Empty when the driver refuses this one query. The reports then say "unknown" or null, and the
  // other facts still stand.
  std::optional<uint32_t> downloadLength;
};

// Opens the file for reading, collects the facts and closes it again within one try block, so that
// a failure at any of these steps reaches the same handler. The layout is not used for the facts,
// only to word the error.
DriverFacts ask_driver(Context &ctx, const std::string &path, const RawLayout &layout) {
  DriverFacts f;
  try {
    Dictation d = Dictation::open(ctx.driver(), path, Dictation::Access::Read);
    f.format = d.format();
    f.audioBytes = d.length();
    f.finishedSize = d.finished_size();
    uint32_t dl = 0;
    if (d.table().FFDGetDownloadLength(d.handle(), &dl) == FFD_NOERROR) f.downloadLength = dl;
    // Closed by hand rather than left to the destructor, because the result matters here: a failed
    // close is turned into a DriverError and the file counts as failed.
    const FFD_RESULT r = d.close();
    if (r != FFD_NOERROR) throw DriverError(path + ": FFDClose", r);
  } catch (const DriverError &e) {
    // For a file of form type ZOVU the driver's message is kept and the hint about --key is added
    // to it. Other files pass the driver's error on unchanged.
    if (layout.isRiff && layout.formType == "ZOVU")
      throw ToolError(std::string(e.what()) +
                      "; the file is in the encrypted form (ZOVU): give its value with --key");
    throw;
  }
  return f;
}

// The format fields from the raw fmt chunk, for --raw.
AudioFormat raw_format(const RawLayout &l) {
  AudioFormat f;
  const auto &b = l.fmt;
  // The last field read below is two bytes at offset 14, so 16 bytes are the least that can be
  // indexed. A shorter chunk gives a default AudioFormat, not an error.
  if (b.size() < 16) return f;
  // The fields are little-endian whatever the host is: the bytes 40 1F 00 00 at offset 4 read as
  // 0x1F40, a sample rate of 8000.
  auto u16 = [&](size_t o) { return kel_get_le16(&b[o]); };
  auto u32 = [&](size_t o) { return kel_get_le32(&b[o]); };
  f.formatTag = u16(0);
  f.channels = u16(2);
  f.samplesPerSec = u32(4);
  f.avgBytesPerSec = u32(8);
  f.blockAlign = u16(12);
  f.bitsPerSample = u16(14);
  // The whole chunk is kept, with what follows the first 16 bytes, because print_text describes
  // the format tag from this record. The code field is left at its default, which is why the
  // reports give a format code only when the driver was asked.
  f.wfx = b;
  return f;
}

// Each unit is divided out and then reduced by the next larger one, except the hours, which may
// grow past two digits. For 3723004 ms: 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and 4
// ms, so "01:02:03.004".
std::string clock_text(uint64_t ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60),
                static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
  return buf;
}

// An empty label still fills its 17 columns, which is how continuation lines stay aligned under
// the value above. A longer label is not cut, it only moves its colon to the right.
void line(const char *label, const std::string &value) { std::printf("%-17s: %s\n", label, value.c_str()); }

void print_chunks(const RawLayout &l) {
  std::printf("Chunks           :\n  %10s  %10s  %s\n", "offset", "size", "chunk");
  // The outer header gets a row of its own at offset 0, ahead of the chunks from the list. A file
  // that is not RIFF has no such row.
  if (l.isRiff) std::printf("  %10u  %10u  RIFF %s\n", 0u, l.riffSize, l.formType.c_str());
  for (const auto &c : l.chunks) {
    // Nesting shows as one indent of two blanks for a depth other than zero, however deep the
    // chunk lies.
    std::string id = std::string(c.depth ? "  " : "") + c.id;
    if (!c.listType.empty()) id += " " + c.listType;
    // A chunk that claims 1000 bytes with 600 in the file is listed with size 1000 and the note
    // "cut short: 600 bytes present".
    if (c.present < c.size) id += "   (cut short: " + plural(c.present, "byte") + " present)";
    std::printf("  %10llu  %10u  %s\n", static_cast<unsigned long long>(c.offset), c.size, id.c_str());
  }
}

// A data chunk that claims more bytes than the file holds: a copy cut short,
// or the placeholder sizes of a writer to a pipe (ffmpeg leaves 0xFFFFFFFF,
// sox a size near 2 GiB), which say nothing of what is missing.
struct MissingData {
  // Claimed size less the bytes present. With a streamed header the claim is a placeholder, so
  // print_text leaves this number out, while print_json writes it beside the flag.
  uint64_t bytes = 0;
  bool streamed = false;
};
std::optional<MissingData> missing_data(const RawLayout &l) {
  // Nothing is missing when there is no data chunk or when all of it is there. This test also
  // keeps the subtraction below from wrapping.
  if (!l.dataOffset || l.dataPresent >= l.dataSize) return std::nullopt;
  MissingData m;
  m.bytes = l.dataSize - l.dataPresent;
  // A size of all ones in either header, or a data size from 0x7FFF0000 up (64 KiB short of 2
  // GiB), counts as a placeholder. A complete file of that size is not mistaken for one, because
  // it has already returned above.
  m.streamed = l.dataSize == 0xFFFFFFFFu || l.riffSize == 0xFFFFFFFFu || l.dataSize >= 0x7FFF0000u;
  return m;
}

// Filled by cmd_info for one path and then only read by print_text, print_json and single_answer,
// so the three describe the same state of the file.
struct FileReport {
  std::string path;
  RawLayout layout;
  DirFile dir;
  // True when the ".DIR" exists and holds at least one byte. An existing but empty one leaves this
  // false with dir.exists true, and the reports treat that as a third case between a session and
  // none.
  bool pending = false;
  std::vector<std::string> recovery;
  std::string newDirFile;            // a ".DIR.new" beside the ".DIR", or empty
  std::optional<DriverFacts> facts;  // absent with --raw
  AudioFormat format;                // from the driver, or raw
};

// Prints what the report holds and leaves out the lines that need the driver when facts is absent.
// Things that do not apply, such as a duration without a byte rate, are said in words instead of
// being shown as zero.
void print_text(const FileReport &r) {
  const AudioFormat &f = r.format;
  line("File", r.path);
  if (r.facts) line("Format", std::to_string(f.code) + " " + format_title(f.code));
  line("Format tag", format_record_text(f.wfx));
  line("Channels", std::to_string(f.channels));
  line("Sample rate", std::to_string(f.samplesPerSec) + " Hz");
  line("Bits per sample",
       f.bitsPerSample ? std::to_string(f.bitsPerSample) : "none (the coding has no fixed size of a sample)");
  line("Block alignment", plural(f.blockAlign, "byte"));
  const Granularity g = f.granularity();
  // A block coding's times follow its blocks; a stated byte rate that
  // disagrees with them is said to be wrong.
  std::string byteRate = std::to_string(f.avgBytesPerSec);
  // A difference below one byte per second is taken as rounding. If the coding gives 4055.4, a
  // stated 4055 passes without remark and a stated 4096 gets the note.
  if (g.samplesPerBlock && g.timed() && std::abs(g.bytes_per_second() - f.avgBytesPerSec) >= 1) {
    char coded[96];
    std::snprintf(coded, sizeof coded, " (as stated; the coding gives %.1f: %u samples per %u-byte block)",
                  g.bytes_per_second(), g.samplesPerBlock, g.blockAlign);
    byteRate += coded;
  }
  line("Bytes per second", byteRate);
  // The driver's length when it was asked, otherwise the size that the data chunk claims.
  // print_json and single_answer choose in the same way, and the three must stay alike for their
  // durations to agree.
  const uint64_t audio = r.facts ? r.facts->audioBytes : r.layout.dataSize;
  if (g.timed()) line("Duration", clock_text(g.ms_of(audio)) + " (" + format_duration(audio, g) + ")");
  else line("Duration", "unknown (no byte rate)");
  line("Audio bytes",
       std::to_string(audio) + (r.pending ? " (as the file lies; the pending session plays otherwise)" : ""));
  if (r.facts) {
    line("Finished size", plural(r.facts->finishedSize, "byte") + " (the file after a close in place)");
    line("Download length", (r.facts->downloadLength ? plural(*r.facts->downloadLength, "byte") : "unknown") +
                                " (from the first audio byte to the end of the file, what a host transfers)");
  }
  line("File size", plural(r.layout.fileSize, "byte"));
  // The same shortage reads in two ways: for placeholder sizes only the claim and the bytes
  // present are told, for a real cut also how much is gone, with its playing time if the format
  // has one.
  if (const auto missing = missing_data(r.layout)) {
    const std::string claimed = "the data chunk claims " + std::to_string(r.layout.dataSize) + " bytes, " +
                                std::to_string(r.layout.dataPresent) + " are in the file";
    if (missing->streamed)
      line("Streamed header", "sizes left unset by a writer that could not go back (" + claimed +
                                  "); the audio is the bytes there");
    else
      line("Cut short", "by " + plural(missing->bytes, "byte") +
                            (g.timed() ? " (" + format_duration(missing->bytes, g) + ")" : "") + ": " +
                            claimed);
  }
  // Told from the form type alone; nothing is decrypted to find out.
  line("Encrypted form", r.layout.formType == "ZOVU"
                             ? "yes (form type ZOVU; the key cannot be checked: a wrong --key plays noise)"
                             : "no (form type " + r.layout.formType + ")");
  print_chunks(r.layout);
  // The texts of the file's INFO list, one per line under a single label.
  const char *const infoLabel = "LIST INFO";
  // Only the first text carries the label, the others get an empty one and line up below it.
  if (r.layout.infoTexts.empty()) line(infoLabel, "none");
  for (size_t i = 0; i < r.layout.infoTexts.size(); ++i)
    line(i == 0 ? infoLabel : "", r.layout.infoTexts[i].id + " \"" + r.layout.infoTexts[i].text + "\"");
  line("Cue points", r.layout.cuePoints ? std::to_string(*r.layout.cuePoints) : "none");
  // Three cases are told apart: edits waiting in the ".DIR", a ".DIR" with no bytes in it, and no
  // ".DIR". The first two both end with a hint to close, since in both a file is left to be dealt
  // with.
  if (r.pending) {
    line("Pending session", "yes: " + r.dir.path + " (" + plural(r.dir.fileSize, "byte") + "), " +
                                plural(r.dir.entries.size(), "entry", "entries") + ", plays " +
                                plural(r.dir.playback_length(), "byte") + " (" +
                                format_duration(r.dir.playback_length(), g) + ")");
    std::string list;
    // A long session would flood the report, so at most eight entries are listed: of 11 entries
    // the line shows 8 and ends with "... (3 more)".
    const size_t shown = std::min<size_t>(r.dir.entries.size(), 8);
    for (size_t i = 0; i < shown; ++i) {
      const DirEntry &e = r.dir.entries[i];
      list += (i ? ", " : "") + std::string(e.live() ? "" : "deleted ") + std::to_string(e.start) + ".." +
              std::to_string(e.end);
    }
    if (shown < r.dir.entries.size())
      list += ", ... (" + std::to_string(r.dir.entries.size() - shown) + " more)";
    // The list is empty when the ".DIR" has bytes but no entry was read from it; the line is then
    // dropped.
    if (!list.empty()) line("", "entries: " + list);
    line("", "'kelwav close' finishes it; 'kelwav dir' shows it");
  } else if (r.dir.exists) {
    line("Pending session", "yes, with nothing edited: " + r.dir.path +
                                " is empty; 'kelwav close' (or 'kelwav recover') removes it");
  } else {
    line("Pending session", "none");
  }
  for (const auto &p : r.recovery)
    line("Left-over copy",
         p + (is_complete_copy(p) ? " (complete, from a close that could not replace the file; "
                                    "see 'kelwav recover')"
                                  : " (incomplete, from an interrupted close; see 'kelwav recover')"));
  if (!r.newDirFile.empty())
    line("Left-over directory", r.newDirFile +
                                    " (from a write of the edit directory interrupted before it replaced "
                                    "the .DIR; the next opening for writing or 'kelwav recover' removes it)");
  // Problems of the layout concern the file named at the top, so only those of the ".DIR" carry a
  // path.
  for (const auto &p : r.layout.problems) line("Warning", p);
  for (const auto &p : r.dir.problems) line("Warning", r.dir.path + ": " + p);
}

// A name as a script gets its bytes back: the text, and the bytes in hex
// when they are not UTF-8 (the text then shows them as Latin-1).
void name_json(Json &j, const char *key, const char *bytesKey, const std::string &name) {
  // Writes two keys in every case, so a script can look for the bytes key without knowing whether
  // the name was plain: it is null for UTF-8 and hex otherwise. The four bytes of "caf" and E9
  // give "636166e9".
  j.value(key, name);
  if (Json::is_utf8(name)) {
    j.null(bytesKey);
    return;
  }
  std::string hex;
  // The byte must be unsigned here: a negative char would be widened with its sign and print as
  // ffffffe9, of which the buffer holds only the first two digits.
  for (unsigned char c : name) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  j.value(bytesKey, hex);
}

// Samples (per channel) of a byte count at the format's rates.
void samples_json(Json &j, const char *key, uint64_t bytes, const AudioFormat &f) {
  const Granularity g = f.granularity();
  // A format whose samples cannot be counted gives null, so that a script does not take it for an
  // empty recording.
  if (g.counted()) j.value(key, g.samples_of(bytes));
  else j.null(key);
}

// Each top-level key is written for every described file, with null or an empty array where there
// is nothing to tell, so scripts see one shape. The object goes into the writer passed in, which
// is either the shared array of --json or a fresh one for a single line.
void print_json(Json &j, const FileReport &r) {
  const AudioFormat &f = r.format;
  j.begin_object();
  name_json(j, "file", "file_name_bytes", r.path);
  // Null marks a file that was described; print_json_error puts its text under the same key, so
  // this one key separates the two kinds of object.
  j.null("error");
  if (r.facts) {
    j.value("format_code", static_cast<uint64_t>(f.code));
    j.value("format_name", format_title(f.code));
  } else {
    j.null("format_code");
    j.null("format_name");
  }
  j.value("format_tag", static_cast<uint64_t>(f.formatTag));
  j.value("channels", static_cast<uint64_t>(f.channels));
  j.value("sample_rate", f.samplesPerSec);
  j.value("bits_per_sample", static_cast<uint64_t>(f.bitsPerSample));
  j.value("block_align", static_cast<uint64_t>(f.blockAlign));
  j.value("bytes_per_second", f.avgBytesPerSec);
  const uint64_t audio = r.facts ? r.facts->audioBytes : r.layout.dataSize;
  j.value("audio_bytes", audio);
  samples_json(j, "audio_samples", audio, f);
  const Granularity g = f.granularity();
  if (g.timed()) j.value("duration_ms", g.ms_of(audio));
  else j.null("duration_ms");
  if (r.facts) {
    j.value("finished_size", r.facts->finishedSize);
    if (r.facts->downloadLength) j.value("download_length", *r.facts->downloadLength);
    else j.null("download_length");
  } else {
    j.null("finished_size");
    j.null("download_length");
  }
  j.value("file_size", r.layout.fileSize);
  if (const auto missing = missing_data(r.layout)) {
    j.begin_object("data_missing");
    j.value("bytes", missing->bytes);
    j.value("streamed_header", missing->streamed);
    j.end_object();
  } else {
    j.null("data_missing");
  }
  j.value("form_type", r.layout.formType);
  j.value("encrypted", r.layout.formType == "ZOVU");
  j.begin_array("chunks");
  for (const auto &c : r.layout.chunks) {
    j.begin_object();
    j.value("id", c.id);
    j.value("offset", c.offset);
    j.value("size", c.size);
    j.value("present", c.present);
    j.value("depth", c.depth);
    if (!c.listType.empty()) j.value("list_type", c.listType);
    else j.null("list_type");
    j.end_object();
  }
  j.end_array();
  j.begin_array("info");
  for (const auto &t : r.layout.infoTexts) {
    j.begin_object();
    j.value("id", t.id);
    j.value("text", t.text);
    j.end_object();
  }
  j.end_array();
  j.begin_array("cue_points");
  // The list of cue entries is written out in full here, whereas print_text gives only their
  // number from cuePoints.
  for (const auto &c : r.layout.cues) {
    j.begin_object();
    j.value("id", c.id);
    j.value("position", c.position);
    j.value("chunk", c.chunk);
    j.value("sample_offset", c.sampleOffset);
    j.end_object();
  }
  j.end_array();
  // An empty ".DIR" also gives an object, not null. Whether edits are waiting is told by its
  // "empty" key, which is true when the file has no bytes.
  if (r.dir.exists) {
    j.begin_object("pending_session");
    name_json(j, "dir_file", "dir_file_name_bytes", r.dir.path);
    j.value("empty", !r.pending);
    j.begin_array("entries");
    for (const auto &e : r.dir.entries) {
      j.begin_object();
      // The number goes out beside its name so that a status outside the known ones can still be
      // seen exactly.
      j.value("status", static_cast<uint64_t>(e.status));
      j.value("status_name", status_name(e.status));
      j.value("start", e.start);
      j.value("end", e.end);
      j.end_object();
    }
    j.end_array();
    j.value("playback_bytes", r.dir.playback_length());
    samples_json(j, "playback_samples", r.dir.playback_length(), f);
    if (g.timed()) j.value("playback_ms", g.ms_of(r.dir.playback_length()));
    else j.null("playback_ms");
    j.end_object();
  } else {
    j.null("pending_session");
  }
  j.begin_array("recovery_files");
  for (const auto &p : r.recovery) {
    j.begin_object();
    name_json(j, "file", "file_name_bytes", p);
    j.value("complete", is_complete_copy(p));
    j.end_object();
  }
  j.end_array();
  if (r.newDirFile.empty()) {
    // Both keys that name_json would write are set to null here, which keeps the shape the same
    // without a left-over file.
    j.null("new_dir_file");
    j.null("new_dir_file_name_bytes");
  } else {
    name_json(j, "new_dir_file", "new_dir_file_name_bytes", r.newDirFile);
  }
  // Problems from both sources share one array; the path in front tells those of the ".DIR" apart.
  j.begin_array("problems");
  for (const auto &p : r.layout.problems) j.element(p);
  for (const auto &p : r.dir.problems) j.element(r.dir.path + ": " + p);
  j.end_array();
  j.end_object();
}

// The object of a file that could not be described: its name and why.
void print_json_error(Json &j, const std::string &path, const std::string &error) {
  j.begin_object();
  name_json(j, "file", "file_name_bytes", path);
  j.value("error", error);
  j.end_object();
}

// One answer of info for scripts, as soxi gives it: -D, -s, -r or -c.
std::string single_answer(char which, const FileReport &r) {
  // Where the value cannot be worked out this throws instead of printing a zero. cmd_info reports
  // the error on stderr and the file gets no line on stdout.
  const AudioFormat &f = r.format;
  const uint64_t audio = r.facts ? r.facts->audioBytes : r.layout.dataSize;
  const Granularity g = f.granularity();
  char buf[64];
  switch (which) {
    case 'D':
      if (!g.timed()) throw ToolError(r.path + ": the duration is unknown (the format has no byte rate)");
      std::snprintf(buf, sizeof buf, "%.6f", g.seconds_of(audio));
      return buf;
    case 's':
      if (!g.counted()) throw ToolError(r.path + ": the samples are unknown (the format has no byte rate)");
      return std::to_string(g.samples_of(audio));
    case 'r': return std::to_string(f.samplesPerSec);
    // Stands for 'c': cmd_info passes no letter besides D, s, r and c.
    default: return std::to_string(f.channels);
  }
}

}  // namespace

// Each file is gathered and printed within its own try block, so a bad one is reported, turns the
// exit status to failure and does not stop the rest. --json collects everything into one array
// printed at the end; the other forms print as they go.
int cmd_info(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {}, {"--json", "--json-lines", "--raw", "-D", "-s", "-r", "-c"});
  a.expect_operands_at_least(1, "FILE");
  const bool lines = a.flag("--json-lines");
  // From here on json means either JSON form, so the check for both options together has to ask
  // for the flag again.
  const bool json = a.flag("--json") || lines, raw = a.flag("--raw");
  if (a.flag("--json") && lines) throw UsageError("--json and --json-lines exclude each other");
  char single = 0;
  for (const char *o : {"-D", "-s", "-r", "-c"})
    if (a.flag(o)) {
      // A letter already in single means that a second of these options was given; the JSON forms
      // are ruled out with the same message.
      if (single || json) throw UsageError("give one of -D, -s, -r, -c, --json and --json-lines");
      single = o[1];
    }
  int status = kExitOk;
  Json all;
  if (json && !lines) all.begin_array();
  for (const std::string &path : a.operands()) {
    try {
      // Without a copy the loop body does not run and require_file below reports the missing file.
      // With copies the first one decides the message, since the body throws at once.
      if (!file_exists(path)) {
        // A dictation that an interrupted close deleted lives on in a copy.
        for (const std::string &copy : recovery_files(path))
          throw ToolError(path + ": missing; " +
                          (is_complete_copy(copy) ? "an interrupted close left its complete copy " + copy +
                                                        ": 'kelwav recover " + path + "' restores it"
                                                  : "only an incomplete copy " + copy +
                                                        " of an interrupted close lies beside it"));
      }
      require_file(path);
      FileReport r;
      r.path = path;
      // Read even when the driver is asked as well, because the chunks, texts, cue points and
      // layout problems in the report come from here.
      r.layout = inspect_riff(path);
      r.dir = read_dir_file(dir_file_path(path));
      r.pending = r.dir.exists && r.dir.fileSize > 0;
      r.recovery = recovery_files(path);
      if (file_exists(kel_dir_new_file_path(path))) r.newDirFile = kel_dir_new_file_path(path);
      if (raw) {
        // Counts on inspect_riff to have noted at least one problem for a file that is not RIFF;
        // front() on an empty list would be undefined.
        if (!r.layout.isRiff) throw ToolError(path + ": " + r.layout.problems.front());
        r.format = raw_format(r.layout);
      } else {
        r.facts = ask_driver(ctx, path, r.layout);
        r.format = r.facts->format;
      }
      if (single) {
        std::printf("%s\n", single_answer(single, r).c_str());
      } else if (lines) {
        // A new writer for each file makes every line a complete JSON text that can be read alone.
        Json j;
        j.compact();
        print_json(j, r);
        std::printf("%s\n", j.str().c_str());
      } else if (json) {
        print_json(all, r);
      } else {
        print_text(r);
        // Addresses are compared, not names, so a path given twice is still separated correctly.
        if (&path != &a.operands().back()) std::printf("\n");
      }
    } catch (const ToolError &e) {
      // Pushes out the reports printed so far, so that the error follows them when both streams
      // end in the same place.
      std::fflush(stdout);
      std::fprintf(stderr, "kelwav info: %s\n", e.what());
      status = kExitFailure;
      // In the JSON forms a failed file still gets an object, so the results can be matched with
      // the operands one for one.
      if (lines) {
        Json j;
        j.compact();
        print_json_error(j, path, e.what());
        std::printf("%s\n", j.str().c_str());
      } else if (json) {
        print_json_error(all, path, e.what());
      }
    }
  }
  if (json && !lines) {
    all.end_array();
    std::fputs(all.str().c_str(), stdout);
  }
  return status;
}

namespace {

// Json adds to the writer that cmd_dir prints at its end, JsonLine is printed by show_dir itself.
enum class DirOutput { Text, Json, JsonLine };

// The directory of one file, as text or as one JSON object (into `all` for
// --json, on a line of its own for --json-lines), with its pictures when
// asked for.
void show_dir(Context &ctx, const std::string &path, DirOutput output, int width, Json &all,
              const std::optional<std::string> &svgOut, const std::optional<std::string> &pngOut) {
  require_file(path);
  const EffectiveDirectory e = effective_directory(path);
  if (!e.layout.isRiff) throw ToolError(path + ": " + e.layout.problems.front());
  // Without a session the data chunk in file order is the directory, so it covers exactly its own
  // size.
  const uint64_t covered = e.pending ? e.file.covered_bytes() : e.layout.dataSize;
  const bool damaged = std::any_of(e.file.entries.begin(), e.file.entries.end(),
                                   [](const DirEntry &x) { return !known_status(x.status); });
  // The entries are examined only for a pending session; plain file order covers the data once by
  // nature. A damaged entry rules it out even when the ranges fit.
  const bool coversOnce = !e.pending || (e.file.covers_once(e.layout.dataSize) && !damaged);
  // What 'kelwav close' does: it opens the file and closes it, editing nothing.
  const bool rebuild = e.pending && coversOnce &&
                       close_needs_rebuild(e.file, e.layout.dataSize, e.layout.block_align(), false);
  // Done before the object is begun, so that a failure here throws without leaving half an object
  // in the shared array.
  const std::vector<std::string> pictures = write_dir_pictures(ctx, path, e, svgOut, pngOut);
  if (output != DirOutput::Text) {
    Json line;
    line.compact();
    Json &j = output == DirOutput::Json ? all : line;
    j.begin_object();
    j.value("file", path);
    j.value("pending_session", e.pending);
    if (e.file.exists) j.value("dir_file", e.file.path);
    else j.null("dir_file");
    dir_json(j, e.view);
    j.value("close_rebuilds", rebuild);
    // The byte total alone would not do: ranges of 6000 and 4000 bytes add up to a data chunk of
    // 10000 even when they overlap by 2000 and leave 2000 uncovered.
    j.value("matches_data_chunk", covered == e.layout.dataSize && coversOnce);
    j.begin_array("problems");
    for (const auto &p : e.layout.problems) j.element(p);
    for (const auto &p : e.file.problems) j.element(p);
    j.end_array();
    j.end_object();
    if (output == DirOutput::JsonLine) std::printf("%s\n", line.str().c_str());
    return;
  }
  std::printf("%s\n", path.c_str());
  if (e.pending)
    std::printf("edit directory %s: %s (pending session)\n", e.file.path.c_str(),
                plural(e.file.entries.size(), "entry", "entries").c_str());
  else if (e.file.exists)
    std::printf(
        "edit directory %s is empty: nothing was edited, the audio is the data chunk in file order "
        "('kelwav close' removes it)\n",
        e.file.path.c_str());
  else std::printf("no pending edit session: the audio is the data chunk in file order\n");
  std::printf("\n%s\n%s", render_dir_table(e.view).c_str(), render_dir_picture(e.view, width).c_str());
  if (e.pending) {
    // With damaged entries no outcome of a close is foretold; the explanation below takes its
    // place.
    if (!damaged)
      std::printf("\nclosing %s\n", rebuild ? "rebuilds the file in playback order (kelwav close)"
                                            : "keeps the file in place (kelwav close)");
    // The order of the tests matters. A damaged entry also makes coversOnce false, so damage must
    // be asked for before the last branch, which would otherwise blame the ranges.
    if (covered != e.layout.dataSize)
      std::printf(
          "the directory covers %llu bytes, the data chunk holds %u: the driver repairs or resets "
          "the directory when the file is next opened for writing\n",
          static_cast<unsigned long long>(covered), e.layout.dataSize);
    else if (damaged)
      std::printf(
          "the directory has damaged entries (of an unknown status): the driver repairs or resets the "
          "directory when the file is next opened for writing\n");
    else if (!coversOnce)
      std::printf(
          "the directory's ranges overlap or leave gaps in the data chunk: the driver resets the "
          "directory (the audio in file order) when the file is next opened for writing\n");
  }
  for (const auto &p : e.layout.problems) std::printf("warning: %s\n", p.c_str());
  for (const auto &p : e.file.problems) std::printf("warning: %s: %s\n", e.file.path.c_str(), p.c_str());
  for (const auto &p : pictures) say("%s\n", p.c_str());
}

}  // namespace

int cmd_dir(Context &ctx, const std::vector<std::string> &argv) {
  Args a(argv, {"--width", "--svg", "--png"}, {"--json", "--json-lines"});
  a.expect_operands_at_least(1, "FILE");
  if (a.flag("--json") && a.flag("--json-lines"))
    throw UsageError("--json and --json-lines exclude each other");
  // Every file would be drawn to the same output path, so pictures are refused for several files
  // before the first is read.
  if ((a.value("--svg") || a.value("--png")) && a.operands().size() > 1)
    throw UsageError("--svg and --png draw one FILE");
  const int width = parse_width(a.value("--width"));
  const DirOutput output = a.flag("--json-lines") ? DirOutput::JsonLine
                           : a.flag("--json")     ? DirOutput::Json
                                                  : DirOutput::Text;
  // One file keeps its one object; several make an array of them.
  const bool array = output == DirOutput::Json && a.operands().size() > 1;
  Json all;
  if (array) all.begin_array();
  int status = kExitOk;
  for (const std::string &path : a.operands()) {
    try {
      // The blank line goes before each file but the first, so it also separates a file from one
      // that failed after it.
      if (output == DirOutput::Text && &path != &a.operands().front()) std::printf("\n");
      show_dir(ctx, path, output, width, all, a.value("--svg"), a.value("--png"));
    } catch (const ToolError &e) {
      // A lone file's error is left to the caller, and since this leaves before the output below,
      // no empty JSON is printed. With several files the error is reported here and the next one
      // follows; unlike in cmd_info, the failed file adds no object.
      if (a.operands().size() == 1) throw;
      std::fflush(stdout);
      std::fprintf(stderr, "kelwav dir: %s\n", e.what());
      status = kExitFailure;
    }
  }
  if (array) all.end_array();
  if (output == DirOutput::Json) std::fputs(all.str().c_str(), stdout);
  return status;
}

}  // namespace kelwav
