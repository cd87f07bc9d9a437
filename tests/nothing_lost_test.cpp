// Nothing lost: a host ended inside a write or after a restore, side files
// that are links or belong to another dictation beside it, a file cut short
// under an open host, damaged directories, the permissions of the files a
// session makes, paths too long to finish, and what interrupted rebuilds
// and stores leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "byteorder.h"
#include "kel_close_util.h"
#include "kel_platform_controls.h"

using namespace keltest;

namespace {

constexpr int kCrashed = 42;

// The status file is made for its owner only: its one entry grants all
// access to the owner's rights (S-1-3-4). Wine grants the owner nothing by
// that entry, where the platform grants it that entry's access.
#define OWNER_ONLY_STATUS_FILE \
  "the owner-only status file (access for OWNER RIGHTS only) can be neither read nor removed by its owner"

// The bytes of a closed 16-bit PCM dictation holding n bytes of audio, made
// in a folder of its own.
std::vector<uint8_t> pcm_wave(size_t n) {
  TempDir scratch;
  Dictation d(scratch);
  EXPECT_EQ(d.write(pattern(n, 91)), FFD_NOERROR);
  EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
  return read_bytes(d.path());
}

// A closed dictation of 3000 bytes, memo.wav in dir; its audio in *audio.
[[maybe_unused]] std::string leave_edited_dictation_closed(const TempDir &dir, std::vector<uint8_t> *audio) {
  Dictation d(dir);
  *audio = pattern(3000, 92);
  EXPECT_EQ(d.write(*audio), FFD_NOERROR);
  EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
  return d.path();
}

// memo.wav in dir, edited so that its close rebuilds it, left pending.
std::string leave_edited_dictation_pending(const TempDir &dir, std::vector<uint8_t> *audio) {
  Dictation d(dir);
  make_edited_dictation(d, audio);
  return d.path();
}

// A dictation A C B: A and B recorded, C inserted between them; left
// without a close, so that its directory file is pending.
std::vector<uint8_t> leave_a_c_b(const TempDir &dir, const std::string &name) {
  const std::vector<uint8_t> a = pattern(1000, 21), b = pattern(1000, 22), c = pattern(1000, 23);
  Dictation d(dir, pcm16_mono_8k(), default_callback_params(), name);
  EXPECT_EQ(d.create_error(), FFD_NOERROR);
  EXPECT_EQ(d.write(a), FFD_NOERROR);
  EXPECT_EQ(d.write(b), FFD_NOERROR);
  d.seek(1000);
  EXPECT_EQ(d.write(c), FFD_NOERROR);
  // Byte by byte: GCC 12 at -O3 takes range inserts here for overflows.
  std::vector<uint8_t> m;
  for (const std::vector<uint8_t> *part : {&a, &c, &b})
    for (uint8_t v : *part) m.push_back(v);
#ifndef _WIN32
  EXPECT_EQ(d.oracle(), m);
#else
  // The platform lets nobody else read the file the driver holds.
  EXPECT_EQ(d.read_all(), m);
#endif
  return m;
}

// The playback after a write of block at pos done right.
std::vector<uint8_t> written(std::vector<uint8_t> m, uint32_t pos, const std::vector<uint8_t> &block,
                             uint32_t method) {
  if (method == FFD_METHOD_OVERWRITE) {
    const size_t end = std::min(m.size(), pos + block.size());
    m.erase(m.begin() + pos, m.begin() + static_cast<std::ptrdiff_t>(end));
  }
  m.insert(m.begin() + pos, block.begin(), block.end());
  return m;
}

// The playback of a pending dictation at its next opening for writing.
std::vector<uint8_t> playback_at_reopening(const std::string &path, const std::string &what) {
  Dictation r(path, FFD_ACCESS_READWRITE);
  EXPECT_EQ(r.create_error(), FFD_NOERROR) << what;
  if (r.create_error() != FFD_NOERROR) return {};
  r.expect_every_byte_in_one_entry();
  return r.read_all();
}

// A host ended at any platform call inside FFDWriteData: the reopening plays
// the dictation as before the write, or with the write done at its place;
// never the block elsewhere, never an overwrite's old and new bytes both
// (rule (1c), rule (3b) and rule (3c)). The block is long enough for the
// periodic reopening of the wave file.
TEST(WriteCrash, InterruptedWritePlaysAsBeforeOrDoneAtItsPlace) {
  KEL_NEEDS_CHILD_PROCESSES();
  const char *services[] = {"CreateFileA", "WriteFile", "CloseHandle", "SetFilePointer", "mmioOpenA",
                            "mmioClose",   "mmioWrite", "mmioSeek",    "mmioDescend",    "mmioAscend"};
  struct Case {
    const char *name;
    uint32_t pos, method;
  } cases[] = {
      {"insert_at_start", 0, FFD_METHOD_INSERT},         {"insert_inside_a", 500, FFD_METHOD_INSERT},
      {"insert_after_a", 1000, FFD_METHOD_INSERT},       {"insert_after_c", 2000, FFD_METHOD_INSERT},
      {"insert_at_end", 3000, FFD_METHOD_INSERT},        {"overwrite_inside_a", 500, FFD_METHOD_OVERWRITE},
      {"overwrite_after_c", 2000, FFD_METHOD_OVERWRITE}, {"overwrite_at_end", 3000, FFD_METHOD_OVERWRITE},
  };
  const std::vector<uint8_t> block = pattern(16000, 24);
  TempDir dir;
  unsigned run = 0, crashes = 0, done = 0;
  for (const Case &c : cases) {
    std::map<std::string, unsigned> counts;
    {
      const std::string path = dir.file(std::string("count_") + c.name + ".wav");
      leave_a_c_b(dir, std::string("count_") + c.name + ".wav");
      Dictation d(path, FFD_ACCESS_READWRITE);
      ASSERT_EQ(d.create_error(), FFD_NOERROR);
      d.seek(c.pos);
      kelplat_fault_clear();
      ASSERT_EQ(d.write(block, c.method), FFD_NOERROR);
      for (const char *s : services) counts[s] = kelplat_fault_calls(s);
      kelplat_fault_clear();
    }
    ASSERT_GE(counts["mmioOpenA"], 1u) << "the block must reach the periodic reopening";
    for (const char *service : services) {
      for (unsigned nth = 1; nth <= counts[service]; ++nth) {
        const std::string what = std::string(c.name) + " " + service + " #" + std::to_string(nth);
        const std::string name = "w" + std::to_string(run++) + ".wav";
        const std::vector<uint8_t> before = leave_a_c_b(dir, name);
        const std::vector<uint8_t> after = written(before, c.pos, block, c.method);
        const std::string path = dir.file(name);
        const int status = run_in_child([&] {
          Dictation d(path, FFD_ACCESS_READWRITE);
          if (d.create_error() != FFD_NOERROR) _exit(3);
          d.seek(c.pos);
          kelplat_fault_clear();
          kelplat_fault_arm_exit(service, nth, kCrashed);
          d.write(block, c.method);
          _exit(0);
        });
        ASSERT_TRUE(status == kCrashed || status == 0) << what << " ended with " << status;
        crashes += status == kCrashed;
        const std::vector<uint8_t> got = playback_at_reopening(path, what);
        done += got == after;
        EXPECT_TRUE(got == before || got == after)
            << what << ": plays " << got.size() << " bytes, neither the state before (" << before.size()
            << ") nor the write done (" << after.size() << ")";
      }
    }
  }
  EXPECT_GT(crashes, 50u);
  EXPECT_GT(done, 0u);
}

// A restore is written when it returns (rule (2b)): a host ended right after
// it comes back with the restored state.
TEST(RestoreCrash, RestoredStateSurvivesTheEndOfTheHost) {
  KEL_NEEDS_CHILD_PROCESSES();
  TempDir dir;
  const std::string path = dir.file("memo.wav");
  const std::vector<uint8_t> a = pattern(4000, 31);
  {
    Dictation d(dir);
    ASSERT_EQ(d.write(a), FFD_NOERROR);
  }
  const int status = run_in_child([&] {
    Dictation d(path, FFD_ACCESS_READWRITE);
    if (d.create_error() != FFD_NOERROR) _exit(3);
    if (d.k().FFDStoreActualFileStatus() != FFD_NOERROR) _exit(4);
    d.seek(1000);
    if (d.del(2000) != FFD_NOERROR) _exit(5);
    if (d.k().FFDRestoreFileStatus() != FFD_NOERROR) _exit(6);
    _exit(kCrashed);
  });
  ASSERT_EQ(status, kCrashed);
  EXPECT_EQ(playback_at_reopening(path, "after restore"), a);
}

// ---- Side files that are links, FIFOs or folders ----

// Symbolic links and FIFOs are the POSIX file system's: these cases are our
// Linux build's.
#ifndef _WIN32
struct LinkedSideFile {
  TempDir dir;
  std::string victim = dir.file("victim.txt");
  std::string wave = dir.file("memo.wav");
  std::string side = dir.file("memo.DIR");
  std::vector<uint8_t> victimBytes = pattern(100, 41);
  LinkedSideFile() { write_bytes(victim, victimBytes); }
  void expect_untouched(const std::string &what) {
    EXPECT_EQ(read_bytes(victim), victimBytes) << what;
    struct stat st {};
    EXPECT_EQ(lstat(side.c_str(), &st), 0) << what;
  }
};
#endif

FFD_RESULT create(const std::string &path) {
  CKelwav k;
  FFD_OPEN_INFO info = pcm16_mono_8k();
  FFD_RESULT err = 0;
  k.FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info, default_callback_params(), &err,
                  nullptr);
  if (err == FFD_NOERROR) k.FFDClose();
  return err;
}

