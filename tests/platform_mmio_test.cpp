// The multimedia file services of the platform layer: chunk creation and
// navigation, hostile chunk sizes, buffered against unbuffered handles, open
// flags and their errors, existence tests, faults at the seam, four-character
// codes and the driver callback.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel_test_util.h"
#include "kelplatform.h"
#include "winlayer_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using keltest::le32;
using keltest::TempDir;

// Denies nothing to others, so this mode can be open beside a writer or another reader of the same
// file.
constexpr DWORD kRead = MMIO_READ | MMIO_DENYNONE;                        // 0x40
// Denies write access only: a second kReadWrite opening fails with a sharing violation while a
// kRead one succeeds.
constexpr DWORD kReadWrite = MMIO_READWRITE | MMIO_DENYWRITE;             // 0x22
// MMIO_EXCLUSIVE makes this mode clash with another open handle on the same file, whichever of the
// two was opened first.
constexpr DWORD kCreate = MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_READWRITE;  // 0x1022
constexpr DWORD kCreateBuffered = kCreate | MMIO_ALLOCBUF;                // 0x11012

// Reads exactly four characters, so a shorter code must be padded with spaces by the caller, as in
// "fmt " or "cue ".
FOURCC fcc(const char *s) { return mmioFOURCC(s[0], s[1], s[2], s[3]); }

// Chunk builders for files laid out by hand.
void put_id(Bytes &b, const char *id) { b.insert(b.end(), id, id + 4); }

