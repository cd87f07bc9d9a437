// Unit-test access to the private state and operations of CKelwav (the
// class names this struct its friend). A test program that includes this
// header must not define CKelwavTestAccess itself.
#ifndef KEL_KELWAV_ACCESS_H
#define KEL_KELWAV_ACCESS_H

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "KELWAVE.h"
#include "kel_test_util.h"

#define KEL_ACCESS_MEMBER(name) \
  static auto &name(CKelwav &k) { return k.name; }

struct CKelwavTestAccess {
  KEL_ACCESS_MEMBER(m_szFilePath)
  KEL_ACCESS_MEMBER(m_szDirFilePath)
  KEL_ACCESS_MEMBER(m_hMmio)
  KEL_ACCESS_MEMBER(m_hDirFile)
  KEL_ACCESS_MEMBER(m_hDirFileMapping)
  KEL_ACCESS_MEMBER(m_pDirHeader)
  KEL_ACCESS_MEMBER(m_dwDirSize)
  KEL_ACCESS_MEMBER(m_bReadOnly)
  KEL_ACCESS_MEMBER(m_bNewFile)
  KEL_ACCESS_MEMBER(m_bNewDirFile)
  KEL_ACCESS_MEMBER(m_bDirMapped)
  KEL_ACCESS_MEMBER(m_bEncrypted)
  KEL_ACCESS_MEMBER(m_byEncryptionValue)
  KEL_ACCESS_MEMBER(m_pLISTData)
  KEL_ACCESS_MEMBER(m_dwLISTSize)
  KEL_ACCESS_MEMBER(m_pCueData)
  KEL_ACCESS_MEMBER(m_dwCueSize)
  KEL_ACCESS_MEMBER(m_cstrFilename)
  KEL_ACCESS_MEMBER(m_cstrFilepath)
  KEL_ACCESS_MEMBER(m_ffdSampinfo)
  KEL_ACCESS_MEMBER(m_byCodtype)
  KEL_ACCESS_MEMBER(m_ffdCurrentPosInBy)
  KEL_ACCESS_MEMBER(m_ffdDataLengthInBy)
  KEL_ACCESS_MEMBER(m_msLength)
  KEL_ACCESS_MEMBER(m_pWfx)
  // Reading, writing and disk space.
  KEL_ACCESS_MEMBER(m_ReadInfo)
  KEL_ACCESS_MEMBER(m_dataChunk)
  KEL_ACCESS_MEMBER(m_lNextReadPos)
  KEL_ACCESS_MEMBER(m_bModified)
  KEL_ACCESS_MEMBER(m_bDataWritten)
  KEL_ACCESS_MEMBER(m_bDiskspaceWarningSent)
  KEL_ACCESS_MEMBER(m_dwBytesSinceReopen)
  KEL_ACCESS_MEMBER(m_dwDiskspaceWarningBytes)
  KEL_ACCESS_MEMBER(m_ffdCallbackParams)
  // Closing and stored file status.
  KEL_ACCESS_MEMBER(m_szFileStatusPath)
  KEL_ACCESS_MEMBER(m_hStatusFile)
  // The I/O of the original design, for the tests that compare with it.
  KEL_ACCESS_MEMBER(m_ioPolicy)
  static FFD_RESULT get_kind_of_close(CKelwav &k, int *kind) { return k.get_kind_of_close(kind); }

  static HMMIO create_new_wave_file(CKelwav &k, const char *path, DWORD flags) {
    return k.create_new_wave_file(path, flags);
  }
  static FFD_RESULT update_fact_chunk(CKelwav &k, HMMIO h) { return k.update_fact_chunk(h); }
  static FFD_RESULT append_disp_and_list_chunk(CKelwav &k, HMMIO h) {
    return k.append_disp_and_list_chunk(h);
  }
  static DWORD get_size_of_chunks(CKelwav &k, int kind) { return k.get_size_of_chunks(kind); }
  static FFD_RESULT flush_dir_file(CKelwav &k) { return k.flush_dir_file(); }
  static FFD_RESULT close_dir_memory_mapping(CKelwav &k) { return k.close_dir_memory_mapping(); }
  static FFD_RESULT delete_directory_file(CKelwav &k) { return k.delete_directory_file(); }
  static void create_directory_file(CKelwav &k, const char *path, uint32_t creation) {
    k.create_directory_file(path, creation);
  }
  static DIR_ENTRY *get_dir_entry(CKelwav &k, DWORD pos, DWORD *start) {
    return k.get_dir_entry(pos, start);
  }
  static DIR_ENTRY *insert_dir_entry(CKelwav &k, const DIR_ENTRY &e, DIR_ENTRY *at, DWORD after) {
    return k.insert_dir_entry(&e, at, after);
  }
  static DIR_ENTRY *split_dir_entry(CKelwav &k, DIR_ENTRY *e, DWORD start, DWORD split) {
    return k.split_dir_entry(e, start, split);
  }
  static void ensure_dir_room(CKelwav &k, DWORD n) { k.ensure_dir_room(n); }
  static DWORD count_dir_entries(CKelwav &k) { return k.count_dir_entries(); }
  // What a test that changes the image behind the driver's back must say.
  static void mark_dir_changed_all(CKelwav &k) { k.mark_dir_changed_all(); }
  static void reset_dir_cursor(CKelwav &k) { k.reset_dir_cursor(); }
  static void ascertain_data_length(CKelwav &k) { k.ascertain_data_length(); }
  static FFD_RESULT read_data_from_wav_file(CKelwav &k, DWORD start, DWORD n, BYTE *buf,
                                            DWORD *read) {
    return k.read_data_from_wav_file(start, n, buf, read);
  }
  static FFD_RESULT delete_data(CKelwav &k, DWORD n, DWORD pure) { return k.delete_data(n, pure); }
  static BOOL is_enough_diskspace_left(CKelwav &k, const char *path, int what) {
    return k.is_enough_diskspace_left(path, what);
  }
  static int32_t check_diskspace_send_warning(CKelwav &k, DWORD n) {
    return k.check_diskspace_send_warning(n);
  }
};

#undef KEL_ACCESS_MEMBER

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
  if (KA::m_hMmio(*k)) mmioClose(KA::m_hMmio(*k), 0);
  KA::m_hMmio(*k) = nullptr;
  k.reset();
}

}  // namespace keltest

#endif
