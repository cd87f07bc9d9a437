// The wave file layout: the skeleton of a new file per format code, the
// reading and checking of an existing file's header chunks with its LIST
// and cue data, the chunk search, the fact update and the closing chunks.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KELWAVE/INTERNAL.h"
#include "kel_kelwav_access.h"
#include "kel_platform_controls.h"
#include "kel_test_util.h"
#include "kel_trace_util.h"
#include "kel_wave_builder.h"

using namespace keltest;

namespace {

FFD_OPEN_INFO open_info(uint16_t code, uint16_t ch, uint32_t rate, uint16_t align = 0, uint16_t bits = 0,
                        uint32_t avg = 0) {
  FFD_OPEN_INFO oi{};
  oi.wFormatTag = code;
  oi.nChannels = ch;
  oi.nSamplesPerSec = rate;
  oi.nAvgBytesPerSec = avg;
  oi.nBlockAlign = align;
  oi.wBitsPerSample = bits;
  return oi;
}

// Sets the encryption switch of this process for the life of the object,
// in the environment the driver's GetEnvironmentVariableA reads.
struct EncryptionSwitch {
  // The variable belongs to the whole process, so the object must exist before the create or open
  // that is to see the switch, and must stay alive until that call has returned.
  explicit EncryptionSwitch(const std::string &value) {
#ifdef _WIN32
    SetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, value.c_str());
#else
    setenv(KELWAVE_ENCRYPTION_VARIABLE, value.c_str(), 1);
#endif
  }
  // The value is the number of this process, an underscore and the given number, so own(7) in
  // process 4711 gives 4711_7.
  static std::string own(int value) {
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const long pid = getpid();
#endif
    return std::to_string(pid) + "_" + std::to_string(value);
  }
  // The destructor removes the variable rather than putting back a former value, so two of these
  // objects must not overlap: the end of one would switch the other off as well.
  ~EncryptionSwitch() {
#ifdef _WIN32
    SetEnvironmentVariableA(KELWAVE_ENCRYPTION_VARIABLE, nullptr);
#else
    unsetenv(KELWAVE_ENCRYPTION_VARIABLE);
#endif
  }
};

class Layout : public testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string wav = dir.file("memo.wav");
  std::unique_ptr<CKelwav> k;
  // Starts at a value that is none of the results the tests expect, so a call that leaves err
  // untouched can't pass for a success.
  FFD_RESULT err = 99;

  void TearDown() override {
    release(k);
    kelplat_fault_clear();
  }
  void create(FFD_OPEN_INFO oi) {
    k = std::make_unique<CKelwav>();
    k->FFDCreateFile(wav.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &oi, default_callback_params(), &err,
                     nullptr);
  }
  void open(const Bytes &file, uint32_t access = FFD_ACCESS_READ) {
    write_bytes(wav, file);
    k = std::make_unique<CKelwav>();
    k->FFDCreateFile(wav.c_str(), access, FFD_OPEN_EXISTING, nullptr, default_callback_params(), &err,
                     nullptr);
  }
  // The file's bytes once the driver's handle of it is closed, as a release
  // closes it: a new file is held without sharing, which the platform's
  // share modes enforce against any other reader. The object stays.
  Bytes bytes_after_closing() {
    if (KA::m_hMmio(*k)) mmioClose(KA::m_hMmio(*k), 0);
    KA::m_hMmio(*k) = nullptr;
    return read_bytes(wav);
  }
  // An object with the given format members, for the codes no host creates.
  void members(uint16_t code, DWORD rate, DWORD avg, WORD align = 1) {
    k = std::make_unique<CKelwav>();
    KA::m_byCodtype(*k) = code;
    KA::m_ffdSampinfo(*k) = {1, 0, avg, rate, align};
  }
};

// ---- Skeletons of new files ---------------------------------------------------

struct SkeletonCase {
  const char *name;
  FFD_OPEN_INFO oi;
  uint16_t tag, ch;
  uint32_t rate, avg;
  uint16_t align, bits;
  Bytes extra;
};

class Skeleton : public Layout, public testing::WithParamInterface<SkeletonCase> {};

// Builds the expected file: 12 bytes of RIFF header, 8 + 18 bytes of fmt chunk plus the extra
// bytes, 12 bytes of fact chunk with a zero count and 8 bytes of empty data chunk. That makes 58
// bytes plus the extra ones.
Bytes skeleton(const SkeletonCase &c, const std::string &form) {
  return riff(form, {chunk("fmt ", fmt_body(c.tag, c.ch, c.rate, c.avg, c.align, c.bits, true, c.extra)),
                     chunk("fact", {0, 0, 0, 0}), chunk("data", {})});
}

