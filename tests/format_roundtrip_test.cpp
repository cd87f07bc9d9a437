// Formats the driver made or opened come back: every file FFDCreateFile
// agrees to create opens again (and the GSM files earlier creations made at
// other rates open too), and the codings whose format record the driver
// cannot write from its members are rebuilt and saved with the record the
// file was stored with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel_close_util.h"
#include "kel_wave_builder.h"

using namespace keltest;

namespace {

Bytes cat(const Bytes &a, const Bytes &b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// The range is half open, so byte number to is left out, and nothing is checked: the caller must
// keep from <= to <= b.size(). With a block of 32, part(blocks, 0, 2 * 32) gives bytes 0 to 63.
Bytes part(const Bytes &b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}
// Body of the first chunk with this id in a file's bytes.
Bytes body_of(const Bytes &file, const std::string &id) {
  size_t off = 0;
  const int64_t size = find_chunk_size(file, id, &off);
  // A chunk that is absent and one whose size runs past the end of the file both give an empty
  // result, so a damaged file fails the comparison instead of reading out of range. A chunk that
  // is present but empty looks the same to the caller.
  if (size < 0 || off + size_t(size) > file.size()) return {};
  return part(file, off, off + size_t(size));
}

class FormatRoundTrip : public testing::Test {
 protected:
  TempDir dir;
};

// ---- Every creatable file opens again ---------------------------------------------------

struct CreateCase {
  const char *name;
  FFD_OPEN_INFO info;
  FFD_RESULT result;  // of the creation
};

// Only the parameter interface is added here, because FormatRoundTrip already brings
// testing::Test; TestWithParam would bring a second copy of that base.
class CreatedFiles : public FormatRoundTrip, public testing::WithParamInterface<CreateCase> {};

TEST_P(CreatedFiles, OpenAgainWithWhatWasRecorded) {
  const CreateCase &c = GetParam();
  std::string path;
  Bytes audio;
  {
    // The inner scope destroys the Dictation before the file is read from disk below, so what is
    // compared is the closed file.
    Dictation d(dir, c.info);
    ASSERT_EQ(d.create_error(), c.result);
    path = d.path();
    if (c.result != FFD_NOERROR) {
      EXPECT_TRUE(list_dir(dir.path()).empty()) << "a refused creation leaves nothing";
      return;
    }
    // The block size comes from the driver and not from the request, since many rows ask with a
    // block align of 0. Writing three whole blocks keeps the audio on a block boundary for every
    // coding.
    const uint32_t block = KA::m_ffdSampinfo(d.k()).wBlockAlign;
    audio = pattern(3 * block, 31u);
    ASSERT_EQ(d.write(audio), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  EXPECT_EQ(body_of(read_bytes(path), "data"), audio);
  // The read-write pass opens and closes without an edit, and its audio must still equal what was
  // written.
  for (uint32_t access : {FFD_ACCESS_READ, FFD_ACCESS_READWRITE}) {
    Dictation d(path, access);
    ASSERT_EQ(d.create_error(), FFD_NOERROR) << access;
    EXPECT_EQ(KA::m_byCodtype(d.k()), c.info.wFormatTag);
    EXPECT_EQ(d.read_all(), audio);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
}

// The size a host plans its disk space with is the size the file has once
// closed: the header of the coding (speex with its 14 extra bytes), the
// data chunk with the pad byte an odd one takes, the closing chunks.
TEST_P(CreatedFiles, ReportTheSizeTheyHaveAfterTheClose) {
  const CreateCase &c = GetParam();
  if (c.result != FFD_NOERROR) return;  // the first test holds the refusal
  for (const uint32_t blocks : {0u, 2u, 7u}) {
    std::string path;
    uint32_t reported = 0;
    {
      Dictation d(dir, c.info, default_callback_params(), "blocks" + std::to_string(blocks) + ".wav");
      ASSERT_EQ(d.create_error(), FFD_NOERROR);
      path = d.path();
      const uint32_t block = KA::m_ffdSampinfo(d.k()).wBlockAlign;
      for (uint32_t i = 0; i < blocks; ++i) ASSERT_EQ(d.write(pattern(block, 70u + i)), FFD_NOERROR);
      ASSERT_EQ(d.k().FFDGetDictationFileSize(&reported), FFD_NOERROR);
      ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
    }
    EXPECT_EQ(reported, read_bytes(path).size()) << blocks << " blocks";
  }
}

// A new dictation answers FFDGetWfx with the record its fmt chunk holds,
// from the creation on, as an opened one does.
TEST_P(CreatedFiles, AnswerTheirFormatRecordFromTheCreationOn) {
  const CreateCase &c = GetParam();
  if (c.result != FFD_NOERROR) return;
  std::vector<uint8_t> wfx(64, 0xEE);
  std::string path;
  uint32_t size = 0;
  {
    Dictation d(dir, c.info);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    path = d.path();
    ASSERT_EQ(d.k().FFDGetWfx(wfx.data(), static_cast<uint32_t>(wfx.size())), FFD_NOERROR);
    size = static_cast<uint32_t>(sizeof(WAVEFORMATEX) +
                                 reinterpret_cast<const WAVEFORMATEX *>(wfx.data())->cbSize);
    EXPECT_EQ(d.k().FFDGetWfx(wfx.data(), size - 1), FFD_BUFFER_OVERFLOW);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  // The file, closed (a new one is held without sharing until then).
  const Bytes fmt = body_of(read_bytes(path), "fmt ");
  ASSERT_EQ(fmt.size(), size);
  EXPECT_EQ(Bytes(wfx.begin(), wfx.begin() + long(size)), fmt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreatedFiles,
    testing::Values(
        CreateCase{"Pcm16Mono", {FFD_FORMAT_PCM, 1, 16000, 0, 2, 16}, FFD_NOERROR},
        CreateCase{"Pcm8Stereo44100", {FFD_FORMAT_PCM, 2, 44100, 0, 2, 8}, FFD_NOERROR},
        CreateCase{"LpcBb", {FFD_FORMAT_LPC_BB, 0, 0, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"CelpAskedAt11025", {FFD_FORMAT_CELP, 1, 11025, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"Celp8000", {FFD_FORMAT_CELP, 1, 8000, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"Gsm8000", {FFD_FORMAT_GSM610, 1, 8000, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"Gsm11025", {FFD_FORMAT_GSM610, 1, 11025, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"Gsm16000", {FFD_FORMAT_GSM610, 1, 16000, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"Gsm12000Refused", {FFD_FORMAT_GSM610, 1, 12000, 0, 0, 0}, FFD_INVALID_SAMPLES_PER_SEC},
        CreateCase{"Gsm22050Refused", {FFD_FORMAT_GSM610, 1, 22050, 0, 0, 0}, FFD_INVALID_SAMPLES_PER_SEC},
        CreateCase{"GsmWithoutRateRefused", {FFD_FORMAT_GSM610, 1, 0, 0, 0, 0}, FFD_INVALID_SAMPLES_PER_SEC},
        CreateCase{"ImaAdpcm", {FFD_FORMAT_IMA_ADPCM, 0, 0, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"CelpFb", {FFD_FORMAT_CELP_FB, 0, 0, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"Code131AskedAt16000", {FFD_FORMAT_131, 1, 16000, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"Code131At8000", {FFD_FORMAT_131, 1, 8000, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"ALaw", {FFD_FORMAT_ALAW, 0, 8000, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"MuLaw", {FFD_FORMAT_MULAW, 0, 8000, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"ALawWithoutRateRefused", {FFD_FORMAT_ALAW, 0, 0, 0, 0, 0}, FFD_INVALID_SAMPLES_PER_SEC},
        CreateCase{"MuLawWithoutRateRefused", {FFD_FORMAT_MULAW, 0, 0, 0, 0, 0}, FFD_INVALID_SAMPLES_PER_SEC},
        CreateCase{"PcmWithoutRateRefused", {FFD_FORMAT_PCM, 1, 0, 0, 2, 16}, FFD_INVALID_SAMPLES_PER_SEC},
        CreateCase{"Code135", {FFD_FORMAT_135, 0, 0, 0, 0, 0}, FFD_NOERROR},
        CreateCase{"Speex103", {FFD_FORMAT_SPEEX, 1, 16000, 2575, 103, 16}, FFD_NOERROR},
        CreateCase{"Speex49", {FFD_FORMAT_SPEEX, 1, 8000, 1225, 49, 16}, FFD_NOERROR},
        CreateCase{"Speex60Refused", {FFD_FORMAT_SPEEX, 1, 8000, 1225, 60, 16}, FFD_INVALID_BLOCKALIGN}),
    [](const auto &info) { return std::string(info.param.name); });

// A GSM file as earlier creations made it at 12000 Hz: byte rate 0.
TEST_F(FormatRoundTrip, AGsmFileMadeAtAnotherRateOpensPlaysAndTakesMoreAudio) {
  const std::string path = dir.file("gsm12000.wav");
  const Bytes blocks = pattern(3 * 65, 41u);
  Bytes fact;
  kel_append_le32(fact, 0);
  const Bytes file = riff("WAVE", {chunk("fmt ", fmt_body(0x31, 1, 12000, 0, 65, 0, true, {0x40, 0x01})),
                                   chunk("fact", fact), chunk("data", blocks)});
  write_bytes(path, file);
  {
    Dictation d(path, FFD_ACCESS_READ);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    EXPECT_EQ(KA::m_byCodtype(d.k()), FFD_FORMAT_GSM610);
    EXPECT_EQ(d.length(), blocks.size());
    EXPECT_EQ(d.read_all(), blocks);
  }
  const Bytes more = pattern(2 * 65, 42u);
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(d.length());
    ASSERT_EQ(d.write(more), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  const Bytes closed = read_bytes(path);
  EXPECT_EQ(body_of(closed, "fmt "), body_of(file, "fmt ")) << "the format stays as it was made";
  EXPECT_EQ(body_of(closed, "data"), cat(blocks, more));
}

// A rate other than those of GSM with a byte rate comes from no creation of
// this driver and stays refused.
TEST_F(FormatRoundTrip, AGsmFileAtAnotherRateWithAByteRateIsRefused) {
  const std::string path = dir.file("gsm22050.wav");
  // The byte rate is the true one for this rate, 22050 * 65 / 320 = 4478.9, rounded to 4479. The
  // nonzero byte rate is what sets this file apart from the 12000 Hz one that opens.
  write_bytes(path, riff("WAVE", {chunk("fmt ", fmt_body(0x31, 1, 22050, 4479, 65, 0, true, {0x40, 0x01})),
                                  chunk("data", pattern(130))}));
  Dictation d(path, FFD_ACCESS_READ);
  EXPECT_EQ(d.create_error(), FFD_INVALID_SAMPLES_PER_SEC);
}

// ---- Codings rebuilt with their stored format record ---------------------------------------

struct StoredCase {
  const char *name;
  Bytes fmt;
  uint32_t block;
};

class StoredRecord : public FormatRoundTrip, public testing::WithParamInterface<StoredCase> {
 protected:
  std::string path = dir.file("stored.wav");
  Bytes blocks = pattern(10 * GetParam().block, 51u);
  Bytes file;
  void SetUp() override {
    Bytes fact;
    kel_append_le32(fact, 0);
    file = riff("WAVE", {chunk("fmt ", GetParam().fmt), chunk("fact", fact), chunk("data", blocks)});
    write_bytes(path, file);
  }
};

TEST_P(StoredRecord, EditsAreFinishedByTheRebuild) {
  const uint32_t block = GetParam().block;
  {
    Dictation d(path, FFD_ACCESS_READWRITE);
    ASSERT_EQ(d.create_error(), FFD_NOERROR);
    d.seek(2 * block);
    // The deletion runs forward from the position just set, so blocks 2, 3 and 4 go. With a block
    // of 32, bytes 64 to 159 of 320 are cut and 224 remain.
    ASSERT_EQ(d.del(3 * block), FFD_NOERROR);
    ASSERT_EQ(d.k().FFDClose(), FFD_NOERROR);
  }
  const Bytes closed = read_bytes(path);
  EXPECT_EQ(body_of(closed, "fmt "), GetParam().fmt);
  EXPECT_EQ(body_of(closed, "data"), cat(part(blocks, 0, 2 * block), part(blocks, 5 * block, 10 * block)));
  // The RIFF size field at offset 4 counts everything after the first 8 bytes, so it must have
  // been brought up to date after the audio shrank.
  EXPECT_EQ(le32(closed, 4), closed.size() - 8);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"stored.wav"}) << "no directory, no copy left";
}

TEST_P(StoredRecord, SaveAsWritesTheStoredRecord) {
  Dictation d(path, FFD_ACCESS_READ);
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  // The new name has no directory, and the copy is expected beside the opened file, not in the
  // working directory.
  ASSERT_EQ(d.k().FFDSaveAs(nullptr, "copy.wav"), FFD_NOERROR);
  const Bytes copy = read_bytes(dir.file("copy.wav"));
  EXPECT_EQ(body_of(copy, "fmt "), GetParam().fmt);
  EXPECT_EQ(body_of(copy, "data"), blocks);
  EXPECT_EQ(read_bytes(path), file) << "the opened file is not touched";
}

Bytes truespeech_fmt() {
  Bytes extra = {0x01, 0x00, 0xF0, 0x00};  // revision 1, 240 samples per block
  // The extra part is filled with zeros to 32 bytes, which must come back too. The byte rate 1067
  // is 8000 * 32 / 240 = 1066.7, rounded up.
  extra.resize(32, 0);
  return fmt_body(0x22, 1, 8000, 1067, 32, 1, true, extra);
}
// Only the block align and the fifth extra byte vary. The byte rate stays 1225 for blocks of 62
// and of 15 bytes alike, so it does not follow from the block size.
Bytes speex_fmt(uint16_t align, uint8_t mode) {
  return fmt_body(0x7258, 1, 8000, 1225, align, 16, true,
                  {0x00, 0x02, 0x02, 0x00, mode, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x03, 0x00, 0x00, 0x00});
}

INSTANTIATE_TEST_SUITE_P(Table, StoredRecord,
                         testing::Values(StoredCase{"TrueSpeech", truespeech_fmt(), 32},
                                         StoredCase{"Speex62", speex_fmt(62, 4), 62},
                                         StoredCase{"Speex15", speex_fmt(15, 1), 15}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
