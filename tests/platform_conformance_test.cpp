// The platform services the driver relies on, written against the platform
// seam only, so the same program runs against our Linux layer and, built for
// Windows, against the platform's own libraries (under Wine). Each case is
// the documented behaviour of the platform; where Wine is known to differ
// from it, the case says so and is skipped there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kel_test_util.h"
#include "kel_wave_builder.h"
#include "kelplatform.h"

namespace {

using keltest::Bytes;
using keltest::TempDir;

// Wine's ntdll exports wine_get_version and Windows' own does not, so looking up that export tells
// the two apart at run time. A build for anything but Windows answers false, so no case is skipped
// there.
bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// GTEST_SKIP returns from the enclosing function, so this belongs in a test body, ahead of
// anything that would need closing. It expands to a bare if: an else written after it would bind
// to the Wine check.
#define SKIP_UNDER_WINE(why) \
  if (under_wine()) GTEST_SKIP() << "Wine differs here: " << (why)

// Opens through the default file procedure and hands back the reason for a failure, which
// mmioOpenA reports in wErrorRet rather than through GetLastError. The error is stored after a
// successful opening as well, so callers look at the handle first.
HMMIO open_mmio(const std::string &path, DWORD flags, UINT *error = nullptr) {
  MMIOINFO info{};
  // mmioOpenA takes a writable char pointer, so the name goes in as a terminated copy and the
  // caller's string stays untouched.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  HMMIO h = mmioOpenA(name.data(), &info, flags);
  if (error) *error = info.wErrorRet;
  return h;
}

// The exclusive flag matters beyond creating the file: while such a handle is open every other
// opening is refused, which the sharing violation case depends on.
constexpr DWORD kNewFile = MMIO_CREATE | MMIO_READWRITE | MMIO_EXCLUSIVE;

// ---- Multimedia file services: writing, buffered and unbuffered -----------

class MmioWrite : public ::testing::TestWithParam<DWORD> {
 protected:
  // Must stay declared before path_, whose initializer calls dir_.file(); members are initialized
  // in declaration order.
  TempDir dir_;
  std::string path_ = dir_.file("w.wav");
};

// Runs each MmioWrite case twice, with and without MMIO_ALLOCBUF, so that the I/O buffer is shown
// to change nothing a caller can see.
INSTANTIATE_TEST_SUITE_P(Buffering, MmioWrite, ::testing::Values(DWORD{0}, DWORD{MMIO_ALLOCBUF}),
                         [](const auto &p) { return p.param ? "Buffered" : "Unbuffered"; });

// The rebuild and Save As write their new file buffered and then seek to
// its end to append the closing chunks.
TEST_P(MmioWrite, SeekToTheEndFindsWhatWasWrittenSinceOpening) {
  // Only the buffered run is skipped; the unbuffered one still checks the seek under Wine.
  if (GetParam() == MMIO_ALLOCBUF)
    SKIP_UNDER_WINE("a buffered file's end stays where it was at opening (8.0)");
  HMMIO h = open_mmio(path_, kNewFile | GetParam());
  ASSERT_NE(h, nullptr);
  const char block[100] = {1, 2, 3};
  ASSERT_EQ(mmioWrite(h, block, sizeof block), 100);
  // With a buffer the 100 bytes may not have reached the file yet, so the end has to be worked out
  // from the buffer's content too, not from the file's size alone.
  EXPECT_EQ(mmioSeek(h, 0, SEEK_END), 100);
  EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
  EXPECT_EQ(mmioSeek(h, 40, SEEK_CUR), 40);
  // A move of 0 from the current position is how the position is queried; it has to answer 40
  // again without moving.
  EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 40);
  ASSERT_EQ(mmioClose(h, 0), MMSYSERR_NOERROR);
  // Read back only after mmioClose, which writes out what the buffer still holds. The pointer
  // stood at 40 by then, so this also shows that closing does not cut the file there.
  EXPECT_EQ(keltest::read_bytes(path_).size(), 100u);
}