FFD_RESULT open_for_writing(const std::string &path) {
  CKelwav k;
  FFD_RESULT err = 0;
  k.FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_OPEN_EXISTING, nullptr, default_callback_params(),
                  &err, nullptr);
  if (err == FFD_NOERROR) k.FFDClose();
  return err;
}

#ifndef _WIN32
TEST(SideFileLinks, LinkOrOtherFileWhereTheDirectoryGoesRefusesTheOpeningAndChangesNothing) {
  enum Kind { kLink, kDangling, kFifo, kFolder };
  for (Kind kind : {kLink, kDangling, kFifo, kFolder}) {
    for (bool creating : {true, false}) {
      const std::string what = "kind " + std::to_string(kind) + (creating ? " create" : " open");
      LinkedSideFile f;
      if (!creating) write_bytes(f.wave, pcm_wave(2000));
      const std::vector<uint8_t> waveBefore = creating ? std::vector<uint8_t>{} : read_bytes(f.wave);
      switch (kind) {
        case kLink: ASSERT_EQ(symlink(f.victim.c_str(), f.side.c_str()), 0); break;
        case kDangling: ASSERT_EQ(symlink(f.dir.file("nowhere").c_str(), f.side.c_str()), 0); break;
        case kFifo: ASSERT_EQ(mkfifo(f.side.c_str(), 0600), 0); break;
        case kFolder: ASSERT_EQ(mkdir(f.side.c_str(), 0700), 0); break;
      }
      EXPECT_EQ(creating ? create(f.wave) : open_for_writing(f.wave), FFD_ERROR_ACCESS_DENIED) << what;
      f.expect_untouched(what);
      EXPECT_FALSE(file_exists(f.dir.file("nowhere"))) << what;
      if (creating) {
        EXPECT_FALSE(file_exists(f.wave)) << what;
      } else {
        EXPECT_EQ(read_bytes(f.wave), waveBefore) << what;
      }
    }
  }
}

