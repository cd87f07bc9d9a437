// Unit-test access to the private state and operations of CKelwav through
// CKelwavTestAccess (kel_kelwav_friend.h), and the directory helpers the
// tests build on it.
#ifndef KEL_KELWAV_ACCESS_H
#define KEL_KELWAV_ACCESS_H

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "KELWAVE.h"
#include "kel_kelwav_friend.h"
#include "kel_test_util.h"

// Entries compare and print by their three fields.
inline bool operator==(const DIR_ENTRY &a, const DIR_ENTRY &b) {
  return a.Status == b.Status && a.Startpos == b.Startpos && a.Endpos == b.Endpos;
}
inline std::ostream &operator<<(std::ostream &os, const DIR_ENTRY &e) {
  return os << "{" << int(e.Status) << ", " << e.Startpos << ", " << e.Endpos << "}";
}

namespace keltest {

using KA = CKelwavTestAccess;

// The status bytes of the entries the driver writes, by their bits.
constexpr BYTE kValid = DIR_ENTRY_VALID;                        // 1
constexpr BYTE kDeleted = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;  // 3
constexpr BYTE kUndoable = kDeleted | DIR_ENTRY_UNDOABLE;       // 11

inline DIR_ENTRY dir_entry(BYTE status, DWORD start, DWORD end) {
  DIR_ENTRY e{};
  e.Status = status;
  e.Startpos = start;
  e.Endpos = end;
  return e;
}

// The entries of the object's image up to its terminator.
inline std::vector<DIR_ENTRY> dir_entries(CKelwav &k) {
  std::vector<DIR_ENTRY> out;
  const DWORD n = KA::count_dir_entries(k);
  for (DWORD i = 0; i < n; ++i) out.push_back(KA::m_pDirHeader(k)[i]);
  return out;
}

// Gives the object a heap image of dwSize bytes holding these entries.
inline void set_dir_image(CKelwav &k, const std::vector<DIR_ENTRY> &entries,
                          DWORD dwSize = KELWAVE_DIR_IMAGE_SIZE) {
  auto *p = static_cast<DIR_ENTRY *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, dwSize));
  if (!entries.empty()) std::memcpy(p, entries.data(), entries.size() * sizeof(DIR_ENTRY));
  KA::m_pDirHeader(k) = p;
  KA::m_dwDirSize(k) = dwSize;
  KA::m_bDirMapped(k) = 0;
  KA::mark_dir_changed_all(k);
  KA::reset_dir_cursor(k);
}

// The directory file image of these entries, dwSize bytes.
inline std::vector<uint8_t> dir_file_bytes(const std::vector<DIR_ENTRY> &entries,
                                           size_t dwSize = KELWAVE_DIR_IMAGE_SIZE) {
  std::vector<uint8_t> b(dwSize, 0);
  if (!entries.empty()) std::memcpy(b.data(), entries.data(), entries.size() * sizeof(DIR_ENTRY));
  return b;
}

// Closes what a successful FFDCreateFile left open (the close of the file
// is not what these tests are about) and destroys the object.
inline void release(std::unique_ptr<CKelwav> &k) {
  if (!k) return;
  KA::stop_flusher(*k);  // it would use the handle closed here
  if (KA::m_hMmio(*k)) mmioClose(KA::m_hMmio(*k), 0);
  KA::m_hMmio(*k) = nullptr;
  k.reset();
}

}  // namespace keltest

#endif
