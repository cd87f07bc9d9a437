/*
 * STATUS.cpp - undo of the last deletion and the stored file status of the
 * dictation file object: the ".csf" snapshot of the edit directory and the
 * position in the temporary folder, its writing and its restoring.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "KELWAVE.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "INTERNAL.h"
#include "convert.h"
#include "keltrace.h"

// ==== Undo and stored file status ====

FFD_RESULT CKelwav::FFDUndoLast() {
  TRACE_ENTER("-----CKelwav::FFDUndoLast()");
  const KELWAVE_CALL_LOCK callLock(*this);
  if (m_bReadOnly) {
    TRACE_ERROR(FFD_ERROR_READ_ONLY, "FFD_ERROR_READ_ONLY UndoLast");
    return FFD_ERROR_READ_ONLY;
  }
  const FFD_RESULT ffdLostFlush = take_flush_failure();
  if (ffdLostFlush != FFD_NOERROR) return ffdLostFlush;
  // The entries taken back, with their marks, so that a directory that
  // cannot be written gets them again.
  std::vector<std::pair<DWORD, BYTE>> undone;
  try {
    const DWORD dwCount = count_dir_entries();
    for (DWORD i = 0; i < dwCount; ++i) {
      if (m_pDirHeader[i].Status & DIR_ENTRY_UNDOABLE) undone.emplace_back(i, m_pDirHeader[i].Status);
    }
  } catch (const std::bad_alloc &) {
    TRACE_ERROR(FFD_NOT_UNDOABLE, "no memory for the undo -> FFD_NOT_UNDOABLE");
    return FFD_NOT_UNDOABLE;
  }
  if (undone.empty()) {
    TRACE_ERROR(FFD_NOTHING_TO_UNDO, "FFD_NOTHING_TO_UNDO");
    return FFD_NOTHING_TO_UNDO;
  }
  // Entries behind the first one taken back begin later in the playback.
  reset_dir_cursor();
  for (const auto &entry : undone) {
    m_pDirHeader[entry.first].Status = DIR_ENTRY_VALID;
    mark_dir_changed(&m_pDirHeader[entry.first], 1);
  }

  const FFD_RESULT ffdFlush = flush_dir_file();  // rule (2b)
  if (ffdFlush != FFD_NOERROR) {
    TRACE_ERROR(ffdFlush, "by flush_dir_file()");
    for (const auto &entry : undone) {
      m_pDirHeader[entry.first].Status = entry.second;
      mark_dir_changed(&m_pDirHeader[entry.first], 1);
    }
    // The image may have reached the file before the failure (a failed
    // close or reopen after the write): the marks go back there too.
    const FFD_RESULT ffdBack = flush_dir_file();
    if (ffdBack != FFD_NOERROR) TRACE_ERROR(ffdBack, "by flush_dir_file() with the marks back");
    TRACE_ERROR(FFD_NOT_UNDOABLE, "return FFD_NOT_UNDOABLE");
    return FFD_NOT_UNDOABLE;
  }
  m_bModified = 1;
  note_unflushed(false, false);
  ascertain_data_length();
  return FFD_NOERROR;
}

// Closes the status file, its handle gone whatever the close answers, and
// deletes it.
void CKelwav::drop_stored_status() {
  if (m_hStatusFile) {
    if (!CloseHandle(m_hStatusFile))
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(m_hStatusFile)");
    m_hStatusFile = nullptr;
  }
  delete_status_file();
}

bool CKelwav::delete_status_file() {
  if (m_szFileStatusPath[0] == '\0') return true;
  if (!DeleteFileA(m_szFileStatusPath)) {
    TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile(m_szFileStatusPath)");
    return false;
  }
  m_szFileStatusPath[0] = '\0';
  return true;
}

// Closes the status file's handle, which stays when the close fails.
void CKelwav::close_status_file() {
  if (m_hStatusFile == nullptr) return;
  if (!CloseHandle(m_hStatusFile))
    TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(m_hStatusFile)");
  else m_hStatusFile = nullptr;
}

// Seconds since 1970-01-01 UTC.
static uint64_t kelwave_current_time() {
  const std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// Names tried for one store: the time, then the time with a counter, for
// objects that store within the same second.
static constexpr unsigned KELWAVE_STATUS_FILE_NAME_TRIES = 64;

// The status file holds the edit state of somebody's dictation: its owner
// alone may open it.
static constexpr char KELWAVE_STATUS_FILE_SDDL[] = "D:P(A;;GA;;;OW)";

// The security attributes of a status file, released with the object.
class KelwaveOwnerOnlyAttributes {
 public:
  KelwaveOwnerOnlyAttributes() = default;
  KelwaveOwnerOnlyAttributes(const KelwaveOwnerOnlyAttributes &) = delete;
  KelwaveOwnerOnlyAttributes &operator=(const KelwaveOwnerOnlyAttributes &) = delete;
  ~KelwaveOwnerOnlyAttributes() {
    if (m_pSD != nullptr && LocalFree(m_pSD) != nullptr)
      TRACE_ERROR(GetLastError(), "GetLastError() after LocalFree(pSD)");
  }
  // Builds the descriptor; false (with the last error) when it cannot be had.
  bool build() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(KELWAVE_STATUS_FILE_SDDL, SDDL_REVISION_1,
                                                              &m_pSD, nullptr)) {
      m_pSD = nullptr;
      return false;
    }
    m_sa.nLength = sizeof m_sa;
    m_sa.lpSecurityDescriptor = m_pSD;
    m_sa.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES *get() { return &m_sa; }

 private:
  PSECURITY_DESCRIPTOR m_pSD = nullptr;
  SECURITY_ATTRIBUTES m_sa{};
};

// Layout of a status file: the entry count, the entries, then these.
#pragma pack(push, 1)
struct KELWAVE_STATUS_TRAILER {
  uint64_t ffdCreateTime;
  uint32_t ffdCurrentPosInBy;
  uint32_t ffdDataLengthInBy;
  uint32_t msLength;
};
#pragma pack(pop)
static_assert(sizeof(KELWAVE_STATUS_TRAILER) == 20, "the status trailer is 20 bytes");

// Writes all of dwSize_p bytes or fails the store.
static void kelwave_write_status(HANDLE hFile_p, const void *pData_p, DWORD dwSize_p, const char *pszText_p) {
  DWORD dwWritten = 0;
  if (!KELWAVE_write_file(hFile_p, pData_p, dwSize_p, &dwWritten) || dwWritten != dwSize_p) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, pszText_p);
    kel_throw(FFD_FILE_IO_ERROR);
  }
}

// Reads all of dwSize_p bytes or fails the restore.
static void kelwave_read_status(HANDLE hFile_p, void *pData_p, DWORD dwSize_p, const char *pszText_p) {
  DWORD dwRead = 0;
  if (!KELWAVE_read_file(hFile_p, pData_p, dwSize_p, &dwRead) || dwRead != dwSize_p) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, pszText_p);
    kel_throw(FFD_FILE_IO_ERROR);
  }
}

FFD_RESULT CKelwav::FFDStoreActualFileStatus() {
  TRACE_ENTER("-----CKelwav::FFDStoreActualFileStatus()");
  const KELWAVE_CALL_LOCK callLock(*this);
  if (m_bReadOnly) {
    TRACE_ERROR(FFD_ERROR_READ_ONLY, "FFD_ERROR_READ_ONLY StoreActualFileStatus");
    return FFD_ERROR_READ_ONLY;
  }
  TRACE_VALUE("m_hStatusFile", "%p", m_hStatusFile);
  TRACE_VALUE("m_szFileStatusPath", "%s", m_szFileStatusPath);

  drop_stored_status();

  try {
    char szTmpPath[MAX_PATH] = {};
    if (KELWAVE_get_system_temp_path(szTmpPath, sizeof szTmpPath) == 0) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "KELWAVE_get_system_temp_path(szTmpPath, _MAX_PATH)");
      kel_throw(FFD_FILE_IO_ERROR);
    }

    KelwaveOwnerOnlyAttributes ownerOnly;
    if (!ownerOnly.build()) {
      TRACE_ERROR(
          GetLastError(),
          "GetLastError() after ConvertStringSecurityDescriptorToSecurityDescriptorA() -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }

    // Created exclusively and for its owner only: a name that exists is
    // never taken over (nor a link followed); only such a name is worth
    // another try.
    char szTime[32] = {};
    std::snprintf(szTime, sizeof szTime, "%llu", static_cast<unsigned long long>(kelwave_current_time()));
    bool bNamesTaken = false;
    for (unsigned nTry = 0; nTry < KELWAVE_STATUS_FILE_NAME_TRIES && m_hStatusFile == nullptr; ++nTry) {
      const int nLen = nTry == 0 ? std::snprintf(m_szFileStatusPath, sizeof m_szFileStatusPath, "%s%s%s",
                                                 szTmpPath, szTime, ".csf")
                                 : std::snprintf(m_szFileStatusPath, sizeof m_szFileStatusPath, "%s%s_%u%s",
                                                 szTmpPath, szTime, nTry, ".csf");
      if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof m_szFileStatusPath) {
        m_szFileStatusPath[0] = '\0';
        TRACE_ERROR(FFD_FILE_IO_ERROR, "path of Filestatus file too long -> FFD_FILE_IO_ERROR");
        kel_throw(FFD_FILE_IO_ERROR);
      }
      TRACE_VALUE("m_szFileStatusPath", "%s", m_szFileStatusPath);
      HANDLE hFile = CreateFileA(m_szFileStatusPath, GENERIC_READ | GENERIC_WRITE, 0, ownerOnly.get(),
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (hFile != INVALID_HANDLE_VALUE) {
        m_hStatusFile = hFile;
        break;
      }
      const DWORD dwError = GetLastError();
      TRACE_ERROR(dwError, "GetLastError() after CreateFile(...) Filestatus file");
      bNamesTaken = dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS;
      if (!bNamesTaken) break;
    }
    if (m_hStatusFile == nullptr && bNamesTaken) {
      // Every usual name is taken (anybody can make files in a shared
      // temporary folder): a name nobody can guess.
      char szPrefix[MAX_PATH] = {};
      const int nPrefix = std::snprintf(szPrefix, sizeof szPrefix, "%s%s", szTmpPath, szTime);
      if (nPrefix > 0 && static_cast<size_t>(nPrefix) < sizeof szPrefix &&
          KELWAVE_make_unique_name(szPrefix, ".csf", m_szFileStatusPath, sizeof m_szFileStatusPath)) {
        TRACE_VALUE("m_szFileStatusPath", "%s", m_szFileStatusPath);
        HANDLE hFile = CreateFileA(m_szFileStatusPath, GENERIC_READ | GENERIC_WRITE, 0, ownerOnly.get(),
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile != INVALID_HANDLE_VALUE) m_hStatusFile = hFile;
        else TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile(...) Filestatus file");
      }
    }
    if (m_hStatusFile == nullptr) {
      m_szFileStatusPath[0] = '\0';
      TRACE_ERROR(FFD_FILE_IO_ERROR, "no Filestatus file -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }

    const DWORD dwNrOfEntries = count_dir_entries();
    kelwave_write_status(m_hStatusFile, &dwNrOfEntries, sizeof dwNrOfEntries,
                         "by KELWAVE_write_file(...) dwNrOfEntries -> FFD_FILE_IO_ERROR");
    kelwave_write_status(m_hStatusFile, m_pDirHeader, dwNrOfEntries * static_cast<DWORD>(sizeof(DIR_ENTRY)),
                         "by KELWAVE_write_file(...) m_pDirHeader-> FFD_FILE_IO_ERROR");
    const KELWAVE_STATUS_TRAILER trailer{m_ffdCreateTime, m_ffdCurrentPosInBy, m_ffdDataLengthInBy,
                                         m_msLength};
    kelwave_write_status(m_hStatusFile, &trailer.ffdCreateTime, sizeof trailer.ffdCreateTime,
                         "by KELWAVE_write_file(...) m_ffdCreateTime -> FFD_FILE_IO_ERROR");
    kelwave_write_status(m_hStatusFile, &trailer.ffdCurrentPosInBy, sizeof trailer.ffdCurrentPosInBy,
                         "by KELWAVE_write_file(...) m_ffdCurrentPosInBy -> FFD_FILE_IO_ERROR");
    kelwave_write_status(m_hStatusFile, &trailer.ffdDataLengthInBy, sizeof trailer.ffdDataLengthInBy,
                         "by KELWAVE_write_file(...) m_ffdDataLengthInBy -> FFD_FILE_IO_ERROR");
    kelwave_write_status(m_hStatusFile, &trailer.msLength, sizeof trailer.msLength,
                         "by KELWAVE_write_file(...) m_msLength -> FFD_FILE_IO_ERROR");

    if (m_bModified) m_ffdModTime = kelwave_current_time();

    if (SetFilePointer(m_hStatusFile, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
      TRACE_ERROR(GetLastError(), "GetLastError() after SetFilePointer() file status file");
      kel_throw(FFD_FILE_IO_ERROR);
    }
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in FFDStoreActualFileStatus()");
    // A snapshot that is not whole is never restored from: it goes.
    drop_stored_status();
    return ffdError;
  }
  return FFD_NOERROR;
}

// Checks a directory read from a status file against the data chunk: every
// entry marked as this driver marks them, every range inside the chunk, the
// ranges together one run from 0 without gap or overlap, and the live ones
// as long as the stored length. Answers the bytes the ranges cover, or
// KELWAVE_STORED_DIRECTORY_DAMAGED.
static constexpr DWORD KELWAVE_STORED_DIRECTORY_DAMAGED = 0xFFFFFFFFu;

static DWORD kelwave_check_stored_directory(const std::vector<DIR_ENTRY> &entries_p, DWORD dwDataChunkSize_p,
                                            DWORD dwDataLength_p) {
  uint64_t qwLive = 0;
  for (const DIR_ENTRY &dirEntry : entries_p) {
    if (!KELWAVE_is_written_status(dirEntry.Status) || dirEntry.Startpos > dirEntry.Endpos ||
        dirEntry.Endpos > dwDataChunkSize_p)
      return KELWAVE_STORED_DIRECTORY_DAMAGED;
    if (!(dirEntry.Status & DIR_ENTRY_DELETED)) qwLive += dirEntry.Endpos - dirEntry.Startpos;
  }
  if (qwLive != dwDataLength_p) return KELWAVE_STORED_DIRECTORY_DAMAGED;
  // One run from 0, by the rule kelwav applies too (dirrules.h).
  try {
    const int64_t llRunEnd =
        kel_dir_run_end(reinterpret_cast<const uint8_t *>(entries_p.data()), entries_p.size());
    return llRunEnd == KEL_DIR_NOT_ONE_RUN ? KELWAVE_STORED_DIRECTORY_DAMAGED : static_cast<DWORD>(llRunEnd);
  } catch (const std::bad_alloc &) {
    return KELWAVE_STORED_DIRECTORY_DAMAGED;
  }
}

FFD_RESULT CKelwav::FFDRestoreFileStatus() {
  TRACE_ENTER("-----CKelwav::FFDRestoreFileStatus()");
  const KELWAVE_CALL_LOCK callLock(*this);
  if (m_bReadOnly) {
    TRACE_ERROR(FFD_ERROR_READ_ONLY, "FFD_ERROR_READ_ONLY RestoreFileStatus");
    return FFD_ERROR_READ_ONLY;
  }
  const FFD_RESULT ffdLostFlush = take_flush_failure();
  if (ffdLostFlush != FFD_NOERROR) return ffdLostFlush;
  try {
    if (m_szFileStatusPath[0] == '\0' || m_hStatusFile == nullptr) {
      TRACE_ERROR(FFD_NO_STORED_FILE_STATUS, "FFD_NO_STORED_FILE_STATUS");
      kel_throw(FFD_NO_STORED_FILE_STATUS);
    }
    if (SetFilePointer(m_hStatusFile, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
      TRACE_ERROR(GetLastError(), "GetLastError() after SetFilePointer() filestatus file");
      kel_throw(FFD_FILE_IO_ERROR);
    }

    // Everything is read and checked before the open file's state changes.
    DWORD dwNrOfEntries = 0;
    kelwave_read_status(m_hStatusFile, &dwNrOfEntries, sizeof dwNrOfEntries,
                        "by KELWAVE_read_file(...) dwNrOfEntries -> FFD_FILE_IO_ERROR");
    const DWORD dwCapacity = m_dwDirSize == 0 ? 0 : (m_dwDirSize - 1) / static_cast<DWORD>(sizeof(DIR_ENTRY));
    const DWORD dwFileSize = GetFileSize(m_hStatusFile, nullptr);
    if (dwNrOfEntries > dwCapacity ||
        dwFileSize != sizeof(DWORD) + dwNrOfEntries * sizeof(DIR_ENTRY) + sizeof(KELWAVE_STATUS_TRAILER)) {
      TRACE_VALUE("dwNrOfEntries", "%lu", dwNrOfEntries);
      TRACE_ERROR(FFD_FILE_IO_ERROR, "status file does not fit the directory -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    std::vector<DIR_ENTRY> entries;
    try {
      entries.resize(dwNrOfEntries);
    } catch (const std::bad_alloc &) {
      TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "no memory for the stored directory -> FFD_ERROR_OUTOFMEMORY");
      kel_throw(FFD_ERROR_OUTOFMEMORY);
    }
    kelwave_read_status(m_hStatusFile, entries.data(), dwNrOfEntries * static_cast<DWORD>(sizeof(DIR_ENTRY)),
                        "by KELWAVE_read_file(...) directory entries -> FFD_FILE_IO_ERROR");
    KELWAVE_STATUS_TRAILER trailer{};
    kelwave_read_status(m_hStatusFile, &trailer, sizeof trailer,
                        "by KELWAVE_read_file(...) file status values -> FFD_FILE_IO_ERROR");

    reopen_lost_wave_file("by mmioOpen() reopen before restore");
    MMCKINFO mmckRiff{};
    MMCKINFO mmckData{};
    const FFD_RESULT ffdData = find_data_chunk(m_hMmio, &mmckRiff, &mmckData);
    if (ffdData != FFD_NOERROR) kel_throw(ffdData);
    const DWORD dwCovered =
        kelwave_check_stored_directory(entries, mmckData.cksize, trailer.ffdDataLengthInBy);
    // A position, length or live range off the block grid would land every
    // later edit and read off it.
    const WORD wBlockAlign = m_ffdSampinfo.wBlockAlign;
    bool bOffGrid = false;
    if (wBlockAlign > 1) {
      bOffGrid = trailer.ffdCurrentPosInBy % wBlockAlign != 0 || trailer.ffdDataLengthInBy % wBlockAlign != 0;
      for (const DIR_ENTRY &dirEntry : entries)
        if (!(dirEntry.Status & DIR_ENTRY_DELETED) &&
            (dirEntry.Endpos - dirEntry.Startpos) % wBlockAlign != 0)
          bOffGrid = true;
    }
    if (dwCovered == KELWAVE_STORED_DIRECTORY_DAMAGED ||
        trailer.ffdCurrentPosInBy > trailer.ffdDataLengthInBy || bOffGrid) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "stored file status damaged -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    // The audio appended since the store lies behind the stored ranges; a
    // deleted entry keeps those bytes in the directory, so that it still
    // describes the whole data chunk.
    const bool bCoverAppended = dwCovered < mmckData.cksize;
    const DWORD dwNeeded = dwNrOfEntries + (bCoverAppended ? 1u : 0u);
    if (dwNeeded > dwCapacity) ensure_dir_room(dwNeeded - count_dir_entries());
    if (!keep_edit_state()) kel_throw(FFD_ERROR_OUTOFMEMORY);

    std::memset(m_pDirHeader, 0, m_dwDirSize);
    if (dwNrOfEntries > 0) std::memcpy(m_pDirHeader, entries.data(), dwNrOfEntries * sizeof(DIR_ENTRY));
    if (bCoverAppended) {
      DIR_ENTRY &dirEntryAppended = m_pDirHeader[dwNrOfEntries];
      dirEntryAppended.Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
      dirEntryAppended.Startpos = dwCovered;
      dirEntryAppended.Endpos = mmckData.cksize;
    }
    mark_dir_changed_all();
    reset_dir_cursor();
    m_ffdCreateTime = trailer.ffdCreateTime;
    m_ffdCurrentPosInBy = trailer.ffdCurrentPosInBy;
    m_ffdDataLengthInBy = trailer.ffdDataLengthInBy;
    m_msLength = trailer.msLength;
    // Acknowledged means written, as for every edit: a host ended after the
    // restore comes back with the restored state, and a restore the file
    // does not hold is taken back.
    const FFD_RESULT ffdFlush = flush_dir_file();
    if (ffdFlush != FFD_NOERROR) {
      TRACE_ERROR(ffdFlush, "by flush_dir_file() after restore");
      restore_edit_state();
      write_back_restored_state("by flush_dir_file() after a failed restore");
      kel_throw(ffdFlush);
    }
    note_unflushed(false, false);
    log_dir_entries("Log at end of FFDRestoreFileStatus()");
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in FFDRestoreFileStatus()");
    return ffdError;
  }
  return FFD_NOERROR;
}
