// A dictation opened through CKelwav for tests of playback, recording and
// editing: creation of a new file, thin wrappers of the operations, the
// directory in memory and on disk, the data chunk as stored, and an
// independent oracle of the playback bytes built from those two.
#ifndef KEL_DICTATION_H
#define KEL_DICTATION_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kel_kelwav_access.h"
#include "kel_test_util.h"
#include "sidefiles.h"

namespace keltest {

using Entries = std::vector<DIR_ENTRY>;

inline FFD_OPEN_INFO pcm16_mono_8k() { return FFD_OPEN_INFO{FFD_FORMAT_PCM, 1, 8000, 16000, 2, 16}; }
inline FFD_OPEN_INFO gsm_8k() { return FFD_OPEN_INFO{FFD_FORMAT_GSM610, 1, 8000, 1625, 65, 0}; }

// Bytes that differ from block to block, so that a misplaced range shows.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// A whole file in one read (the tests read files after every step).
inline std::vector<uint8_t> slurp(const std::string &path) {
  std::vector<uint8_t> b;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (!b.empty() && std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
    std::fclose(f);
  }
  return b;
}

// Records every driver callback a dictation sends.
struct CallbackLog {
  struct Call {
    void *hDriver;
    uint32_t msg;
    uintptr_t user;
    uintptr_t p1;
    uintptr_t p2;
  };
  static std::vector<Call> &calls() {
    static std::vector<Call> c;
    return c;
  }
  static void FFDCALL record(void *hDriver, uint32_t msg, uintptr_t user, uintptr_t p1, uintptr_t p2) {
    calls().push_back(Call{hDriver, msg, user, p1, p2});
  }
  static std::vector<uint32_t> messages() {
    std::vector<uint32_t> m;
    for (const Call &c : calls()) m.push_back(c.msg);
    return m;
  }
};

inline FFD_CALLBACK_PARAMS recording_callback_params() {
  FFD_CALLBACK_PARAMS p = default_callback_params();
  p.dwCallback = reinterpret_cast<uintptr_t>(&CallbackLog::record);
  p.dwUser = 0x5eed;
  return p;
}

// Offset and size of the data chunk in a RIFF file's bytes (walks the
// chunks behind the form type); size 0 and offset 0 when there is none.
inline void find_data_chunk(const std::vector<uint8_t> &b, size_t *offset, uint32_t *size) {
  *offset = 0;
  *size = 0;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint32_t n = le32(b, pos + 4);
    if (fourcc(b, pos) == "data") {
      *offset = pos + 8;
      *size = n;
      return;
    }
    pos += 8 + n + (n & 1);
  }
}

class Dictation {
 public:
  // A new file in the directory, opened for reading and writing.
  Dictation(const TempDir &dir, FFD_OPEN_INFO info = pcm16_mono_8k(),
            FFD_CALLBACK_PARAMS cb = default_callback_params(), const std::string &name = "memo.wav")
      : path_(dir.file(name)), k_(std::make_unique<CKelwav>()) {
    FFD_RESULT err = 0;
    k_->FFDCreateFile(path_.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info, cb, &err, nullptr);
    create_error_ = err;
  }
  // A new file at path (a folder of the test's choosing), opened for
  // reading and writing.
  Dictation(const std::string &path, FFD_OPEN_INFO info, FFD_CALLBACK_PARAMS cb = default_callback_params())
      : path_(path), k_(std::make_unique<CKelwav>()) {
    FFD_RESULT err = 0;
    k_->FFDCreateFile(path_.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info, cb, &err, nullptr);
    create_error_ = err;
  }
  // An existing file, opened with the given access.
  Dictation(const std::string &path, uint32_t access, FFD_CALLBACK_PARAMS cb = default_callback_params())
      : path_(path), k_(std::make_unique<CKelwav>()) {
    FFD_RESULT err = 0;
    k_->FFDCreateFile(path_.c_str(), access, FFD_OPEN_EXISTING, nullptr, cb, &err, nullptr);
    create_error_ = err;
  }
  ~Dictation() { release(k_); }
  Dictation(const Dictation &) = delete;
  Dictation &operator=(const Dictation &) = delete;

  CKelwav &k() { return *k_; }
  FFD_RESULT create_error() const { return create_error_; }
  const std::string &path() const { return path_; }
  std::string dir_path() const { return kel_dir_file_path(path_); }