TEST_P(Skeleton, IsWrittenByteExact) {
  const SkeletonCase &c = GetParam();
  create(c.oi);
  ASSERT_EQ(err, FFD_NOERROR);
  const Bytes file = bytes_after_closing();
  EXPECT_EQ(file, skeleton(c, "WAVE"));
  EXPECT_EQ(file.size(), 58 + c.extra.size());
  EXPECT_EQ(KA::get_size_of_chunks(*k, KELWAVE_SIZE_OF_HEADER_CHUNKS), file.size())
      << "the header size the driver counts";
  // Speex keeps the host's byte rate in the members; the file carries its own.
  const uint32_t member_avg = c.oi.wFormatTag == FFD_FORMAT_SPEEX ? c.oi.nAvgBytesPerSec : c.avg;
  EXPECT_EQ(KA::m_ffdSampinfo(*k).nAvgBytesPerSec, member_avg);
}

// Only the form type at offset 8 may change; the chunks behind it must stay the same as in a plain
// file. The number behind the underscore in the switch, here 7, ends up as the encryption value of
// the object.
TEST_P(Skeleton, DiffersOnlyInItsFormTypeWhenEncrypted) {
  const SkeletonCase &c = GetParam();
  EncryptionSwitch sw(EncryptionSwitch::own(7));
  create(c.oi);
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(bytes_after_closing(), skeleton(c, "ZOVU"));
  EXPECT_EQ(KA::m_bEncrypted(*k), 1u);
  EXPECT_EQ(KA::m_byEncryptionValue(*k), 7);
}

// The two Speex records differ in one byte, the fifth: 6 for block alignment 103 and 3 for 49. The
// block alignment the host passes selects the record.
const Bytes kSpeex103 = {0x00, 0x02, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x03, 0x00, 0x00, 0x00};
const Bytes kSpeex49 = {0x00, 0x02, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x03, 0x00, 0x00, 0x00};

