// A randomized editing session: seeks, inserts, overwrites, deletes and reads
// in random order, each checked against a plain model of the playback bytes,
// with the directory's invariants and its file checked after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kel_dictation.h"

using namespace keltest;

namespace {

using Bytes = std::vector<uint8_t>;

#ifdef _WIN32
// The new file is held exclusively, which the platform's share modes keep
// every other opener from. There the stored data chunk is read through the
// driver's own handle, which is left where it was, and checked as the
// oracle and the coverage check of Dictation do it.
void expect_stored_playback(Dictation &d, const Bytes &model) {
  HMMIO h = KA::m_hMmio(d.k());
  ASSERT_NE(h, nullptr);
  const LONG at = mmioSeek(h, 0, SEEK_CUR);
  const LONG end = mmioSeek(h, 0, SEEK_END);
  ASSERT_GE(at, 0);
  ASSERT_GE(end, 0);
  Bytes file(static_cast<size_t>(end));
  ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
  ASSERT_EQ(mmioRead(h, reinterpret_cast<HPSTR>(file.data()), end), end);
  ASSERT_EQ(mmioSeek(h, at, SEEK_SET), at);
  size_t off = 0;
  uint32_t size = 0;
  find_data_chunk(file, &off, &size);
  const Bytes data =
      off == 0 ? Bytes{}
               : Bytes(file.begin() + static_cast<std::ptrdiff_t>(off),
                       file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), off + size)));
  Bytes playback;
  std::vector<int> cover(data.size(), 0);
  for (const DIR_ENTRY &e : d.entries()) {
    ASSERT_LE(e.Startpos, e.Endpos);
    ASSERT_LE(e.Endpos, data.size()) << "entry beyond the data chunk";
    for (uint32_t i = e.Startpos; i < e.Endpos; ++i) {
      ++cover[i];
      if (!(e.Status & DIR_ENTRY_DELETED)) playback.push_back(data[i]);
    }
  }
  ASSERT_EQ(playback, model);
  const auto bad = std::find_if(cover.begin(), cover.end(), [](int n) { return n != 1; });
  ASSERT_TRUE(bad == cover.end()) << "data byte " << (bad - cover.begin()) << " lies in "
                                  << (bad == cover.end() ? 1 : *bad) << " entries";
}
#endif

struct SessionCase {
  const char *name;
  FFD_OPEN_INFO info;
  uint32_t seed;
  int steps;
};

class RandomSession : public testing::TestWithParam<SessionCase> {};

TEST_P(RandomSession, PlaybackMatchesTheModelAfterEveryStep) {
  const SessionCase &c = GetParam();
  TempDir dir;
  Dictation d(dir, c.info);
  ASSERT_EQ(d.create_error(), FFD_NOERROR);
  const uint32_t align = KA::m_ffdSampinfo(d.k()).wBlockAlign;
  std::mt19937 rng(c.seed);
  auto blocks = [&](uint32_t most) { return align * std::uniform_int_distribution<uint32_t>(0, most)(rng); };

  Bytes model;
  uint32_t pos = 0;
  bool dir_written = false;  // the directory file stays empty until the first edit
  for (int step = 0; step < c.steps; ++step) {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    std::string what;
    if (op <= 1) {  // seek anywhere, also off-grid and past the end
      const uint32_t to =
          std::uniform_int_distribution<uint32_t>(0, static_cast<uint32_t>(model.size()) + 50)(rng);
      what = "seek " + std::to_string(to);
      pos = to >= model.size() ? static_cast<uint32_t>(model.size()) : to - to % align;
      ASSERT_EQ(d.seek(to), pos) << what;
    } else if (op <= 5) {  // insert or overwrite
      const bool over = op >= 4;
      const Bytes b = pattern(blocks(40), c.seed * 1000 + step);
      what = std::string(over ? "overwrite " : "insert ") + std::to_string(b.size()) + " at " +
             std::to_string(pos);
      ASSERT_EQ(d.write(b, over ? FFD_METHOD_OVERWRITE : FFD_METHOD_INSERT), FFD_NOERROR) << what;
      if (over) {
        const size_t end = std::min(model.size(), pos + b.size());
        model.erase(model.begin() + pos, model.begin() + static_cast<std::ptrdiff_t>(end));
      }
      model.insert(model.begin() + pos, b.begin(), b.end());
      pos += static_cast<uint32_t>(b.size());
      dir_written = dir_written || !b.empty();
    } else if (op <= 7) {  // delete, sometimes past the end
      const uint32_t n = blocks(60);
      what = "delete " + std::to_string(n) + " at " + std::to_string(pos);
      ASSERT_EQ(d.del(n), FFD_NOERROR) << what;
      dir_written = true;
      const size_t end = std::min(model.size(), static_cast<size_t>(pos) + n);
      model.erase(model.begin() + pos, model.begin() + static_cast<std::ptrdiff_t>(end));
    } else {  // read a granted length
      const uint32_t n = blocks(80);
      what = "read " + std::to_string(n) + " at " + std::to_string(pos);
      Bytes got;
      ASSERT_EQ(d.read(n, &got), FFD_NOERROR) << what;
      const size_t end = std::min(model.size(), static_cast<size_t>(pos) + n);
      ASSERT_EQ(got, Bytes(model.begin() + pos, model.begin() + static_cast<std::ptrdiff_t>(end))) << what;
      pos = static_cast<uint32_t>(end);
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    ASSERT_EQ(d.pos(), pos);
    ASSERT_EQ(d.length(), model.size());
#ifndef _WIN32
    ASSERT_EQ(d.oracle(), model);
    d.expect_every_byte_in_one_entry();
#else
    expect_stored_playback(d, model);
#endif
    if (HasFatalFailure()) return;
    if (dir_written) {
      ASSERT_EQ(d.dir_file(), dir_file_bytes(d.entries(), KA::m_dwDirSize(d.k())));
    }
  }
  // The read path agrees with the model over the whole audio at the end.
  EXPECT_EQ(d.read_all(), model);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, RandomSession,
    testing::Values(SessionCase{"Pcm16Seed1", pcm16_mono_8k(), 1, 300},
                    SessionCase{"Pcm16Seed2", pcm16_mono_8k(), 2, 300},
                    SessionCase{"GsmSeed3", gsm_8k(), 3, 300}, SessionCase{"GsmSeed4", gsm_8k(), 4, 300}),
    [](const testing::TestParamInfo<SessionCase> &i) { return std::string(i.param.name); });

}  // namespace