// A dictation reached through a link: read as usual, but not opened for
// writing, since closing would replace the link by a file and leave the
// target with audio appended to it.
TEST(SideFileLinks, DictationThroughALinkIsReadButNotOpenedForWriting) {
  TempDir dir;
  const std::string target = dir.file("real.wav"), link = dir.file("memo.wav");
  const std::vector<uint8_t> wave = pcm_wave(2000);
  write_bytes(target, wave);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(open_for_writing(link), FFD_ERROR_ACCESS_DENIED);
  {
    Dictation r(link, FFD_ACCESS_READ);
    ASSERT_EQ(r.create_error(), FFD_NOERROR);
    EXPECT_EQ(r.length(), 2000u);
    EXPECT_EQ(r.k().FFDClose(), FFD_NOERROR);
  }
  EXPECT_EQ(read_bytes(target), wave);
  EXPECT_FALSE(file_exists(dir.file("memo.DIR")));
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}
#endif

// ---- Files with the same stem ----

// memo.wav has pending edits in memo.DIR; no other file whose directory
// file is memo.DIR may take, reset or destroy them (rule (3i)).
TEST(SameStem, NoOtherFileTakesOrDestroysThePendingEditsOfADictation) {
  struct Case {
    const char *other;
    bool exists;  // the other file is there before (else it is created)
  } cases[] = {{"memo.wave", false}, {"memo.wave", true}, {"memo.WAV", true}, {"memo", true}};
  for (const Case &c : cases) {
#ifdef _WIN32
    // The platform's names are alike whatever their case: memo.WAV is memo.wav.
    if (std::string(c.other) == "memo.WAV") continue;
#endif
    const std::string what = std::string(c.other) + (c.exists ? " opened" : " created");
    TempDir dir;
    const std::vector<uint8_t> playback = leave_a_c_b(dir, "memo.wav");
    const std::vector<uint8_t> dirBefore = read_bytes(dir.file("memo.DIR"));
    const std::string other = dir.file(c.other);
    std::vector<uint8_t> otherBefore;
    if (c.exists) {
      // The same data size as memo.wav's: the directory would match it.
      otherBefore = pcm_wave(3000);
      write_bytes(other, otherBefore);
    }
    EXPECT_EQ(c.exists ? open_for_writing(other) : create(other), FFD_ERROR_ACCESS_DENIED) << what;
    EXPECT_EQ(read_bytes(dir.file("memo.DIR")), dirBefore) << what;
    if (c.exists) {
      EXPECT_EQ(read_bytes(other), otherBefore) << what;
    } else {
      EXPECT_FALSE(file_exists(other)) << what;
    }
    // Read-only openings touch no directory file and stay possible.
    if (c.exists) {
      Dictation r(other, FFD_ACCESS_READ);
      EXPECT_EQ(r.create_error(), FFD_NOERROR) << what;
      // Nothing tells whose edits they are while the other lies beside:
      // memo.wav waits too, until one of the two is moved.
      EXPECT_EQ(open_for_writing(dir.file("memo.wav")), FFD_ERROR_ACCESS_DENIED) << what;
      EXPECT_EQ(read_bytes(dir.file("memo.DIR")), dirBefore) << what;
#ifndef _WIN32
      ASSERT_EQ(std::remove(other.c_str()), 0);
#endif
    }
#ifdef _WIN32
    // The platform removes no file that a reader holds: it goes once r is.
    if (c.exists) {
      ASSERT_EQ(std::remove(other.c_str()), 0);
    }
#endif
    expect_opens_with(dir.file("memo.wav"), playback, what);
  }
}

