// Shared pieces of the fuzz targets: a work folder of their own, files in
// it, the driver's state seen from outside (its directory, length and
// position), and the oracles every target applies beyond "no crash": the
// length is whole blocks, playback is exactly the live ranges of a sound
// directory, and a closed file is a wave file libsndfile reads with the
// audio that played.
//
// An oracle that fails prints what it saw and aborts, so that libFuzzer
// keeps the input as a finding and the replay of a reproducer fails.
#ifndef KEL_FUZZ_HARNESS_H
#define KEL_FUZZ_HARNESS_H

#include <fcntl.h>
#include <ftw.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KELWAVE.h"
#include "byteorder.h"
#include "kel_kelwav_friend.h"
#include "kel_pending.h"
#include "sidefiles.h"

namespace kelfuzz {

using Bytes = std::vector<uint8_t>;
using KA = CKelwavTestAccess;

// Prints the failed oracle and aborts (libFuzzer keeps the input).
[[noreturn]] inline void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "fuzz oracle failed: ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
  std::abort();
}

// Checks that wait for a mend run only with KEL_RUN_PENDING=1, so that a
// known fault does not stop every run at once (kel_pending.h); their
// reason is printed once.
inline bool pending(const char *reason) {
  if (!keltest::skip_pending(reason)) return false;
  static std::vector<std::string> told;
  if (std::find(told.begin(), told.end(), reason) == told.end()) {
    told.emplace_back(reason);
    std::fprintf(stderr, "fuzz: check left out until its mend lands: %s\n", reason);
  }
  return true;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// The work folder, made once per process and removed at its exit; it is
// also the temporary folder the driver stores file statuses in.
// The exit handler reads the path from a buffer without a destructor: it
// runs after the string, made before the handler was registered, is gone.
inline char g_workDirAtExit[4096];
inline const std::string &work_dir() {
  static const std::string dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelfuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("no work folder under %s", tmpl.c_str());
    if (tmpl.size() >= sizeof g_workDirAtExit) fail("work folder path too long: %s", tmpl.c_str());
    setenv("TMPDIR", tmpl.c_str(), 1);
    std::memcpy(g_workDirAtExit, tmpl.c_str(), tmpl.size() + 1);
    std::atexit([] { nftw(g_workDirAtExit, remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
    return tmpl;
  }();
  return dir;
}
inline std::string path_of(const std::string &name) { return work_dir() + "/" + name; }

// Empties the work folder (leftovers of the input before).
inline void clear_work_dir() {
  const std::string dir = work_dir();
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  mkdir(dir.c_str(), 0700);
}

inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("cannot write %s", path.c_str());
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fail("cannot write %s", path.c_str());
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}
inline Bytes read_file(const std::string &path) {
  Bytes b;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
  }
  return b;
}
inline bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// The 32-bit field at off; 0 for one that runs past the bytes.
inline uint32_t le32(const Bytes &b, size_t off) { return off + 4 <= b.size() ? kel_get_le32(&b[off]) : 0; }
inline void put_text(Bytes &b, const char *s) { b.insert(b.end(), s, s + std::strlen(s)); }

// Bytes that differ from block to block, so that a misplaced range shows.
inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// A plain 16-bit mono PCM wave file at 8000 Hz holding audio.
inline Bytes pcm16_wave(const Bytes &audio) {
  Bytes b;
  put_text(b, "RIFF");
  kel_append_le32(b, static_cast<uint32_t>(36 + audio.size() + (audio.size() & 1)));
  put_text(b, "WAVEfmt ");
  kel_append_le32(b, 16);
  kel_append_le16(b, 1);
  kel_append_le16(b, 1);
  kel_append_le32(b, 8000);
  kel_append_le32(b, 16000);
  kel_append_le16(b, 2);
  kel_append_le16(b, 16);
  put_text(b, "data");
  kel_append_le32(b, static_cast<uint32_t>(audio.size()));
  b.insert(b.end(), audio.begin(), audio.end());
  if (audio.size() & 1) b.push_back(0);
  return b;
}

// The data chunk of a RIFF file as our own walk finds it: offset of its
// first byte and its size as stored; false when there is none.
struct DataChunk {
  size_t offset = 0;
  uint32_t size = 0;
  std::string form;
};
// The offset of the RIFF chunk of form WAVE or ZOVU, searched among the
// file's top-level chunks as the multimedia file services find it (a RIFF
// chunk of another form type is passed over); the file's size if none.
inline size_t riff_at(const Bytes &b) {
  auto wanted = [&b](size_t at) {
    return std::memcmp(b.data() + at, "RIFF", 4) == 0 &&
           (std::memcmp(b.data() + at + 8, "WAVE", 4) == 0 || std::memcmp(b.data() + at + 8, "ZOVU", 4) == 0);
  };
  size_t riff = 0;
  while (riff + 12 <= b.size() && !wanted(riff)) {
    const uint32_t n = le32(b, riff + 4);
    riff += 8 + static_cast<size_t>(n) + (n & 1);
  }
  return riff + 12 <= b.size() ? riff : b.size();
}

inline bool find_data(const Bytes &b, DataChunk *out) {
  const size_t riff = riff_at(b);
  if (riff + 12 > b.size()) return false;
  out->form.assign(reinterpret_cast<const char *>(b.data()) + riff + 8, 4);
  // The data chunk is the first behind the fmt chunk, as the header reader
  // takes it; without one behind it, the first of all.
  size_t pos = riff + 12;
  bool fmt_seen = false, found = false;
  while (pos + 8 <= b.size()) {
    const uint32_t n = le32(b, pos + 4);
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0) fmt_seen = true;
    if (std::memcmp(b.data() + pos, "data", 4) == 0 && (!found || fmt_seen)) {
      out->offset = pos + 8;
      out->size = n;
      found = true;
      if (fmt_seen) return true;
    }
    pos += 8 + static_cast<size_t>(n) + (n & 1);
  }
  return found;
}

