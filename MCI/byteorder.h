/*
 * byteorder.h - the little-endian fields of the files a dictation is made
 * of (RIFF chunk headers, the format record, the entries of the ".DIR" and
 * of a stored status), read from and written to bytes whatever the host's
 * own byte order. Plain C++ on fixed-width types, for the driver, kelwav,
 * the tests and the fuzz targets alike.
 */
#ifndef KEL_BYTEORDER_H
#define KEL_BYTEORDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The 16-bit field at p.
inline uint16_t kel_get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The 32-bit field at p.
inline uint32_t kel_get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Writes v as the 16-bit field at p.
inline void kel_put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Writes v as the 32-bit field at p.
inline void kel_put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends v as a 16-bit field, for bytes built front to back. Byte by
// byte: GCC 12 at -O3 takes a range insert here for an overflow.
inline void kel_append_le16(std::vector<uint8_t> &b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends v as a 32-bit field.
inline void kel_append_le32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

#endif