// A new directory file without its .DIR may be the write-back of another
// dictation with the stem under way: an opening for writing that would
// remove it is refused while another dictation lies beside; alone, the
// dictation's opening removes it as a leftover.
TEST(SameStem, ANewDirectoryFileIsOnlyRemovedByItsLoneDictation) {
  TempDir dir;
  write_bytes(dir.file("memo.wav"), pcm_wave(3000));
  write_bytes(dir.file("memo.wave"), pcm_wave(3000));
  const std::string newfile = kel_dir_new_file_path(dir.file("memo.wav"));
  write_bytes(newfile, std::vector<uint8_t>(100, 1));
  EXPECT_EQ(open_for_writing(dir.file("memo.wav")), FFD_ERROR_ACCESS_DENIED);
  EXPECT_TRUE(file_exists(newfile));
  ASSERT_EQ(std::remove(dir.file("memo.wave").c_str()), 0);
  EXPECT_EQ(open_for_writing(dir.file("memo.wav")), FFD_NOERROR);
  EXPECT_FALSE(file_exists(newfile));
}

// A directory that does not match its lone dictation is kept aside, renamed,
// when the opening starts a new one (rule (3e)).
TEST(SameStem, DirectoryThatDoesNotMatchIsKeptAside) {
  TempDir dir;
  const std::string wave = dir.file("memo.wav");
  write_bytes(wave, pcm_wave(2000));
  // Larger than the data chunk, and its ranges overlap: neither a repair
  // nor the trim of a power cut can make it whole.
  const std::vector<uint8_t> damaged =
      dir_file_bytes({dir_entry(kValid, 0, 1000), dir_entry(kDeleted, 500, 5000)});
  write_bytes(dir.file("memo.DIR"), damaged);
  {
    Dictation d(wave, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.length(), 2000u);
    EXPECT_EQ(d.write(pattern(200, 3)), FFD_NOERROR);
  }
  unsigned aside = 0;
  for (const std::string &n : list_dir(dir.path())) {
    if (n == "memo.wav" || n == "memo.DIR") continue;
    EXPECT_EQ(n.rfind("memo.DIR", 0), 0u) << n;
    EXPECT_EQ(read_bytes(dir.file(n)), damaged) << n;
    ++aside;
  }
  EXPECT_EQ(aside, 1u);
}

