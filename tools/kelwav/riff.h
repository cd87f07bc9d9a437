// The raw layout of a dictation and its side files, read directly from disk
// for display only: chunks with their offsets, LIST INFO texts, cue points,
// and the edit directory file beside a wave file. Every size read from a
// file is checked against the bytes that exist before it is used.
#ifndef KELWAV_RIFF_H
#define KELWAV_RIFF_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kelwav {

struct ChunkInfo {
  std::string id;        // printable form of the four-character code
  uint64_t offset = 0;   // file offset of the chunk header
  uint32_t size = 0;     // size field as stored
  uint64_t present = 0;  // bytes of the body that lie inside the file
  std::string listType;  // for LIST chunks
  int depth = 0;         // 0 inside RIFF, 1 inside a LIST
};

struct InfoText {
  std::string id;
  std::string text;
};

// One cue point of the cue chunk.
struct CuePoint {
  uint32_t id = 0;
  uint32_t position = 0;  // sample position in play order
  std::string chunk;      // the chunk it points into ("data")
  uint32_t sampleOffset = 0;
};

struct RawLayout {
  uint64_t fileSize = 0;
  bool isRiff = false;
  std::string formType;  // "WAVE", "ZOVU", or whatever the file says
  uint32_t riffSize = 0;
  std::vector<ChunkInfo> chunks;
  std::vector<InfoText> infoTexts;
  std::optional<uint32_t> cuePoints;   // the count the cue chunk claims
  std::vector<CuePoint> cues;          // those of them that lie in the file
  std::vector<uint8_t> fmt;            // body of the first fmt chunk (at most 5018 bytes)
  std::optional<uint64_t> dataOffset;  // file offset of the first data chunk's data
  uint32_t dataSize = 0;               // its size field
  uint64_t dataPresent = 0;            // its bytes inside the file
  uint64_t trailingBytes = 0;          // bytes behind the RIFF chunk
  std::vector<std::string> problems;   // what does not add up, in words
  // The block alignment the fmt chunk names; 0 when it is too short to.
  uint16_t block_align() const;
};

// Reads the layout of any file; a file that cannot be read throws ToolError.
RawLayout inspect_riff(const std::string &path);

// Bytes of the first data chunk that lie in the file, read from disk.
std::vector<uint8_t> read_data_chunk(const std::string &path, const RawLayout &layout);

// ---- The edit directory file -----------------------------------------------
constexpr uint8_t kDirValid = 0x01;
constexpr uint8_t kDirDeleted = 0x02;
constexpr uint8_t kDirUndoable = 0x08;
constexpr size_t kDirEntrySize = 12;

// The statuses the driver writes: live, deleted, deleted and undoable (its
// rule, MCI/dirrules.h).
bool known_status(uint8_t status);

struct DirEntry {
  uint8_t status = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  // Plays: a live entry; one of an unknown status is damaged, not live.
  bool live() const { return known_status(status) && (status & kDirDeleted) == 0; }
  uint32_t length() const { return end >= start ? end - start : 0; }
};

struct DirFile {
  std::string path;
  bool exists = false;
  uint64_t fileSize = 0;
  bool terminated = false;  // a terminating entry was found inside the file
  std::vector<DirEntry> entries;
  std::vector<std::string> problems;
  uint64_t playback_length() const;
  uint64_t covered_bytes() const;  // live and deleted together
  // Whether the entries cover [0, dataSize) exactly once, which every
  // directory the driver writes does; the driver resets one that does not.
  bool covers_once(uint64_t dataSize) const;
  // The entries as the file holds them, 12 bytes each.
  std::vector<uint8_t> entry_bytes() const;
};

// The wave file's directory file, named as the driver names it (the rule of
// MCI/sidefiles.h): same folder and name, last extension replaced by
// ".DIR"; empty for a path whose last component has no name before its
// extension, which has none.
std::string dir_file_path(const std::string &wavePath);
DirFile read_dir_file(const std::string &path);
// Whether closing would copy the audio into a new file, by the driver's
// kind of close (MCI/dirrules.h): the directory is not one in-order run of
// live entries over the whole data chunk, apart from the partial last block
// an opening leaves out of the audio while nothing is edited (`edited`:
// the session that closes wrote, deleted or undid something). blockAlign
// is the format's, 0 when unknown.
bool close_needs_rebuild(const DirFile &dir, uint64_t dataSize, uint32_t blockAlign, bool edited);

// Copies of a rebuild in progress or left by a failed one:
// "<wave file name>_<uuid>.recovery" in the wave file's folder, recognised
// by the driver's rule (MCI/sidefiles.h).
std::vector<std::string> recovery_files(const std::string &wavePath);
// Whether such a copy is complete, as the driver judges before it renames
// one back: a RIFF file of the plain or encrypted form whose size adds up,
// whose chunks end exactly at its end, with fmt, data and LIST chunks.
bool is_complete_copy(const std::string &path);

// ---- The snapshot file of FFDStoreActualFileStatus ---------------------------
// "<temporary folder><seconds since 1970>.csf": the directory entries and
// the position and length members at the time of the store.
struct Snapshot {
  std::string path;
  std::vector<DirEntry> entries;
  uint32_t position = 0;
  uint32_t length = 0;
};
// Reads a snapshot file; nullopt when it is not one (size does not match).
std::optional<Snapshot> read_snapshot(const std::string &path);
// The one snapshot file in a folder, when there is exactly one.
std::optional<Snapshot> find_snapshot(const std::string &folder);

// ---- Writing wave files ----------------------------------------------------
// A complete RIFF/WAVE file: the format record as given, a fact chunk for
// formats other than PCM, and the data.
void write_wave(std::FILE *out, const std::vector<uint8_t> &wfx, const std::vector<uint8_t> &data);

std::string printable_fourcc(const uint8_t *p);

}  // namespace kelwav

#endif