// RIFF form with an odd-sized chunk: the ascent pads it and writes both
// sizes; the pad byte counts in the RIFF size but not in the chunk's.
TEST_P(MmioWrite, AscentsPadOddChunksAndWriteTheSizes) {
  HMMIO h = open_mmio(path_, kNewFile | GetParam());
  ASSERT_NE(h, nullptr);
  MMCKINFO riff{};
  riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
  ASSERT_EQ(mmioCreateChunk(h, &riff, MMIO_CREATERIFF), MMSYSERR_NOERROR);
  // The data offset counts from behind the id and size fields, 4 + 4 bytes, so for a RIFF chunk it
  // points at the form type and not behind it.
  EXPECT_EQ(riff.dwDataOffset, 8u);
  MMCKINFO odd{};
  odd.ckid = mmioFOURCC('o', 'd', 'd', ' ');
  ASSERT_EQ(mmioCreateChunk(h, &odd, 0), MMSYSERR_NOERROR);
  // The RIFF header takes 12 bytes with its form type, and the new chunk's own id and size take 8
  // more: 12 + 8 = 20.
  EXPECT_EQ(odd.dwDataOffset, 20u);
  ASSERT_EQ(mmioWrite(h, "abcde", 5), 5);
  // The inner chunk has to be ascended from before the outer one, because the RIFF size is taken
  // from the position reached here.
  ASSERT_EQ(mmioAscend(h, &odd, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(odd.cksize, 5u);
  // The data runs from 20 to 25; the pad byte moves the position on to the even offset 26.
  EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 26);
  ASSERT_EQ(mmioAscend(h, &riff, 0), MMSYSERR_NOERROR);
  // 26 - 8 = 18: the form type (4), the inner header (8), five data bytes and the pad byte.
  EXPECT_EQ(riff.cksize, 18u);
  ASSERT_EQ(mmioClose(h, 0), MMSYSERR_NOERROR);

  // The full byte comparison catches a size that was corrected in the MMCKINFO but never written
  // back to the file.
  Bytes expected = keltest::chunk(
      "RIFF", Bytes{'W', 'A', 'V', 'E', 'o', 'd', 'd', ' ', 5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0});
  EXPECT_EQ(keltest::read_bytes(path_), expected);
}

// ---- Multimedia file services: reading ------------------------------------

class MmioRead : public ::testing::Test {
 protected:
  // Chunk starts in the finished file: odd at 12, fact at 24, LIST at 36, data at 58; the file
  // ends at 76. The offsets expected by the cases below follow from this layout, so a change here
  // changes them too.
  void SetUp() override {
    // RIFF/WAVE: an odd chunk (pad byte), fact, LIST/INFO, data.
    Bytes body{'W', 'A', 'V', 'E'};
    for (const Bytes &c :
         {keltest::chunk("odd ", Bytes{1, 2, 3}), keltest::chunk("fact", Bytes{9, 0, 0, 0}),
          keltest::chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'S', 'B', 'J', 2, 0, 0, 0, 'x', 0}),
          keltest::chunk("data", Bytes(10, 0x55))})
      body.insert(body.end(), c.begin(), c.end());
    keltest::write_bytes(path_, keltest::chunk("RIFF", body));
    h_ = open_mmio(path_, MMIO_READ | MMIO_DENYNONE);
    ASSERT_NE(h_, nullptr);
    riff_.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    // Fills riff_ with the chunk's extent, which the later descents pass as the parent that bounds
    // their search, and leaves the position behind the form type.
    ASSERT_EQ(mmioDescend(h_, &riff_, nullptr, MMIO_FINDRIFF), MMSYSERR_NOERROR);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then the file may never have been
    // opened.
    if (h_) mmioClose(h_, 0);
  }
  TempDir dir_;
  std::string path_ = dir_.file("r.wav");
  HMMIO h_ = nullptr;
  MMCKINFO riff_{};
};

