// A volume that really fills up: a small tmpfs (mounted where the tests run
// as root, skipped otherwise) under a recording, a rebuild at close and a
// Save As. The driver's own free-space checks see the volume's true figure
// and stop early; to reach the writes that fail, most cases make it see a
// large figure, as when another program fills the volume meanwhile. Every
// failure must come back as a clear code, and no acknowledged audio may be
// lost: once space is freed, the dictation opens with all of it and closes
// into a file libsndfile reads. Under the platform the volume is a folder
// that the counting layer of winseam.h keeps small (its free space and the
// writes that do not fit), and the closed file is read as a RIFF reader
// reads it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kel_close_util.h"
#ifndef _WIN32
#include "kel_peer_read.h"
#endif
#include "kel_pending.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;

#ifdef _WIN32
// A folder of the given size (kelseam_small_volume), with a filler file
// that takes some of it until free_filler() gives that room back.
class SmallVolume {
 public:
  SmallVolume(size_t size, size_t filler) : point_(dir_.file("vol")), size_(size) {
    std::filesystem::create_directory(point_);
    kelseam_small_volume(point_.c_str(), size);
    write_bytes(file("filler"), Bytes(filler, 0x5a));
  }
  ~SmallVolume() { kelseam_small_volume(nullptr, 0); }
  SmallVolume(const SmallVolume &) = delete;
  SmallVolume &operator=(const SmallVolume &) = delete;

  bool mounted() const { return true; }
  const std::string &why_not() const { return why_not_; }
  std::string file(const std::string &name) const { return point_ + "\\" + name; }
  void free_filler() const {
    std::remove(file("filler").c_str());
    std::remove(file("filler2").c_str());
  }
  // Fills the volume up to about `left` free bytes with a file of the name.
  void fill_to(size_t left, const std::string &name = "filler2") const {
    size_t used = 0;
    for (const auto &e : std::filesystem::directory_iterator(point_))
      if (e.is_regular_file()) used += static_cast<size_t>(e.file_size());
    if (size_ > used + left) write_bytes(file(name), Bytes(size_ - used - left, 0x5b));
  }

