/*
 * EDITDIR_FILE.cpp - the ".DIR" file of the edit directory: making or
 * taking over the file and its image at the opening, the match against the
 * data chunk and the repair after a kill or a power cut, setting a foreign
 * or damaged file aside, the write-back of what changed, the announcement
 * of a block before it is appended, the flush, and deleting the file at the
 * close. The entries themselves are in EDITDIR_ENTRIES.cpp; the crash-safety
 * rules these steps keep are in CRASHSAFETY.md.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "INTERNAL.h"
#include "KELWAVE.h"
#include "byteorder.h"
#include "convert.h"
#include "keltrace.h"
#include "sidefiles.h"

// ==== Opening: the file and its image ====

// An image read from disk is trusted only when its terminator lies inside it
// and every entry before it is marked as this driver marks entries and has
// an ordered range. Bytes behind the terminator are cleared, so that inserts
// find the zero slot they rely on.
static bool dir_image_is_sound(DIR_ENTRY *pImage_p, DWORD dwSize_p) {
  const DWORD dwCapacity = KELWAVE_dir_capacity(dwSize_p);
  for (DWORD i = 0; i <= dwCapacity; ++i) {
    if (pImage_p[i].Status == 0) {
      BYTE *pbyTerminator = reinterpret_cast<BYTE *>(&pImage_p[i]);
      const size_t nRest = dwSize_p - static_cast<size_t>(i) * sizeof(DIR_ENTRY);
      std::memset(pbyTerminator, 0, nRest);
      return true;
    }
    if (i == dwCapacity) break;  // a full image without a terminator
    // Only the statuses this driver writes: live, deleted, deleted and
    // undoable.
    if (!KELWAVE_is_written_status(pImage_p[i].Status)) {
      TRACE_VALUE("unknown Status in entry", "%lu", i);
      return false;
    }
    if (pImage_p[i].Startpos > pImage_p[i].Endpos) {
      TRACE_VALUE("Startpos > Endpos in entry", "%lu", i);
      return false;
    }
  }
  TRACE_MSG("no terminator inside the directory image");
  return false;
}

void CKelwav::create_directory_file(const char *pszFilePath_p, uint32_t ffdCreation_p) {
  TRACE_ENTER("-----CKelwav::create_directory_file(..)");
  TRACE_PARAM("pszFilePath_p", "%s", pszFilePath_p);
  TRACE_PARAM("ffdCreation_p", "%lu", ffdCreation_p);
  m_szDirFilePath[0] = '\0';
  if (m_bReadOnly) {
    read_directory_for_reading(pszFilePath_p, ffdCreation_p);
    return;
  }

  // The form type of an existing file decides where its data chunk is found;
  // it is settled before a directory left beside the file is looked at, so
  // that an encrypted file never loses the edits of an interrupted session.
  if (ffdCreation_p == FFD_OPEN_EXISTING && !m_bReadOnly) {
    MMCKINFO mmckInfoRiff{};
    KELWAVE_settle_form_type(m_hMmio, &mmckInfoRiff, &m_bEncrypted, &m_byEncryptionValue, m_szFilePath);
  }

  if (!m_bReadOnly) {
    KELWAVE_PATH_PARTS parts;
    if (!parts.split(pszFilePath_p) || parts.szName[0] == '\0') {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "no filename for DIR-file -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    if (!kel_format_dir_file_path(m_szDirFilePath, sizeof m_szDirFilePath, pszFilePath_p)) {
      TRACE_ERROR(FFD_INVALID_PATH, "path of DIR-file too long -> FFD_INVALID_PATH");
      kel_throw(FFD_INVALID_PATH);
    }
    TRACE_VALUE("m_szDirFilePath", "%s", m_szDirFilePath);
    // A new directory file beside it was left by a write-back killed before
    // its rename (rule (2c)): the ".DIR" is the directory.
    remove_new_dir_file();
  }

  // A ".DIR" beside a file made new here belongs to no open session (the
  // opening checked that no other dictation beside may own it): it is kept
  // aside, not cut to nothing.
  if (!m_bReadOnly && ffdCreation_p == FFD_CREATE_NEW &&
      GetFileAttributesA(m_szDirFilePath) != INVALID_FILE_ATTRIBUTES)
    set_dir_file_aside();

  DWORD bNewImage = 1;
  create_directory_mapping(m_szDirFilePath, ffdCreation_p, &bNewImage);
  // Whatever the opening makes of the image (a check that clears the bytes
  // behind the terminator, a repair, a reset, the seed of a fresh image),
  // the first write-back takes all of it to the file.
  mark_dir_changed_all();
  reset_dir_cursor();

  // A directory found beside the file is taken over, repaired or reset by
  // rule (3a), rule (3c) and rule (3e).
  if (!bNewImage) {
    log_dir_entries("Log in create_directory_file()");
    FFD_RESULT ffdResult = FFD_DIR_MISMATCH;
    if (dir_image_is_sound(m_pDirHeader, m_dwDirSize)) {
      ffdResult = check_dir_sf_matching();
    } else {
      TRACE_MSG("Dir file cannot be trusted.");
    }
    if (ffdResult == FFD_NOERROR) {
      m_bNewDirFile = 0;
      TRACE_MSG("HURRAY WAV-file matches with directory file.");
      return;
    }
    if (ffdResult != FFD_DIR_MISMATCH) kel_throw(ffdResult);
    TRACE_ERROR(ffdResult, "by check_dir_sf_matching()");
    TRACE_MSG("Dir file not matches with .WAV-file.");
    TRACE_MSG("No recovering possible, dir file reseted");
    set_dir_file_aside();
    create_directory_mapping(m_szDirFilePath, FFD_CREATE_NEW, &bNewImage);
    mark_dir_changed_all();
    reset_dir_cursor();
    m_bNewDirFile = 1;
  }

  TRACE_MSG("Reset dir file");
  std::memset(m_pDirHeader, 0, m_dwDirSize);
  m_pDirHeader[0].Status = DIR_ENTRY_VALID;
  m_pDirHeader[0].Startpos = 0;
  m_pDirHeader[0].Endpos = 0;
}

// The bytes of the ".DIR" beside the dictation for an opening for reading:
// read once through a handle that lets the writer go on, and closed at once.
// Empty when there is none, or it cannot be read or has a size no directory
// has.
static std::vector<BYTE> kelwave_read_dir_file_for_reading(const char *pszFilePath_p) {
  std::vector<BYTE> vecFound;
  char szDirFilePath[MAX_PATH] = {};
  if (!kel_format_dir_file_path(szDirFilePath, sizeof szDirFilePath, pszFilePath_p)) return vecFound;
  const DWORD dwAttributes = GetFileAttributesA(szDirFilePath);
  if (dwAttributes == INVALID_FILE_ATTRIBUTES ||
      (dwAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
    return vecFound;
  HANDLE hFile = CreateFileA(szDirFilePath, GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile(..) DIR-file for reading, ignored");
    return vecFound;
  }
  DWORD dwSizeHigh = 0;
  const DWORD dwSize = GetFileSize(hFile, &dwSizeHigh);
  if (dwSize != INVALID_FILE_SIZE && dwSizeHigh == 0 && KELWAVE_dir_capacity(dwSize) >= 1 &&
      dwSize <= KELWAVE_DIR_IMAGE_MAX_SIZE) {
    vecFound.resize(dwSize);
    DWORD dwRead = 0;
    if (!ReadFile(hFile, vecFound.data(), dwSize, &dwRead, nullptr) || dwRead != dwSize) {
      TRACE_MSG("DIR-file not read whole: ignored");
      vecFound.clear();
    }
  } else {
    TRACE_VALUE("DIR-file of a size no directory has, ignored", "%lu", dwSize);
  }
  if (!CloseHandle(hFile))
    TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..) DIR-file for reading");
  return vecFound;
}

// Rule (3j): an opening for reading plays in the order of a ".DIR" that
// matches the data chunk, repaired as an opening for writing repairs it,
// but in memory only: nothing beside the dictation is written, renamed or
// deleted. A ".DIR" that does not match is ignored, and the data chunk
// plays in file order.
void CKelwav::read_directory_for_reading(const char *pszFilePath_p, uint32_t ffdCreation_p) {
  TRACE_ENTER("-----CKelwav::read_directory_for_reading(..)");
  std::vector<BYTE> vecFound;
  bool bOwnDirFile = ffdCreation_p == FFD_OPEN_EXISTING;
  if (bOwnDirFile) {
    // One another dictation may own is not looked at (rule (3i)).
    try {
      check_side_files(pszFilePath_p, ffdCreation_p);
    } catch (FFD_RESULT) {
      TRACE_MSG("DIR-file may be another dictation's: ignored");
      bOwnDirFile = false;
    }
  }
  if (bOwnDirFile) vecFound = kelwave_read_dir_file_for_reading(pszFilePath_p);
  if (!vecFound.empty()) {
    // The image cannot grow: a full one gets room for the entry a repair
    // may add behind the last one.
    const DWORD dwFoundSize = static_cast<DWORD>(vecFound.size());
    DWORD dwEntries = 0;
    while ((dwEntries + 1) * sizeof(DIR_ENTRY) <= dwFoundSize && vecFound[dwEntries * sizeof(DIR_ENTRY)] != 0)
      ++dwEntries;
    const bool bFull = dwEntries + 1 > KELWAVE_dir_capacity(dwFoundSize);
    map_read_only_image(bFull ? dwFoundSize + 2 * static_cast<DWORD>(sizeof(DIR_ENTRY)) : dwFoundSize);
    std::memcpy(m_pDirHeader, vecFound.data(), vecFound.size());
    mark_dir_changed_all();
    reset_dir_cursor();
    log_dir_entries("Log in read_directory_for_reading()");
    MMCKINFO mmckInfoRiff{};
    KELWAVE_settle_form_type(m_hMmio, &mmckInfoRiff, &m_bEncrypted, &m_byEncryptionValue, m_szFilePath);
    FFD_RESULT ffdResult = FFD_DIR_MISMATCH;
    if (dir_image_is_sound(m_pDirHeader, static_cast<DWORD>(vecFound.size())))
      ffdResult = check_dir_sf_matching();
    if (ffdResult == FFD_NOERROR) {
      TRACE_MSG("DIR-file matches: played in its order");
      return;
    }
    if (ffdResult != FFD_DIR_MISMATCH) kel_throw(ffdResult);
    TRACE_MSG("DIR-file does not match: ignored");
    const FFD_RESULT ffdClose = close_dir_memory_mapping();
    if (ffdClose != FFD_NOERROR) TRACE_ERROR(ffdClose, "by close_dir_memory_mapping()");
  }
  map_read_only_image(KELWAVE_DIR_IMAGE_SIZE);
  mark_dir_changed_all();
  reset_dir_cursor();
  m_pDirHeader[0].Status = DIR_ENTRY_VALID;
  m_pDirHeader[0].Startpos = 0;
  m_pDirHeader[0].Endpos = 0;
}

// The image of an opening for reading: memory of its own, zeroed.
void CKelwav::map_read_only_image(DWORD dwSize_p) {
  m_dwDirSize = dwSize_p;
  HANDLE hMapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, m_dwDirSize, nullptr);
  if (hMapping == nullptr) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFileMapping(...)");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  m_hDirFileMapping = hMapping;
  m_pDirHeader = static_cast<DIR_ENTRY *>(MapViewOfFile(hMapping, FILE_MAP_WRITE, 0, 0, m_dwDirSize));
  m_bDirMapped = 1;
  if (m_pDirHeader == nullptr) {
    TRACE_ERROR(GetLastError(), "GetLastError() after MapViewOfFile(...)");
    kel_throw(FFD_FILE_IO_ERROR);
  }
}

// A ".DIR" that does not match its wave file may still hold edits somebody
// wants: it is released and kept under its name, "_", a UUID and
// ".unmatched", and the opening goes on without it.
void CKelwav::set_dir_file_aside() {
  TRACE_ENTER("-----CKelwav::set_dir_file_aside()");
  close_dir_memory_mapping();
  char szAside[MAX_PATH] = {};
  if (!KELWAVE_make_unique_name(m_szDirFilePath, ".unmatched", szAside, sizeof szAside)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "no name to keep the DIR-file aside -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  if (!MoveFileA(m_szDirFilePath, szAside)) {
    const DWORD dwKernelError = GetLastError();
    TRACE_ERROR(dwKernelError, "GetLastError() after MoveFile(m_szDirFilePath) -> FFD_FILE_IO_ERROR");
    kel_throw(KELWAVE_kernel_error(dwKernelError));
  }
  TRACE_VALUE("DIR-file kept aside as", "%s", szAside);
  std::snprintf(m_szDirAsidePath, sizeof m_szDirAsidePath, "%s", szAside);
}

void CKelwav::create_directory_mapping(const char *pszFilePath_p, uint32_t ffdCreation_p,
                                       DWORD *pbNewImage_p) {
  TRACE_ENTER("-----CKelwav::create_directory_mapping(...)");
  TRACE_PARAM("pszFilePath_p", "%s", pszFilePath_p);
  TRACE_PARAM("ffdCreation_p", "%lu", ffdCreation_p);
  DWORD bNewImage = 1;

  // A read-only opening touches no directory file: its image is memory of
  // its own (rule (3j)).
  if (!m_bReadOnly) {
    if (ffdCreation_p == FFD_OPEN_EXISTING) {
      HANDLE hFile = CreateFileA(pszFilePath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr);
      if (hFile == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
        // A directory file that exists but cannot be opened is never
        // replaced: it may hold the edits of an interrupted session
        // (rule (3h)).
        const DWORD dwKernelError = GetLastError();
        TRACE_ERROR(dwKernelError, "GetLastError() after CreateFile(...) existing directory file");
        m_bNewDirFile = 0;
        kel_throw(KELWAVE_kernel_error(dwKernelError));
      }
      if (hFile != INVALID_HANDLE_VALUE) {
        TRACE_MSG("Existing directory file");
        m_hDirFile = hFile;
        // This opening did not make the file: whatever happens now, a failed
        // opening leaves it for the next one.
        m_bNewDirFile = 0;
        DWORD dwSizeHigh = 0;
        const DWORD dwSize = GetFileSize(hFile, &dwSizeHigh);
        if (dwSize == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
          TRACE_ERROR(GetLastError(), "GetLastError() after GetFileSize(..)");
          kel_throw(FFD_FILE_IO_ERROR);
        }
        TRACE_VALUE("m_dwDirSize", "%lu", dwSize);
        if (dwSize == 0) {
          // Empty: a new directory that no edit wrote yet. A new one
          // replaces it.
          if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..)");
          m_hDirFile = nullptr;
          if (!DeleteFileA(pszFilePath_p)) TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile(..)");
          m_bNewDirFile = 1;
        } else if (KELWAVE_dir_capacity(dwSize) < 1 || dwSize > KELWAVE_DIR_IMAGE_MAX_SIZE ||
                   dwSizeHigh != 0) {
          // Too small for one entry and its terminator, or a size no
          // directory of ours has: kept aside as one that does not match
          // (rule (3g)), and a new one started.
          TRACE_MSG("Directory file of impossible size replaced");
          set_dir_file_aside();
          m_bNewDirFile = 1;
        } else {
          m_dwDirSize = dwSize;
          m_dwDirFileSize = dwSize;
          bNewImage = 0;
        }
      }
    }
    if (bNewImage) {
      // The directory file holds the dictation's edits: it is as private as
      // the dictation.
      HANDLE hTemplate = KELWAVE_open_template(m_szFilePath);
      HANDLE hFile = CreateFileA(pszFilePath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                 hTemplate);
      const DWORD dwCreateError = GetLastError();
      if (hTemplate && !CloseHandle(hTemplate))
        TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(template)");
      SetLastError(dwCreateError);
      if (hFile == INVALID_HANDLE_VALUE) {
        TRACE_ERROR(dwCreateError, "GetLastError() after CreateFile(...)");
        m_hDirFile = nullptr;
        kel_throw(KELWAVE_kernel_error(dwCreateError));
      }
      m_hDirFile = hFile;
      m_dwDirFileSize = 0;  // made empty; the first write-back gives it its size
    }
  }

  if (bNewImage) m_dwDirSize = KELWAVE_DIR_IMAGE_SIZE;

  if (m_bReadOnly) {
    map_read_only_image(m_dwDirSize);
  } else {
    void *pImage = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, m_dwDirSize);
    if (pImage) {
      DWORD dwRead = 0;
      m_dirFileShadow.clear();
      if (!ReadFile(m_hDirFile, pImage, m_dwDirSize, &dwRead, nullptr)) {
        const DWORD dwError = GetLastError();
        HeapFree(GetProcessHeap(), 0, pImage);
        SetLastError(dwError);
        pImage = nullptr;
      } else if (!bNewImage && dwRead == m_dwDirSize) {
        // What the file holds, against which the write-backs tell the
        // bytes that change.
        const BYTE *pbyRead = static_cast<const BYTE *>(pImage);
        m_dirFileShadow.assign(pbyRead, pbyRead + m_dwDirSize);
      }
    }
    m_pDirHeader = static_cast<DIR_ENTRY *>(pImage);
    m_bDirMapped = 0;
  }

  if (m_pDirHeader == nullptr) {
    TRACE_ERROR(GetLastError(), "GetLastError() after MapViewOfFile(...)");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  if (pbNewImage_p) *pbNewImage_p = bNewImage;
}

// ==== Matching the data chunk, and the repair ====

// The block alignment the file's fmt chunk names; 0 when it cannot be read
// (the header reading after the directory refuses such a file).
static WORD kelwave_block_align_of(HMMIO hMmio_p, DWORD bEncrypted_p) {
  MMCKINFO mmckRiff{};
  if (KELWAVE_descend_into_wanted_chunk(hMmio_p, KELWAVE_CHUNK_RIFF, &mmckRiff, nullptr, bEncrypted_p) !=
      MMSYSERR_NOERROR)
    return 0;
  MMCKINFO mmckFmt{};
  mmckFmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
  if (mmioDescend(hMmio_p, &mmckFmt, &mmckRiff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR || mmckFmt.cksize < 14)
    return 0;
  BYTE abyFmt[14] = {};
  if (mmioRead(hMmio_p, reinterpret_cast<HPSTR>(abyFmt), sizeof abyFmt) != static_cast<LONG>(sizeof abyFmt))
    return 0;
  return kel_get_le16(abyFmt + 12);
}

FFD_RESULT CKelwav::check_dir_sf_matching() {
  TRACE_ENTER("-----CKelwav::check_dir_sf_matching()");
  DWORD dwDataSizeInBytes = 0;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
    dwDataSizeInBytes += pEntry->Endpos - pEntry->Startpos;

  MMCKINFO mmckInfoRiff{};
  MMCKINFO mmckInfoData{};
  const FFD_RESULT ffdData = find_data_chunk(m_hMmio, &mmckInfoRiff, &mmckInfoData);
  if (ffdData != FFD_NOERROR) return ffdData;

  log_dir_entries("Log in check_dir_sf_matching()");
  const DWORD dwChunkSize = mmckInfoData.cksize;
  // A directory that names bytes past the data chunk is kept as it came for
  // the trim of a power cut, should the repair of rule (3c) not do.
  bool bNamesPastChunk = false;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
    if (pEntry->Endpos > dwChunkSize) bNamesPastChunk = true;
  std::vector<BYTE> vecImageAsFound;
  if (bNamesPastChunk) {
    const BYTE *pbyImage = reinterpret_cast<const BYTE *>(m_pDirHeader);
    vecImageAsFound.assign(pbyImage, pbyImage + m_dwDirSize);
  }

  const WORD wBlockAlign = kelwave_block_align_of(m_hMmio, m_bEncrypted);
  TRACE_VALUE("wBlockAlign", "%lu", wBlockAlign);
  FFD_RESULT ffdResult = FFD_NOERROR;
  if (dwChunkSize != dwDataSizeInBytes) {
    TRACE_MSG("mmckInfoData.cksize != dwDataSizeInBytes, try to recover");
    ffdResult = recover_directory(dwChunkSize, dwDataSizeInBytes);
  }
  if (ffdResult == FFD_NOERROR) ffdResult = check_dir_covers_chunk(dwChunkSize, wBlockAlign);
  if (ffdResult != FFD_DIR_MISMATCH || !bNamesPastChunk) return ffdResult;

  // Rule (9a): the directory reached the disk with bytes the data chunk lost
  // in a power cut. It goes back as it came and is cut at the chunk's end.
  TRACE_MSG("directory names bytes past the data chunk: trimmed at its end");
  std::memset(m_pDirHeader, 0, m_dwDirSize);
  std::memcpy(m_pDirHeader, vecImageAsFound.data(), std::min<size_t>(vecImageAsFound.size(), m_dwDirSize));
  m_dwDirEntries = 0;
  mark_dir_changed_all();
  reset_dir_cursor();
  ffdResult = trim_dir_at_chunk_end(dwChunkSize, wBlockAlign);
  if (ffdResult == FFD_NOERROR) ffdResult = check_dir_covers_chunk(dwChunkSize, wBlockAlign);
  return ffdResult;
}

// The repair of rule (3b), rule (3c) and rule (3d): the directory's audio ends short of
// the data chunk's end (an appended block without its entry) or past it.
FFD_RESULT CKelwav::recover_directory(DWORD dwDataChunkSize_p, DWORD dwSizeFromDirectory_p) {
  TRACE_ENTER("-----CKelwav::recover_directory(..)");
  TRACE_PARAM("dwDataChunkSize_p", "%lu", dwDataChunkSize_p);
  TRACE_PARAM("dwSizeFromDirectory_p", "%lu", dwSizeFromDirectory_p);
  for (DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
    if ((pEntry->Status & DIR_ENTRY_DELETED) && pEntry->Endpos == dwSizeFromDirectory_p &&
        pEntry->Startpos == dwDataChunkSize_p && pEntry[1].Status == 0) {
      // A block announced before its append (FFDWriteData) that never got
      // into the data chunk: the announcement goes.
      TRACE_MSG("announced block not appended: entry removed");
      std::memset(pEntry, 0, sizeof *pEntry);
      break;
    }
    if ((pEntry->Status & DIR_ENTRY_DELETED) || pEntry->Endpos != dwSizeFromDirectory_p) continue;
    if (pEntry->Startpos < dwDataChunkSize_p) {
      TRACE_MSG("pEntry->Startpos < dwDataChunkSize_p");
      TRACE_VALUE("Old pEntry->Endpos", "%lu", pEntry->Endpos);
      pEntry->Endpos = dwDataChunkSize_p;
    } else if (pEntry->Startpos == dwDataChunkSize_p) {
      TRACE_MSG("pEntry->Startpos == dwDataChunkSize_p");
      TRACE_VALUE("pEntry->Startpos", "%lu", pEntry->Startpos);
      pEntry->Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
      pEntry->Startpos = 0;
      pEntry->Endpos = 0;
    }
  }
  DWORD dwDataSizeInBytes = 0;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
    dwDataSizeInBytes += pEntry->Endpos - pEntry->Startpos;
  TRACE_VALUE("dwDataSizeInBytes", "%lu", dwDataSizeInBytes);
  bool bDeletedTail = false;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
    if ((pEntry->Status & DIR_ENTRY_DELETED) && pEntry->Startpos < pEntry->Endpos &&
        pEntry->Endpos == dwSizeFromDirectory_p)
      bDeletedTail = true;
  if (bDeletedTail && dwDataSizeInBytes == dwSizeFromDirectory_p &&
      dwSizeFromDirectory_p < dwDataChunkSize_p) {
    // The session ended between appending a block and writing the
    // directory, and the range the block went behind was deleted (or
    // overwritten) before: the block is covered as deleted, which is the
    // playback as of the last edit written, instead of resetting the
    // directory and losing every edit.
    TRACE_MSG("appended bytes without an entry are covered as deleted");
    ensure_dir_room(1);
    DIR_ENTRY &cover = m_pDirHeader[count_dir_entries()];
    cover.Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
    cover.Startpos = dwSizeFromDirectory_p;
    cover.Endpos = dwDataChunkSize_p;
    dwDataSizeInBytes = dwDataChunkSize_p;
  }
  return dwDataSizeInBytes == dwDataChunkSize_p ? FFD_NOERROR : FFD_DIR_MISMATCH;
}

// ==== Writing back, announcing, flushing ====

void CKelwav::mark_dir_changed(const DIR_ENTRY *pFirst_p, DWORD dwEntries_p) {
  m_bEntrySumKept = 0;
  const DWORD dwFrom = static_cast<DWORD>(reinterpret_cast<const BYTE *>(pFirst_p) -
                                          reinterpret_cast<const BYTE *>(m_pDirHeader));
  DWORD dwTo = dwFrom + dwEntries_p * static_cast<DWORD>(sizeof(DIR_ENTRY));
  if (dwTo > m_dwDirSize) dwTo = m_dwDirSize;
  if (m_dwDirChangedFrom >= m_dwDirChangedTo) {
    m_dwDirChangedFrom = dwFrom;
    m_dwDirChangedTo = dwTo;
  } else {
    m_dwDirChangedFrom = std::min(m_dwDirChangedFrom, dwFrom);
    m_dwDirChangedTo = std::max(m_dwDirChangedTo, dwTo);
  }
}

void CKelwav::mark_dir_changed_all() {
  m_bEntrySumKept = 0;
  m_dwDirChangedFrom = 0;
  m_dwDirChangedTo = m_dwDirSize;
}

// Opens the directory file again for the object (as at its creation);
// false with the system error traced when it cannot.
static bool kelwave_open_dir_file(const char *pszPath_p, HANDLE *phFile_p) {
  HANDLE hFile = CreateFileA(pszPath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile(..) -> FFD_FILE_IO_ERROR");
    return false;
  }
  *phFile_p = hFile;
  return true;
}

// Writes dwSize_p bytes of the image from dwOffset_p at the same offset of
// the file.
static bool kelwave_write_dir_bytes(HANDLE hFile_p, const DIR_ENTRY *pImage_p, DWORD dwOffset_p,
                                    DWORD dwSize_p) {
  DWORD dwWritten = 0;
  if (SetFilePointer(hFile_p, static_cast<LONG>(dwOffset_p), nullptr, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER ||
      !WriteFile(hFile_p, reinterpret_cast<const BYTE *>(pImage_p) + dwOffset_p, dwSize_p, &dwWritten,
                 nullptr) ||
      dwWritten != dwSize_p) {
    const DWORD dwError = GetLastError();  // the caller tells a full disk by it
    TRACE_ERROR(dwError, "GetLastError() after WriteFile(..) -> FFD_FILE_IO_ERROR");
    SetLastError(dwError);
    return false;
  }
  return true;
}

// A write that stays inside one page of the file lands whole or not at all
// when the process is killed; a longer one may stop at any page boundary.
static constexpr DWORD KELWAVE_DIR_PAGE_SIZE = 4096;

static bool kelwave_in_one_page(DWORD dwFrom_p, DWORD dwTo_p) {
  return dwTo_p > dwFrom_p && dwFrom_p / KELWAVE_DIR_PAGE_SIZE == (dwTo_p - 1) / KELWAVE_DIR_PAGE_SIZE;
}

// The code a failed write of the new directory file answers.
static FFD_RESULT kelwave_dir_write_error(DWORD dwKernelError_p) {
  return dwKernelError_p == ERROR_DISK_FULL || dwKernelError_p == ERROR_HANDLE_DISK_FULL
             ? FFD_ERR_NOT_ENOUGH_DSPACE
             : FFD_FILE_IO_ERROR;
}

// Removes a new directory file that was never renamed over the ".DIR"
// (rule (2c)); one that is not there counts as removed.
static bool kelwave_remove_new_dir_file(const char *pszNewPath_p) {
  if (DeleteFileA(pszNewPath_p) || GetLastError() == ERROR_FILE_NOT_FOUND) return true;
  TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile(..) new DIR-file");
  return false;
}

void CKelwav::remove_new_dir_file() {
  if (m_bReadOnly || m_szDirFilePath[0] == '\0') return;
  char szNewPath[MAX_PATH] = {};
  if (kel_format_dir_new_file_path(szNewPath, sizeof szNewPath, m_szDirFilePath))
    kelwave_remove_new_dir_file(szNewPath);
}

// Rule (2c): a change the ".DIR" cannot take in one page
// (an image that grew, or a range over several pages) is written whole to
// a new file beside it, made by this call alone (never through a link) with
// the dictation's permissions and flushed when checkpoints keep the power-
// cut promise, and then renamed over the ".DIR": a kill or a full disk at
// any moment leaves the old directory or the new one. The ".DIR" handle is
// closed for the rename (a file held open cannot be replaced on Windows)
// and opened again after it.
FFD_RESULT CKelwav::replace_dir_file() {
  TRACE_ENTER("-----CKelwav::replace_dir_file()");
  char szNewPath[MAX_PATH] = {};
  if (!kel_format_dir_new_file_path(szNewPath, sizeof szNewPath, m_szDirFilePath)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "path of new DIR-file too long -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }
  TRACE_VALUE("new DIR-file", "%s", szNewPath);
  HANDLE hNew = INVALID_HANDLE_VALUE;
  DWORD dwError = NO_ERROR;
  for (int nTry = 0; nTry < 2 && hNew == INVALID_HANDLE_VALUE; ++nTry) {
    HANDLE hTemplate = KELWAVE_open_template(m_szFilePath);
    hNew = CreateFileA(szNewPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, hTemplate);
    dwError = GetLastError();
    if (hTemplate && !CloseHandle(hTemplate))
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(template)");
    if (hNew != INVALID_HANDLE_VALUE) break;
    TRACE_ERROR(dwError, "GetLastError() after CreateFile(..) new DIR-file -> FFD_FILE_IO_ERROR");
    // A new file left by a killed write-back, or a link put in its place,
    // is no part of the directory: it goes, and the file is made once more.
    const DWORD dwAttributes = GetFileAttributesA(szNewPath);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !kelwave_remove_new_dir_file(szNewPath))
      return FFD_FILE_IO_ERROR;
  }
  if (hNew == INVALID_HANDLE_VALUE) return FFD_FILE_IO_ERROR;

  FFD_RESULT ffdResult = FFD_NOERROR;
  if (!kelwave_write_dir_bytes(hNew, m_pDirHeader, 0, m_dwDirSize)) {
    ffdResult = kelwave_dir_write_error(GetLastError());
  } else if (m_dwCheckpointMs != 0 && !FlushFileBuffers(hNew)) {
    TRACE_ERROR(GetLastError(), "GetLastError() after FlushFileBuffers() new DIR-file -> FFD_FILE_IO_ERROR");
    ffdResult = FFD_FILE_IO_ERROR;
  }
  if (!CloseHandle(hNew)) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..) new DIR-file -> FFD_FILE_IO_ERROR");
    if (ffdResult == FFD_NOERROR) ffdResult = FFD_FILE_IO_ERROR;
  }
  if (ffdResult != FFD_NOERROR) {
    kelwave_remove_new_dir_file(szNewPath);
    return ffdResult;
  }

  // A checkpoint's handle of the ".DIR" would refuse the rename on
  // Windows: it is given back first (one flush of the ".DIR" at most).
  wait_until_dir_released();
  if (m_hDirFile != nullptr) {
    if (!CloseHandle(m_hDirFile))
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..) DIR-file");
    m_hDirFile = nullptr;  // gone either way; never closed twice
  }
  // With checkpoints the rename is on the disk before the edit returns, as
  // the new file's bytes are; without them nothing is promised for a power
  // cut, and the rename spares the flush of the folder.
  const DWORD dwMoveFlags = MOVEFILE_REPLACE_EXISTING | (m_dwCheckpointMs != 0 ? MOVEFILE_WRITE_THROUGH : 0u);
  if (!MoveFileExA(szNewPath, m_szDirFilePath, dwMoveFlags)) {
    const DWORD dwMoveError = GetLastError();
    TRACE_ERROR(dwMoveError, "GetLastError() after MoveFileEx(..) new DIR-file -> FFD_FILE_IO_ERROR");
    // A new file still there was not renamed: the ".DIR" keeps the last
    // directory. Otherwise the rename was done and only its flush of the
    // folder failed: the ".DIR" holds the new image.
    if (GetFileAttributesA(szNewPath) != INVALID_FILE_ATTRIBUTES) {
      kelwave_remove_new_dir_file(szNewPath);
      kelwave_open_dir_file(m_szDirFilePath, &m_hDirFile);
      return FFD_FILE_IO_ERROR;
    }
    ffdResult = FFD_FILE_IO_ERROR;
  }
  // The ".DIR" now holds the new image.
  m_dwDirFileSize = m_dwDirSize;
  m_dwDirChangedFrom = m_dwDirChangedTo = 0;
  const BYTE *pbyImage = reinterpret_cast<const BYTE *>(m_pDirHeader);
  m_dirFileShadow.assign(pbyImage, pbyImage + m_dwDirSize);
  if (!kelwave_open_dir_file(m_szDirFilePath, &m_hDirFile)) return FFD_FILE_IO_ERROR;
  return ffdResult;
}

// The file holds the image as of the last successful write-back (the
// shadow, when known, holds the same bytes). Of what changed since, only
// the bytes that differ from the file count: when they lie inside one page
// they are written at their place, which a kill cannot tear, and the
// handle stays open. Any other change goes through a new file
// (replace_dir_file). The first write-back into the empty file of a new
// directory, whose entries and terminator fit its first page, writes the
// image in place: every prefix a kill leaves is empty or holds the whole
// directory. In place writes of the whole image are closed and opened
// again, as every write-back did in the original design: on Windows it is
// the close of a handle that puts a changed size into the folder's entry
// of the file, which listings of the folder show.
FFD_RESULT CKelwav::flush_dir_file() {
  TRACE_ENTER("-----CKelwav::flush_dir_file()");
  try {
    // A handle lost by an earlier failed close or reopen is had again, so
    // that one failure does not leave every later edit unwritten.
    if (m_hDirFile == nullptr) {
      TRACE_MSG("-Directory file handle lost by an earlier failure: open it again.");
      wait_until_dir_released();
      if (!kelwave_open_dir_file(m_szDirFilePath, &m_hDirFile)) return FFD_FILE_IO_ERROR;
    }
    const BYTE *pbyImage = reinterpret_cast<const BYTE *>(m_pDirHeader);
    if (!m_ioPolicy.bWholeDirImage && m_dwDirFileSize == m_dwDirSize) {
      if (m_dwDirChangedFrom >= m_dwDirChangedTo) return FFD_NOERROR;
      DWORD dwFrom = m_dwDirChangedFrom;
      DWORD dwTo = m_dwDirChangedTo;
      const bool bShadowKnown = m_dirFileShadow.size() == m_dwDirSize;
      if (bShadowKnown) {
        while (dwFrom < dwTo && m_dirFileShadow[dwFrom] == pbyImage[dwFrom]) ++dwFrom;
        while (dwTo > dwFrom && m_dirFileShadow[dwTo - 1] == pbyImage[dwTo - 1]) --dwTo;
      }
      if (dwFrom == dwTo) {
        m_dwDirChangedFrom = m_dwDirChangedTo = 0;
        return FFD_NOERROR;
      }
      if (!kelwave_in_one_page(dwFrom, dwTo)) return replace_dir_file();
      if (!kelwave_write_dir_bytes(m_hDirFile, m_pDirHeader, dwFrom, dwTo - dwFrom)) {
        m_dirFileShadow.clear();
        return FFD_FILE_IO_ERROR;
      }
      if (bShadowKnown) {
        std::memcpy(m_dirFileShadow.data() + m_dwDirChangedFrom, pbyImage + m_dwDirChangedFrom,
                    m_dwDirChangedTo - m_dwDirChangedFrom);
#ifndef NDEBUG
        assert(std::memcmp(m_dirFileShadow.data(), pbyImage, m_dwDirSize) == 0 &&
               "a change of the directory image went unmarked");
#endif
      }
      m_dwDirChangedFrom = m_dwDirChangedTo = 0;
      return FFD_NOERROR;
    }

    const bool bFirstFitsOnePage = m_dwDirFileSize == 0 &&
                                   count_dir_entries() < KELWAVE_DIR_PAGE_SIZE / sizeof(DIR_ENTRY);
    if (!m_ioPolicy.bWholeDirImage && !bFirstFitsOnePage) return replace_dir_file();
    if (!kelwave_write_dir_bytes(m_hDirFile, m_pDirHeader, 0, m_dwDirSize)) {
      const DWORD dwError = GetLastError();
      m_dwDirFileSize = KELWAVE_DIR_FILE_SIZE_UNKNOWN;
      m_dirFileShadow.clear();
      return kelwave_dir_write_error(dwError);
    }
    m_dwDirFileSize = m_dwDirSize;
    m_dwDirChangedFrom = m_dwDirChangedTo = 0;
    m_dirFileShadow.assign(pbyImage, pbyImage + m_dwDirSize);
    // Opened again below, which a checkpoint's handle of it would refuse.
    wait_until_dir_released();
    const BOOL bClosed = CloseHandle(m_hDirFile);
    m_hDirFile = nullptr;  // gone either way; never closed twice
    if (!bClosed) {
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..) -> FFD_FILE_IO_ERROR");
      return FFD_FILE_IO_ERROR;
    }
    if (!kelwave_open_dir_file(m_szDirFilePath, &m_hDirFile)) return FFD_FILE_IO_ERROR;
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in flush_dir_file()");
    return ffdError;
  }
  return FFD_NOERROR;
}

bool CKelwav::make_dir_file_durable() {
  TRACE_ENTER("-----CKelwav::make_dir_file_durable()");
  if (m_hDirFile == nullptr) {
    // Closed by a failed write-back: the flush goes through an opening of its own.
    if (KELWAVE_make_file_durable(m_szDirFilePath)) return true;
    TRACE_ERROR(GetLastError(), "by KELWAVE_make_file_durable(m_szDirFilePath)");
    return false;
  }
  if (FlushFileBuffers(m_hDirFile)) return true;
  TRACE_ERROR(GetLastError(), "GetLastError() after FlushFileBuffers() DIR file");
  return false;
}

// The announcement of rule (1c). The repair at the next opening
// (recover_directory) gives a block that is
// in the data chunk but in no entry to the live entry that ended at the old
// end of the data chunk. That is the write done right only when the write
// grows that entry and overwrites nothing: recording on at the place of the
// last write. For every other write the block's range is written to the
// directory file as deleted before the block is appended, so that a host
// ended before the write's own directory is written comes back with the
// playback as before the write. An announcement that cannot be written
// stops the write before its block is appended, since a kill before the
// write's own write-back would play the block.
void CKelwav::announce_appended_block(uint32_t ffdMethod_p, DWORD dwBufferSize_p, bool *pbAnnounced_p) {
  DWORD dwChunkSize = 0;
  if (m_bEntrySumKept) {
    dwChunkSize = m_dwEntrySum;
#ifndef NDEBUG
    DWORD dwCheck = 0;
    for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
      dwCheck += pEntry->Endpos - pEntry->Startpos;
    assert(dwCheck == dwChunkSize && "the kept sum of the entries is out of step with the directory");
#endif
  } else {
    for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
      dwChunkSize += pEntry->Endpos - pEntry->Startpos;
  }
  m_dwEntrySum = dwChunkSize;
  const bool bNothingBehind = ffdMethod_p != FFD_METHOD_OVERWRITE ||
                              m_ffdCurrentPosInBy == m_ffdDataLengthInBy;
  bool bGrowsLastWrite = false;
  if (m_ffdCurrentPosInBy == 0) {
    bGrowsLastWrite = dwChunkSize == 0 && !(m_pDirHeader[0].Status & DIR_ENTRY_DELETED) &&
                      m_pDirHeader[0].Status != 0 && m_pDirHeader[0].Endpos == 0;
  } else {
    DWORD dwEntryStartPosBytes = 0;
    const DIR_ENTRY *pEntry = get_dir_entry(m_ffdCurrentPosInBy, &dwEntryStartPosBytes);
    bGrowsLastWrite = pEntry != nullptr && pEntry->Endpos == dwChunkSize &&
                      m_ffdCurrentPosInBy - dwEntryStartPosBytes == pEntry->Endpos - pEntry->Startpos;
  }
  if (bGrowsLastWrite && bNothingBehind) return;

  TRACE_MSG("-Announce the block as deleted in the directory file before appending it.");
  const DWORD dwCount = count_dir_entries();
  DIR_ENTRY &cover = m_pDirHeader[dwCount];  // ensure_dir_room made room
  cover.Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
  cover.Startpos = dwChunkSize;
  cover.Endpos = dwChunkSize + dwBufferSize_p;
  mark_dir_changed(&cover, 1);
  *pbAnnounced_p = true;  // the file may hold it, even after a failed write
  const FFD_RESULT ffdFlush = flush_dir_file();
  if (ffdFlush != FFD_NOERROR) TRACE_ERROR(ffdFlush, "by flush_dir_file() before appending");
  // The file keeps the announcement until the write's own write-back.
  std::memset(&cover, 0, sizeof cover);
  mark_dir_changed(&cover, 1);
  if (ffdFlush != FFD_NOERROR) kel_throw(ffdFlush);
}

// ==== Closing ====

FFD_RESULT CKelwav::close_dir_memory_mapping() {
  TRACE_ENTER("-----CKelwav::close_dir_memory_mapping()");
  TRACE_VALUE("Beginn m_pDirHeader", "%p", m_pDirHeader);
  TRACE_VALUE("Beginn m_hDirFileMapping", "%p", m_hDirFileMapping);
  TRACE_VALUE("Beginn m_hDirFile", "%p", m_hDirFile);
  FFD_RESULT ffdResult = FFD_NOERROR;

  // The image is released once: a view or block whose release failed is
  // dropped all the same, since trying again later (or freeing a view as a
  // heap block once the mapped flag is cleared) could free it twice.
  if (m_pDirHeader) {
    if (m_bDirMapped) {
      if (!UnmapViewOfFile(m_pDirHeader)) {
        TRACE_ERROR(GetLastError(), "GetLastError() after UnmapViewOfFile(m_pDirHeader)");
        ffdResult = FFD_FILE_IO_ERROR;
      }
    } else {
      if (!HeapFree(GetProcessHeap(), 0, m_pDirHeader)) {
        TRACE_ERROR(GetLastError(), "GetLastError() after HeapFree(GetProcessHeap(), 0, m_pDirHeader)");
        ffdResult = FFD_FILE_IO_ERROR;
      }
    }
    m_pDirHeader = nullptr;
  }
  if (m_bDirMapped) {
    if (m_hDirFileMapping) {
      if (CloseHandle(m_hDirFileMapping)) {
        m_hDirFileMapping = nullptr;
      } else {
        TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(m_hDirFileMapping)");
        ffdResult = FFD_FILE_IO_ERROR;
      }
    }
    m_bDirMapped = 0;
  }
  if (m_hDirFile) {
    if (CloseHandle(m_hDirFile)) {
      m_hDirFile = nullptr;
    } else {
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(m_hDirFile)");
      ffdResult = FFD_FILE_IO_ERROR;
    }
  }

  TRACE_VALUE("m_pDirHeader", "%p", m_pDirHeader);
  TRACE_VALUE("m_hDirFileMapping", "%p", m_hDirFileMapping);
  TRACE_VALUE("m_hDirFile", "%p", m_hDirFile);
  return ffdResult;
}

FFD_RESULT CKelwav::delete_directory_file() {
  TRACE_ENTER("-----CKelwav::delete_directory_file()");
  if (m_bReadOnly || m_szDirFilePath[0] == '\0') return FFD_NOERROR;
  const FFD_RESULT ffdResult =
      KELWAVE_retry_file_operation(&KELWAVE_delete_dir_file_try, m_szDirFilePath, nullptr,
                                   "delete DIR file try failed in delete_directory_file",
                                   "delete DIR file failed in delete_directory_file");
  if (ffdResult == FFD_NOERROR) {
    remove_new_dir_file();
    m_szDirFilePath[0] = '\0';
  }
  return ffdResult;
}