TEST_F(MmioRead, FindingAChunkSkipsPadBytesAndLandsOnItsData) {
  EXPECT_EQ(riff_.dwDataOffset, 8u);
  EXPECT_EQ(mmioSeek(h_, 0, SEEK_CUR), 12);
  MMCKINFO data{};
  data.ckid = mmioFOURCC('d', 'a', 't', 'a');
  ASSERT_EQ(mmioDescend(h_, &data, &riff_, MMIO_FINDCHUNK), MMSYSERR_NOERROR);
  EXPECT_EQ(data.cksize, 10u);
  // RIFF header 12, odd chunk 8 + 3 + 1 pad, fact 8 + 4, LIST 8 + 14, then the data chunk's own
  // header 8: 66 in all. Without the pad byte the search would go on from an odd offset and
  // misread every later header.
  EXPECT_EQ(data.dwDataOffset, 12u + 12 + 12 + 22 + 8);
  EXPECT_EQ(mmioSeek(h_, 0, SEEK_CUR), static_cast<LONG>(data.dwDataOffset));
}

TEST_F(MmioRead, TheSearchRunsForwardOnlyAndReportsChunkNotFound) {
  MMCKINFO data{};
  data.ckid = mmioFOURCC('d', 'a', 't', 'a');
  ASSERT_EQ(mmioDescend(h_, &data, &riff_, MMIO_FINDCHUNK), MMSYSERR_NOERROR);
  MMCKINFO fact{};
  fact.ckid = mmioFOURCC('f', 'a', 'c', 't');
  // The first descent left the position at 66, inside data, while fact starts at 24. mmioDescend
  // searches from the current position to the parent's end, so finding an earlier chunk takes a
  // seek back first.
  EXPECT_EQ(mmioDescend(h_, &fact, &riff_, MMIO_FINDCHUNK), static_cast<MMRESULT>(MMIOERR_CHUNKNOTFOUND));
}

TEST_F(MmioRead, AListIsFoundByItsTypeAndEntered) {
  MMCKINFO list{};
  // For MMIO_FINDLIST the caller gives the list type; the id comes back filled in as LIST.
  list.fccType = mmioFOURCC('I', 'N', 'F', 'O');
  ASSERT_EQ(mmioDescend(h_, &list, &riff_, MMIO_FINDLIST), MMSYSERR_NOERROR);
  EXPECT_EQ(list.ckid, static_cast<FOURCC>(FOURCC_LIST));
  // INFO (4), the header of ISBJ (8) and its two bytes of text: 14.
  EXPECT_EQ(list.cksize, 14u);
  // The list starts at 36 and its data offset is 44; the descent also passes the list type, so
  // reading goes on at 48, the first subchunk.
  EXPECT_EQ(mmioSeek(h_, 0, SEEK_CUR), static_cast<LONG>(list.dwDataOffset + 4));
}

// Only offset 0 from the end is used by the driver (Wine moves a negative
// offset from the end forward, not back).
TEST_F(MmioRead, ReadingStopsAtTheEndOfTheFile) {
  char buf[64];
  const LONG size = static_cast<LONG>(keltest::read_bytes(path_).size());
  ASSERT_EQ(mmioSeek(h_, 0, SEEK_END), size);
  ASSERT_EQ(mmioSeek(h_, size - 4, SEEK_SET), size - 4);
  // From 72 in a file of 76 bytes only 4 of the 64 requested are left. A short count is no error,
  // and at the very end the count is 0 rather than -1.
  EXPECT_EQ(mmioRead(h_, buf, sizeof buf), 4);
  EXPECT_EQ(mmioRead(h_, buf, sizeof buf), 0);
}

// ---- Multimedia file services: opening -------------------------------------

TEST(MmioOpen, AMissingFileIsFileNotFound) {
  TempDir dir;
  UINT err = 0;
  EXPECT_EQ(open_mmio(dir.file("none.wav"), MMIO_READ | MMIO_DENYNONE, &err), nullptr);
  EXPECT_EQ(err, static_cast<UINT>(MMIOERR_FILENOTFOUND));
  EXPECT_EQ(open_mmio(dir.file("none.wav"), MMIO_EXIST, &err), nullptr);
  keltest::write_bytes(dir.file("some.wav"), Bytes{1});
  // MMIO_EXIST only asks whether the file is there; the nonzero answer is not an open file, so
  // there is nothing to close.
  EXPECT_NE(open_mmio(dir.file("some.wav"), MMIO_EXIST), nullptr);
}