// Rule (3f): an opening that fails after it kept a .DIR aside (here the
// header behind it, 24-bit PCM, is refused) puts it back as it found it.
TEST(SameStem, DirectoryKeptAsideGoesBackWhenTheOpeningFails) {
  TempDir dir;
  const std::string wave = dir.file("memo.wav");
  std::vector<uint8_t> file;
  for (const uint32_t field : {0x46464952u /* RIFF */, 4u + 8u + 16u + 8u + 3000u, 0x45564157u /* WAVE */,
                               0x20746D66u /* fmt */, 16u, 0x00010001u /* PCM, mono */, 8000u, 24000u,
                               0x00180003u /* align 3, 24 bits */, 0x61746164u /* data */, 3000u})
    kel_append_le32(file, field);
  const std::vector<uint8_t> audio = pattern(3000, 5);
  file.insert(file.end(), audio.begin(), audio.end());
  write_bytes(wave, file);
  const std::vector<uint8_t> damaged =
      dir_file_bytes({dir_entry(kValid, 0, 1000), dir_entry(kDeleted, 500, 5000)});
  write_bytes(dir.file("memo.DIR"), damaged);
  const std::vector<uint8_t> waveBefore = read_bytes(wave);
  {
    Dictation d(wave, FFD_ACCESS_READWRITE);
    EXPECT_NE(d.create_error(), FFD_NOERROR);
  }
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"memo.DIR", "memo.wav"}));
  EXPECT_EQ(read_bytes(dir.file("memo.DIR")), damaged);
  EXPECT_EQ(read_bytes(wave), waveBefore);
}

// ---- A file cut short under an open host ----

TEST(ShortRead, FileCutShortUnderAnOpenHostIsAnErrorNotAnEndlessPlay) {
  KEL_NEEDS_HELD_FILE_ACCESS();  // cuts the file the driver holds
  for (uint32_t access : {FFD_ACCESS_READ, FFD_ACCESS_READWRITE}) {
    TempDir dir;
    const std::string wave = dir.file("memo.wav");
    write_bytes(wave, pcm_wave(8000));
    Dictation d(wave, access);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    ASSERT_EQ(truncate(wave.c_str(), 58 + 3000), 0);
    std::vector<uint8_t> out;
    d.seek(0);
    EXPECT_EQ(d.read(2000, &out), FFD_NOERROR) << access;
    EXPECT_EQ(out.size(), 2000u);
    EXPECT_EQ(d.read(2000, &out), FFD_FILE_IO_ERROR) << access;
    d.seek(4000);
    EXPECT_EQ(d.read(2000, &out), FFD_FILE_IO_ERROR) << access;
  }
}