// The declared size is passed apart from the body so that a header can lie about its contents. The
// pad byte follows the real body length and is not counted in the size: a 3-byte body declared as
// 3 gives 8 + 3 + 1 = 12 bytes.
Bytes chunk(const char *id, const Bytes &body, uint32_t declared) {
  Bytes b;
  put_id(b, id);
  kel_append_le32(b, declared);
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2) b.push_back(0);
  return b;
}
Bytes chunk(const char *id, const Bytes &body) { return chunk(id, body, static_cast<uint32_t>(body.size())); }
// The four type bytes belong to the body and count towards the size: a LIST "INFO" around one
// 12-byte child declares 4 + 12 = 16.
Bytes list(const char *kind, const char *type, const Bytes &children) {
  Bytes body;
  put_id(body, type);
  body.insert(body.end(), children.begin(), children.end());
  return chunk(kind, body);
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Gives rising byte values that wrap past 255 to 0, so filled(3) is 1, 2, 3. A shifted or swapped
// byte shows up in a comparison, which a constant fill would hide.
Bytes filled(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// An open multimedia file, closed at the end of the scope.
class Mmio {
 public:
  Mmio(const std::string &path, DWORD flags) {
    // The record starts zeroed, so error() is 0 after an opening that reports nothing.
    MMIOINFO info{};
    h_ = mmioOpenA(const_cast<LPSTR>(path.c_str()), &info, flags);
    error_ = info.wErrorRet;
  }
  ~Mmio() {
    // The handle is null after a failed opening or an explicit close(), and then there is nothing
    // left to close.
    if (h_) mmioClose(h_, 0);
  }
  // Two copies would each close the same handle, so copying is ruled out.
  Mmio(const Mmio &) = delete;
  Mmio &operator=(const Mmio &) = delete;
  HMMIO get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  UINT error() const { return error_; }
  // Asks for the position by a seek of zero bytes from the current place, which leaves the
  // position where it was.
  LONG pos() const { return mmioSeek(h_, 0, SEEK_CUR); }
  // Hands back the result that the destructor would drop. The handle is set to null afterwards so
  // that the destructor does not close it a second time. Call it only while the file is open.
  MMRESULT close() {
    MMRESULT r = mmioClose(h_, 0);
    h_ = nullptr;
    return r;
  }

 private:
  HMMIO h_ = nullptr;
  UINT error_ = 0;
};

// Clears the faults on both sides of a test. A failed ASSERT leaves the test body at once and
// skips any clearing written there, so without TearDown an armed fault could reach the next test.
class MmioTest : public ::testing::Test {
 protected:
  void SetUp() override { kelplat_fault_clear(); }
  void TearDown() override { kelplat_fault_clear(); }
  TempDir dir_;
};

// The open-information record gives the file's kernel handle, with which
// the file's bytes can be flushed, and refuses a closed handle.
TEST_F(MmioTest, InfoGivesTheFileHandle) {
  const std::string path = dir_.file("a.wav");
  HMMIO h =
      mmioOpenA(const_cast<char *>(path.c_str()), nullptr, MMIO_CREATE | MMIO_READWRITE | MMIO_EXCLUSIVE);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(mmioWrite(h, "RIFF", 4), 4);
  MMIOINFO info{};
  ASSERT_EQ(mmioGetInfo(h, &info, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(info.hmmio, h);
  EXPECT_EQ(info.fccIOProc, mmioFOURCC('D', 'O', 'S', ' '));
  // The 64-bit kernel handle is stored as two 32-bit halves, the low one in adwInfo[0] and the
  // high one in adwInfo[1].
  HANDLE file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(info.adwInfo[0]) |
                                         (static_cast<uint64_t>(info.adwInfo[1]) << 32));
  // The handle was opened without MMIO_ALLOCBUF, so the four bytes are expected in the file
  // without a flush before.
  EXPECT_EQ(GetFileSize(file, nullptr), 4u);
  EXPECT_TRUE(FlushFileBuffers(file));
  ASSERT_EQ(mmioClose(h, 0), MMSYSERR_NOERROR);
  EXPECT_NE(mmioGetInfo(h, &info, 0), MMSYSERR_NOERROR);
}

// ---- Chunk round trips -------------------------------------------------------

struct RoundTripCase {
  const char *name;
  DWORD createFlags;
  // An odd count needs a pad byte behind the data, which moves the end of the file but not the
  // recorded chunk size.
  size_t dataBytes;
};

class ChunkRoundTrip : public MmioTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Writes RIFF "WAVE" { fmt, data } the way the driver does, checks every
// byte, then descends again and compares the records and positions.
TEST_P(ChunkRoundTrip, CreateAscendDescendAgree) {
  const RoundTripCase &c = GetParam();
  const std::string path = dir_.file("a.wav");
  const Bytes fmtBody = filled(16, 0x40);
  const Bytes data = filled(c.dataBytes);
  // One byte for an odd data length, none for an even one.
  const uint32_t pad = c.dataBytes % 2;

  MMCKINFO riff{}, fmt{}, dat{};
  {
    Mmio m(path, c.createFlags);
    ASSERT_TRUE(m);
    // Lower-case text with MMIO_TOUPPER has to give the same code as "WAVE", which the byte
    // comparison further down confirms.
    riff.fccType = mmioStringToFOURCCA("wave", MMIO_TOUPPER);
    ASSERT_EQ(mmioCreateChunk(m.get(), &riff, MMIO_CREATERIFF), 0u);
    EXPECT_EQ(riff.ckid, FOURCC_RIFF);
    // The data offset points at the form type, not behind it. The type fills bytes 8 to 11, so
    // writing goes on at 12.
    EXPECT_EQ(riff.dwDataOffset, 8u);
    // The dirty flag marks a header whose size is not final yet. The ascent below fills in the
    // size and clears the flag.
    EXPECT_EQ(riff.dwFlags, MMIO_DIRTY);
    EXPECT_EQ(m.pos(), 12);

    fmt.ckid = fcc("fmt ");
    ASSERT_EQ(mmioCreateChunk(m.get(), &fmt, 0), 0u);
    // The header takes bytes 12 to 19, so the data starts at 20.
    EXPECT_EQ(fmt.dwDataOffset, 20u);
    EXPECT_EQ(m.pos(), 20);
    ASSERT_EQ(mmioWrite(m.get(), reinterpret_cast<const char *>(fmtBody.data()), 16), 16);
    ASSERT_EQ(mmioAscend(m.get(), &fmt, 0), 0u);
    // The size comes from the position at the ascent: 36 - 20 = 16. The record passed in held 0.
    EXPECT_EQ(fmt.cksize, 16u);
    EXPECT_EQ(fmt.dwFlags, 0u);
    EXPECT_EQ(m.pos(), 36);

    dat.ckid = fcc("data");
    ASSERT_EQ(mmioCreateChunk(m.get(), &dat, 0), 0u);
    // The fmt chunk ended at 36, and another eight header bytes lead to 44.
    EXPECT_EQ(dat.dwDataOffset, 44u);
    ASSERT_EQ(mmioWrite(m.get(), reinterpret_cast<const char *>(data.data()), static_cast<LONG>(data.size())),
              static_cast<LONG>(data.size()));
    ASSERT_EQ(mmioAscend(m.get(), &dat, 0), 0u);
    EXPECT_EQ(dat.cksize, c.dataBytes);
    // For 3 data bytes the position is 44 + 3 + 1 = 48, while the chunk size stays 3.
    EXPECT_EQ(m.pos(), static_cast<LONG>(44 + c.dataBytes + pad));

    // The outer chunk is ascended last, because its size is measured from the position behind its
    // children.
    ASSERT_EQ(mmioAscend(m.get(), &riff, 0), 0u);
    // Form type 4, fmt chunk 8 + 16 = 24, data header 8, then the data and its pad. With 3 data
    // bytes that is 40, in a file of 48 bytes.
    EXPECT_EQ(riff.cksize, 4 + 24 + 8 + c.dataBytes + pad);
    ASSERT_EQ(mmioFlush(m.get(), 0), 0u);
    ASSERT_EQ(m.close(), 0u);
  }

  // The expected file is put together by the builders above, independently of the multimedia
  // calls, so an error in those calls cannot cancel itself out.
  const Bytes expected = list("RIFF", "WAVE", cat({chunk("fmt ", fmtBody), chunk("data", data)}));
  EXPECT_EQ(keltest::read_bytes(path), expected);

  Mmio m(path, kRead);
  ASSERT_TRUE(m);
  MMCKINFO riff2{}, fmt2{}, dat2{};
  riff2.fccType = fcc("WAVE");
  // With no parent the search starts at the current position, here the start of the file.
  ASSERT_EQ(mmioDescend(m.get(), &riff2, nullptr, MMIO_FINDRIFF), 0u);
  EXPECT_EQ(m.pos(), 12);
  fmt2.ckid = fcc("fmt ");
  ASSERT_EQ(mmioDescend(m.get(), &fmt2, &riff2, MMIO_FINDCHUNK), 0u);
  EXPECT_EQ(m.pos(), 20);
  // The next search runs forward from the position, so the fmt chunk is left first: 20 + 16 = 36,
  // where the data header begins.
  ASSERT_EQ(mmioAscend(m.get(), &fmt2, 0), 0u);
  EXPECT_EQ(m.pos(), 36);
  dat2.ckid = fcc("data");
  ASSERT_EQ(mmioDescend(m.get(), &dat2, &riff2, MMIO_FINDCHUNK), 0u);
  EXPECT_EQ(m.pos(), 44);

  // Compares the fields one by one so that a failure names the field that differs. The flags agree
  // only if the ascents of the writing half cleared the dirty flag.
  auto same = [](const MMCKINFO &a, const MMCKINFO &b) {
    EXPECT_EQ(a.ckid, b.ckid);
    EXPECT_EQ(a.cksize, b.cksize);
    EXPECT_EQ(a.fccType, b.fccType);
    EXPECT_EQ(a.dwDataOffset, b.dwDataOffset);
    EXPECT_EQ(a.dwFlags, b.dwFlags);
  };
  same(riff2, riff);
  same(dat2, dat);
  fmt.fccType = 0;
  same(fmt2, fmt);

  // A clean ascent only moves behind the chunk and its pad.
  ASSERT_EQ(mmioAscend(m.get(), &dat2, 0), 0u);
  // The record found by descending carries no dirty flag, so this ascent lands where the writing
  // one did, including the pad byte.
  EXPECT_EQ(m.pos(), static_cast<LONG>(44 + c.dataBytes + pad));
  ASSERT_EQ(mmioAscend(m.get(), &riff2, 0), 0u);
  EXPECT_EQ(m.pos(), static_cast<LONG>(expected.size()));
}

// The sizes cover data without a pad (10), with one (3 and 641), no data at all (0), and a run of
// 20001 bytes.
INSTANTIATE_TEST_SUITE_P(Layouts, ChunkRoundTrip,
                         ::testing::Values(RoundTripCase{"UnbufferedEven", kCreate, 10},
                                           RoundTripCase{"UnbufferedOdd", kCreate, 3},
                                           RoundTripCase{"BufferedOdd", kCreateBuffered, 641},
                                           RoundTripCase{"BufferedEmpty", kCreateBuffered, 0},
                                           RoundTripCase{"BufferedLarge", kCreateBuffered, 20001}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MmioTest, CreateListWritesTypeAndDirtyAscentOfADescendedChunkRewritesItsSize) {
  const std::string path = dir_.file("l.wav");
  {
    Mmio m(path, kCreate);
    ASSERT_TRUE(m);
    MMCKINFO lst{};
    lst.fccType = fcc("INFO");
    lst.cksize = 99;  // expected size, corrected by the ascent
    ASSERT_EQ(mmioCreateChunk(m.get(), &lst, MMIO_CREATELIST), 0u);
    EXPECT_EQ(lst.ckid, FOURCC_LIST);
    EXPECT_EQ(m.pos(), 12);
    // Five bytes behind the type bring the position from 12 to 17.
    ASSERT_EQ(mmioWrite(m.get(), "abcde", 5), 5);
    ASSERT_EQ(mmioAscend(m.get(), &lst, 0), 0u);
    // The preset 99 gives way to the measured size, 17 - 8 = 9, type included. Nine is odd, so a
    // pad byte follows and the position becomes 18.
    EXPECT_EQ(lst.cksize, 9u);
    EXPECT_EQ(m.pos(), 18);
  }
  Bytes listBody = {'I', 'N', 'F', 'O', 'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(keltest::read_bytes(path), chunk("LIST", listBody));

  // Appending to a descended chunk: the caller marks it dirty.
  {
    Mmio m(path, kReadWrite);
    ASSERT_TRUE(m);
    MMCKINFO lst{};
    // The record's type is zero, so the first LIST chunk matches whatever its type.
    ASSERT_EQ(mmioDescend(m.get(), &lst, nullptr, MMIO_FINDLIST), 0u);
    // 8 + 9 = 17 is the place of the pad byte, so the write below replaces the pad instead of
    // leaving it between old and new data.
    ASSERT_EQ(mmioSeek(m.get(), lst.dwDataOffset + lst.cksize, SEEK_SET), 17);
    ASSERT_EQ(mmioWrite(m.get(), "f", 1), 1);
    // Without this flag the ascent would only move the position, and the header would keep the old
    // size of 9.
    lst.dwFlags |= MMIO_DIRTY;
    ASSERT_EQ(mmioAscend(m.get(), &lst, 0), 0u);
    // 18 - 8 = 10. The size is even now, so no pad is added and the position stays at 18.
    EXPECT_EQ(lst.cksize, 10u);
    EXPECT_EQ(m.pos(), 18);
  }
  listBody.push_back('f');
  EXPECT_EQ(keltest::read_bytes(path), chunk("LIST", listBody));
}

// ---- Searching ------------------------------------------------------------------

// RIFF "WAVE" { fmt(16), LIST "adtl" { labl(3) }, junk(3, padded), LIST "INFO"
// { ISBJ(4) }, data(6) }, then a chunk "tail" outside the RIFF chunk.
Bytes search_fixture() {
  // Headers start at 12 (fmt), 36 (LIST adtl), 60 (junk), 72 (LIST INFO), 84 (ISBJ), 96 (data) and
  // 110 (tail). The labl and junk bodies are 3 bytes long and each is followed by a pad byte. A
  // change here must be carried over to the offsets below and to the sizes in the search cases.
  return cat({list("RIFF", "WAVE",
                   cat({chunk("fmt ", filled(16)), list("LIST", "adtl", chunk("labl", filled(3))),
                        chunk("junk", filled(3)), list("LIST", "INFO", chunk("ISBJ", filled(4))),
                        chunk("data", filled(6))})),
              chunk("tail", filled(2))});
}
// Offsets in that fixture.
constexpr DWORD kFmtData = 20, kAdtlData = 44, kJunkData = 68, kInfoData = 80, kIsbjData = 92,
                kDataData = 104, kRiffEnd = 110, kTailData = 118;

// One search in the fixture and its outcome. For a result other than 0 the found fields keep their
// defaults and are not looked at.
struct SearchCase {
  const char *name;
  UINT flags;
  const char *id;    // ckid asked for (FINDCHUNK)
  const char *type;  // fccType asked for (FINDRIFF / FINDLIST), null for 0
  bool insideRiff;   // with the RIFF chunk as parent, from behind its type
  MMRESULT result;
  const char *foundId = nullptr;
  DWORD foundSize = 0;
  const char *foundType = nullptr;
  // For RIFF and LIST this is the offset of the type code, four bytes before the position the
  // search ends at.
  DWORD foundData = 0;
};

class ChunkSearch : public MmioTest, public ::testing::WithParamInterface<SearchCase> {};

// Descends into the RIFF chunk first to get a parent record, then runs the search of the case from
// behind the form type or from the file start. A failed search has to leave the position alone; a
// successful one has to fill the whole record.
TEST_P(ChunkSearch, FindsTheChunkOrLeavesThePosition) {
  const SearchCase &c = GetParam();
  const std::string path = dir_.file("s.wav");
  keltest::write_bytes(path, search_fixture());
  Mmio m(path, kRead);
  ASSERT_TRUE(m);
  MMCKINFO riff{};
  riff.fccType = fcc("WAVE");
  ASSERT_EQ(mmioDescend(m.get(), &riff, nullptr, MMIO_FINDRIFF), 0u);
  if (!c.insideRiff) {
    // The descent left the position at 12, inside the RIFF chunk. A search without a parent goes
    // back to 0 so that it meets the RIFF header itself.
    ASSERT_EQ(mmioSeek(m.get(), 0, SEEK_SET), 0);
  }
  const LONG before = m.pos();

  MMCKINFO ck{};
  ck.ckid = c.id ? fcc(c.id) : 0;
  ck.fccType = c.type ? fcc(c.type) : 0;
  // A stale value that the descent has to overwrite; the flags are checked to be 0 below.
  ck.dwFlags = 0x55;
  ASSERT_EQ(mmioDescend(m.get(), &ck, c.insideRiff ? &riff : nullptr, c.flags), c.result);
  if (c.result != 0) {
    EXPECT_EQ(m.pos(), before);
    // There is no found chunk to compare, and foundId is null in these cases.
    return;
  }
  EXPECT_EQ(ck.ckid, fcc(c.foundId));
  EXPECT_EQ(ck.cksize, c.foundSize);
  EXPECT_EQ(ck.fccType, c.foundType ? fcc(c.foundType) : 0u);
  EXPECT_EQ(ck.dwDataOffset, c.foundData);
  EXPECT_EQ(ck.dwFlags, 0u);
  const bool typed = ck.ckid == FOURCC_RIFF || ck.ckid == FOURCC_LIST;
  // Typed chunks are entered behind their type: the INFO list has its data at 80 and leaves the
  // position at 84. Other chunks leave it at their data offset.
  EXPECT_EQ(m.pos(), static_cast<LONG>(c.foundData + (typed ? 4 : 0)));
}

// ListTypeZeroTakesFirst puts "INFO" in the id field, which a list search ignores, so the first
// list, adtl, is found. ChunkBehindTheRiffWithoutParent steps from 0 over the whole RIFF chunk to
// the header at 110, which the same search inside the RIFF parent must not reach. Both lists have
// size 16: the type and one 12-byte child.
INSTANTIATE_TEST_SUITE_P(
    Fixture, ChunkSearch,
    ::testing::Values(
        SearchCase{"NextChunk", 0, nullptr, nullptr, true, 0, "fmt ", 16, nullptr, kFmtData},
        SearchCase{"Riff", MMIO_FINDRIFF, nullptr, "WAVE", false, 0, "RIFF", kRiffEnd - 8, "WAVE", 8},
        SearchCase{"RiffOtherForm", MMIO_FINDRIFF, nullptr, "AVI ", false, MMIOERR_CHUNKNOTFOUND},
        SearchCase{"NextChunkAtFileStartIsTheRiff", 0, nullptr, nullptr, false, 0, "RIFF", kRiffEnd - 8,
                   "WAVE", 8},
        SearchCase{"ListTypeZeroTakesFirst", MMIO_FINDLIST, "INFO", nullptr, true, 0, "LIST", 4 + 12, "adtl",
                   kAdtlData},
        SearchCase{"ListByType", MMIO_FINDLIST, nullptr, "INFO", true, 0, "LIST", 4 + 12, "INFO", kInfoData},
        SearchCase{"ListTypeAbsent", MMIO_FINDLIST, nullptr, "exif", true, MMIOERR_CHUNKNOTFOUND},
        SearchCase{"ChunkBehindOddChunk", MMIO_FINDCHUNK, "data", nullptr, true, 0, "data", 6, nullptr,
                   kDataData},
        SearchCase{"OddChunkItself", MMIO_FINDCHUNK, "junk", nullptr, true, 0, "junk", 3, nullptr, kJunkData},
        SearchCase{"ChunkInsideAListIsNotEntered", MMIO_FINDCHUNK, "ISBJ", nullptr, true,
                   MMIOERR_CHUNKNOTFOUND},
        SearchCase{"ChunkBehindTheParentIsNotSeen", MMIO_FINDCHUNK, "tail", nullptr, true,
                   MMIOERR_CHUNKNOTFOUND},
        SearchCase{"ChunkBehindTheRiffWithoutParent", MMIO_FINDCHUNK, "tail", nullptr, false, 0, "tail", 2,
                   nullptr, kTailData},
        SearchCase{"Missing", MMIO_FINDCHUNK, "cue ", nullptr, true, MMIOERR_CHUNKNOTFOUND}),
    [](const auto &info) { return std::string(info.param.name); });

// Headers and list types at every distance from the file start, so that
// some straddle the windows a search reads ahead in; and the same file cut
// inside the last header is searched to its end without a false find.
TEST_F(MmioTest, SearchesFindHeadersAtEveryOffset) {
  const std::string path = dir_.file("o.wav");
  // Even lengths keep the junk chunk free of a pad byte, so the offsets below need no rounding.
  for (size_t junk = 0; junk <= 300; junk += 2) {
    SCOPED_TRACE("junk bytes " + std::to_string(junk));
    const Bytes file = list("RIFF", "WAVE",
                            cat({chunk("junk", filled(junk)), list("LIST", "INFO", chunk("ISBJ", filled(2))),
                                 chunk("data", filled(4))}));
    // RIFF header and form type 12, junk header 8, the junk bytes, LIST header 8. Without junk
    // that is 28.
    const DWORD infoData = static_cast<DWORD>(12 + 8 + junk + 8);
    // Behind the list type (4) come the ISBJ chunk (8 + 2) and the data header (8), so 28 leads to
    // 50.
    const DWORD dataData = infoData + 4 + 10 + 8;
    for (bool cut : {false, true}) {
      // The last chunk is 8 + 4 = 12 bytes long. Cutting 6 leaves its id and two bytes of its
      // size, so the id can be read but the header is incomplete and must not count as found.
      keltest::write_bytes(path, cut ? Bytes(file.begin(), file.end() - 6) : file);
      for (DWORD flags : {kRead, kRead | MMIO_ALLOCBUF}) {
        Mmio m(path, flags);
        ASSERT_TRUE(m);
        MMCKINFO riff{}, info{}, dat{};
        riff.fccType = fcc("WAVE");
        ASSERT_EQ(mmioDescend(m.get(), &riff, nullptr, MMIO_FINDRIFF), 0u);
        info.fccType = fcc("INFO");
        ASSERT_EQ(mmioDescend(m.get(), &info, &riff, MMIO_FINDLIST), 0u);
        EXPECT_EQ(info.dwDataOffset, infoData);
        // Back to the first child, so that the search for data has to step over the junk chunk and
        // the list again.
        ASSERT_EQ(mmioSeek(m.get(), 12, SEEK_SET), 12);
        dat.ckid = fcc("data");
        const MMRESULT found = mmioDescend(m.get(), &dat, &riff, MMIO_FINDCHUNK);
        if (cut) {
          EXPECT_EQ(found, static_cast<MMRESULT>(MMIOERR_CHUNKNOTFOUND));
          // A search that fails puts the position back to where it began, even after reading to
          // the end of the file.
          EXPECT_EQ(m.pos(), 12);
        } else {
          ASSERT_EQ(found, 0u);
          EXPECT_EQ(dat.dwDataOffset, dataData);
          EXPECT_EQ(m.pos(), static_cast<LONG>(dataData));
        }
      }
    }
  }
}

TEST_F(MmioTest, SearchesGoForwardAndStayInsideANestedParent) {
  const std::string path = dir_.file("n.wav");
  keltest::write_bytes(path, search_fixture());
  Mmio m(path, kRead);
  ASSERT_TRUE(m);
  MMCKINFO riff{}, info{}, ck{};
  riff.fccType = fcc("WAVE");
  ASSERT_EQ(mmioDescend(m.get(), &riff, nullptr, MMIO_FINDRIFF), 0u);
  info.fccType = fcc("INFO");
  ASSERT_EQ(mmioDescend(m.get(), &info, &riff, MMIO_FINDLIST), 0u);

  ck.ckid = fcc("data");  // behind the LIST: outside this parent
  // The list covers bytes 80 to 95, and the data header starts right behind it at 96. The failure
  // leaves the position at 84, so the search for ISBJ still starts in front of that chunk.
  EXPECT_EQ(mmioDescend(m.get(), &ck, &info, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
  ck.ckid = fcc("ISBJ");
  ASSERT_EQ(mmioDescend(m.get(), &ck, &info, MMIO_FINDCHUNK), 0u);
  EXPECT_EQ(ck.dwDataOffset, kIsbjData);
  ASSERT_EQ(mmioAscend(m.get(), &ck, 0), 0u);
  ASSERT_EQ(mmioAscend(m.get(), &info, 0), 0u);
  // ISBJ is the last child, so both ascents end at the same place, the data header at 96.
  EXPECT_EQ(m.pos(), static_cast<LONG>(kDataData - 8));

  // Forward only: fmt lies behind the position now.
  ck.ckid = fcc("fmt ");
  // The fmt header is at 12 and the position is 96. Being refused does not move the position,
  // which lets the next search find the chunk at 96.
  EXPECT_EQ(mmioDescend(m.get(), &ck, &riff, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
  ck.ckid = fcc("data");
  EXPECT_EQ(mmioDescend(m.get(), &ck, &riff, MMIO_FINDCHUNK), 0u);
}

// ---- Hostile and truncated files ----------------------------------------------

Bytes riff_with(const Bytes &children, uint32_t declared) {
  // The declared size goes into the header unchecked, so the parent can claim more than it holds.
  Bytes body;
  put_id(body, "WAVE");
  body.insert(body.end(), children.begin(), children.end());
  return chunk("RIFF", body, declared);
}
Bytes riff_with(const Bytes &children) {
  // The true size: the form type and the children.
  return riff_with(children, static_cast<uint32_t>(4 + children.size()));
}
// A header alone, for chunks whose body is missing, cut short or empty.
Bytes head(const char *id, uint32_t size) {
  Bytes b;
  put_id(b, id);
  kel_append_le32(b, size);
  return b;
}

// One damaged file with the results expected of two searches in turn, first for the RIFF chunk and
// then for data inside it. Fields of a step that is not reached keep their zero defaults.
struct DamagedCase {
  const char *name;
  Bytes file;
  MMRESULT riffResult;
  MMRESULT dataResult = 0;  // searched for inside the RIFF chunk when that was found
  DWORD dataSize = 0;
  LONG dataReadable = 0;  // bytes a read of dataSize delivers
};

class DamagedFile : public MmioTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFile, EndsTheSearchWithoutReadingOutside) {
  const DamagedCase &c = GetParam();
  const std::string path = dir_.file("d.wav");
  keltest::write_bytes(path, c.file);
  // Each file is searched through an unbuffered and a buffered handle, and both must give the same
  // results.
  for (DWORD flags : {kRead, kRead | MMIO_ALLOCBUF}) {
    Mmio m(path, flags);
    ASSERT_TRUE(m);
    MMCKINFO riff{}, dat{};
    riff.fccType = fcc("WAVE");
    ASSERT_EQ(mmioDescend(m.get(), &riff, nullptr, MMIO_FINDRIFF), c.riffResult);
    // Without a RIFF record there is no parent for the second search.
    if (c.riffResult != 0) continue;
    dat.ckid = fcc("data");
    ASSERT_EQ(mmioDescend(m.get(), &dat, &riff, MMIO_FINDCHUNK), c.dataResult);
    if (c.dataResult != 0) continue;
    EXPECT_EQ(dat.cksize, c.dataSize);
    // The extra byte keeps the buffer from being empty when the size is 0.
    std::vector<char> buf(c.dataSize + 1);
    // The read asks for the declared size and may deliver less: 1000 bytes are declared in one
    // case but only 10 are on disk.
    EXPECT_EQ(mmioRead(m.get(), buf.data(), static_cast<LONG>(c.dataSize)), c.dataReadable);
  }
}

// In SkippedChunkSizeAtMaximum the next header would lie at 20 + 0xffffffff, which wraps to 19 in
// 32 bits and would send a search back into the file. In SkippedChunkRunsPastFileInOversizedRiff
// the skip to 5020 stays inside the declared parent but not inside the file.
// WantedChunkCutShortOnDisk declares 4 + 24 + 8 + 1000 = 1036. For zero-sized chunks the search
// must still advance by the 8 header bytes, or it would stand still.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(
        DamagedCase{"EmptyFile", {}, MMIOERR_CHUNKNOTFOUND},
        DamagedCase{"HeaderCut", {'R', 'I', 'F', 'F', 0x20, 0}, MMIOERR_CHUNKNOTFOUND},
        DamagedCase{"FormTypeMissing", head("RIFF", 4), MMIOERR_CHUNKNOTFOUND},
        DamagedCase{"RiffSizeBelowFormType", cat({head("RIFF", 2), {'W', 'A', 'V', 'E'}}),
                    MMIOERR_CHUNKNOTFOUND},
        DamagedCase{"ChildHeaderCut", riff_with({'f', 'm', 't', ' ', 1}), 0, MMIOERR_CHUNKNOTFOUND},
        DamagedCase{"SkippedChunkRunsPastParent",
                    riff_with(cat({chunk("fmt ", filled(16), 0x7ffffff0), chunk("data", filled(4))})), 0,
                    MMIOERR_CHUNKNOTFOUND},
        DamagedCase{"SkippedChunkSizeAtMaximum",
                    riff_with(cat({chunk("fmt ", filled(16), 0xffffffffu), chunk("data", filled(4))}),
                              0xffffffffu),
                    0, MMIOERR_CHUNKNOTFOUND},
        DamagedCase{"SkippedChunkRunsPastFileInOversizedRiff",
                    riff_with(chunk("fmt ", filled(16), 5000), 100000), 0, MMIOERR_CHUNKNOTFOUND},
        DamagedCase{"WantedChunkCutShortOnDisk",
                    riff_with(cat({chunk("fmt ", filled(16)), head("data", 1000), filled(10)}), 1036), 0, 0,
                    1000, 10},
        DamagedCase{"ZeroSizedChunksAreSteppedOver",
                    riff_with(cat({head("zero", 0), head("zer2", 0), chunk("data", filled(2))})), 0, 0, 2,
                    2}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Buffered and unbuffered handles ------------------------------------------

// Applies the same random seeks, reads and writes to an unbuffered handle,
// a buffered one with a small buffer, a default-buffered one and a model; all
// must read the same bytes and leave the same file.
TEST_F(MmioTest, BufferedAndUnbufferedHandlesGiveTheSameBytes) {
  const Bytes start = filled(3000, 7);
  const std::vector<std::string> paths = {dir_.file("u"), dir_.file("b64"), dir_.file("b8k")};
  for (const std::string &p : paths) keltest::write_bytes(p, start);

  std::vector<HMMIO> h;
  {
    MMIOINFO info{};
    h.push_back(mmioOpenA(const_cast<LPSTR>(paths[0].c_str()), &info, kReadWrite));
    // The opening writes to the record as well, so it is cleared before each reuse.
    info = MMIOINFO{};
    // Asks for a 64-byte buffer, small enough for many of the transfers below to exceed it.
    info.cchBuffer = 64;
    h.push_back(mmioOpenA(const_cast<LPSTR>(paths[1].c_str()), &info, kReadWrite | MMIO_ALLOCBUF));
    info = MMIOINFO{};
    h.push_back(mmioOpenA(const_cast<LPSTR>(paths[2].c_str()), &info, kReadWrite | MMIO_ALLOCBUF));
  }
  for (HMMIO x : h) ASSERT_NE(x, nullptr);

  Bytes model = start;
  // The position all three handles are expected to share. It may lie past the end of the model.
  int64_t pos = 0;
  // The fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(20240501);
  // Both bounds are included.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The lengths sit just below, at and just above 64 and 8192, where transfers fill or overrun a
  // buffer of that size.
  const int sizes[] = {1, 3, 63, 64, 65, 640, 8191, 8192, 9000};

  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // One step in four seeks, one reads, and the remaining two values fall to the default and
    // write.
    switch (pick(0, 3)) {
      case 0: {  // seek, sometimes past the end
        int origin = pick(0, 2);
        LONG off = origin == SEEK_SET ? pick(0, static_cast<int>(model.size()) + 100) : pick(-300, 300);
        int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? pos : model.size();
        // A target before the file start has to fail with -1 and leave the position alone: from
        // 100, an offset of -300 gives -200 and so -1. A target past the end is allowed.
        int64_t want = base + off < 0 ? -1 : base + off;
        for (HMMIO x : h) ASSERT_EQ(mmioSeek(x, off, origin), want);
        if (want >= 0) pos = want;
        break;
      }
      case 1: {  // read
        int n = sizes[pick(0, 8)];
        // The bytes left in front of the end, cut to the request and never negative. With 3000
        // bytes, a read of 64 at 2990 gives 10 and one at 3050 gives 0.
        int64_t avail = std::max<int64_t>(0, std::min<int64_t>(n, model.size() - pos));
        // When nothing is available the position may be past the end of the model, where forming
        // an iterator is not allowed, so an empty range at the start is used.
        Bytes expected(model.begin() + (avail ? pos : 0), model.begin() + (avail ? pos + avail : 0));
        for (HMMIO x : h) {
          mmioSeek(x, static_cast<LONG>(pos), SEEK_SET);
          // Large enough for the full request; it is cut to the delivered length before the
          // comparison.
          Bytes got(n);
          ASSERT_EQ(mmioRead(x, reinterpret_cast<HPSTR>(got.data()), n), avail);
          got.resize(avail);
          ASSERT_EQ(got, expected);
        }
        pos += avail;
        break;
      }
      default: {  // write
        int n = sizes[pick(0, 8)];
        Bytes data = filled(n, static_cast<uint8_t>(step));
        for (HMMIO x : h) {
          mmioSeek(x, static_cast<LONG>(pos), SEEK_SET);
          ASSERT_EQ(mmioWrite(x, reinterpret_cast<const char *>(data.data()), n), n);
        }
        // Writing past the end fills the gap with zeros in the model, as the files must: at 3050
        // in 3000 bytes, 50 zeros come before the new data.
        if (model.size() < static_cast<size_t>(pos + n)) model.resize(pos + n, 0);
        std::copy(data.begin(), data.end(), model.begin() + pos);
        pos += n;
        break;
      }
    }
  }
  // The end has to include bytes that are still waiting in a buffer.
  for (HMMIO x : h) ASSERT_EQ(mmioSeek(x, 0, SEEK_END), static_cast<LONG>(model.size()));
  // Closing writes out what the buffers still hold, so the files are compared only afterwards.
  for (HMMIO x : h) ASSERT_EQ(mmioClose(x, 0), 0u);
  for (const std::string &p : paths) EXPECT_EQ(keltest::read_bytes(p), model) << p;
}

TEST_F(MmioTest, WriteBehindTheEndLeavesZerosAndFlushMakesPendingBytesVisible) {
  for (DWORD buffering : {0u, static_cast<unsigned>(MMIO_ALLOCBUF)}) {
    SCOPED_TRACE(buffering);
    const std::string path = dir_.file(buffering ? "gb" : "gu");
    Mmio m(path, kCreate | buffering);
    ASSERT_TRUE(m);
    // The file is empty, so this position is past its end; the seek alone is allowed.
    ASSERT_EQ(mmioSeek(m.get(), 5, SEEK_SET), 5);
    ASSERT_EQ(mmioWrite(m.get(), "xy", 2), 2);
    // The length is 5 + 2 = 7 before the flush, so the buffered handle has to count its pending
    // bytes.
    EXPECT_EQ(mmioSeek(m.get(), 0, SEEK_END), 7);
    ASSERT_EQ(mmioFlush(m.get(), 0), 0u);
    EXPECT_EQ(keltest::read_bytes(path), (Bytes{0, 0, 0, 0, 0, 'x', 'y'}));
    char buf[8] = {};
    ASSERT_EQ(mmioSeek(m.get(), 0, SEEK_SET), 0);
    // A read across the end delivers the seven bytes there are, and the next one delivers 0, which
    // is the end of the file and not an error.
    EXPECT_EQ(mmioRead(m.get(), buf, 8), 7);
    EXPECT_EQ(mmioRead(m.get(), buf, 8), 0);
  }
}

TEST_F(MmioTest, ReadsWritesAndSeeksThatMustFail) {
  const std::string path = dir_.file("f");
  keltest::write_bytes(path, filled(10));
  Mmio ro(path, kRead);
  ASSERT_TRUE(ro);
  char buf[4] = {};
  EXPECT_EQ(mmioWrite(ro.get(), "ab", 2), -1);
  MMCKINFO ck{};
  ck.ckid = fcc("abcd");
  EXPECT_NE(mmioCreateChunk(ro.get(), &ck, 0), 0u);
  EXPECT_EQ(mmioSeek(ro.get(), -1, SEEK_SET), -1);
  // The file has 10 bytes, so this target is one byte before its start.
  EXPECT_EQ(mmioSeek(ro.get(), -11, SEEK_END), -1);
  // 7 is none of the three seek origins.
  EXPECT_EQ(mmioSeek(ro.get(), 0, 7), -1);
  // None of the refused calls above may have moved the position.
  EXPECT_EQ(ro.pos(), 0);
  // Seeking past the end works on a read-only handle too, and a read there gives 0, whereas a
  // negative count gives -1.
  EXPECT_EQ(mmioSeek(ro.get(), 1000, SEEK_SET), 1000);
  EXPECT_EQ(mmioRead(ro.get(), buf, 4), 0);
  EXPECT_EQ(mmioRead(ro.get(), buf, -1), -1);

  // A dirty record whose data would start behind the position, or whose
  // header would start before the file, is refused and writes nothing.
  {
    Mmio rw(path, kReadWrite);
    ASSERT_TRUE(rw);
    // At position 2 the offset 5 would give a size of 2 - 5 = -3 and a header at 5 - 8 = -3;
    // offset 4 gives -2 and -4.
    for (DWORD offset : {5u, 4u}) {
      MMCKINFO bad{};
      bad.dwDataOffset = offset;
      bad.dwFlags = MMIO_DIRTY;
      ASSERT_EQ(mmioSeek(rw.get(), 2, SEEK_SET), 2);
      EXPECT_NE(mmioAscend(rw.get(), &bad, 0), 0u) << offset;
    }
  }
  // Compared after the writing handle is closed, so anything it had still written would show.
  EXPECT_EQ(keltest::read_bytes(path), filled(10));

  // A closed handle is refused, not followed.
  HMMIO stale = ro.get();
  // The raw value is taken before the close because close() sets the one in the object to null.
  ASSERT_EQ(ro.close(), 0u);
  EXPECT_EQ(mmioRead(stale, buf, 4), -1);
  EXPECT_EQ(mmioSeek(stale, 0, SEEK_SET), -1);
  EXPECT_NE(mmioClose(stale, 0), 0u);
  EXPECT_NE(mmioDescend(stale, &ck, nullptr, 0), 0u);
}

// ---- Opening --------------------------------------------------------------------

TEST_F(MmioTest, OpenModesShareAsTheDriverNeeds) {
  const std::string path = dir_.file("o.wav");
  keltest::write_bytes(path, filled(4));
  struct Case {
    const char *name;
    DWORD first, second;
    UINT error;  // of the second opening, 0 when it opens
  };
  // A reader denies nothing and a read-write handle denies only writing, so these two go together
  // in either order. Creation is exclusive and is refused in either order.
  const Case cases[] = {
      {"ReadWriteTwice", kReadWrite, kReadWrite, MMIOERR_SHARINGVIOLATION},
      {"ReadBesideReadWrite", kReadWrite, kRead, 0},
      {"ReadWriteBesideRead", kRead, kReadWrite, 0},
      {"CreateBesideRead", kRead, kCreate, MMIOERR_SHARINGVIOLATION},
      {"ReadBesideCreate", kCreate, kRead, MMIOERR_SHARINGVIOLATION},
      {"ReadTwice", kRead, kRead, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both handles close at the end of each pass, so no case sees the sharing of the one before.
    Mmio a(path, c.first);
    ASSERT_TRUE(a);
    Mmio b(path, c.second);
    EXPECT_EQ(b.error(), c.error);
    EXPECT_EQ(static_cast<bool>(b), c.error == 0);
  }
}

TEST_F(MmioTest, FailedOpenLeavesTheMultimediaErrorInTheRecord) {
  const std::string existing = dir_.file("e.wav");
  keltest::write_bytes(existing, filled(4));
  struct Case {
    const char *name;
    std::string path;
    DWORD flags;
    DWORD systemError;  // injected into CreateFileA, 0 for none
    UINT error;
  };
  // The cases with an injected system error use a file that exists, so only the fault can make
  // them fail. Each checks how one system error is translated; one without a counterpart becomes
  // MMIOERR_CANNOTOPEN.
  const Case cases[] = {
      {"MissingFile", dir_.file("none.wav"), kRead, 0, MMIOERR_FILENOTFOUND},
      {"MissingDirectory", dir_.file("nodir/x.wav"), kRead, 0, MMIOERR_PATHNOTFOUND},
      {"CreateInMissingDirectory", dir_.file("nodir/x.wav"), kCreate, 0, MMIOERR_PATHNOTFOUND},
      {"AccessDenied", existing, kReadWrite, ERROR_ACCESS_DENIED, MMIOERR_ACCESSDENIED},
      {"Sharing", existing, kReadWrite, ERROR_SHARING_VIOLATION, MMIOERR_SHARINGVIOLATION},
      {"TooManyFiles", existing, kRead, ERROR_TOO_MANY_OPEN_FILES, MMIOERR_TOOMANYOPENFILES},
      {"OutOfMemory", existing, kRead, ERROR_NOT_ENOUGH_MEMORY, MMIOERR_OUTOFMEMORY},
      {"OtherError", existing, kRead, ERROR_GEN_FAILURE, MMIOERR_CANNOTOPEN},
      {"UnsupportedFlag", existing, kRead | MMIO_PARSE, 0, MMIOERR_CANNOTOPEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kelplat_fault_clear();
    if (c.systemError) kelplat_fault_arm("CreateFileA", 1, c.systemError, 1);
    // Counted before the opening, so that a kernel handle left behind by the failure shows as a
    // difference.
    const unsigned handles = kelplat_open_handles();
    Mmio m(c.path, c.flags);
    EXPECT_FALSE(m);
    EXPECT_EQ(m.error(), c.error);
    EXPECT_EQ(kelplat_open_handles(), handles);
  }
  // Without a record the failure is only the null handle.
  EXPECT_EQ(mmioOpenA(const_cast<LPSTR>(dir_.file("none.wav").c_str()), nullptr, kRead), nullptr);
}

TEST_F(MmioTest, ExistenceTestOpensNothing) {
  const std::string path = dir_.file("x.wav");
  keltest::write_bytes(path, filled(4));
  Mmio exclusive(path, kReadWrite | MMIO_EXCLUSIVE);  // existence does not need sharing
  ASSERT_TRUE(exclusive);
  const unsigned handles = kelplat_open_handles();
  // The non-null result is only a yes and not a file to close; the handle count stays as it was.
  EXPECT_NE(mmioOpenA(const_cast<LPSTR>(path.c_str()), nullptr, MMIO_EXIST), nullptr);
  EXPECT_EQ(kelplat_open_handles(), handles);

  MMIOINFO info{};
  EXPECT_EQ(mmioOpenA(const_cast<LPSTR>(dir_.file("no.wav").c_str()), &info, MMIO_EXIST), nullptr);
  EXPECT_EQ(info.wErrorRet, static_cast<UINT>(MMIOERR_FILENOTFOUND));
  // A directory does not count as an existing file.
  EXPECT_EQ(mmioOpenA(const_cast<LPSTR>(dir_.path().c_str()), nullptr, MMIO_EXIST), nullptr);
  // Asking about a missing file must not create it.
  EXPECT_FALSE(keltest::file_exists(dir_.file("no.wav")));
}

TEST_F(MmioTest, CreateTruncatesAndCloseReleasesTheKernelHandle) {
  const std::string path = dir_.file("t.wav");
  keltest::write_bytes(path, filled(100));
  const unsigned handles = kelplat_open_handles();
  {
    Mmio m(path, kCreateBuffered);
    ASSERT_TRUE(m);
    EXPECT_EQ(kelplat_open_handles(), handles + 1);
    // The 100 old bytes are gone as soon as the file is opened for creation.
    EXPECT_EQ(mmioSeek(m.get(), 0, SEEK_END), 0);
  }
  EXPECT_EQ(kelplat_open_handles(), handles);
  EXPECT_TRUE(keltest::read_bytes(path).empty());
}

// ---- Faults ---------------------------------------------------------------------

TEST_F(MmioTest, ArmedFaultsFailEachServiceItsOwnWay) {
  const std::string path = dir_.file("fault.wav");
  keltest::write_bytes(path, riff_with(chunk("data", filled(4))));
  // Services that return an MMRESULT hand this code back as it is; those that return a count or
  // position can only report -1.
  constexpr DWORD kErr = MMIOERR_CANNOTEXPAND;
  struct Case {
    const char *service;
    // A common signature over calls with different arguments and result types. The lambdas capture
    // ck and buf by reference, so both must outlive the table.
    std::function<long(HMMIO)> call;
    long failure;
  };
  MMCKINFO ck{};
  char buf[4];
  const Case cases[] = {
      {"mmioRead", [&](HMMIO h) { return mmioRead(h, buf, 4); }, -1},
      {"mmioWrite", [&](HMMIO h) { return mmioWrite(h, "ab", 2); }, -1},
      {"mmioSeek", [&](HMMIO h) { return mmioSeek(h, 0, SEEK_SET); }, -1},
      {"mmioFlush", [&](HMMIO h) { return static_cast<long>(mmioFlush(h, 0)); }, kErr},
      {"mmioDescend", [&](HMMIO h) { return static_cast<long>(mmioDescend(h, &ck, nullptr, 0)); }, kErr},
      {"mmioAscend", [&](HMMIO h) { return static_cast<long>(mmioAscend(h, &ck, 0)); }, kErr},
      {"mmioCreateChunk", [&](HMMIO h) { return static_cast<long>(mmioCreateChunk(h, &ck, 0)); }, kErr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.service);
    Mmio m(path, kReadWrite);
    ASSERT_TRUE(m);
    kelplat_fault_arm(c.service, 1, kErr, 1);
    EXPECT_EQ(c.call(m.get()), c.failure);
    // Shows that the failure came from the armed fault and not from the arguments of the call.
    EXPECT_EQ(kelplat_fault_injected(), 1u);
    // Cleared before the handle closes at the end of the pass.
    kelplat_fault_clear();
  }

  kelplat_fault_arm("mmioOpenA", 1, MMIOERR_SHARINGVIOLATION, 1);
  Mmio m(path, kRead);
  EXPECT_FALSE(m);
  // A fault on the opening arrives in the error field of the record, since the call itself can
  // only return null.
  EXPECT_EQ(m.error(), static_cast<UINT>(MMIOERR_SHARINGVIOLATION));
}

TEST_F(MmioTest, KernelFaultsSurfaceAsMultimediaFailures) {
  const std::string path = dir_.file("k.wav");
  keltest::write_bytes(path, riff_with(chunk("data", filled(4))));
  const unsigned handles = kelplat_open_handles();
  {
    // A buffered write that cannot reach the disk fails the close, which
    // still releases the handle.
    MMIOINFO info{};
    HMMIO h = mmioOpenA(const_cast<LPSTR>(path.c_str()), &info, kReadWrite | MMIO_ALLOCBUF);
    ASSERT_NE(h, nullptr);
    // The three bytes only reach the buffer, so the write succeeds and the disk error cannot show
    // before the close.
    ASSERT_EQ(mmioWrite(h, "abc", 3), 3);
    // Armed after the write, so the fault meets the WriteFile call that empties the buffer during
    // the close.
    kelplat_fault_arm("WriteFile", 1, ERROR_DISK_FULL, 1);
    EXPECT_EQ(mmioClose(h, 0), static_cast<MMRESULT>(MMIOERR_CANNOTWRITE));
    EXPECT_EQ(kelplat_open_handles(), handles);
    kelplat_fault_clear();
  }
  {
    Mmio m(path, kRead);
    ASSERT_TRUE(m);
    kelplat_fault_arm("ReadFile", 1, ERROR_GEN_FAILURE, 1);
    MMCKINFO ck{};
    // The descent has to read a header, and a read error must not be reported as a chunk that was
    // not found.
    EXPECT_EQ(mmioDescend(m.get(), &ck, nullptr, 0), static_cast<MMRESULT>(MMIOERR_CANNOTREAD));
    kelplat_fault_clear();
    kelplat_fault_arm("GetFileSize", 1, ERROR_GEN_FAILURE, 1);
    // Seeking from the end needs the file size, so this is the origin that a failing GetFileSize
    // reaches.
    EXPECT_EQ(mmioSeek(m.get(), 0, SEEK_END), -1);
  }
  // The "abc" whose write failed has left no trace in the file.
  EXPECT_EQ(keltest::read_bytes(path), riff_with(chunk("data", filled(4))));
}

// ---- Four-character codes and the driver callback ------------------------------

TEST(MmioFourcc, StringToFourcc) {
  struct Case {
    const char *text;
    UINT flags;
    const char *code;
  };
  // Short text is filled up with spaces, the empty one to four of them, and long text is cut after
  // four characters. Upper-casing leaves digits and the minus sign alone.
  const Case cases[] = {{"WAVE", MMIO_TOUPPER, "WAVE"},
                        {"zovu", MMIO_TOUPPER, "ZOVU"},
                        {"info", 0, "info"},
                        {"ab", MMIO_TOUPPER, "AB  "},
                        {"", 0, "    "},
                        {"INFOX", 0, "INFO"},
                        {"f1-", MMIO_TOUPPER, "F1- "}};
  for (const Case &c : cases) EXPECT_EQ(mmioStringToFOURCCA(c.text, c.flags), fcc(c.code)) << c.text;
}

// What the callback last received, and how often it ran.
struct CallbackRecord {
  int calls = 0;
  HDRVR drv = nullptr;
  UINT msg = 0;
  DWORD_PTR user = 0, p1 = 0, p2 = 0;
};
// Global because the callback is a plain function and cannot carry a pointer to a local record.
// Reset before each call that is checked.
CallbackRecord g_callback;

void CALLBACK record_callback(HDRVR drv, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  g_callback.calls++;
  g_callback.drv = drv;
  g_callback.msg = msg;
  g_callback.user = user;
  g_callback.p1 = p1;
  g_callback.p2 = p2;
}

TEST(DriverCallbackTest, DeliversOnlyTheFunctionForm) {
  const DWORD_PTR fn = reinterpret_cast<DWORD_PTR>(&record_callback);
  // An invented handle that is only passed through and compared, so it need not refer to a driver.
  HDRVR drv = reinterpret_cast<HDRVR>(0x1234);
  struct Case {
    const char *name;
    DWORD_PTR target;
    DWORD flags;
    BOOL result;
  };
  // Higher bits beside DCB_FUNCTION must not stop the delivery. A null target is refused even in
  // the function form, and the valid function must not be called when the flags name another form.
  const Case cases[] = {{"Function", fn, DCB_FUNCTION, TRUE},
                        {"FunctionWithOtherBits", fn, DCB_FUNCTION | 0x00050000u, TRUE},
                        {"NullTarget", 0, DCB_FUNCTION, FALSE},
                        {"NullForm", fn, DCB_NULL, FALSE},
                        {"WindowForm", fn, DCB_WINDOW, FALSE},
                        {"EventForm", fn, DCB_EVENT, FALSE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_callback = {};
    // The callback receives the handle, message, user value and two parameters in this order; the
    // distinct numbers reveal a swap.
    EXPECT_EQ(DriverCallback(c.target, c.flags, drv, 0x3F0, 77, 5000, 0), c.result);
    // Counting the calls also catches a second delivery and one made despite a FALSE result.
    EXPECT_EQ(g_callback.calls, c.result ? 1 : 0);
    if (c.result) {
      EXPECT_EQ(g_callback.drv, drv);
      EXPECT_EQ(g_callback.msg, 0x3F0u);
      EXPECT_EQ(g_callback.user, 77u);
      EXPECT_EQ(g_callback.p1, 5000u);
      EXPECT_EQ(g_callback.p2, 0u);
    }
  }

  // This test does not use the fixture that clears faults, so it clears them itself before and
  // after.
  kelplat_fault_clear();
  kelplat_fault_arm("DriverCallback", 1, 0, 1);
  g_callback = {};
  EXPECT_EQ(DriverCallback(fn, DCB_FUNCTION, drv, 1, 0, 0, 0), FALSE);
  // The injected failure must come before the delivery, so the callback has not run.
  EXPECT_EQ(g_callback.calls, 0);
  kelplat_fault_clear();
}

}  // namespace