TEST(MmioOpen, AMissingFolderIsPathNotFound) {
  SKIP_UNDER_WINE("every failed open is MMIOERR_FILENOTFOUND");
  TempDir dir;
  UINT err = 0;
  // The folder "none" is never made, so even a creating open has nowhere to put the file, and the
  // error has to name the path rather than the file.
  EXPECT_EQ(open_mmio(dir.file("none") + KEL_PATH_SEPARATOR "a.wav", kNewFile, &err), nullptr);
  EXPECT_EQ(err, static_cast<UINT>(MMIOERR_PATHNOTFOUND));
}

TEST(MmioOpen, AFileHeldExclusivelyIsASharingViolation) {
  SKIP_UNDER_WINE("every failed open is MMIOERR_FILENOTFOUND");
  TempDir dir;
  HMMIO held = open_mmio(dir.file("a.wav"), kNewFile);
  ASSERT_NE(held, nullptr);
  UINT err = 0;
  EXPECT_EQ(open_mmio(dir.file("a.wav"), MMIO_READ | MMIO_DENYNONE, &err), nullptr);
  EXPECT_EQ(err, static_cast<UINT>(MMIOERR_SHARINGVIOLATION));
  // The holder has to stay open up to here, since the refusal above lasts only as long as it does.
  mmioClose(held, 0);
}

// A file open for reading and writing that denies writing (the driver's
// wave and directory files) can still be read by a second opener.
TEST(MmioOpen, DenyWriteLetsReadersIn) {
  TempDir dir;
  keltest::write_bytes(dir.file("a.wav"), Bytes(16, 1));
  HMMIO held = open_mmio(dir.file("a.wav"), MMIO_READWRITE | MMIO_DENYWRITE);
  ASSERT_NE(held, nullptr);
  // The reader has to deny nothing: sharing is checked in both directions, and the holder already
  // has write access.
  HMMIO reader = open_mmio(dir.file("a.wav"), MMIO_READ | MMIO_DENYNONE);
  EXPECT_NE(reader, nullptr);
  if (reader) mmioClose(reader, 0);
  mmioClose(held, 0);
}

// ---- Kernel file services ---------------------------------------------------