// ---- Directories off the block grid or with unknown status bits ----

// Rule (3e): not taken over; the audio plays in file order.
TEST(DamagedDirectory, RangesOffTheBlockGridOrUnknownStatusBitsAreNotTaken) {
  struct Case {
    const char *name;
    FFD_OPEN_INFO info;
    uint32_t dataSize;
    Entries entries;
  } cases[] = {
      {"pcm_odd_split", pcm16_mono_8k(), 2000, {dir_entry(kDeleted, 0, 1), dir_entry(kValid, 1, 2000)}},
      {"pcm_odd_live", pcm16_mono_8k(), 2000, {dir_entry(kValid, 0, 999), dir_entry(kDeleted, 999, 2000)}},
      {"gsm_45", gsm_8k(), 650, {dir_entry(kValid, 0, 45), dir_entry(kValid, 45, 650)}},
      {"gsm_1024", gsm_8k(), 1300, {dir_entry(kValid, 1024, 1300), dir_entry(kValid, 0, 1024)}},
      {"status_0x41", pcm16_mono_8k(), 2000, {dir_entry(0x41, 0, 1000), dir_entry(kDeleted, 1000, 2000)}},
      {"status_0x05", pcm16_mono_8k(), 2000, {dir_entry(0x05, 1000, 2000), dir_entry(kValid, 0, 1000)}},
      {"status_0x02", pcm16_mono_8k(), 2000, {dir_entry(0x02, 0, 1000), dir_entry(kValid, 1000, 2000)}},
      {"status_0x09", pcm16_mono_8k(), 2000, {dir_entry(0x09, 0, 1000), dir_entry(kDeleted, 1000, 2000)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string wave = dir.file("memo.wav");
    std::vector<uint8_t> audio;
    {
      // A closed dictation in the format, then the damaged directory.
      Dictation d(dir, c.info);
      ASSERT_EQ(d.create_error(), FFD_NOERROR);
      audio = pattern(c.dataSize, 51);
      ASSERT_EQ(d.write(audio), FFD_NOERROR);
      ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    }
    write_bytes(dir.file("memo.DIR"), dir_file_bytes(c.entries));
    Dictation d(wave, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.entries(), (Entries{dir_entry(kValid, 0, c.dataSize)}));
    EXPECT_EQ(d.read_all(), audio);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    Dictation r(wave, FFD_ACCESS_READ);
    EXPECT_EQ(r.data_chunk(), audio);
  }
}

// A stored status whose position, length or live ranges are off the block
// grid, or whose entries carry a status the driver never writes (a live
// entry marked undoable, which the next deletion would delete with it), is
// not restored (found by fuzzing the ".csf"); the state stays.
TEST(DamagedDirectory, StoredStatusOffTheBlockGridIsNotRestored) {
  KEL_WINE_DEVIATES(OWNER_ONLY_STATUS_FILE);  // the test reads and damages the status file
  for (int damage = 0; damage < 3; ++damage) {
    SCOPED_TRACE(damage);
    TempDir dir;
    Dictation d(dir);
    ASSERT_EQ(d.write(pattern(4000, 101)), FFD_NOERROR);
    d.seek(1000);
    ASSERT_EQ(d.del(1000), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
    const std::string csf = KA::m_szFileStatusPath(d.k());
    std::vector<uint8_t> b = read_bytes(csf);
    ASSERT_EQ(le32(b, 0), 3u);  // {1, 0, 1000} {11, 1000, 2000} {1, 2000, 4000}
    auto put32 = [&b](size_t off, uint32_t v) { kel_put_le32(&b[off], v); };
    const size_t trailer = 4 + 3 * 12;
    if (damage == 0) {
      put32(trailer + 8, 1001);  // the position
    } else if (damage == 1) {
      put32(4 + 8, 1001);         // first range ends one byte later,
      put32(4 + 12 + 4, 1001);    // the deleted one starts there,
      put32(trailer + 12, 3001);  // and the length says so
    } else {
      b[4] = DIR_ENTRY_VALID | DIR_ENTRY_UNDOABLE;  // the first range live and undoable
    }
    write_bytes(csf, b);
    ASSERT_EQ(d.del(1000), FFD_NOERROR);
    const Entries before = d.entries();
    EXPECT_EQ(d.k().FFDRestoreFileStatus(), FFD_FILE_IO_ERROR);
    EXPECT_EQ(d.entries(), before);
    EXPECT_EQ(d.length(), 2000u);
    EXPECT_EQ(d.pos(), 1000u);
  }
}

// Another program removes the dictation from its name while a host holds it
// (advisory share modes cannot stop that on Linux): the close writes the
// audio to the name again instead of letting it go with the open file.
TEST(OutsideChanges, DictationRemovedUnderTheOpenHostIsWrittenBackAtTheClose) {
  KEL_NEEDS_HELD_FILE_ACCESS();  // removes the file the driver holds
  for (bool edited : {false, true}) {
    SCOPED_TRACE(edited);
    TempDir dir;
    std::vector<uint8_t> audio = pattern(16000, 111);
    std::string path;
    {
      Dictation d(dir);
      ASSERT_EQ(d.write(audio), FFD_NOERROR);
      path = d.path();
      if (!edited) {
        ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
      }
    }
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    ASSERT_EQ(unlink(path.c_str()), 0);
    if (edited) {
      const std::vector<uint8_t> more = pattern(400, 112);
      d.seek(0);
      ASSERT_EQ(d.write(more), FFD_NOERROR);
      audio.insert(audio.begin(), more.begin(), more.end());
    }
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    ASSERT_TRUE(file_exists(path));
    Dictation r(path, FFD_ACCESS_READ);
    ASSERT_EQ(r.create_error(), FFD_NOERROR);
    EXPECT_EQ(r.read_all(), audio);
  }
}

// ---- Permissions ----

// POSIX modes, and paths of folders made with them: our Linux build's.
#ifndef _WIN32

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Permissions, RebuildAndDirectoryKeepTheModeOfTheDictation) {
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::vector<uint8_t> audio;
    const std::string wave = leave_edited_dictation_closed(dir, &audio);
    ASSERT_EQ(chmod(wave.c_str(), mode), 0);
    Dictation d(wave, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(0);
    ASSERT_EQ(d.write(pattern(400, 61)), FFD_NOERROR);
    EXPECT_EQ(mode_of(d.dir_path()), mode);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    EXPECT_EQ(mode_of(wave), mode);
  }
}

// ---- Paths too long to finish ----

// A dictation whose path leaves no room for the name of the rebuild's copy
// is refused for writing before anything is made or edited; one character
// shorter it records, is edited and closes.
TEST(LongPath, DictationThatCouldNeverBeClosedIsRefusedForWriting) {
  TempDir dir;
  // The copy is the path, "_", 36 characters of a UUID and ".recovery".
  const size_t longest = MAX_PATH - 1 - 46;
  auto path_of_length = [&](size_t n) {
    std::string p = dir.path() + "/";
    while (p.size() + 60 < n) p += std::string(50, 'd') + "/", mkdir(p.c_str(), 0700);
    return p + std::string(n - p.size() - 4, 'x') + ".wav";
  };
  const std::string fits = path_of_length(longest), tooLong = path_of_length(longest + 1);
  ASSERT_EQ(fits.size(), longest);
  EXPECT_EQ(create(tooLong), FFD_INVALID_PATH);
  EXPECT_FALSE(file_exists(tooLong));
  write_bytes(tooLong, pcm_wave(2000));
  EXPECT_EQ(open_for_writing(tooLong), FFD_INVALID_PATH);
  EXPECT_FALSE(file_exists(kel_dir_file_path(tooLong)));
  {
    Dictation r(tooLong, FFD_ACCESS_READ);
    EXPECT_EQ(r.create_error(), FFD_NOERROR);
  }
  {
    CKelwav k;
    FFD_OPEN_INFO info = pcm16_mono_8k();
    FFD_RESULT err = 0;
    k.FFDCreateFile(fits.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info, default_callback_params(),
                    &err, nullptr);
    ASSERT_EQ(err, FFD_NOERROR);
    const std::vector<uint8_t> a = pattern(2000, 71), b = pattern(400, 72);
    ASSERT_EQ(k.FFDWriteData(FFD_METHOD_INSERT, 2000, a.data()), FFD_NOERROR);
    uint32_t reached = 0;
    ASSERT_EQ(k.FFDAudioSeek(0, &reached), FFD_NOERROR);
    ASSERT_EQ(k.FFDWriteData(FFD_METHOD_INSERT, 400, b.data()), FFD_NOERROR);
    EXPECT_EQ(k.FFDClose(), FFD_NOERROR);
  }
  EXPECT_FALSE(file_exists(kel_dir_file_path(fits)));
}
#endif

// ---- Leftovers ----

// An incomplete copy of an interrupted rebuild beside the intact dictation
// goes at the next opening for writing; a complete one, and copies of other
// dictations, stay (rule (5c) and rule (6c)).
TEST(Leftovers, IncompleteRebuildCopyBesideTheIntactDictationIsRemoved) {
  KEL_NEEDS_CHILD_PROCESSES();
  TempDir dir;
  std::vector<uint8_t> audio;
  const std::string wave = leave_edited_dictation_pending(dir, &audio);
  const int status = run_in_child([&] {
    Dictation d(wave, FFD_ACCESS_READWRITE);
    if (d.create_error() != FFD_NOERROR) _exit(3);
    kelplat_fault_clear();
    kelplat_fault_arm_exit("mmioWrite", 2, kCrashed);
    d.k().FFDClose();
    _exit(0);
  });
  ASSERT_EQ(status, kCrashed);
  ASSERT_EQ(recovery_files(dir).size(), 1u);
  const std::string other = dir.file("other.wav_01234567-89ab-cdef-0123-456789abcdef.recovery");
  write_bytes(other, {1, 2, 3});
  {
    Dictation d(wave, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.read_all(), audio);
    EXPECT_EQ(recovery_files(dir),
              std::vector<std::string>{"other.wav_01234567-89ab-cdef-0123-456789abcdef.recovery"});
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  expect_opens_with(wave, audio, "after the leftover went");
}

// Status file names another user took in a shared temporary folder never
// make a store fail.
TEST(Leftovers, StoreFindsAFreeNameWhenTheUsualOnesAreTaken) {
  KEL_WINE_DEVIATES(OWNER_ONLY_STATUS_FILE);  // the status file stays after the close
  TempDir tmp, dir;
  const char *oldTmp = std::getenv(kTempVariable);
  const std::string saved = oldTmp ? oldTmp : "";
  put_env(kTempVariable, tmp.path().c_str());
  Dictation d(dir);
  ASSERT_EQ(d.write(pattern(2000, 81)), FFD_NOERROR);
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 3; ++t) {
    const std::string stem = tmp.file(std::to_string(static_cast<long long>(t)));
    write_bytes(stem + ".csf", {9});
    for (unsigned i = 1; i < 64; ++i) write_bytes(stem + "_" + std::to_string(i) + ".csf", {9});
  }
  const size_t taken = list_dir(tmp.path()).size();
  EXPECT_EQ(d.k().FFDStoreActualFileStatus(), FFD_NOERROR);
  EXPECT_EQ(list_dir(tmp.path()).size(), taken + 1);
  d.seek(0);
  ASSERT_EQ(d.del(1000), FFD_NOERROR);
  EXPECT_EQ(d.k().FFDRestoreFileStatus(), FFD_NOERROR);
  EXPECT_EQ(d.length(), 2000u);
  EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
  EXPECT_EQ(list_dir(tmp.path()).size(), taken);
  put_env(kTempVariable, oldTmp ? saved.c_str() : nullptr);
}

}  // namespace