inline FFD_CALLBACK_PARAMS callback_params() {
  static int device;
  FFD_CALLBACK_PARAMS p{};
  p.hDriver = &device;
  return p;
}

// One opening of the driver; closes (or lets go of) what it opened.
class Opened {
 public:
  Opened(const std::string &path, uint32_t access) : k_(std::make_unique<CKelwav>()) {
    FFD_RESULT err = 0;
    k_->FFDCreateFile(path.c_str(), access, FFD_OPEN_EXISTING, nullptr, callback_params(), &err, nullptr);
    error_ = err;
  }
  // An input dropped half way is closed all the same, so that no handle
  // of it stays open.
  ~Opened() {
    if (k_ && error_ == FFD_NOERROR && !closed_) k_->FFDClose();
  }
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
  FFD_RESULT error() const { return error_; }
  CKelwav &k() { return *k_; }
  FFD_RESULT close() {
    closed_ = true;
    return k_->FFDClose();
  }

 private:
  std::unique_ptr<CKelwav> k_;
  FFD_RESULT error_ = 0;
  bool closed_ = false;
};

// The whole playback through the host interface, from the start.
inline Bytes read_playback(CKelwav &k, const char *what) {
  const uint32_t length = KA::m_ffdDataLengthInBy(k);
  uint32_t reached = 0;
  if (k.FFDAudioSeek(0, &reached) != FFD_NOERROR || reached != 0) fail("%s: seek to 0 fails", what);
  if (length == 0) return {};
  FFD_READ_HANDLE *h = nullptr;
  FFD_RESULT r = k.FFDGetSizeOfData(length, &h);
  if (r != FFD_NOERROR || h == nullptr)
    fail("%s: %u bytes of audio, but the grant fails (%u)", what, length, unsigned(r));
  if (h->RealSizeInBytes != length) fail("%s: %u bytes granted of %u", what, h->RealSizeInBytes, length);
  Bytes out(length);
  r = k.FFDReadData(h, length, out.data());
  if (r != FFD_NOERROR) fail("%s: reading the %u bytes granted fails (%u)", what, length, unsigned(r));
  if (h->RealSizeInBytes != length)
    fail("%s: %u bytes delivered of %u granted", what, h->RealSizeInBytes, length);
  return out;
}

// Raised instead of a failure by a check that waits for a mend (see
// pending): the target drops the input there.
struct Tolerated {};

// How check_directory judges: with allow_gaps, bytes in no entry are
// allowed (audio recorded after a stored status that was restored); with a
// lax reason, a directory of the wrong shape (status values, ranges off the
// block grid, no end) is tolerated while that mend is pending.
struct DirRules {
  bool allow_gaps = false;
  const char *lax = nullptr;
  // The same for status values alone.
  const char *lax_status = nullptr;
  // Where audio appended in this session begins in the data chunk: blocks
  // are written behind its last byte, so behind a partial last block their
  // grid starts there, not at 0.
  size_t appended_from = SIZE_MAX;
};