  FFD_RESULT write(const std::vector<uint8_t> &b, uint32_t method = FFD_METHOD_INSERT) {
    return k_->FFDWriteData(method, static_cast<uint32_t>(b.size()), b.data());
  }
  FFD_RESULT del(uint32_t n) { return k_->FFDDeleteData(n); }
  uint32_t seek(uint32_t pos) {
    uint32_t reached = 0xDEADBEEF;
    EXPECT_EQ(k_->FFDAudioSeek(pos, &reached), FFD_NOERROR);
    return reached;
  }
  uint32_t pos() { return KA::m_ffdCurrentPosInBy(*k_); }
  uint32_t length() { return KA::m_ffdDataLengthInBy(*k_); }

  // Grants n bytes and reads them; the result code of the read, the bytes
  // delivered in *out.
  FFD_RESULT read(uint32_t n, std::vector<uint8_t> *out) {
    FFD_READ_HANDLE *h = nullptr;
    FFD_RESULT r = k_->FFDGetSizeOfData(n, &h);
    if (r != FFD_NOERROR) return r;
    std::vector<uint8_t> buf(h->RealSizeInBytes + 1, 0xCC);
    r = k_->FFDReadData(h, h->RealSizeInBytes, buf.data());
    buf.resize(h->RealSizeInBytes);
    *out = buf;
    return r;
  }
  // The whole audio read from the start, in playback order.
  std::vector<uint8_t> read_all() {
    seek(0);
    std::vector<uint8_t> out;
    EXPECT_EQ(read(length(), &out), FFD_NOERROR);
    return out;
  }

  Entries entries() { return dir_entries(*k_); }
  std::vector<uint8_t> file_bytes() { return slurp(path_); }
  std::vector<uint8_t> dir_file() { return slurp(dir_path()); }
  // The data chunk's bytes as stored (encrypted form untouched).
  std::vector<uint8_t> data_chunk() {
    const std::vector<uint8_t> b = file_bytes();
    size_t off = 0;
    uint32_t size = 0;
    find_data_chunk(b, &off, &size);
    if (off == 0) return {};
    const size_t end = std::min(b.size(), off + size);
    return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(off),
                                b.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Playback bytes as the directory and the stored data chunk say, without
  // the read path; key undoes the encrypted form.
  std::vector<uint8_t> oracle(uint8_t key = 0) {
    const std::vector<uint8_t> data = data_chunk();
    std::vector<uint8_t> out;
    for (const DIR_ENTRY &e : entries()) {
      if (e.Status & DIR_ENTRY_DELETED) continue;
      const size_t end = std::min<size_t>(e.Endpos, data.size());
      for (size_t i = e.Startpos; i < end; ++i) out.push_back(static_cast<uint8_t>(data[i] ^ key));
    }
    return out;
  }
  // Every byte of the data chunk lies in exactly one entry.
  void expect_every_byte_in_one_entry() {
    const std::vector<uint8_t> data = data_chunk();
    std::vector<int> cover(data.size(), 0);
    for (const DIR_ENTRY &e : entries()) {
      ASSERT_LE(e.Startpos, e.Endpos);
      ASSERT_LE(e.Endpos, data.size()) << "entry beyond the data chunk";
      for (uint32_t i = e.Startpos; i < e.Endpos; ++i) ++cover[i];
    }
    const auto bad = std::find_if(cover.begin(), cover.end(), [](int n) { return n != 1; });
    ASSERT_TRUE(bad == cover.end()) << "data byte " << (bad - cover.begin()) << " lies in "
                                    << (bad == cover.end() ? 1 : *bad) << " entries";
  }

 private:
  std::string path_;
  std::unique_ptr<CKelwav> k_;
  FFD_RESULT create_error_ = 0;
};

// The driver creates a new file for itself alone. Under the platform, whose
// share modes hold to that, a test closes the driver's handle before it
// reads or changes the file, and the driver opens the file again (sharing
// it for reading) at its next read or write. Our layer lets the test read
// alongside: there nothing is closed.
inline void let_go_of_file(Dictation &d) {
#ifdef _WIN32
  if (HMMIO &h = KA::m_hMmio(d.k())) {
    ASSERT_EQ(mmioClose(h, 0), MMSYSERR_NOERROR);
    h = nullptr;
  }
#else
  static_cast<void>(d);
#endif
}

}  // namespace keltest

#endif