 private:
  TempDir dir_;
  std::string point_;
  size_t size_;
  std::string why_not_;
};
#else
// A tmpfs of the given size mounted in a fresh folder, with a filler file
// that takes some of it until free_filler() gives that room back.
class SmallVolume {
 public:
  SmallVolume(size_t size, size_t filler) : point_(dir_.file("vol")) {
    mkdir(point_.c_str(), 0700);
    if (geteuid() != 0) {
      why_not_ = "needs root to mount a tmpfs";
      return;
    }
    const std::string options = "size=" + std::to_string(size);
    if (mount("tmpfs", point_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_not_ = std::string("mount -t tmpfs failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    write_bytes(file("filler"), Bytes(filler, 0x5a));
  }
  ~SmallVolume() {
    if (mounted_) umount2(point_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume &) = delete;
  SmallVolume &operator=(const SmallVolume &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &why_not() const { return why_not_; }
  std::string file(const std::string &name) const { return point_ + "/" + name; }
  void free_filler() const {
    ::unlink(file("filler").c_str());
    ::unlink(file("filler2").c_str());
  }
  // Fills the volume up to about `left` free bytes with a second filler.
  void fill_to(size_t left) const {
    struct statvfs st {};
    if (statvfs(point_.c_str(), &st) != 0) return;
    const size_t free_bytes = static_cast<size_t>(st.f_bavail) * st.f_bsize;
    if (free_bytes > left) write_bytes(file("filler2"), Bytes(free_bytes - left, 0x5b));
  }

 private:
  TempDir dir_;
  std::string point_;
  bool mounted_ = false;
  std::string why_not_;
};
#endif

#define NEEDS_SMALL_VOLUME(v) \
  KEL_NEEDS_LAYER_CONTROLS(); \
  if (!(v).mounted()) GTEST_SKIP() << (v).why_not();

bool clear_code(FFD_RESULT r) { return r == FFD_FILE_IO_ERROR || r == FFD_ERR_NOT_ENOUGH_DSPACE; }

// The free-space figure the driver sees, for the lifetime of the object.
class FakeFreeSpace {
 public:
  explicit FakeFreeSpace(bool on) : on_(on) {
    if (on_) kelplat_fake_free_space(1ull << 40);
  }
  ~FakeFreeSpace() {
    if (on_) kelplat_fake_free_space_clear();
  }
  FakeFreeSpace(const FakeFreeSpace &) = delete;
  FakeFreeSpace &operator=(const FakeFreeSpace &) = delete;

 private:
  bool on_;
};

// What another program reads of a closed PCM file: libsndfile here; under
// the platform, where this build has no libsndfile, the data chunk as a
// RIFF reader finds it in a file whose RIFF size is its length.
struct OtherReading {
  bool opened = false;
  std::string error;
  Bytes pcm16;
};
OtherReading read_as_another_program(const std::string &path) {
  OtherReading r;
#ifdef _WIN32
  const Bytes file = read_bytes(path);
  size_t off = 0;
  uint32_t size = 0;
  find_data_chunk(file, &off, &size);
  if (file.size() < 12 || fourcc(file, 0) != "RIFF" || le32(file, 4) + 8u != file.size()) {
    r.error = "no RIFF file of its length";
  } else if (off == 0 || off + size > file.size()) {
    r.error = "no whole data chunk";
  } else {
    r.opened = true;
    r.pcm16.assign(file.begin() + static_cast<std::ptrdiff_t>(off),
                   file.begin() + static_cast<std::ptrdiff_t>(off + size));
  }
#else
  const PeerAudio peer = read_with_libsndfile(path);
  r.opened = peer.opened;
  r.error = peer.error;
  r.pcm16 = peer.pcm16;
#endif
  return r;
}

// The dictation at path opens with exactly audio and closes into a file
// whose data chunk libsndfile reads as that audio, with nothing left beside.
void expect_whole_after_close(const std::string &path, const Bytes &audio, const std::string &what) {
  {
    Dictation r(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(r.create_error(), FFD_NOERROR) << what;
    EXPECT_EQ(r.read_all(), audio) << what;
    ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR) << what;
  }
  const OtherReading peer = read_as_another_program(path);
  EXPECT_TRUE(peer.opened) << what << ": " << peer.error;
  EXPECT_TRUE(peer.pcm16 == audio) << what << ": the other reader reads " << peer.pcm16.size() << " of "
                                   << audio.size() << " bytes";
  EXPECT_FALSE(file_exists(kel_dir_file_path(path))) << what;
  const std::string folder = path.substr(0, path.find_last_of("/\\"));
  for (const std::string &n : list_dir(folder))
    EXPECT_EQ(n.find(".recovery"), std::string::npos) << what << ": " << n << " is left";
}

class DiskFull : public ::testing::TestWithParam<bool> {};

// Recording until the volume is full: the write that does not fit fails
// with a clear code, everything acknowledged still plays, later writes fail
// the same way, and nothing is lost once there is room again.
TEST_P(DiskFull, RecordingIntoAFullVolumeKeepsWhatWasAcknowledged) {
  SmallVolume v(256 * 1024, 64 * 1024);
  NEEDS_SMALL_VOLUME(v);
  FakeFreeSpace fake(GetParam());
  const std::string path = v.file("rec.wav");
  Bytes model;
  {
    Dictation d(path, pcm16_mono_8k());
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    FFD_RESULT failed = FFD_NOERROR;
    for (uint32_t i = 0; i < 64 && failed == FFD_NOERROR; ++i) {
      const Bytes block = pattern(8000, 100 + i);
      failed = d.write(block);
      if (failed == FFD_NOERROR) model.insert(model.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(clear_code(failed)) << "the write into the full volume answers " << failed;
    EXPECT_FALSE(model.empty());
    EXPECT_EQ(d.read_all(), model);
    EXPECT_TRUE(clear_code(d.write(pattern(8000, 99))));
    EXPECT_EQ(d.read_all(), model);
    const FFD_RESULT closed = d.k().FFDClose();
    EXPECT_TRUE(closed == FFD_NOERROR || clear_code(closed)) << closed;
  }
  v.free_filler();
  expect_whole_after_close(path, model, "recorded into a full volume");
}

// A close whose rebuild does not fit: the dictation stays as it was, with
// its directory, and closes whole once there is room.
TEST_P(DiskFull, ARebuildThatDoesNotFitLosesNothing) {
  SmallVolume v(320 * 1024, 40 * 1024);
  NEEDS_SMALL_VOLUME(v);
  const std::string path = v.file("edit.wav");
  Bytes model;
  {
    Dictation d(path, pcm16_mono_8k());
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    const Bytes a = pattern(90000, 1), b = pattern(30000, 2), c = pattern(400, 3);
    ASSERT_EQ(d.write(a), FFD_NOERROR);
    ASSERT_EQ(d.write(b), FFD_NOERROR);
    d.seek(1000);
    ASSERT_EQ(d.del(600), FFD_NOERROR);
    d.seek(0);
    ASSERT_EQ(d.write(c), FFD_NOERROR);
    model = c;
    model.insert(model.end(), a.begin(), a.begin() + 1000);
    model.insert(model.end(), a.begin() + 1600, a.end());
    model.insert(model.end(), b.begin(), b.end());
    ASSERT_EQ(d.read_all(), model);
    FakeFreeSpace fake(GetParam());
    const FFD_RESULT closed = d.k().FFDClose();
    // Too little room is reported as a finished close that keeps the
    // directory; a copy that failed half way is an error.
    EXPECT_TRUE(closed == FFD_NOERROR || clear_code(closed)) << closed;
    EXPECT_TRUE(file_exists(d.dir_path())) << "the close could not rebuild, yet the directory is gone";
  }
  v.free_filler();
  expect_whole_after_close(path, model, "rebuilt after a full volume");
}

// Save As onto a full volume: a clear code, no copy under the name asked
// for, and the dictation as it was.
TEST_P(DiskFull, SaveAsOntoAFullVolumeLeavesNoCopy) {
  SmallVolume v(128 * 1024, 60 * 1024);
  NEEDS_SMALL_VOLUME(v);
  TempDir home;
  Dictation d(home, pcm16_mono_8k(), default_callback_params(), "src.wav");
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  const Bytes a = pattern(100000, 4);
  ASSERT_EQ(d.write(a), FFD_NOERROR);
  {
    FakeFreeSpace fake(GetParam());
    const FFD_RESULT saved = d.k().FFDSaveAs(nullptr, v.file("copy.wav").c_str());
    EXPECT_TRUE(clear_code(saved)) << saved;
  }
  EXPECT_FALSE(file_exists(v.file("copy.wav")));
  EXPECT_EQ(d.read_all(), a);
  ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  const OtherReading peer = read_as_another_program(d.path());
  EXPECT_TRUE(peer.pcm16 == a);
}

// A chunk with its header and pad byte.
Bytes riff_chunk(const std::string &id, const Bytes &body) {
  Bytes b(id.begin(), id.end());
  kel_append_le32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2) b.push_back(0);
  return b;
}

// The first chunk with this id in a RIFF file's bytes, header included;
// empty when there is none.
Bytes chunk_in(const Bytes &file, const std::string &id) {
  for (size_t pos = 12; pos + 8 <= file.size();) {
    const uint32_t size = kel_get_le32(file.data() + pos + 4);
    const size_t whole = 8 + size + (size & 1u);
    if (std::string(file.begin() + static_cast<std::ptrdiff_t>(pos),
                    file.begin() + static_cast<std::ptrdiff_t>(pos) + 4) == id)
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(pos),
                   file.begin() + static_cast<std::ptrdiff_t>(std::min(pos + whole, file.size())));
    pos += whole;
  }
  return {};
}

// A PCM dictation of audio with chunks of its own behind the data chunk
// (tags, a cue point, an id3 chunk), which *kept receives whole.
Bytes file_with_own_chunks(const Bytes &audio, std::vector<Bytes> *kept) {
  Bytes fmt;
  for (uint32_t f : {0x00010001u, 8000u, 16000u, 0x00100002u}) kel_append_le32(fmt, f);
  Bytes info = {'I', 'N', 'F', 'O'};
  const Bytes name = riff_chunk("INAM", Bytes{'m', 'e', 'm', 'o', 0});
  info.insert(info.end(), name.begin(), name.end());
  Bytes cue;
  kel_append_le32(cue, 1);
  for (uint32_t f : {1u, 400u, 0x61746164u, 0u, 0u, 400u}) kel_append_le32(cue, f);
  *kept = {riff_chunk("LIST", info), riff_chunk("cue ", cue), riff_chunk("id3 ", pattern(16001, 4))};
  Bytes body = {'W', 'A', 'V', 'E'};
  for (const Bytes &c :
       {riff_chunk("fmt ", fmt), riff_chunk("data", audio), (*kept)[0], (*kept)[1], (*kept)[2]})
    body.insert(body.end(), c.begin(), c.end());
  Bytes file = {'R', 'I', 'F', 'F'};
  kel_append_le32(file, static_cast<uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

void expect_chunks_kept(const Bytes &closed, const std::vector<Bytes> &kept, const std::string &what) {
  for (const Bytes &c : kept)
    EXPECT_EQ(chunk_in(closed, std::string(c.begin(), c.begin() + 4)), c)
        << what << ": " << std::string(c.begin(), c.begin() + 4) << " is not behind the data as it was";
  EXPECT_EQ(kel_get_le32(closed.data() + 4) + 8u, closed.size()) << what << ": nothing behind the RIFF chunk";
}

// Rule (1d): chunks of a dictation's own behind its data chunk have their
// only copy in memory once a recording lands on them: recording into a full
// volume keeps the room they need, and the close writes every one of them.
TEST_P(DiskFull, ChunksBehindTheDataSurviveARecordingIntoAFullVolume) {
  SmallVolume v(256 * 1024, 64 * 1024);
  NEEDS_SMALL_VOLUME(v);
  const std::string path = v.file("tags.wav");
  const Bytes audio = pattern(8000, 3);
  std::vector<Bytes> kept;
  write_bytes(path, file_with_own_chunks(audio, &kept));

  FakeFreeSpace fake(GetParam());
  Bytes model = audio;
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(d.length());
    FFD_RESULT failed = FFD_NOERROR;
    for (uint32_t i = 0; i < 64 && failed == FFD_NOERROR; ++i) {
      const Bytes block = pattern(8000, 100 + i);
      failed = d.write(block);
      if (failed == FFD_NOERROR) model.insert(model.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(clear_code(failed)) << "the write into the full volume answers " << failed;
    EXPECT_GT(model.size(), audio.size());
    EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
    EXPECT_FALSE(file_exists(d.dir_path())) << "the close finished in the room kept";
  }
  expect_chunks_kept(read_bytes(path), kept, "closed in place");
  const OtherReading peer = read_as_another_program(path);
  EXPECT_TRUE(peer.pcm16 == model) << "the other reader reads " << peer.pcm16.size() << " of "
                                   << model.size();
}

// The same chunks when the close must rebuild and the volume is full: the
// dictation stays pending with its ".DIR" and its chunks, and the close
// once there is room writes them into the rebuilt file.
TEST_P(DiskFull, ChunksBehindTheDataSurviveARebuildThatDoesNotFit) {
  SmallVolume v(256 * 1024, 64 * 1024);
  NEEDS_SMALL_VOLUME(v);
  const std::string path = v.file("tags.wav");
  const Bytes audio = pattern(8000, 3);
  std::vector<Bytes> kept;
  write_bytes(path, file_with_own_chunks(audio, &kept));
  const Bytes more = pattern(8000, 5), front = pattern(400, 6);
  Bytes model = front;
  model.insert(model.end(), audio.begin(), audio.end());
  model.insert(model.end(), more.begin(), more.end());
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(d.length());
    ASSERT_EQ(d.write(more), FFD_NOERROR);
    d.seek(0);
    ASSERT_EQ(d.write(front), FFD_NOERROR);
    // Another program takes what is left of the volume.
#ifdef _WIN32
    v.fill_to(0, "other");
#else
    {
      std::FILE *f = std::fopen(v.file("other").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const Bytes piece(4096, 0x33);
      while (std::fwrite(piece.data(), 1, piece.size(), f) == piece.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
#endif
    FakeFreeSpace fake(GetParam());
    const FFD_RESULT closed = d.k().FFDClose();
    EXPECT_TRUE(closed == FFD_NOERROR || clear_code(closed)) << closed;
    EXPECT_TRUE(file_exists(d.dir_path())) << "the close could not rebuild, yet the directory is gone";
  }
  std::remove(v.file("other").c_str());
  v.free_filler();
  expect_whole_after_close(path, model, "rebuilt once there is room");
  // The cue point follows its audio: 200 samples came in front of it.
  Bytes movedCue;
  kel_append_le32(movedCue, 1);
  for (uint32_t f : {1u, 600u, 0x61746164u, 0u, 0u, 600u}) kel_append_le32(movedCue, f);
  kept[1] = riff_chunk("cue ", movedCue);
  expect_chunks_kept(read_bytes(path), kept, "rebuilt");
}

// A directory that grows past 5,461 entries on a volume without room for
// the larger image: the .DIR keeps the last directory whole (never half of
// the new image over the old one), the write-back answers the disk-full
// code, no new directory file stays, and once there is room the dictation
// plays as before the write or with it, never its data chunk in file order.
TEST_P(DiskFull, ADirectoryThatCannotGrowStaysWhole) {
  SmallVolume v(512 * 1024, 4096);
  NEEDS_SMALL_VOLUME(v);
  const std::string path = v.file("grow.wav");
  constexpr DWORD kEntries = 5460;  // an insert's room grows the image
  Bytes file_order = pattern(2 * kEntries, 8), before;
  {
    Dictation d(path, pcm16_mono_8k());
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    ASSERT_EQ(d.write(file_order), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  std::vector<DIR_ENTRY> entries;
  for (DWORD i = 0; i < kEntries; ++i) {
    const DWORD block = kEntries - 1 - i;  // played backwards
    entries.push_back(dir_entry(DIR_ENTRY_VALID, 2 * block, 2 * block + 2));
    before.insert(before.end(), file_order.begin() + 2 * block, file_order.begin() + 2 * block + 2);
  }
  const Bytes old_dir = dir_file_bytes(entries);
  write_bytes(kel_dir_file_path(path), old_dir);
  const Bytes insert = pattern(2000, 9);
  Bytes done(before.begin(), before.begin() + 2 * 2730);
  done.insert(done.end(), insert.begin(), insert.end());
  done.insert(done.end(), before.begin() + 2 * 2730, before.end());
  v.fill_to(48 * 1024);  // room for the block, not for a 128 KiB image
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    ASSERT_EQ(d.read_all(), before);
    d.seek(2 * 2730);
    FakeFreeSpace fake(GetParam());
    const FFD_RESULT wrote = d.write(insert);
    EXPECT_TRUE(wrote == FFD_NOERROR || clear_code(wrote)) << wrote;
    const Bytes on_disk = read_bytes(kel_dir_file_path(path));
    EXPECT_TRUE(on_disk.size() == KELWAVE_DIR_IMAGE_SIZE || on_disk.size() == 2 * KELWAVE_DIR_IMAGE_SIZE)
        << "the .DIR holds " << on_disk.size() << " bytes";
    if (on_disk.size() == KELWAVE_DIR_IMAGE_SIZE) {
      // The old entries, and at most the write's block announced behind them.
      EXPECT_TRUE(
          std::equal(old_dir.begin(), old_dir.begin() + kEntries * sizeof(DIR_ENTRY), on_disk.begin()));
    }
    if (KA::m_dwDirSize(d.k()) != on_disk.size()) {
      EXPECT_EQ(KA::flush_dir_file(d.k()), FFD_ERR_NOT_ENOUGH_DSPACE) << "the grown image still does not fit";
    }
    EXPECT_FALSE(file_exists(kel_dir_new_file_path(path)));
    // The host ends here, without a close.
  }
  v.free_filler();
  // The growth comes before the write's announcement of its block, whose
  // failed write the append does not yet heed: the block then plays where
  // the last recording ended.
  const char *pending = "the write that goes on after its announcement failed to reach the .DIR";
  if (skip_pending(pending)) {
    std::printf("the playback after it waits for the mend of %s\n", pending);
    return;
  }
  Dictation r(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(r.create_error(), FFD_NOERROR);
  const Bytes got = r.read_all();
  EXPECT_TRUE(got == before || got == done)
      << "plays " << got.size() << " bytes" << (got == file_order ? ", the data chunk in file order" : "");
  EXPECT_EQ(r.k().FFDClose(), FFD_NOERROR);
}

// false: the driver sees the volume's true free space; true: it sees a
// large figure and runs into the full volume itself.
INSTANTIATE_TEST_SUITE_P(FreeSpace, DiskFull, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "Misreported" : "AsReported");
                         });

}  // namespace