// The driver's directory is sound over a data chunk of data_size bytes:
// known status values, live ranges whole blocks, every byte of the data
// chunk in exactly one entry, the length the sum of the live ranges and
// whole blocks, the position inside the audio. Answers the playback the
// directory describes (data holds the data chunk as stored, key undoes the
// encrypted form).
inline Bytes check_directory(CKelwav &k, const Bytes &data, uint8_t key, const char *what,
                             DirRules rules = {}) {
  auto shape = [&](const char *fmt, auto... args) {
    if (rules.lax && pending(rules.lax)) throw Tolerated{};
    std::fprintf(stderr, "%s: ", what);
    fail(fmt, args...);
  };
  const DIR_ENTRY *e = KA::m_pDirHeader(k);
  const size_t image = KA::m_dwDirSize(k);
  const WORD block = KA::m_ffdSampinfo(k).wBlockAlign;
  if (block == 0) fail("%s: block alignment 0", what);
  std::vector<uint8_t> cover(data.size(), 0);
  Bytes playback;
  uint64_t live = 0;
  for (size_t i = 0;; ++i) {
    if (i * sizeof(DIR_ENTRY) >= image) shape("the directory has no end");
    const DIR_ENTRY &d = e[i];
    if (d.Status == 0) break;
    if ((i + 1) * sizeof(DIR_ENTRY) > image) shape("entry %zu is cut by the end of the image", i);
    if (d.Status != 1 && d.Status != 3 && d.Status != 11) {
      if (rules.lax_status && pending(rules.lax_status)) throw Tolerated{};
      shape("entry %zu has status %u", i, unsigned(d.Status));
    }
    if (d.Startpos > d.Endpos || d.Endpos > data.size())
      fail("%s: entry %zu {%u, %u, %u} lies outside the data chunk of %zu bytes", what, i, unsigned(d.Status),
           d.Startpos, d.Endpos, data.size());
    for (uint32_t p = d.Startpos; p < d.Endpos; ++p)
      if (cover[p]++) fail("%s: data byte %u lies in two entries", what, p);
    if (d.Status & DIR_ENTRY_DELETED) continue;
    // An empty entry plays nothing, wherever it stands.
    const size_t grid = d.Startpos >= rules.appended_from ? rules.appended_from : 0;
    if (d.Startpos != d.Endpos && ((d.Startpos - grid) % block || (d.Endpos - d.Startpos) % block))
      shape("live entry %zu {%u, %u} is not whole blocks of %u", i, d.Startpos, d.Endpos, unsigned(block));
    live += d.Endpos - d.Startpos;
    for (uint32_t p = d.Startpos; p < d.Endpos; ++p) playback.push_back(static_cast<uint8_t>(data[p] ^ key));
  }
  for (size_t p = 0; p < cover.size() && !rules.allow_gaps; ++p)
    if (!cover[p]) fail("%s: data byte %zu lies in no entry", what, p);
  const uint32_t length = KA::m_ffdDataLengthInBy(k), position = KA::m_ffdCurrentPosInBy(k);
  if (live != length) shape("length %u, live ranges %llu", length, (unsigned long long)live);
  if (length % block) shape("length %u is not whole blocks of %u", length, unsigned(block));
  if (position > length || position % block) shape("position %u, length %u", position, length);
  return playback;
}

// The data chunk of the open file as stored now, and the key of its form.
inline Bytes stored_data(CKelwav &k, const std::string &path, uint8_t *key, const char *what) {
  const Bytes file = read_file(path);
  DataChunk dc;
  if (!find_data(file, &dc)) fail("%s: the open file has no data chunk", what);
  const size_t end = std::min(file.size(), dc.offset + dc.size);
  *key = KA::m_bEncrypted(k) ? KA::m_byEncryptionValue(k) : 0;
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(dc.offset),
               file.begin() + static_cast<std::ptrdiff_t>(end));
}

// A closed file holds exactly audio in its data chunk, its RIFF size is
// its length (when the session changed the file: a close without edits
// leaves a file as it found it), no side file of the dictation is left,
// and for a plain PCM file libsndfile reads the same samples.
inline void check_closed(const std::string &path, const Bytes &audio, uint8_t key, bool pcm16,
                         const char *what, bool edited = true) {
  const Bytes file = read_file(path);
  // KEL_FUZZ_KEEP=FILE keeps a copy of the closed file to look at.
  if (const char *keep = std::getenv("KEL_FUZZ_KEEP")) write_file(keep, file.data(), file.size());
  DataChunk dc;
  if (!find_data(file, &dc)) fail("%s: the closed file has no data chunk", what);
  if (dc.size != audio.size() || dc.offset + dc.size > file.size())
    fail("%s: the closed file's data chunk has %u bytes (file %zu), the playback %zu", what, dc.size,
         file.size(), audio.size());
  for (size_t i = 0; i < audio.size(); ++i)
    if (static_cast<uint8_t>(file[dc.offset + i] ^ key) != audio[i])
      fail("%s: the closed file's data byte %zu differs from the playback", what, i);
  if (edited && static_cast<uint64_t>(le32(file, 4)) + 8 != file.size() &&
      std::memcmp(file.data(), "RIFF", 4) == 0)
    fail("%s: RIFF size %u in a file of %zu bytes", what, le32(file, 4), file.size());
  if (exists(kel_dir_file_path(path))) fail("%s: the .DIR is left after the close", what);
  if (!pcm16 || key) return;
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) fail("%s: libsndfile cannot open the closed file: %s", what, sf_strerror(nullptr));
  std::vector<short> s(
      static_cast<size_t>(std::max<sf_count_t>(info.frames, 0)) * std::max(info.channels, 1) + 1);
  const sf_count_t frames = info.channels > 0 ? sf_readf_short(f, s.data(), info.frames) : 0;
  sf_close(f);
  const size_t got = static_cast<size_t>(std::max<sf_count_t>(frames, 0)) *
                     static_cast<size_t>(std::max(info.channels, 0));
  if (got != audio.size() / 2) fail("%s: libsndfile reads %zu samples of %zu", what, got, audio.size() / 2);
  for (size_t i = 0; i < audio.size() / 2; ++i)
    if (static_cast<uint16_t>(s[i]) != kel_get_le16(&audio[2 * i]))
      fail("%s: libsndfile reads another sample %zu", what, i);
}

}  // namespace kelfuzz

#endif
