/*
 * Reads wave files, edit directory files and .csf snapshots into plain structures, and writes new
 * wave files. inspect_riff walks the top-level chunks and hands each to inspect_chunk, which fills
 * the RawLayout; damage is noted in problems and the walk goes on with what is there.
 * read_data_chunk relies on the offset and length found that way, so the layout must come from the
 * same file. Rules about directory entries are left to the kel_ functions, which take them as raw
 * bytes from the file or from DirFile::entry_bytes.
 */
#include "riff.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "byteorder.h"
#include "cli.h"
#include "dirrules.h"
#include "formats.h"
#include "sidefiles.h"

namespace kelwav {

namespace {

constexpr size_t kMaxChunks = 4096;          // listed per level; the rest is summarised
constexpr uint32_t kMaxFmtBody = 5018;       // the driver's own limit
constexpr uint64_t kMaxListBody = 1u << 20;  // LIST bodies parsed for texts
constexpr size_t kMaxInfoText = 1000;        // characters shown per INFO text
constexpr uint64_t kMaxDirFile = 16u << 20;  // larger directory files are cut
constexpr uint64_t kMaxCuePoints = 10000;    // listed one by one

// Entries pass between this code and the kel_ functions as raw bytes, so a difference in bits or
// size must stop the build.
static_assert(kDirValid == KEL_DIR_STATUS_VALID && kDirDeleted == KEL_DIR_STATUS_DELETED &&
                  kDirUndoable == KEL_DIR_STATUS_UNDOABLE && kDirEntrySize == KEL_DIR_ENTRY_SIZE,
              "kelwav names the driver's status bits and entry size");

// Takes exactly four characters and no terminating zero, so short ids need their blank, as in "fmt
// ".
void put_id(std::vector<uint8_t> &b, const char *id) { b.insert(b.end(), id, id + 4); }

struct FileCloser {
  // unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches
  // fclose.
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::string &path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw ToolError(path + ": cannot read: " + std::strerror(errno));
  return f;
}

// Leaves the file position at the end, which does no harm because read_at seeks before each read.
// A failed seek or tell counts as size 0.
uint64_t file_size(std::FILE *f) {
  if (fseeko(f, 0, SEEK_END) != 0) return 0;
  const off_t s = ftello(f);
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Reads up to n bytes at offset; the vector holds what came.
std::vector<uint8_t> read_at(std::FILE *f, uint64_t offset, uint64_t n) {
  // The buffer is made at full size before anything is read, so callers bound n by a constant or
  // by the file size, never by a size field alone.
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  if (n == 0 || fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return {};
  buf.resize(std::fread(buf.data(), 1, buf.size(), f));
  return buf;
}

// The offset comes out in decimal digits, as in all the problem messages that use it.
std::string hex_offset(uint64_t v) { return std::to_string(v); }

std::string printable_text(const uint8_t *p, size_t n) {
  while (n > 0 && p[n - 1] == 0) --n;  // the terminating zero and padding
  // Control characters, DEL and zeros inside the text become a question mark; bytes from 0x80 up
  // pass through unchanged, whatever their code page.
  std::string s;
  for (size_t i = 0; i < n && s.size() < kMaxInfoText; ++i) {
    const unsigned char c = p[i];
    s.push_back(c >= 0x20 && c != 0x7F ? static_cast<char>(c) : '?');
  }
  return s;
}

// The sub-chunks of a LIST body (behind its list type).
void parse_list_body(RawLayout &l, const std::vector<uint8_t> &body, uint64_t bodyOffset, bool isInfo) {
  size_t pos = 4;  // behind the list type
  size_t count = 0;
  while (pos + 8 <= body.size()) {
    if (++count > kMaxChunks) {
      l.problems.push_back("LIST at " + hex_offset(bodyOffset - 8) + " holds more than " +
                           std::to_string(kMaxChunks) + " sub-chunks; the rest is not shown");
      return;
    }
    ChunkInfo c;
    c.id = printable_fourcc(&body[pos]);
    c.offset = bodyOffset + pos;
    c.size = kel_get_le32(&body[pos + 4]);
    c.depth = 1;
    const size_t avail = body.size() - (pos + 8);
    // present is what can be read and size is what the header claims; only present may bound
    // access to the body.
    c.present = std::min<uint64_t>(c.size, avail);
    if (c.present < c.size)
      l.problems.push_back("sub-chunk '" + c.id + "' at " + hex_offset(c.offset) + " claims " +
                           std::to_string(c.size) + " bytes; its LIST holds " + std::to_string(avail));
    if (isInfo) l.infoTexts.push_back({c.id, printable_text(&body[pos + 8], static_cast<size_t>(c.present))});
    l.chunks.push_back(c);
    // An odd size is followed by a padding byte that the size does not count: at pos 4 a sub-chunk
    // of 5 bytes gives 4 + 8 + 5 + 1 = 18. The sum is 64 bits wide, so a huge claimed size cannot
    // wrap and send the loop backwards.
    const uint64_t next = pos + 8 + static_cast<uint64_t>(c.size) + (c.size & 1u);
    if (next > body.size()) break;
    pos = static_cast<size_t>(next);
  }
}

// Only the first data chunk and the first fmt chunk that yields bytes are kept; later ones are
// still listed. On return an empty c.id tells inspect_riff that the chunk is in the list already.
void inspect_chunk(std::FILE *f, RawLayout &l, ChunkInfo &c) {
  const uint64_t body = c.offset + 8;
  if (c.id == "fmt " && l.fmt.empty()) {
    l.fmt = read_at(f, body, std::min<uint64_t>(c.present, kMaxFmtBody));
  } else if (c.id == "data" && !l.dataOffset) {
    l.dataOffset = body;
    l.dataSize = c.size;
    l.dataPresent = c.present;
  } else if (c.id == "LIST" && c.present >= 4) {
    const std::vector<uint8_t> b = read_at(f, body, std::min<uint64_t>(c.present, kMaxListBody));
    if (b.size() < 4) return;
    c.listType = printable_fourcc(b.data());
    // The LIST goes into the list before its sub-chunks are parsed, so that the rows stay in file
    // order. This copy keeps its id; only the caller's is cleared.
    l.chunks.push_back(c);
    parse_list_body(l, b, body, c.listType == "INFO");
    c.id.clear();  // already listed, in front of its sub-chunks
  } else if (c.id == "cue " && c.present >= 4) {
    const std::vector<uint8_t> b = read_at(f, body, 4);
    if (b.size() == 4) {
      l.cuePoints = kel_get_le32(b.data());
      // Widened to 64 bits, since a claimed count times 24 can exceed 32.
      if ((static_cast<uint64_t>(*l.cuePoints) * 24 + 4) > c.size)
        l.problems.push_back("cue chunk claims " + std::to_string(*l.cuePoints) +
                             " points but holds room for " + std::to_string((c.size - 4) / 24));
      const uint64_t room = (std::min<uint64_t>(c.present, c.size) - 4) / 24;
      // The claimed count, the room and the cap all limit the list: a 52 byte chunk has room for
      // (52 - 4) / 24 = 2 points even if it claims 1000.
      const uint64_t n = std::min<uint64_t>({*l.cuePoints, room, kMaxCuePoints});
      const std::vector<uint8_t> p = read_at(f, body + 4, n * 24);
      for (size_t i = 0; i + 24 <= p.size(); i += 24)
        l.cues.push_back({kel_get_le32(&p[i]), kel_get_le32(&p[i + 4]), printable_fourcc(&p[i + 8]),
                          kel_get_le32(&p[i + 20])});
    }
  }
}

}  // namespace

std::string printable_fourcc(const uint8_t *p) {
  bool ok = true;
  for (int i = 0; i < 4; ++i) ok = ok && p[i] >= 0x20 && p[i] < 0x7F;
  // One byte outside printable ASCII turns the whole id into a little-endian number: 01 00 00 00
  // becomes 0x00000001. Blanks count as printable, so "fmt " keeps its blank.
  if (ok) return std::string(reinterpret_cast<const char *>(p), 4);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", kel_get_le32(p));
  return buf;
}

RawLayout inspect_riff(const std::string &path) {
  File f = open_file(path);
  RawLayout l;
  l.fileSize = file_size(f.get());
  const std::vector<uint8_t> head = read_at(f.get(), 0, 12);
  if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0) {
    l.problems.push_back(head.size() < 12 ? "too short for a RIFF header" : "not a RIFF file");
    return l;
  }
  l.isRiff = true;
  l.riffSize = kel_get_le32(&head[4]);
  l.formType = printable_fourcc(&head[8]);
  // The size field does not count the 8 bytes of id and size in front of it.
  const uint64_t riffEnd = 8 + static_cast<uint64_t>(l.riffSize);
  if (riffEnd > l.fileSize)
    l.problems.push_back("RIFF size says " + std::to_string(riffEnd) + " bytes, the file holds " +
                         std::to_string(l.fileSize));
  else l.trailingBytes = l.fileSize - riffEnd;
  const uint64_t end = std::min(riffEnd, l.fileSize);
  uint64_t pos = 12;
  size_t count = 0;
  while (pos + 8 <= end) {
    if (++count > kMaxChunks) {
      l.problems.push_back("more than " + std::to_string(kMaxChunks) + " chunks; the rest is not shown");
      break;
    }
    const std::vector<uint8_t> h = read_at(f.get(), pos, 8);
    if (h.size() < 8) break;
    ChunkInfo c;
    c.id = printable_fourcc(h.data());
    c.offset = pos;
    c.size = kel_get_le32(&h[4]);
    const uint64_t body = pos + 8;
    // Cannot go below zero: the loop condition keeps body at or before end, and end is never past
    // the file's end.
    c.present = std::min<uint64_t>(c.size, l.fileSize - body);
    if (c.present < c.size)
      l.problems.push_back("chunk '" + c.id + "' at " + hex_offset(pos) + " claims " +
                           std::to_string(c.size) + " bytes; the file holds " + std::to_string(c.present));
    inspect_chunk(f.get(), l, c);
    if (!c.id.empty()) l.chunks.push_back(c);
    // Moves on by at least 8 bytes even for an empty chunk, so the walk ends. It goes by the
    // claimed size, and one that overshoots ends the loop.
    pos = body + c.size + (c.size & 1u);
  }
  if (pos < end)
    l.problems.push_back(std::to_string(end - pos) + " stray bytes at the end of the RIFF chunk");
  if (!l.dataOffset) l.problems.push_back("no data chunk");
  return l;
}

std::vector<uint8_t> read_data_chunk(const std::string &path, const RawLayout &layout) {
  if (!layout.dataOffset) throw ToolError(path + ": no data chunk");
  File f = open_file(path);
  // Takes the bytes present, not the size claimed, so a cut file still yields its audio. Fewer
  // than that means the file changed or failed since it was inspected.
  std::vector<uint8_t> d = read_at(f.get(), *layout.dataOffset, layout.dataPresent);
  if (d.size() < layout.dataPresent) throw ToolError(path + ": cannot read the data chunk");
  return d;
}

// ---- Edit directory --------------------------------------------------------

uint64_t DirFile::playback_length() const {
  uint64_t n = 0;
  for (const auto &e : entries)
    if (e.live()) n += e.length();
  return n;
}

// Adds up deleted entries too and counts overlaps twice: two entries 0..50 give 100 though they
// touch only 50 bytes. covers_once is the test for gaps and overlaps.
uint64_t DirFile::covered_bytes() const {
  uint64_t n = 0;
  for (const auto &e : entries) n += e.length();
  return n;
}

bool DirFile::covers_once(uint64_t dataSize) const {
  const std::vector<uint8_t> b = entry_bytes();
  return kel_dir_entries_tile(b.data(), entries.size(), dataSize);
}

// Status in byte 0, zeros in bytes 1 to 3, then start and end in little-endian order. No
// terminating entry is added, so users must pass the entry count along.
std::vector<uint8_t> DirFile::entry_bytes() const {
  std::vector<uint8_t> b(entries.size() * kDirEntrySize, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t *p = &b[i * kDirEntrySize];
    p[0] = entries[i].status;
    kel_put_le32(p + 4, entries[i].start);
    kel_put_le32(p + 8, entries[i].end);
  }
  return b;
}

bool known_status(uint8_t status) { return kel_dir_status_is_written(status); }

uint16_t RawLayout::block_align() const { return fmt.size() >= 14 ? kel_get_le16(&fmt[12]) : 0; }

std::string dir_file_path(const std::string &wavePath) { return kel_dir_file_path(wavePath); }

DirFile read_dir_file(const std::string &path) {
  DirFile d;
  d.path = path;
  std::error_code ec;
  // A missing file is no error: the result has exists false and no entries. One that is there but
  // cannot be opened throws.
  if (!std::filesystem::is_regular_file(path, ec)) return d;
  d.exists = true;
  File f = open_file(path);
  d.fileSize = file_size(f.get());
  if (d.fileSize > kMaxDirFile)
    d.problems.push_back("directory file of " + std::to_string(d.fileSize) + " bytes; only the first " +
                         std::to_string(kMaxDirFile) + " are read");
  const std::vector<uint8_t> b = read_at(f.get(), 0, std::min(d.fileSize, kMaxDirFile));
  // The entries in front of the terminator, by the driver's rule; without
  // one, every whole slot.
  const size_t nTerminator = kel_dir_entry_count(b.data(), b.size());
  d.terminated = nTerminator != KEL_DIR_NO_TERMINATOR;
  // The division drops a partial slot at the end.
  const size_t nEntries = d.terminated ? nTerminator : b.size() / kDirEntrySize;
  for (size_t i = 0; i < nEntries; ++i) {
    const DirEntry e{kel_dir_entry_status(b.data(), i), kel_dir_entry_start(b.data(), i),
                     kel_dir_entry_end(b.data(), i)};
    if (!known_status(e.status))
      d.problems.push_back("entry " + std::to_string(d.entries.size()) + " has the unknown status " +
                           std::to_string(e.status));
    if (e.start > e.end)
      d.problems.push_back("entry " + std::to_string(d.entries.size()) + " starts behind its end");
    // Faulty entries are kept too, so the numbers in the messages match the positions in entries.
    d.entries.push_back(e);
  }
  if (!d.terminated && d.fileSize > 0) d.problems.push_back("no terminating entry");
  return d;
}

bool close_needs_rebuild(const DirFile &dir, uint64_t dataSize, uint32_t blockAlign, bool edited) {
  const std::vector<uint8_t> b = dir.entry_bytes();
  return kel_dir_close_rebuilds(kel_dir_close_run(b.data(), dir.entries.size(), blockAlign, edited),
                                dataSize);
}

std::vector<std::string> recovery_files(const std::string &wavePath) {
  std::vector<std::string> out;
  const std::filesystem::path p(wavePath);
  const std::string waveName = p.filename().string();
  std::error_code ec;
  // A bare file name has an empty parent path, which cannot be listed, so the current folder
  // stands in.
  const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  for (std::filesystem::directory_iterator it(dir, ec), endIt; !ec && it != endIt; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (kel_is_recovery_name_of(name.c_str(), waveName.c_str())) out.push_back(it->path().string());
  }
  // Directory listings come in no fixed order; sorting gives the same result each time.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_complete_copy(const std::string &path) {
  RawLayout l;
  try {
    l = inspect_riff(path);
  } catch (const ToolError &) {
    return false;
  }
  if (!l.isRiff || (l.formType != "WAVE" && l.formType != "ZOVU")) return false;
  // The RIFF size must match the file exactly: 100 in the header needs a file of 108 bytes. A file
  // cut short or with bytes behind it is refused.
  if (8 + static_cast<uint64_t>(l.riffSize) != l.fileSize) return false;
  bool fmt = false, data = false, list = false;
  uint64_t end = 12;
  for (const auto &c : l.chunks) {
    // Sub-chunks lie inside their LIST, whose own row accounts for their bytes.
    if (c.depth != 0) continue;
    if (c.present < c.size) return false;
    fmt = fmt || c.id == "fmt ";
    data = data || c.id == "data";
    list = list || c.id == "LIST";
    end = c.offset + 8 + c.size + (c.size & 1u);
  }
  // Chunks are in file order, so end now belongs to the last one; the comparison rejects stray
  // bytes or a missing padding byte.
  return end == l.fileSize && fmt && data && list;
}

// ---- Snapshot ----------------------------------------------------------------

std::optional<Snapshot> read_snapshot(const std::string &path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  const uint64_t size = file_size(f.get());
  if (size < 24 || size > kMaxDirFile) return std::nullopt;
  const std::vector<uint8_t> b = read_at(f.get(), 0, size);
  if (b.size() != size) return std::nullopt;
  const uint64_t n = kel_get_le32(b.data());
  // A count of 4 bytes, n entries of 12 and a tail of 20 must fill the file exactly. With n = 2
  // that is 48 bytes, the tail starts at 28, and position and length are read at 36 and 40. n is
  // 64 bits wide, so the product cannot wrap.
  if (24 + 12 * n != size) return std::nullopt;
  Snapshot s;
  s.path = path;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t *e = &b[4 + 12 * i];
    s.entries.push_back({e[0], kel_get_le32(e + 4), kel_get_le32(e + 8)});
  }
  const uint8_t *tail = &b[4 + 12 * n];
  s.position = kel_get_le32(tail + 8);
  s.length = kel_get_le32(tail + 12);
  return s;
}

// Gives a snapshot only when the listing shows a single .csf file and it reads well; one that is
// malformed gives nothing, like none at all.
std::optional<Snapshot> find_snapshot(const std::string &folder) {
  std::optional<Snapshot> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), endIt; !ec && it != endIt; it.increment(ec)) {
    if (it->path().extension() != ".csf") continue;
    if (found) return std::nullopt;  // more than one: not ours to pick
    found = read_snapshot(it->path().string());
    if (!found) return std::nullopt;
  }
  return found;
}

