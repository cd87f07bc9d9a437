// Chunks that other programs put into a wave file: a LIST INFO before the
// data chunk (ffmpeg's tags), lists of other types (adtl labels), and every
// other chunk before or behind the data (bext, smpl, id3, peak envelopes,
// unknown ids). A close in place, a rebuild and Save As keep them all, in
// their order, with one set of tags; what is kept in memory is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kel_close_util.h"
#include "kel_wave_builder.h"
#ifndef _WIN32
#include "kel_peer_read.h"
#include "kel_process.h"
#endif

using namespace keltest;

namespace {

// One chunk of a RIFF body as stored: id, list type for LIST, whole body.
struct Chunk {
  std::string id;
  std::string type;
  Bytes body;
  bool operator==(const Chunk &o) const { return id == o.id && type == o.type && body == o.body; }
};

std::vector<Chunk> chunks_of(const Bytes &file) {
  std::vector<Chunk> out;
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const uint32_t n = le32(file, pos + 4);
    Chunk c;
    c.id = fourcc(file, pos);
    const size_t end = std::min(file.size(), pos + 8 + n);
    c.body.assign(file.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                  file.begin() + static_cast<std::ptrdiff_t>(end));
    if (c.id == "LIST" && c.body.size() >= 4) c.type = std::string(c.body.begin(), c.body.begin() + 4);
    out.push_back(c);
    pos += 8 + n + (n & 1);
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<Chunk> &cs) {
  std::vector<std::string> out;
  for (const Chunk &c : cs) out.push_back(c.type.empty() ? c.id : c.id + " " + c.type);
  return out;
}

const Chunk *find_chunk(const std::vector<Chunk> &cs, const std::string &id, const std::string &type = "") {
  for (const Chunk &c : cs)
    if (c.id == id && c.type == type) return &c;
  return nullptr;
}

// The body of that chunk, or "missing" when the file has none.
Bytes body_of(const std::vector<Chunk> &cs, const std::string &id, const std::string &type = "") {
  const Chunk *c = find_chunk(cs, id, type);
  return c ? c->body : Bytes{'m', 'i', 's', 's', 'i', 'n', 'g'};
}

size_t count_of(const std::vector<Chunk> &cs, const std::string &id, const std::string &type = "") {
  return static_cast<size_t>(
      std::count_if(cs.begin(), cs.end(), [&](const Chunk &c) { return c.id == id && c.type == type; }));
}

Bytes list_body(const std::string &type, const std::vector<Bytes> &subchunks) {
  Bytes b;
  put_text(b, type);
  for (const Bytes &s : subchunks) b.insert(b.end(), s.begin(), s.end());
  return b;
}

Bytes text_body(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// The whole chunk (header, body, pad) as chunk() makes it, for a Chunk.
Bytes whole(const Chunk &c) { return chunk(c.id, c.body); }

const Bytes kInfo =
    list_body("INFO", {chunk("INAM", text_body("Peer title")), chunk("IART", text_body("Someone"))});
const Bytes kAdtl = list_body("adtl", {chunk("labl", [] {
                                Bytes b;
                                kel_append_le32(b, 1);
                                put_text(b, "first mark");
                                b.push_back(0);
                                return b;
                              }())});

// A mono 16-bit 8000 Hz PCM file: fmt, fact, the front chunks, data of
// `audio`, then the back chunks.
Bytes pcm_file(const std::vector<Bytes> &front, const Bytes &audio, const std::vector<Bytes> &back) {
  Bytes fact;
  kel_append_le32(fact, static_cast<uint32_t>(audio.size() / 2));
  Bytes body;
  put_text(body, "WAVE");
  const Bytes fmt = chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16));
  const Bytes factChunk = chunk("fact", fact);
  body.insert(body.end(), fmt.begin(), fmt.end());
  body.insert(body.end(), factChunk.begin(), factChunk.end());
  for (const Bytes &c : front) body.insert(body.end(), c.begin(), c.end());
  const Bytes data = chunk("data", audio);
  body.insert(body.end(), data.begin(), data.end());
  for (const Bytes &c : back) body.insert(body.end(), c.begin(), c.end());
  Bytes file;
  put_text(file, "RIFF");
  kel_append_le32(file, static_cast<uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

Bytes data_of(const Bytes &file) {
  const Chunk *d = nullptr;
  const std::vector<Chunk> cs = chunks_of(file);
  for (const Chunk &c : cs)
    if (c.id == "data") d = &c;
  return d ? d->body : Bytes{};
}

// What each way of finishing a file does to it.
enum class Finish { kAppendInPlace, kRebuild, kSaveAs };
const char *finish_name(Finish f) {
  switch (f) {
    case Finish::kAppendInPlace: return "AppendInPlace";
    case Finish::kRebuild: return "Rebuild";
    case Finish::kSaveAs: return "SaveAs";
  }
  return "";
}

class PeerChunks : public testing::TestWithParam<Finish> {
 protected:
  TempDir dir;
  std::string path = dir.file("peer.wav");
  std::string copy = dir.file("copy.wav");

  // Opens path for reading and writing, makes the edit of the parameter
  // and answers the file it leaves and the audio it must hold.
  Bytes finish(const Bytes &original_audio, Bytes *audio) {
    Dictation d(path, FFD_ACCESS_READWRITE);
    EXPECT_EQ(d.create_error(), FFD_NOERROR);
    if (d.create_error() != FFD_NOERROR) return {};
    *audio = original_audio;
    switch (GetParam()) {
      case Finish::kAppendInPlace: {
        const Bytes more = pattern(400, 9u);
        d.seek(d.length());
        EXPECT_EQ(d.write(more), FFD_NOERROR);
        audio->insert(audio->end(), more.begin(), more.end());
        EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
        return read_bytes(path);
      }
      case Finish::kRebuild:
        d.seek(200);
        EXPECT_EQ(d.del(400), FFD_NOERROR);
        audio->erase(audio->begin() + 200, audio->begin() + 600);
        EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
        EXPECT_TRUE(recovery_files(dir).empty());
        return read_bytes(path);
      case Finish::kSaveAs:
        EXPECT_EQ(d.k().FFDSaveAs(nullptr, copy.c_str()), FFD_NOERROR);
        EXPECT_EQ(d.k().FFDClose(), FFD_NOERROR);
        return read_bytes(copy);
    }
    return {};
  }
};

// A LIST of another type is kept as it is, never taken for the INFO list;
// a LIST INFO behind it is the file's tags.
TEST_P(PeerChunks, OtherListsStayWhatTheyAreAndTheInfoListBehindThemIsFound) {
  const Bytes audio = pattern(1600, 3u);
  write_bytes(path, pcm_file({}, audio, {chunk("LIST", kAdtl), chunk("LIST", kInfo)}));
  Bytes expect;
  const std::vector<Chunk> cs = chunks_of(finish(audio, &expect));
  EXPECT_EQ(names_of(cs),
            (std::vector<std::string>{"fmt ", "fact", "data", "DISP", "LIST INFO", "LIST adtl"}));
  EXPECT_EQ(body_of(cs, "LIST", "INFO"), kInfo);
  EXPECT_EQ(body_of(cs, "LIST", "adtl"), kAdtl);
  EXPECT_EQ(data_of(GetParam() == Finish::kSaveAs ? read_bytes(copy) : read_bytes(path)), expect);
}

// A second data, fmt or fact chunk is not written back: peers would play
// the second data chunk or read the format of the second fmt. (A close in
// place leaves the chunks before the data as the file has them.)
TEST_P(PeerChunks, SecondDataFmtAndFactChunksAreLeftOut) {
  const Bytes audio = pattern(1600, 12u);
  const Bytes other_fmt = chunk("fmt ", fmt_body(1, 2, 44100, 176400, 4, 16));
  Bytes count;
  kel_append_le32(count, 7);
  const std::vector<Bytes> front = GetParam() == Finish::kAppendInPlace
                                       ? std::vector<Bytes>{}
                                       : std::vector<Bytes>{other_fmt, chunk("fact", count)};
  write_bytes(path, pcm_file(front, audio,
                             {chunk("data", pattern(14, 13u)), other_fmt, chunk("fact", count),
                              chunk("xyz1", pattern(6, 14u))}));
  Bytes expect;
  const Bytes out = finish(audio, &expect);
  const std::vector<Chunk> cs = chunks_of(out);
  EXPECT_EQ(count_of(cs, "data"), 1u);
  EXPECT_EQ(body_of(cs, "xyz1"), pattern(6, 14u)) << "the other chunks are kept";
  EXPECT_EQ(count_of(cs, "fmt "), 1u);
  EXPECT_EQ(count_of(cs, "fact"), 1u);
  EXPECT_EQ(data_of(out), expect);
#ifndef _WIN32
  const PeerAudio peer = read_with_libsndfile(GetParam() == Finish::kSaveAs ? copy : path);
  EXPECT_TRUE(peer.opened) << peer.error;
  EXPECT_EQ(peer.pcm16, expect);
#endif
}

// A file whose only list is an adtl gets the default tags beside it.
TEST_P(PeerChunks, AnAdtlListAloneGetsTheDefaultInfoListBesideIt) {
  const Bytes audio = pattern(1600, 4u);
  write_bytes(path, pcm_file({}, audio, {chunk("LIST", kAdtl)}));
  Bytes expect;
  const std::vector<Chunk> cs = chunks_of(finish(audio, &expect));
  EXPECT_EQ(names_of(cs),
            (std::vector<std::string>{"fmt ", "fact", "data", "DISP", "LIST INFO", "LIST adtl"}));
  EXPECT_EQ(body_of(cs, "LIST", "INFO"), list_body("INFO", {chunk("ISBJ", text_body("Tervalo"))}));
  EXPECT_EQ(body_of(cs, "LIST", "adtl"), kAdtl);
}

// A LIST INFO before the data chunk stays the one set of tags; every other
// chunk before and behind the data survives in its order.
TEST_P(PeerChunks, ChunksBeforeAndBehindTheDataSurviveInTheirOrder) {
  const Bytes audio = pattern(1600, 5u);
  Bytes smpl;
  for (int i = 0; i < 9; ++i) kel_append_le32(smpl, static_cast<uint32_t>(i * 11));
  Bytes id3;
  put_text(id3, "ID3");
  id3.insert(id3.end(), {4, 0, 0, 0, 0, 0, 0});
  const Bytes odd = {1, 2, 3, 4, 5};
  const Bytes bext = pattern(602, 6u);
  const Bytes junk(28, 0);
  const std::vector<Bytes> front = {chunk("bext", bext), chunk("LIST", kInfo), chunk("JUNK", junk)};
  const std::vector<Bytes> back = {chunk("smpl", smpl), chunk("LIST", kAdtl), chunk("xyz1", odd),
                                   chunk("cue ",
                                         [] {
                                           Bytes b;
                                           kel_append_le32(b, 0);
                                           return b;
                                         }()),
                                   chunk("id3 ", id3)};
  write_bytes(path, pcm_file(front, audio, back));
  Bytes expect;
  const Bytes out = finish(audio, &expect);
  const std::vector<Chunk> cs = chunks_of(out);
  EXPECT_EQ(names_of(cs), (std::vector<std::string>{"fmt ", "fact", "bext", "LIST INFO", "JUNK", "data",
                                                    "DISP", "cue ", "smpl", "LIST adtl", "xyz1", "id3 "}));
  EXPECT_EQ(count_of(cs, "LIST", "INFO"), 1u) << "one set of tags";
  EXPECT_EQ(body_of(cs, "LIST", "INFO"), kInfo);
  EXPECT_EQ(body_of(cs, "bext"), bext);
  EXPECT_EQ(body_of(cs, "JUNK"), junk);
  EXPECT_EQ(body_of(cs, "smpl"), smpl);
  EXPECT_EQ(body_of(cs, "xyz1"), odd);
  EXPECT_EQ(body_of(cs, "id3 "), id3);
  EXPECT_EQ(body_of(cs, "LIST", "adtl"), kAdtl);
  EXPECT_EQ(data_of(out), expect);
  EXPECT_EQ(le32(out, 4), out.size() - 8);
#ifndef _WIN32
  // libsndfile walks the same chunks to the same samples.
  const PeerAudio peer = read_with_libsndfile(GetParam() == Finish::kSaveAs ? copy : path);
  EXPECT_TRUE(peer.opened) << peer.error;
  EXPECT_EQ(peer.pcm16, expect);
#endif
}

INSTANTIATE_TEST_SUITE_P(Each, PeerChunks,
                         testing::Values(Finish::kAppendInPlace, Finish::kRebuild, Finish::kSaveAs),
                         [](const auto &info) { return std::string(finish_name(info.param)); });

// A close that appends nothing leaves a peer's file exactly as it was.
TEST(PeerChunksUntouched, AnOpeningWithoutEditsChangesNoByte) {
  TempDir dir;
  const std::string path = dir.file("peer.wav");
  const Bytes file = pcm_file({chunk("LIST", kInfo)}, pattern(800, 7u), {chunk("smpl", pattern(36, 8u))});
  write_bytes(path, file);
  for (uint32_t access : {FFD_ACCESS_READ, FFD_ACCESS_READWRITE}) {
    Dictation d(path, access);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(d.read_all(), pattern(800, 7u));
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    EXPECT_EQ(read_bytes(path), file) << access;
  }
}

// What is kept in memory is bounded: past the bound the opening for
// writing is refused with nothing changed, while reading still works.
TEST(PeerChunksBound, TooMuchBehindTheDataRefusesWritingButNotReading) {
  TempDir dir;
  const std::string path = dir.file("big.wav");
  const Bytes audio = pattern(800, 2u);
  struct Case {
    const char *what;
    std::vector<Bytes> back;
  };
  const Case cases[] = {
      {"one chunk past the bound", {chunk("big ", Bytes((1u << 20) + 1, 7))}},
      {"several chunks past the bound together",
       {chunk("smpl", Bytes(600000, 1)), chunk("LIST", kAdtl), chunk("id3 ", Bytes(600000, 2))}},
  };
  for (const Case &c : cases) {
    const Bytes file = pcm_file({}, audio, c.back);
    write_bytes(path, file);
    {
      Dictation w(path, FFD_ACCESS_READWRITE);
      EXPECT_EQ(w.create_error(), FFD_ERROR_READ_ONLY) << c.what;
    }
    EXPECT_EQ(read_bytes(path), file) << c.what;
    EXPECT_FALSE(file_exists(dir.file("big.DIR"))) << c.what;
    Dictation r(path, FFD_ACCESS_READ);
    ASSERT_EQ(r.create_error(), FFD_NOERROR) << c.what;
    EXPECT_EQ(r.read_all(), audio) << c.what;
    // Its copy holds the audio and the default tags, without what it did
    // not keep.
    const std::string copy = dir.file("copy.wav");
    ASSERT_EQ(r.k().FFDSaveAs(nullptr, copy.c_str()), FFD_NOERROR) << c.what;
    ASSERT_EQ(r.k().FFDClose(), FFD_NOERROR) << c.what;
    EXPECT_EQ(read_bytes(path), file) << c.what;
    const std::vector<Chunk> cs = chunks_of(read_bytes(copy));
    EXPECT_EQ(names_of(cs), (std::vector<std::string>{"fmt ", "fact", "data", "DISP", "LIST INFO"}))
        << c.what;
    EXPECT_EQ(data_of(read_bytes(copy)), audio) << c.what;
    std::remove(copy.c_str());
  }
  // Just inside the bound the file is taken, and its chunk kept.
  const Bytes inside = chunk("big ", Bytes((1u << 20) - 8, 7));
  write_bytes(path, pcm_file({}, audio, {inside}));
  Dictation w(path, FFD_ACCESS_READWRITE);
  ASSERT_EQ(w.create_error(), FFD_NOERROR);
  w.seek(w.length());
  ASSERT_EQ(w.write(pattern(200, 3u)), FFD_NOERROR);
  ASSERT_EQ(w.k().FFDClose(), FFD_NOERROR);
  const std::vector<Chunk> cs = chunks_of(read_bytes(path));
  ASSERT_NE(find_chunk(cs, "big "), nullptr);
  EXPECT_EQ(whole(*find_chunk(cs, "big ")), inside);
}

#ifndef _WIN32
// The tags ffprobe reads, or nothing when ffprobe is not installed.
std::string ffprobe_or_empty(const std::string &path) {
  const ProcessResult r = run_process(
      {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=noprint_wrappers=1", path});
  return r.status == 0 ? r.out : std::string();
}
#endif

// Tags in damaged layouts: a LIST INFO behind the data that the end of the
// file cuts short, or that stands outside the RIFF chunk's size, is read by
// ffprobe and libsndfile, and every close keeps its whole entries (a text
// cut short, which libsndfile drops, goes) where both read them.
enum class TagLayout {
  kCutInThePad,
  kCutInTheLastText,
  kCutInTheLastHeader,
  kBehindTheRiffChunk,
  kAcrossTheRiffSize
};

struct DamagedTags {
  const char *name;
  TagLayout layout;
};

const Bytes kDatedInfo =
    list_body("INFO", {chunk("INAM", text_body("My Title")), chunk("IART", text_body("The Artist")),
                       chunk("ICRD", text_body("2024-05-01"))});

// The damaged file, and the INFO list the driver keeps of it.
Bytes damaged_file(TagLayout layout, const Bytes &audio, Bytes *kept) {
  const Bytes list = chunk("LIST", kDatedInfo);
  Bytes file = pcm_file({}, audio, {list});
  *kept = kDatedInfo;
  switch (layout) {
    case TagLayout::kCutInThePad:  // the pad byte of the odd date
      file.resize(file.size() - 1);
      break;
    case TagLayout::kCutInTheLastText:  // "2024-05-0" is left of the date, no tag
      file.resize(file.size() - 3);
      *kept =
          list_body("INFO", {chunk("INAM", text_body("My Title")), chunk("IART", text_body("The Artist"))});
      break;
    case TagLayout::kCutInTheLastHeader:  // the date's header is cut
      file.resize(file.size() - 16);
      *kept =
          list_body("INFO", {chunk("INAM", text_body("My Title")), chunk("IART", text_body("The Artist"))});
      break;
    case TagLayout::kBehindTheRiffChunk:
      kel_put_le32(file.data() + 4, static_cast<uint32_t>(file.size() - 8 - list.size()));
      break;
    case TagLayout::kAcrossTheRiffSize:
      kel_put_le32(file.data() + 4, static_cast<uint32_t>(file.size() - 8 - list.size() / 2));
      break;
  }
  return file;
}

class DamagedTagLayout : public testing::TestWithParam<DamagedTags> {
 protected:
  TempDir dir;
  std::string path = dir.file("tags.wav");
};

TEST_P(DamagedTagLayout, KeepsTheTagsPeersRead) {
  const Bytes audio = pattern(800, 5u);
  Bytes kept;
  const Bytes damaged = damaged_file(GetParam().layout, audio, &kept);
  enum Session { kNoEdit, kAppend, kDelete };
  for (const Session session : {kNoEdit, kAppend, kDelete}) {
    SCOPED_TRACE(session == kNoEdit ? "no edit" : session == kAppend ? "append" : "delete");
    write_bytes(path, damaged);
#ifndef _WIN32
    const PeerTags sf_before = read_tags_with_libsndfile(path);
    ASSERT_EQ(sf_before.title, "My Title");
    ASSERT_EQ(sf_before.artist, "The Artist");
#endif
    Bytes expect = audio;
    {
      Dictation d(path, FFD_ACCESS_READWRITE);
      ASSERT_EQ(d.create_error(), FFD_NOERROR);
      if (session == kAppend) {
        const Bytes more = pattern(400, 9u);
        d.seek(d.length());
        ASSERT_EQ(d.write(more), FFD_NOERROR);
        expect.insert(expect.end(), more.begin(), more.end());
      } else if (session == kDelete) {
        d.seek(200);
        ASSERT_EQ(d.del(400), FFD_NOERROR);
        expect.erase(expect.begin() + 200, expect.begin() + 600);
      }
      ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    }
    const Bytes out = read_bytes(path);
    const std::vector<Chunk> cs = chunks_of(out);
    EXPECT_EQ(count_of(cs, "LIST", "INFO"), 1u) << "one set of tags";
    EXPECT_EQ(body_of(cs, "LIST", "INFO"), kept);
    const bool outside = GetParam().layout == TagLayout::kBehindTheRiffChunk ||
                         GetParam().layout == TagLayout::kAcrossTheRiffSize;
    if (session == kNoEdit && outside) {
      EXPECT_EQ(out, damaged) << "a complete file closed without edits keeps every byte";
    } else {
      EXPECT_EQ(le32(out, 4), out.size() - 8) << "the tags are inside the RIFF chunk";
    }
    EXPECT_EQ(data_of(out), expect);
#ifndef _WIN32
    const std::string tags = ffprobe_or_empty(path);
    if (!tags.empty()) {
      EXPECT_NE(tags.find("title=My Title\n"), std::string::npos) << tags;
      EXPECT_NE(tags.find("artist=The Artist\n"), std::string::npos) << tags;
      EXPECT_EQ(tags.find("date=2024-05-01\n") != std::string::npos, kept == kDatedInfo) << tags;
    }
    const PeerTags sf_after = read_tags_with_libsndfile(path);
    EXPECT_EQ(sf_after.title, sf_before.title);
    EXPECT_EQ(sf_after.artist, sf_before.artist);
    if (!sf_before.date.empty()) {
      EXPECT_EQ(sf_after.date, sf_before.date);
    }
    const PeerAudio peer = read_with_libsndfile(path);
    EXPECT_EQ(peer.pcm16, expect);
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DamagedTagLayout,
                         testing::Values(DamagedTags{"CutInThePad", TagLayout::kCutInThePad},
                                         DamagedTags{"CutInTheLastText", TagLayout::kCutInTheLastText},
                                         DamagedTags{"CutInTheLastHeader", TagLayout::kCutInTheLastHeader},
                                         DamagedTags{"BehindTheRiffChunk", TagLayout::kBehindTheRiffChunk},
                                         DamagedTags{"AcrossTheRiffSize", TagLayout::kAcrossTheRiffSize}),
                         [](const auto &info) { return std::string(info.param.name); });

#ifndef _WIN32
bool have(const char *tool) { return run_process({tool, "-version"}).status == 0; }

// The tags ffprobe reads from a file, as "key=value" lines.
std::string ffprobe_tags(const std::string &path) {
  const ProcessResult r = run_process(
      {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=noprint_wrappers=1", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Decoded by ffmpeg to raw 16-bit samples.
Bytes ffmpeg_decode(const std::string &path) {
  const ProcessResult r = run_process(
      {"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", "-c:a", "pcm_s16le", path + ".raw"});
  EXPECT_EQ(r.status, 0) << r.err;
  return read_bytes(path + ".raw");
}

class FfmpegChunks : public PeerChunks {};

// ffmpeg puts its tags (and a bext chunk) before the data and a peak
// envelope behind it: after every close ffprobe reads the same tags once,
// and the audio is what the driver played.
TEST_P(FfmpegChunks, TagsBextAndPeakEnvelopeSurvive) {
  if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  const ProcessResult made = run_process({"ffmpeg",      "-v",
                                          "error",       "-y",
                                          "-f",          "lavfi",
                                          "-i",          "sine=frequency=300:sample_rate=8000:duration=0.5",
                                          "-ac",         "1",
                                          "-c:a",        "pcm_s16le",
                                          "-write_bext", "1",
                                          "-write_peak", "on",
                                          "-metadata",   "title=Board meeting",
                                          "-metadata",   "artist=Dictating person",
                                          "-metadata",   "comment=second take",
                                          path});
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes original = read_bytes(path);
  const std::vector<Chunk> before = chunks_of(original);
  ASSERT_NE(find_chunk(before, "LIST", "INFO"), nullptr);
  ASSERT_NE(find_chunk(before, "levl"), nullptr);
  const std::string tags = ffprobe_tags(path);
  ASSERT_NE(tags.find("title=Board meeting"), std::string::npos) << tags;

  Bytes expect;
  const Bytes out = finish(data_of(original), &expect);
  const std::string target = GetParam() == Finish::kSaveAs ? copy : path;
  const std::vector<Chunk> cs = chunks_of(out);
  EXPECT_EQ(count_of(cs, "LIST", "INFO"), 1u) << "one set of tags";
  EXPECT_EQ(body_of(cs, "LIST", "INFO"), body_of(before, "LIST", "INFO"));
  EXPECT_EQ(body_of(cs, "bext"), body_of(before, "bext"));
  EXPECT_EQ(body_of(cs, "levl"), body_of(before, "levl"));
  EXPECT_EQ(ffprobe_tags(target), tags);
  EXPECT_EQ(data_of(out), expect);
  EXPECT_EQ(ffmpeg_decode(target), expect);
}

INSTANTIATE_TEST_SUITE_P(Each, FfmpegChunks,
                         testing::Values(Finish::kAppendInPlace, Finish::kRebuild, Finish::kSaveAs),
                         [](const auto &info) { return std::string(finish_name(info.param)); });
#endif

#ifndef _WIN32
// Markers follow their audio: a close that writes the file in playback
// order moves the cue points, the loops of a smpl chunk and the ranges of
// an adtl list with the edits of the session, and libsndfile reads them
// where the audio they mark now plays. 16-bit mono PCM at 8000 Hz, 8000
// samples; cue points at 1000, 3000, 5000 and 7000, a loop from 2000 to
// 6000, a range of 2000 samples from cue point 2.
Bytes markers_file() {
  Bytes cue;
  kel_append_le32(cue, 4);
  const uint32_t offsets[] = {1000, 3000, 5000, 7000};
  for (uint32_t i = 0; i < 4; ++i) {
    kel_append_le32(cue, i + 1);       // name
    kel_append_le32(cue, offsets[i]);  // position
    put_text(cue, "data");
    kel_append_le32(cue, 0);           // chunk start
    kel_append_le32(cue, 0);           // block start
    kel_append_le32(cue, offsets[i]);  // sample offset
  }
  Bytes smpl(36, 0);
  smpl[28] = 1;  // one loop
  for (const uint32_t v : {0u, 0u, 2000u, 6000u, 0u, 0u}) kel_append_le32(smpl, v);
  Bytes ltxt;
  for (const uint32_t v : {2u, 2000u}) kel_append_le32(ltxt, v);
  put_text(ltxt, "rgn ");
  for (int i = 0; i < 4; ++i) kel_append_le16(ltxt, 0);
  Bytes adtl;
  put_text(adtl, "adtl");
  const Bytes sub = chunk("ltxt", ltxt);
  adtl.insert(adtl.end(), sub.begin(), sub.end());
  return riff("WAVE",
              {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16, false)), chunk("data", pattern(16000, 9u)),
               chunk("cue ", cue), chunk("smpl", smpl), chunk("LIST", adtl)});
}

struct MarkerCase {
  const char *name;
  // The edit: an insert of insert_samples at at_sample, or a delete of
  // delete_samples there.
  uint32_t at_sample, insert_samples, delete_samples;
  std::vector<uint32_t> cues;          // the sample offsets of points 1 to 4 after the close
  std::pair<uint32_t, uint32_t> loop;  // the smpl chunk's first and last sample
  uint32_t range;                      // the length of the ltxt range
};

class MovedMarkers : public testing::TestWithParam<MarkerCase> {};

TEST_P(MovedMarkers, FollowTheirAudioThroughTheEditsOfTheSession) {
  const MarkerCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.file("markers.wav");
  write_bytes(path, markers_file());
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(2 * c.at_sample);
    if (c.insert_samples) {
      ASSERT_EQ(d.write(pattern(2 * c.insert_samples, 4u)), FFD_NOERROR);
    }
    if (c.delete_samples) {
      ASSERT_EQ(d.del(2 * c.delete_samples), FFD_NOERROR);
    }
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  const PeerMarkers peer = read_markers_with_libsndfile(path);
  ASSERT_EQ(peer.cues.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(peer.cues[i].first, i + 1);
    EXPECT_EQ(peer.cues[i].second, c.cues[i]) << "cue point " << i + 1;
  }
  ASSERT_EQ(peer.loops.size(), 1u);
  // libsndfile gives the end one past the last sample of the loop.
  EXPECT_EQ(peer.loops[0], std::make_pair(c.loop.first, c.loop.second + 1));
  // The range's length, at its place in the adtl list: 8 + 4 + 4 + 4 into
  // the ltxt chunk.
  const Bytes closed = read_bytes(path);
  const std::string text(closed.begin(), closed.end());
  const size_t ltxt = text.find("ltxt");
  ASSERT_NE(ltxt, std::string::npos);
  EXPECT_EQ(le32(closed, ltxt + 12), c.range);
}

INSTANTIATE_TEST_SUITE_P(
    Each, MovedMarkers,
    testing::Values(
        MarkerCase{"InsertAtTheStart", 0, 8000, 0, {9000, 11000, 13000, 15000}, {10000, 14000}, 2000},
        MarkerCase{"InsertAtAPoint", 3000, 4000, 0, {1000, 7000, 9000, 11000}, {2000, 10000}, 2000},
        MarkerCase{"DeleteAroundAPoint", 4000, 0, 2000, {1000, 3000, 4000, 5000}, {2000, 4000}, 1000},
        MarkerCase{"DeleteTheStart", 0, 0, 1500, {0, 1500, 3500, 5500}, {500, 4500}, 2000}),
    [](const auto &info) { return std::string(info.param.name); });
#endif

}  // namespace
