// Builders of RIFF wave files for tests: chunks with their headers and pad
// bytes, fmt bodies, and whole files of any chunk order, so that a test can
// make exactly the file (well-formed or broken) it needs.
#ifndef KEL_WAVE_BUILDER_H
#define KEL_WAVE_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "byteorder.h"

namespace keltest {

using Bytes = std::vector<uint8_t>;

inline void put_text(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

// A chunk: id, size (the body's length unless given), body, pad byte.
inline Bytes chunk(const std::string &id, const Bytes &body, int64_t size = -1) {
  Bytes b;
  put_text(b, id);
  kel_append_le32(b, size < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(size));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2) b.push_back(0);
  return b;
}

// The fmt body: the 16 bytes of a PCM record, then cbSize and the extra
// bytes when with_cb_size is set.
inline Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg, uint16_t align,
                      uint16_t bits, bool with_cb_size = true, const Bytes &extra = {}) {
  Bytes b;
  kel_append_le16(b, tag);
  kel_append_le16(b, channels);
  kel_append_le32(b, rate);
  kel_append_le32(b, avg);
  kel_append_le16(b, align);
  kel_append_le16(b, bits);
  if (with_cb_size) {
    kel_append_le16(b, static_cast<uint16_t>(extra.size()));
    b.insert(b.end(), extra.begin(), extra.end());
  }
  return b;
}

// A RIFF file of the given form holding the given chunks (made by chunk()).
inline Bytes riff(const std::string &form, const std::vector<Bytes> &chunks) {
  Bytes inner;
  put_text(inner, form);
  for (const auto &c : chunks) inner.insert(inner.end(), c.begin(), c.end());
  Bytes b;
  put_text(b, "RIFF");
  kel_append_le32(b, static_cast<uint32_t>(inner.size()));
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A mono 16-bit 8000 Hz PCM file with a fact chunk and data_size bytes.
inline Bytes pcm_wave(size_t data_size, const std::string &form = "WAVE") {
  Bytes fact;
  kel_append_le32(fact, static_cast<uint32_t>(data_size / 2));
  return riff(form, {chunk("fmt ", fmt_body(1, 1, 8000, 16000, 2, 16)), chunk("fact", fact),
                     chunk("data", pattern(data_size))});
}

// Size of the first chunk with this id found by walking the chunks of the
// RIFF body; -1 when there is none.
inline int64_t find_chunk_size(const Bytes &file, const std::string &id, size_t *offset = nullptr) {
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const std::string cid(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos) + 4);
    const uint32_t size = kel_get_le32(&file[pos + 4]);
    if (cid == id) {
      if (offset) *offset = pos + 8;
      return size;
    }
    pos += 8 + size + (size % 2);
  }
  return -1;
}

}  // namespace keltest

#endif