// Several rows show values the host doesn't control. ImaAdpcm asks for two channels at 44100 and
// gets one at 8000; Code131At16000 gets 11025; the Speex rows pass a byte rate of 999 that must
// not reach the file. Byte rates are rounded down: 65 bytes per 320 samples at 11025 Hz is
// 2239.45, written as 2239.
INSTANTIATE_TEST_SUITE_P(
    Table, Skeleton,
    testing::Values(
        SkeletonCase{"PcmMono16", open_info(1, 1, 16000, 2, 16), 1, 1, 16000, 32000, 2, 16, {}},
        SkeletonCase{"PcmStereo8", open_info(1, 2, 44100, 2, 8), 1, 2, 44100, 88200, 2, 8, {}},
        SkeletonCase{"LpcBb", open_info(2, 0, 0), 0x98, 1, 16000, 12150, 243, 0, {0, 0}},
        SkeletonCase{"Celp8000", open_info(4, 1, 8000), 0x120, 1, 8000, 2400, 24, 0, {0, 0}},
        SkeletonCase{"Celp11025Becomes16000", open_info(4, 1, 11025), 0x120, 1, 16000, 2400, 24, 0, {0, 0}},
        SkeletonCase{"Gsm8000", open_info(8, 1, 8000), 0x31, 1, 8000, 1625, 65, 0, {0x40, 0x01}},
        SkeletonCase{"Gsm11025", open_info(8, 1, 11025), 0x31, 1, 11025, 2239, 65, 0, {0x40, 0x01}},
        SkeletonCase{"Gsm16000", open_info(8, 1, 16000), 0x31, 1, 16000, 3250, 65, 0, {0x40, 0x01}},
        SkeletonCase{"ImaAdpcm", open_info(128, 2, 44100), 0x11, 1, 8000, 4055, 256, 4, {0xF9, 0x01}},
        SkeletonCase{"CelpFb", open_info(129, 1, 8000), 0x120, 1, 16000, 4000, 40, 0, {0, 0}},
        SkeletonCase{"Code131At8000", open_info(131, 1, 8000), 0x1C07, 1, 8000, 1200, 18, 0, {}},
        SkeletonCase{"Code131At16000", open_info(131, 1, 16000), 0x1C07, 1, 11025, 1653, 18, 0, {}},
        SkeletonCase{"Alaw", open_info(133, 2, 16000), 6, 1, 8000, 8000, 1, 8, {}},
        SkeletonCase{"Mulaw", open_info(134, 1, 8000), 7, 1, 8000, 8000, 1, 8, {}},
        SkeletonCase{"Code135TwoZeroExtraBytes", open_info(135, 1, 8000), 0x17, 1, 8000, 3000, 48, 3, {0, 0}},
        SkeletonCase{"Speex103", open_info(29272, 1, 16000, 103, 16, 999), 0x7258, 1, 16000, 2575, 103, 16,
                     kSpeex103},
        SkeletonCase{"Speex49", open_info(29272, 1, 8000, 49, 16, 999), 0x7258, 1, 8000, 1225, 49, 16,
                     kSpeex49}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Layout, SpeexWithAnUnknownBlockAlignmentIsRefusedBeforeAnyFileExists) {
  create(open_info(29272, 1, 16000, 60, 16));
  EXPECT_EQ(err, FFD_INVALID_BLOCKALIGN);
  // The whole directory is checked, not just the wave file, so a refusal that leaves any side file
  // behind fails too.
  EXPECT_EQ(list_dir(dir.path()).size(), 0u);
}

// Codes that no host creates are written again for a rebuild or Save As.
struct RewriteCase {
  const char *name;
  uint16_t code;
  DWORD rate, avg;
  Bytes expected_fmt;  // empty: refused
};

class Rewrite : public Layout, public testing::WithParamInterface<RewriteCase> {};

TEST_P(Rewrite, WritesTheFormatOfAnOpenedFile) {
  const RewriteCase &c = GetParam();
  members(c.code, c.rate, c.avg);
  const HandleWatch handles;
  if (c.expected_fmt.empty()) {
    try {
      KA::create_new_wave_file(*k, wav.c_str(), MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_READWRITE);
      ADD_FAILURE() << "no throw";
    } catch (FFD_RESULT r) {
      EXPECT_EQ(r, FFD_INVALID_FORMATTAG);
    }
    EXPECT_FALSE(file_exists(wav));
    handles.expect_unchanged();
    return;
  }
  HMMIO h = KA::create_new_wave_file(*k, wav.c_str(), MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_READWRITE);
  ASSERT_NE(h, nullptr);
  mmioClose(h, 0);
  size_t off = 0;
  const Bytes file = read_bytes(wav);
  ASSERT_EQ(find_chunk_size(file, "fmt ", &off), int64_t(c.expected_fmt.size()));
  EXPECT_EQ(Bytes(file.begin() + long(off), file.begin() + long(off + c.expected_fmt.size())),
            c.expected_fmt);
  EXPECT_EQ(file.size(), KA::get_size_of_chunks(*k, KELWAVE_SIZE_OF_HEADER_CHUNKS));
}

// The block size goes in low byte first: 417 is 0x01A1 and becomes A1 01. The remaining extra
// bytes are the same for all the rates in the table.
Bytes mp3_fmt(DWORD rate, DWORD avg, uint16_t block) {
  return fmt_body(0x55, 1, rate, avg, 1, 0, true,
                  {0x01, 0x00, 0, 0, 0, 0, uint8_t(block), uint8_t(block >> 8), 0x01, 0x00, 0x71, 0x05});
}

// The MP3 block sizes follow from 1152 * byte rate / sampling rate, rounded down: 1152 * 16000 /
// 44100 gives 417. At 22050 with 8000 the quotient is the same and is halved to 208. A rate of 0
// must give 0 and not a division by zero. Code29273 has a byte rate of 1 in the members, yet the
// file must say 8000.
INSTANTIATE_TEST_SUITE_P(
    Table, Rewrite,
    testing::Values(RewriteCase{"Mp3At44100", 130, 44100, 16000, mp3_fmt(44100, 16000, 417)},
                    RewriteCase{"Mp3At22050Halved", 130, 22050, 8000, mp3_fmt(22050, 8000, 208)},
                    RewriteCase{"Mp3WithoutRate", 130, 0, 8000, mp3_fmt(0, 8000, 0)},
                    RewriteCase{"Code29273", 29273, 16000, 1, fmt_body(0x7259, 1, 16000, 8000, 1, 0)},
                    RewriteCase{"TrueSpeechRefused", 132, 8000, 1067, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Layout, AFailureAfterTheOpenClosesAndRemovesTheHalfMadeFile) {
  KEL_NEEDS_LAYER_CONTROLS();
  members(FFD_FORMAT_GSM610, 8000, 1625, 65);
  const unsigned handles = kelplat_open_handles();
  // Each fault hits a later step than the opening, so a file already exists when it strikes: the
  // second write, the second chunk, the second ascend and the flush. Each has to end in a thrown
  // FFD_RESULT.
  const std::vector<std::pair<const char *, unsigned>> faults = {
      {"mmioWrite", 2}, {"mmioCreateChunk", 2}, {"mmioAscend", 2}, {"mmioFlush", 1}};
  for (const auto &[service, nth] : faults) {
    kelplat_fault_arm(service, nth, MMIOERR_CANNOTWRITE, 1);
    EXPECT_THROW(KA::create_new_wave_file(*k, wav.c_str(), MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_READWRITE),
                 FFD_RESULT)
        << service;
    kelplat_fault_clear();
    // Checked in each round, since a file or handle left over from one fault would also falsify
    // the next round.
    EXPECT_FALSE(file_exists(wav)) << service;
    EXPECT_EQ(kelplat_open_handles(), handles) << service;
  }
}

TEST(ChunkSizes, FollowTheCodeAlone) {
  CKelwav k;
  const std::vector<std::pair<uint16_t, DWORD>> table = {{1, 58},     {2, 60},   {4, 60},   {8, 60},
                                                         {128, 60},   {129, 60}, {135, 60}, {130, 70},
                                                         {132, 90},   {131, 58}, {133, 58}, {29272, 72},
                                                         {29273, 58}, {0, 58}};
  for (const auto &[code, size] : table) {
    KA::m_byCodtype(k) = code;
    EXPECT_EQ(KA::get_size_of_chunks(k, KELWAVE_SIZE_OF_HEADER_CHUNKS), size) << code;
    EXPECT_EQ(KA::get_size_of_chunks(k, KELWAVE_SIZE_OF_CLOSING_CHUNKS), 62u) << code;
    EXPECT_EQ(KA::get_size_of_chunks(k, 3), 0u) << code;
  }
}

// ---- Fact chunk and closing chunks --------------------------------------------------

struct FactCase {
  const char *name;
  FFD_OPEN_INFO oi;
  DWORD length, samples;
  bool withoutByteRate = false;  // as a file opened with a byte rate of 0 has it
};

class Fact : public Layout, public testing::WithParamInterface<FactCase> {};

TEST_P(Fact, HoldsTheSampleLengthComputedFromTheMembers) {
  const FactCase &c = GetParam();
  create(c.oi);
  ASSERT_EQ(err, FFD_NOERROR);
  if (c.withoutByteRate) KA::m_ffdSampinfo(*k).nAvgBytesPerSec = 0;
  KA::m_ffdDataLengthInBy(*k) = c.length;
  ASSERT_EQ(KA::update_fact_chunk(*k, KA::m_hMmio(*k)), FFD_NOERROR);
  const Bytes file = bytes_after_closing();
  size_t off = 0;
  ASSERT_EQ(find_chunk_size(file, "fact", &off), 4);
  EXPECT_EQ(le32(file, off), c.samples);
}

INSTANTIATE_TEST_SUITE_P(Table, Fact,
                         testing::Values(FactCase{"Gsm", open_info(8, 1, 8000), 16250, 80000},
                                         FactCase{"Gsm11025WholeBlocks", open_info(8, 1, 11025), 5720, 28160},
                                         FactCase{"ImaWholeBlocks", open_info(128, 1, 8000), 25600, 50500},
                                         FactCase{"PcmFrames", open_info(1, 2, 8000, 4, 16), 4000, 1000},
                                         FactCase{"NoByteRate", open_info(1, 1, 8000, 2, 16), 6500, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The body has 4 + 20 + 1 = 25 bytes, an odd number, so a pad byte follows and the chunk takes 8 +
// 26 = 34 bytes. The blank at the end of the text is part of what is compared.
Bytes disp_chunk() {
  Bytes body = {1, 0, 0, 0};
  put_text(body, "Tervalo Speech File ");
  body.push_back(0);
  return chunk("DISP", body);
}

// The skeleton of a new PCM file of 8000 Hz, 16 bits, mono.
Bytes pcm_skeleton() {
  return riff("WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16, true, {})),
                       chunk("fact", {0, 0, 0, 0}), chunk("data", {})});
}

TEST_F(Layout, ClosingChunksWithoutStoredDataAdd62Bytes) {
  create(open_info(1, 1, 8000, 2, 16));
  ASSERT_EQ(err, FFD_NOERROR);
  const Bytes before = pcm_skeleton();
  ASSERT_EQ(KA::append_disp_and_list_chunk(*k, KA::m_hMmio(*k)), FFD_NOERROR);
  Bytes isbj;
  put_text(isbj, "Tervalo");
  isbj.push_back(0);
  Bytes list;
  put_text(list, "INFO");
  const Bytes sub = chunk("ISBJ", isbj);
  list.insert(list.end(), sub.begin(), sub.end());
  Bytes expected = before;
  for (const Bytes &c : {disp_chunk(), chunk("LIST", list)})
    expected.insert(expected.end(), c.begin(), c.end());
  expected[4] = uint8_t(expected.size() - 8);
  const Bytes file = bytes_after_closing();
  EXPECT_EQ(file, expected);
  EXPECT_EQ(file.size(), before.size() + KA::get_size_of_chunks(*k, KELWAVE_SIZE_OF_CLOSING_CHUNKS));
}

TEST_F(Layout, StoredListAndCueDataAreWrittenBackWithPadBytes) {
  create(open_info(1, 1, 8000, 2, 16));
  ASSERT_EQ(err, FFD_NOERROR);
  const Bytes before = pcm_skeleton();
  // Buffers the object owns and releases when it goes.
  KA::m_dwLISTSize(*k) = 5;
  KA::m_pLISTData(*k) = static_cast<BYTE *>(std::malloc(5));
  std::memcpy(KA::m_pLISTData(*k), "abcde", 5);
  KA::m_dwCueSize(*k) = 3;
  KA::m_pCueData(*k) = static_cast<BYTE *>(std::malloc(3));
  std::memcpy(KA::m_pCueData(*k), "xyz", 3);
  ASSERT_EQ(KA::append_disp_and_list_chunk(*k, KA::m_hMmio(*k)), FFD_NOERROR);
  Bytes list;
  put_text(list, "INFOabcde");
  Bytes cue;
  put_text(cue, "xyz");
  Bytes expected = before;
  for (const Bytes &c : {disp_chunk(), chunk("LIST", list), chunk("cue ", cue)})
    expected.insert(expected.end(), c.begin(), c.end());
  expected[4] = uint8_t(expected.size() - 8);
  EXPECT_EQ(bytes_after_closing(), expected);
}

TEST_F(Layout, AFailingClosingChunkIsReturnedNotThrown) {
  KEL_NEEDS_LAYER_CONTROLS();
  create(open_info(1, 1, 8000, 2, 16));
  ASSERT_EQ(err, FFD_NOERROR);
  // The second write fails, so the function has begun its work when the error comes. Whatever code
  // the platform reports, the caller must get FFD_FILE_IO_ERROR as a return value; the second half
  // repeats this for a chunk that can't be created.
  kelplat_fault_arm("mmioWrite", 2, MMIOERR_CANNOTWRITE, 1);
  TraceCapture trace;
  EXPECT_EQ(KA::append_disp_and_list_chunk(*k, KA::m_hMmio(*k)), FFD_FILE_IO_ERROR);
  EXPECT_TRUE(trace.has_error(uint32_t(FFD_FILE_IO_ERROR), "catched in append_disp_and_list_chunk()"));
  kelplat_fault_clear();
  kelplat_fault_arm("mmioCreateChunk", 1, MMIOERR_CANNOTEXPAND, 1);
  EXPECT_EQ(KA::append_disp_and_list_chunk(*k, KA::m_hMmio(*k)), FFD_FILE_IO_ERROR);
}

// ---- Chunk search -------------------------------------------------------------------

TEST_F(Layout, DescendFindsTheRiffDataAndFactChunks) {
  const Bytes file = pcm_wave(100);
  write_bytes(wav, file);
  MMIOINFO info{};
  HMMIO h = mmioOpenA(const_cast<char *>(wav.c_str()), &info, MMIO_READ);
  ASSERT_NE(h, nullptr);
  MMCKINFO riffck{}, wanted{};
  EXPECT_EQ(KELWAVE_descend_into_wanted_chunk(h, KELWAVE_CHUNK_RIFF, &riffck, nullptr, 0), 0u);
  // After the RIFF chunk the position is 12, behind the id, the size and the form type, where the
  // first inner chunk starts.
  EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 12);
  EXPECT_EQ(KELWAVE_descend_into_wanted_chunk(h, KELWAVE_CHUNK_DATA, &riffck, &wanted, 0), 0u);
  size_t off = 0;
  EXPECT_EQ(wanted.cksize, uint32_t(find_chunk_size(file, "data", &off)));
  EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), long(off));
  // The same handle has just stood in the data chunk, so the search has to work from any position
  // and not rely on where the last one ended.
  EXPECT_EQ(KELWAVE_descend_into_wanted_chunk(h, KELWAVE_CHUNK_FACT, &riffck, &wanted, 0), 0u);
  EXPECT_EQ(wanted.cksize, 4u);
  // 265 is the platform's MMIOERR_CHUNKNOTFOUND. An unknown kind of chunk gives the same answer as
  // a chunk that isn't there.
  EXPECT_EQ(KELWAVE_descend_into_wanted_chunk(h, 4, &riffck, &wanted, 0), 265u);
  EXPECT_EQ(KELWAVE_descend_into_wanted_chunk(h, KELWAVE_CHUNK_DATA, &riffck, &wanted, 1), 265u)
      << "a WAVE file has no ZOVU chunk";
  mmioClose(h, 0);
}

// ---- Reading the header chunks --------------------------------------------------------

struct ReadCase {
  const char *name;
  Bytes fmt;
  FFD_RESULT result;
  uint16_t code;
  const char *message;  // a message the opening traces, or empty
};

class ReadHeader : public Layout, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadHeader, ChecksTheFmtChunkAndSetsTheCode) {
  const ReadCase &c = GetParam();
  // Has to exist before the opening, because the messages it is asked for are traced while the
  // file is opened.
  TraceCapture trace;
  open(riff("WAVE", {chunk("fmt ", c.fmt), chunk("data", pattern(480))}));
  EXPECT_EQ(err, c.result);
  if (c.result != FFD_NOERROR) return;
  EXPECT_EQ(KA::m_byCodtype(*k), c.code);
  // The audio is the whole blocks of the data chunk.
  const uint32_t align = KA::m_ffdSampinfo(*k).wBlockAlign;
  // With a block alignment of 243 the 480 bytes hold one whole block, so the length is 243; with
  // 24 or 40 it stays 480.
  EXPECT_EQ(KA::m_ffdDataLengthInBy(*k), 480u / align * align);
  if (*c.message) {
    EXPECT_TRUE(trace.has_message(c.message));
  }
  // The stored record never announces more extra bytes than it holds.
  const WAVEFORMATEX *w = KA::m_pWfx(*k);
  ASSERT_NE(w, nullptr);
  // A fmt chunk of 16 bytes has no cbSize field, so the lower bound of 18 forces it to 0. In
  // CbSizeBeyondChunk the chunk says 100 but holds 18 bytes, so the stored value must come down to
  // 0 too; otherwise FFDGetWfx would copy bytes behind the record.
  EXPECT_LE(size_t(18) + w->cbSize, std::max<size_t>(c.fmt.size(), 18));
  std::vector<uint8_t> out(18 + w->cbSize);
  EXPECT_EQ(k->FFDGetWfx(out.data(), uint32_t(out.size())), FFD_NOERROR);
}

// Starts from the 16 bytes without cbSize. Size 15 cuts the last field in half; larger sizes are
// filled with zeros, so a cbSize read from them is 0.
Bytes pcm16_fmt(size_t size) {
  Bytes b = fmt_body(1, 1, 8000, 16000, 2, 16, false);
  b.resize(size, 0);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadHeader,
    testing::Values(
        ReadCase{"Fmt15", pcm16_fmt(15), FFD_INVALID_FORMAT, 0, ""},
        ReadCase{"Fmt16", pcm16_fmt(16), FFD_NOERROR, 1, ""},
        ReadCase{"Fmt17", pcm16_fmt(17), FFD_NOERROR, 1, ""},
        ReadCase{"Fmt5018", pcm16_fmt(5018), FFD_NOERROR, 1, ""},
        ReadCase{"Fmt5019", pcm16_fmt(5019), FFD_ERROR_INVALIDFILE, 0, ""},
        ReadCase{"CbSizeBeyondChunk",
                 [] {
                   Bytes b = pcm16_fmt(18);
                   b[16] = 100;
                   return b;
                 }(),
                 FFD_NOERROR, 1, ""},
        ReadCase{"Mp3CbSizeNotThere",
                 [] {
                   Bytes b = fmt_body(0x55, 1, 8000, 1000, 1, 0, false);
                   kel_append_le16(b, 12);
                   return b;
                 }(),
                 FFD_INVALID_FORMAT, 0, ""},
        ReadCase{"Celp24", fmt_body(0x120, 1, 8000, 2400, 24, 0, true, {0, 0}), FFD_NOERROR, 4, ""},
        ReadCase{"Celp40", fmt_body(0x120, 1, 16000, 4000, 40, 0, true, {0, 0}), FFD_NOERROR, 129, ""},
        ReadCase{"LpcBbDevelopmentTag", fmt_body(0xFFFE, 1, 16000, 12150, 243, 0), FFD_NOERROR, 2,
                 "CAUTION! wFormatTag == WAVE_FORMAT_DEVELOPMENT_KEL_LPC_BB"},
        ReadCase{"LpcBbErrorTag", fmt_body(0x0069, 1, 16000, 12150, 243, 0), FFD_NOERROR, 2,
                 "CAUTION! wFormatTag == WAVE_FORMAT_KEL_ERROR_MICROSOFT_LPC_BB"},
        ReadCase{"TrueSpeech", fmt_body(0x22, 1, 8000, 1067, 32, 1, true, {1, 0}), FFD_NOERROR, 132, ""},
        ReadCase{"Code29273", fmt_body(0x7259, 1, 16000, 8000, 1, 0), FFD_NOERROR, 29273, ""},
        ReadCase{"Tag2Refused", fmt_body(2, 1, 8000, 4096, 256, 4), FFD_INVALID_FORMATTAG, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Layout, ACorrectedRecordIsKeptAsTheFilesFormat) {
  // The record claims two channels and blocks of 20 bytes; the driver must replace them by one
  // channel and 18. The correction has to reach both copies of the format, the sample info and the
  // stored record, or they would disagree about block borders.
  open(riff("WAVE", {chunk("fmt ", fmt_body(0x1C07, 2, 11025, 1653, 20, 4)), chunk("data", pattern(36))}));
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(KA::m_byCodtype(*k), 131);
  EXPECT_EQ(KA::m_ffdSampinfo(*k).wChannels, 1);
  EXPECT_EQ(KA::m_ffdSampinfo(*k).wBlockAlign, 18);
  EXPECT_EQ(KA::m_pWfx(*k)->nBlockAlign, 18);
}

// Every lookup of the data chunk but the header reader's takes the first
// one; a data chunk in front of the fmt chunk would play its bytes for the
// length of the one behind the fmt chunk.
TEST_F(Layout, ADataChunkInFrontOfTheFmtChunkIsRefusedAndTheFileStays) {
  const Bytes file = riff("WAVE", {chunk("data", Bytes{}), chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16)),
                                   chunk("data", pattern(480))});
  for (const uint32_t access : {uint32_t(FFD_ACCESS_READ), uint32_t(FFD_ACCESS_READWRITE)}) {
    open(file, access);
    EXPECT_EQ(err, FFD_ERROR_INVALIDFILE) << "access " << access;
    k.reset();
    EXPECT_EQ(read_bytes(wav), file);
    EXPECT_FALSE(file_exists(dir.file("memo.DIR")));
  }
}

struct ExtraChunkCase {
  const char *name;
  std::vector<Bytes> chunks;  // the chunks of the RIFF body
  Bytes list, cue;            // what the object keeps
};

class ExtraChunks : public Layout, public testing::WithParamInterface<ExtraChunkCase> {};

Bytes fmt_pcm() { return chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16)); }
Bytes data_chunk() { return chunk("data", pattern(20)); }
// Takes a std::string so that the literals with the s suffix keep their embedded zero bytes; a
// plain literal would end at the first one.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
using namespace std::string_literals;