HANDLE open_file(const std::string &path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct ShareCase {
  const char *name;
  // Rights and sharing of the second opening only; the first is the same for every case.
  DWORD access, share;  // the second opening
  DWORD error;          // 0: it succeeds
};

class ShareModes : public ::testing::TestWithParam<ShareCase> {};

// The first opening is the directory file's: read and write, shared for
// reading only.
TEST_P(ShareModes, SecondOpeningOfAFileSharedForReading) {
  TempDir dir;
  const std::string path = dir.file("a.DIR");
  HANDLE first = open_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  const ShareCase &c = GetParam();
  HANDLE second = open_file(path, c.access, c.share, OPEN_EXISTING);
  // Fetched at once, because the assertions and CloseHandle below may make calls that change the
  // last error.
  const DWORD err = GetLastError();
  if (c.error == 0) {
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
  } else {
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(err, c.error);
  }
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  CloseHandle(first);
}

// Each side's access must be covered by the other's sharing. ReadSharingRead fails although the
// first opening shares reading, because the first one writes and the second does not share
// writing. Write fails the other way round, on the first opening's share mode.
INSTANTIATE_TEST_SUITE_P(
    Matrix, ShareModes,
    ::testing::Values(
        ShareCase{"ReadSharingAll", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0},
        ShareCase{"ReadSharingRead", GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
        ShareCase{"Write", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
        ShareCase{"ReadSharingNothing", GENERIC_READ, 0, ERROR_SHARING_VIOLATION}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(KernelFiles, DeletingAnOpenFileIsASharingViolation) {
  TempDir dir;
  const std::string path = dir.file("a.wav");
  HANDLE h = open_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Deleting needs every open handle to share deletion, and this one shares reading only.
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileA(path.c_str()));
  // The second deletion shows that the first took effect at once, with no handle left to delay it.
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(KernelFiles, DispositionsAndMovesReportTheDocumentedErrors) {
  TempDir dir;
  const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
  keltest::write_bytes(a, Bytes{1});
  keltest::write_bytes(b, Bytes{2});
  EXPECT_EQ(open_file(a, GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  // An existing target has two codes: CREATE_NEW answers ERROR_FILE_EXISTS, while the move below
  // answers ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(open_file(dir.file("none.wav"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(open_file(dir.file("none") + KEL_PATH_SEPARATOR "a.wav", GENERIC_READ, 0, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A move never replaces a file.
  EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileA(a.c_str(), dir.file("c.wav").c_str()));
  EXPECT_EQ(keltest::read_bytes(dir.file("c.wav")), Bytes{1});
}

TEST(KernelFiles, WritingBehindTheEndFillsTheGapWithZeros) {
  TempDir dir;
  const std::string path = dir.file("a.DIR");
  HANDLE h = open_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Moving the pointer past the end does not grow the file; the write does, to 6 + 2 = 8 bytes, of
  // which the first six were never written.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "xy", 2, &written, nullptr));
  EXPECT_EQ(GetFileSize(h, nullptr), 8u);
  CloseHandle(h);
  EXPECT_EQ(keltest::read_bytes(path), (Bytes{0, 0, 0, 0, 0, 0, 'x', 'y'}));
}

// ---- Paths and UUIDs --------------------------------------------------------

struct SplitCase {
  const char *path, *drive, *dir, *fname, *ext;
};

class SplitPath : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPath, SplitsIntoDriveFolderNameAndLastExtension) {
  const SplitCase &c = GetParam();
  // The drive buffer holds a letter, a colon and the terminator, the least _splitpath_s accepts
  // for a drive.
  char drive[3], folder[256], fname[256], ext[256];
  ASSERT_EQ(
      _splitpath_s(c.path, drive, sizeof drive, folder, sizeof folder, fname, sizeof fname, ext, sizeof ext),
      0);
  EXPECT_STREQ(drive, c.drive);
  EXPECT_STREQ(folder, c.dir);
  EXPECT_STREQ(fname, c.fname);
  EXPECT_STREQ(ext, c.ext);
}

// The folder keeps its closing slash. The extension starts at the last dot of the last component,
// so "a.b.wav" gives "a.b" and ".wav", the dot in "/x.d/memo" counts for nothing, and "/x/.wav" is
// all extension with an empty name.
INSTANTIATE_TEST_SUITE_P(Paths, SplitPath,
                         ::testing::Values(SplitCase{"/x/y/a.b.wav", "", "/x/y/", "a.b", ".wav"},
                                           SplitCase{"memo", "", "", "memo", ""},
                                           SplitCase{"/x/y/", "", "/x/y/", "", ""},
                                           SplitCase{"/x.d/memo", "", "/x.d/", "memo", ""},
                                           SplitCase{"/x/.wav", "", "/x/", "", ".wav"}));

TEST(Uuid, StringsAreThirtySixLowerCaseCharacters) {
  UUID a{}, b{};
  ASSERT_EQ(UuidCreate(&a), RPC_S_OK);
  ASSERT_EQ(UuidCreate(&b), RPC_S_OK);
  RPC_CSTR s = nullptr;
  ASSERT_EQ(UuidToStringA(&a, &s), RPC_S_OK);
  // Copied before RpcStringFreeA releases the string; RPC_CSTR points to unsigned characters,
  // hence the cast.
  const std::string text(reinterpret_cast<const char *>(s));
  RpcStringFreeA(&s);
  ASSERT_EQ(text.size(), 36u);
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23, and 32 digits with 4
    // hyphens make 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(text[i], '-');
    else EXPECT_TRUE(std::strchr("0123456789abcdef", text[i])) << text;
  }
  EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
}

}  // namespace