// ---- Writing ---------------------------------------------------------------

void write_wave(std::FILE *out, const std::vector<uint8_t> &wfx, const std::vector<uint8_t> &data) {
  // Everything up to the tag, rates, block size and bit depth takes 16 bytes; a shorter record
  // cannot form a fmt chunk.
  if (wfx.size() < 16) throw ToolError("no format record to write");
  const uint16_t tag = kel_get_le16(wfx.data());
  const Granularity time = granularity_of_record(wfx);
  std::vector<uint8_t> h;
  put_id(h, "RIFF");
  kel_append_le32(h, 0);  // patched below
  put_id(h, "WAVE");
  put_id(h, "fmt ");
  kel_append_le32(h, static_cast<uint32_t>(wfx.size()));
  h.insert(h.end(), wfx.begin(), wfx.end());
  if (wfx.size() & 1) h.push_back(0);
  // Formats other than plain PCM get a fact chunk with the sample count, which the byte count
  // alone does not tell.
  if (tag != 0x0001) {
    put_id(h, "fact");
    kel_append_le32(h, 4);
    kel_append_le32(h, static_cast<uint32_t>(std::min<uint64_t>(time.samples_of(data.size()), UINT32_MAX)));
  }
  put_id(h, "data");
  kel_append_le32(h, static_cast<uint32_t>(data.size()));
  // A 16 byte PCM record makes a 44 byte header, so 1001 data bytes give 44 - 8 + 1001 + 1 = 1038.
  // The check below throws before anything is written, so a data size cut to 32 bits above never
  // reaches the file.
  const uint64_t riff = h.size() - 8 + data.size() + (data.size() & 1);
  if (riff > UINT32_MAX) throw ToolError("the audio is too long for one wave file");
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  bool ok = std::fwrite(h.data(), 1, h.size(), out) == h.size();
  ok = ok && (data.empty() || std::fwrite(data.data(), 1, data.size(), out) == data.size());
  if (ok && (data.size() & 1)) ok = std::fputc(0, out) != EOF;
  // Flushing here brings out errors that buffering would hide until the close. The caller keeps
  // the stream and closes it; no seek is made, so a pipe works as well.
  if (!ok || std::fflush(out) != 0)
    throw ToolError(std::string("cannot write the wave file: ") + std::strerror(errno));
}

}  // namespace kelwav