TEST_P(ExtraChunks, ListAndCueBodiesAreKept) {
  const ExtraChunkCase &c = GetParam();
  open(riff("WAVE", c.chunks));
  ASSERT_EQ(err, FFD_NOERROR);
  EXPECT_EQ(KA::m_dwLISTSize(*k), c.list.size());
  EXPECT_EQ(KA::m_dwCueSize(*k), c.cue.size());
  // Nothing kept means a null pointer as well as a size of 0, also when the chunk was present but
  // empty or damaged.
  EXPECT_EQ(KA::m_pLISTData(*k) == nullptr, c.list.empty());
  EXPECT_EQ(KA::m_pCueData(*k) == nullptr, c.cue.empty());
  if (!c.list.empty()) {
    EXPECT_EQ(Bytes(KA::m_pLISTData(*k), KA::m_pLISTData(*k) + c.list.size()), c.list);
  }
  if (!c.cue.empty()) {
    EXPECT_EQ(Bytes(KA::m_pCueData(*k), KA::m_pCueData(*k) + c.cue.size()), c.cue);
  }
  EXPECT_EQ(KA::m_ffdDataLengthInBy(*k), 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtraChunks,
    testing::Values(
        ExtraChunkCase{"InfoListAndCue",
                       {fmt_pcm(), data_chunk(), chunk("LIST", text("INFOISBJ\x04\0\0\0abc"s)),
                        chunk("cue ", text("12345678"))},
                       text("ISBJ\x04\0\0\0abc"s),
                       text("12345678")},
        // Only a LIST of list type INFO holds the tags; one behind another
        // list is found.
        ExtraChunkCase{"OtherListType", {fmt_pcm(), data_chunk(), chunk("LIST", text("adtlxyz12"))}, {}, {}},
        ExtraChunkCase{"InfoListBehindAnother",
                       {fmt_pcm(), data_chunk(), chunk("LIST", text("adtlxyz12")),
                        chunk("LIST", text("INFOab"))},
                       text("ab"),
                       {}},
        ExtraChunkCase{"CueBeforeTheList",
                       {fmt_pcm(), data_chunk(), chunk("cue ", text("c1")), chunk("LIST", text("INFOab"))},
                       text("ab"),
                       text("c1")},
        ExtraChunkCase{"ListOfSize4", {fmt_pcm(), data_chunk(), chunk("LIST", text("INFO"))}, {}, {}},
        ExtraChunkCase{"ListOfSize2", {fmt_pcm(), data_chunk(), chunk("LIST", text("IN"))}, {}, {}},
        ExtraChunkCase{"CueOfSize0", {fmt_pcm(), data_chunk(), chunk("cue ", {})}, {}, {}},
        // Damaged sizes that run past the file: left out, the audio opens,
        // nothing huge is allocated.
        ExtraChunkCase{"ListRunsPastTheFile",
                       {fmt_pcm(), data_chunk(), chunk("LIST", text("INFOab"), 200)},
                       {},
                       {}},
        ExtraChunkCase{"HugeListSize",
                       {fmt_pcm(), data_chunk(), chunk("LIST", text("INFO"), 0xFFFFFFF0)},
                       {},
                       {}},
        ExtraChunkCase{"CueRunsPastTheFile",
                       {fmt_pcm(), data_chunk(), chunk("cue ", text("ab"), 0x7FFFFFF0)},
                       {},
                       {}},
        ExtraChunkCase{"ListAndCueBeforeData",
                       {fmt_pcm(), chunk("LIST", text("INFOabcd")), chunk("cue ", text("ab")), data_chunk()},
                       {},
                       {}},
        ExtraChunkCase{"DispIsNotKept",
                       {fmt_pcm(), data_chunk(), chunk("DISP", text("\x01\0\0\0hello"s)),
                        chunk("LIST", text("INFOab"))},
                       text("ab"),
                       {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The stored LIST and cue bodies are written back behind the data chunk,
// over the chunks they were read from; a list of another type stays what
// it is and follows them, and the file gets the default tags.
TEST_F(Layout, AnotherListTypeIsWrittenBackAsItselfBehindTheClosingChunks) {
  open(riff("WAVE", {fmt_pcm(), data_chunk(), chunk("LIST", text("adtlxyz12")), chunk("cue ", text("c1"))}),
       FFD_ACCESS_READWRITE);
  ASSERT_EQ(err, FFD_NOERROR);
  const size_t behind_data = riff("WAVE", {fmt_pcm(), data_chunk()}).size();
  const Bytes before = read_bytes(wav);
  ASSERT_EQ(KA::append_disp_and_list_chunk(*k, KA::m_hMmio(*k)), FFD_NOERROR);
  mmioFlush(KA::m_hMmio(*k), 0);
  const Bytes file = read_bytes(wav);
  Bytes tail;
  for (const Bytes &c : {disp_chunk(), chunk("LIST", text("INFOISBJ\x08\0\0\0Tervalo\0"s)),
                         chunk("cue ", text("c1")), chunk("LIST", text("adtlxyz12"))})
    tail.insert(tail.end(), c.begin(), c.end());
  ASSERT_GE(file.size(), behind_data + tail.size());
  EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + long(behind_data)),
            Bytes(before.begin() + 8, before.begin() + long(behind_data)));
  EXPECT_EQ(Bytes(file.begin() + long(behind_data), file.begin() + long(behind_data + tail.size())), tail);
  EXPECT_EQ(le32(file, 4), behind_data + tail.size() - 8);
}

struct FormCase {
  const char *name;
  std::string form;
  bool switch_on;
  FFD_RESULT result;
  DWORD encrypted;
};

class FormType : public Layout, public testing::WithParamInterface<FormCase> {};

TEST_P(FormType, EncryptedFormOpensOnlyWhenTheSwitchIsOn) {
  const FormCase &c = GetParam();
  std::unique_ptr<EncryptionSwitch> sw;
  // 300 doesn't fit into a byte, so the object must keep its low byte, 300 & 0xFF = 44.
  if (c.switch_on) sw = std::make_unique<EncryptionSwitch>(EncryptionSwitch::own(300));
  for (uint32_t access : {FFD_ACCESS_READ, FFD_ACCESS_READWRITE}) {
    open(pcm_wave(64, c.form), access);
    EXPECT_EQ(err, c.result) << access;
    if (err == FFD_NOERROR) {
      EXPECT_EQ(KA::m_bEncrypted(*k), c.encrypted);
      EXPECT_EQ(KA::m_ffdDataLengthInBy(*k), 64u);
      // A plain WAVE file opened with the switch on stays unencrypted, so there the value isn't
      // checked.
      if (c.encrypted) {
        EXPECT_EQ(KA::m_byEncryptionValue(*k), 300 & 0xFF);
      }
    }
    if (err != FFD_NOERROR) {
      EXPECT_FALSE(file_exists(dir.file("memo.DIR"))) << "a failed opening made none";
    }
    release(k);
    // Removed between the rounds, so that a file left by the first access can't be mistaken for
    // one made by the second.
    std::remove(dir.file("memo.DIR").c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FormType,
                         testing::Values(FormCase{"ZovuSwitchOff", "ZOVU", false, FFD_FILE_IO_ERROR, 0},
                                         FormCase{"ZovuSwitchOn", "ZOVU", true, FFD_NOERROR, 1},
                                         FormCase{"WaveSwitchOn", "WAVE", true, FFD_NOERROR, 0},
                                         FormCase{"OtherForm", "AVI ", false, FFD_FILE_IO_ERROR, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Layout, NoDataChunkOrNoRiffFailsTheOpening) {
  open(riff("WAVE", {fmt_pcm()}));
  EXPECT_EQ(err, FFD_FILE_IO_ERROR);
  // Releases the object before open writes the next file under the same name.
  release(k);
  open(text("this is not a wave file at all"));
  EXPECT_EQ(err, FFD_FILE_IO_ERROR);
  release(k);
  open(riff("WAVE", {data_chunk()}));
  EXPECT_EQ(err, FFD_FILE_IO_ERROR) << "no fmt chunk";
}

}  // namespace
