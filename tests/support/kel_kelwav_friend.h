// CKelwavTestAccess, the one struct the dictation file object names its
// friend: the private state and operations that the unit tests, the fuzz
// targets and the benchmarks reach, each member by its own name. A program
// that includes this header must not define the struct itself.
#ifndef KEL_KELWAV_FRIEND_H
#define KEL_KELWAV_FRIEND_H

#include "INTERNAL.h"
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
  KEL_ACCESS_MEMBER(m_dwCursorEntry)
  KEL_ACCESS_MEMBER(m_dwCursorStartPos)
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
  // Where the checkpoints of the objects made from now on run: on the
  // caller's thread at the recorded audio's interval (the crash and
  // power-cut sweeps count the same platform calls every run), or on the
  // flushing thread. The test support chooses the caller's thread.
  // The setting reaches every copy of the driver in the process, the
  // library a test loads as a host does included.
  static void flush_inline(bool bInline) {
    keltest::put_env(KELWAVE_FLUSH_THREAD_VARIABLE, bInline ? "0" : nullptr);
  }
  static bool flushes_inline(CKelwav &k) { return k.m_bFlushInline != 0; }
  // Checkpoints the flushing thread finished, and whether it runs.
  static DWORD flush_rounds(CKelwav &k) {
    const std::lock_guard<std::mutex> lock(k.m_flushMutex);
    return k.m_dwFlushRounds;
  }
  static void stop_flusher(CKelwav &k) { k.stop_flusher(); }
  static bool flusher_running(CKelwav &k) {
    const std::lock_guard<std::mutex> lock(k.m_flushMutex);
    return k.m_flusherThread.joinable();
  }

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
  static DIR_ENTRY *get_dir_entry(CKelwav &k, DWORD pos, DWORD *start) { return k.get_dir_entry(pos, start); }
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
  static void mark_dir_changed(CKelwav &k, const DIR_ENTRY *first, DWORD n) { k.mark_dir_changed(first, n); }
  static void reset_dir_cursor(CKelwav &k) { k.reset_dir_cursor(); }
  static void ascertain_data_length(CKelwav &k) { k.ascertain_data_length(); }
  static FFD_RESULT read_data_from_wav_file(CKelwav &k, DWORD start, DWORD n, BYTE *buf, DWORD *read) {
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

#endif
