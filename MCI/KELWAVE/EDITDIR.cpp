/*
 * EDITDIR.cpp - the edit directory of the dictation file object: its ".DIR"
 * file and mapping, the check against the data chunk and the repair
 * at opening, and the entries that say what plays.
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
#include "convert.h"
#include "keltrace.h"
#include "sidefiles.h"

// ==== Edit directory ====

// Largest directory image taken over from disk or grown to: far beyond any
// dictation's edits, small enough that a damaged size never makes a huge
// allocation.
static constexpr DWORD KELWAVE_DIR_IMAGE_MAX_SIZE = 16u * 1024u * 1024u;

// Number of entries (live and deleted) an image of dwSize_p bytes can hold
// with the Status byte of its terminator still inside the image.
static DWORD dir_capacity(DWORD dwSize_p) {
  return dwSize_p == 0 ? 0 : (dwSize_p - 1) / sizeof(DIR_ENTRY);
}

// An image read from disk is trusted only when its terminator lies inside it
// and every entry before it is marked as this driver marks entries and has
// an ordered range. Bytes behind the terminator are cleared, so that inserts
// find the zero slot they rely on.
static bool dir_image_is_sound(DIR_ENTRY *pImage_p, DWORD dwSize_p) {
  const DWORD dwCapacity = dir_capacity(dwSize_p);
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

  // The form type of an existing file decides where its data chunk is found;
  // it is settled before a directory left beside the file is looked at, so
  // that an encrypted file never loses the edits of an interrupted session.
  if (ffdCreation_p == FFD_OPEN_EXISTING && !m_bReadOnly) {
    MMCKINFO mmckInfoRiff{};
    KELWAVE_settle_form_type(m_hMmio, &mmckInfoRiff, &m_bEncrypted, &m_byEncryptionValue);
  }

  if (!m_bReadOnly) {
    KELWAVE_PATH_PARTS parts;
    if (!parts.split(pszFilePath_p) || parts.szName[0] == '\0') {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "no filename for DIR-file -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    const int nLen = std::snprintf(m_szDirFilePath, sizeof m_szDirFilePath, "%.*s%s",
                                   static_cast<int>(kel_dir_file_stem_length(pszFilePath_p)), pszFilePath_p,
                                   KEL_DIR_FILE_EXTENSION);
    if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof m_szDirFilePath) {
      m_szDirFilePath[0] = '\0';
      TRACE_ERROR(FFD_INVALID_PATH, "path of DIR-file too long -> FFD_INVALID_PATH");
      kel_throw(FFD_INVALID_PATH);
    }
    TRACE_VALUE("m_szDirFilePath", "%s", m_szDirFilePath);
  }

  // A ".DIR" beside a file made new here belongs to no open session (the
  // opening checked that no other dictation beside may own it): it is kept
  // aside, not cut to nothing.
  if (!m_bReadOnly && ffdCreation_p == FFD_CREATE_NEW && GetFileAttributesA(m_szDirFilePath) != INVALID_FILE_ATTRIBUTES)
    set_dir_file_aside();

  DWORD bNewImage = 1;
  create_directory_mapping(m_szDirFilePath, ffdCreation_p, &bNewImage);
  // Whatever the opening makes of the image (a check that clears the bytes
  // behind the terminator, a repair, a reset, the seed of a fresh image),
  // the first write-back takes all of it to the file.
  mark_dir_changed_all();
  reset_dir_cursor();

  // A directory found beside the file is taken over, repaired or reset by
  // rule (3) in CLOSING.cpp.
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
    TRACE_ERROR(GetLastError(), "GetLastError() after MoveFile(m_szDirFilePath) -> FFD_FILE_IO_ERROR");
    kel_throw(FFD_FILE_IO_ERROR);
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

  if (!m_bReadOnly) {
    if (ffdCreation_p == FFD_OPEN_EXISTING) {
      HANDLE hFile = CreateFileA(pszFilePath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (hFile == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
        // A directory file that exists but cannot be opened is never
        // replaced: it may hold the edits of an interrupted session (rule (3)
        // in CLOSING.cpp).
        TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile(...) existing directory file");
        m_bNewDirFile = 0;
        kel_throw(FFD_FILE_IO_ERROR);
      }
      if (hFile != INVALID_HANDLE_VALUE) {
        TRACE_MSG("Existing directory file");
        m_hDirFile = hFile;
        // This opening did not make the file: whatever happens now, a failed
        // opening leaves it for the next one.
        m_bNewDirFile = 0;
        const DWORD dwSize = GetFileSize(hFile, nullptr);
        if (dwSize == INVALID_FILE_SIZE) {
          TRACE_ERROR(GetLastError(), "GetLastError() after GetFileSize(..)");
          kel_throw(FFD_FILE_IO_ERROR);
        }
        TRACE_VALUE("m_dwDirSize", "%lu", dwSize);
        if (dir_capacity(dwSize) < 1 || dwSize > KELWAVE_DIR_IMAGE_MAX_SIZE) {
          // Empty, too small for one entry and its terminator, or a size no
          // directory of ours has: start a new one.
          if (dwSize != 0) TRACE_MSG("Directory file of impossible size replaced");
          if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..)");
          m_hDirFile = nullptr;
          if (!DeleteFileA(pszFilePath_p))
            TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile(..)");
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
      HANDLE hFile = CreateFileA(pszFilePath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, hTemplate);
      const DWORD dwCreateError = GetLastError();
      if (hTemplate && !CloseHandle(hTemplate)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(template)");
      SetLastError(dwCreateError);
      if (hFile == INVALID_HANDLE_VALUE) {
        TRACE_ERROR(GetLastError(), "GetLastError() after CreateFile(...)");
        m_hDirFile = nullptr;
        kel_throw(FFD_FILE_IO_ERROR);
      }
      m_hDirFile = hFile;
      m_dwDirFileSize = 0;  // made empty; the first write-back gives it its size
    }
  }

  if (bNewImage) m_dwDirSize = KELWAVE_DIR_IMAGE_SIZE;

  if (m_bReadOnly) {
    HANDLE hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         m_dwDirSize, nullptr);
    if (hMapping == nullptr) {
      TRACE_ERROR(GetLastError(), "GetLastError() after CreateFileMapping(...)");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    m_hDirFileMapping = hMapping;
    m_pDirHeader = static_cast<DIR_ENTRY *>(MapViewOfFile(hMapping, FILE_MAP_WRITE, 0, 0, m_dwDirSize));
    m_bDirMapped = 1;
  } else {
    void *pImage = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, m_dwDirSize);
    if (pImage) {
      DWORD dwRead = 0;
      if (!ReadFile(m_hDirFile, pImage, m_dwDirSize, &dwRead, nullptr)) {
        const DWORD dwError = GetLastError();
        HeapFree(GetProcessHeap(), 0, pImage);
        SetLastError(dwError);
        pImage = nullptr;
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

// True when the ranges of the entries cover [0, dwChunkSize_p) exactly once,
// in whatever order they play: no byte twice, none left out. Empty entries
// take no bytes. A directory the driver wrote always does; a damaged one
// that merely adds up to the chunk size would play or rebuild some audio
// twice and lose other audio.
static bool dir_entries_tile_chunk(const DIR_ENTRY *pImage_p, DWORD dwChunkSize_p) {
  std::vector<std::pair<DWORD, DWORD>> ranges;
  for (const DIR_ENTRY *pEntry = pImage_p; pEntry->Status != 0; ++pEntry)
    if (pEntry->Endpos != pEntry->Startpos) ranges.emplace_back(pEntry->Startpos, pEntry->Endpos);
  std::sort(ranges.begin(), ranges.end());
  DWORD dwCovered = 0;
  for (const auto &range : ranges) {
    if (range.first != dwCovered || range.second < range.first) return false;
    dwCovered = range.second;
  }
  return dwCovered == dwChunkSize_p;
}

// The block alignment the file's fmt chunk names; 0 when it cannot be read
// (the header reading after the directory refuses such a file).
static WORD kelwave_block_align_of(HMMIO hMmio_p, DWORD bEncrypted_p) {
  MMCKINFO mmckRiff{};
  if (KELWAVE_descend_into_wanted_chunk(hMmio_p, KELWAVE_CHUNK_RIFF, &mmckRiff, nullptr, bEncrypted_p) !=
      MMSYSERR_NOERROR)
    return 0;
  MMCKINFO mmckFmt{};
  mmckFmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
  if (mmioDescend(hMmio_p, &mmckFmt, &mmckRiff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR || mmckFmt.cksize < 14) return 0;
  BYTE abyFmt[14] = {};
  if (mmioRead(hMmio_p, reinterpret_cast<HPSTR>(abyFmt), sizeof abyFmt) != static_cast<LONG>(sizeof abyFmt)) return 0;
  return static_cast<WORD>(abyFmt[12] | (abyFmt[13] << 8));
}

FFD_RESULT CKelwav::check_dir_sf_matching() {
  TRACE_ENTER("-----CKelwav::check_dir_sf_matching()");
  DWORD dwDataSizeInBytes = 0;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
    dwDataSizeInBytes += pEntry->Endpos - pEntry->Startpos;

  MMCKINFO mmckInfoRiff{};
  MMCKINFO mmckInfoData{};
  const MMRESULT mmResult = KELWAVE_descend_into_wanted_chunk(
      m_hMmio, KELWAVE_CHUNK_DATA, &mmckInfoRiff, &mmckInfoData, m_bEncrypted);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() data chunk -> FFD_FILE_IO_ERROR");
    return FFD_FILE_IO_ERROR;
  }

  log_dir_entries("Log in check_dir_sf_matching()");
  const DWORD dwChunkSize = mmckInfoData.cksize;
  // A directory that names bytes past the data chunk is kept as it came for
  // the trim of a power cut, should the repair of rule (3) not do.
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

  // Rule (9): the directory reached the disk with bytes the data chunk lost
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

FFD_RESULT CKelwav::check_dir_covers_chunk(DWORD dwChunkSize_p, WORD wBlockAlign_p) {
  TRACE_ENTER("-----CKelwav::check_dir_covers_chunk(..)");
  // Every range must lie inside the data chunk, or reading would leave it,
  // and together they must cover it once.
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
    if (pEntry->Endpos > dwChunkSize_p) {
      TRACE_VALUE("pEntry->Endpos beyond data chunk", "%lu", pEntry->Endpos);
      return FFD_DIR_MISMATCH;
    }
  }
  if (!dir_entries_tile_chunk(m_pDirHeader, dwChunkSize_p)) {
    TRACE_MSG("Dir entries do not cover the data chunk once");
    return FFD_DIR_MISMATCH;
  }
  // What plays is whole blocks, or every sample behind a stray byte would be
  // decoded shifted and the close would write it so.
  for (const DIR_ENTRY *pEntry = m_pDirHeader; wBlockAlign_p > 1 && pEntry->Status != 0; ++pEntry) {
    if (!(pEntry->Status & DIR_ENTRY_DELETED) && (pEntry->Endpos - pEntry->Startpos) % wBlockAlign_p != 0) {
      TRACE_VALUE("live range not of whole blocks", "%lu", pEntry->Startpos);
      return FFD_DIR_MISMATCH;
    }
  }
  return FFD_NOERROR;
}

FFD_RESULT CKelwav::trim_dir_at_chunk_end(DWORD dwChunkSize_p, WORD wBlockAlign_p) {
  TRACE_ENTER("-----CKelwav::trim_dir_at_chunk_end(..)");
  // Only a directory whose ranges cover what it names once can be cut: a
  // power cut takes bytes from the end of the chunk, it scrambles no entry.
  DWORD dwNamedEnd = 0;
  for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
    dwNamedEnd = std::max(dwNamedEnd, pEntry->Endpos);
  if (!dir_entries_tile_chunk(m_pDirHeader, dwNamedEnd)) {
    TRACE_MSG("Dir entries do not cover what they name once");
    return FFD_DIR_MISMATCH;
  }
  // Live audio ends at the last whole block there.
  const DWORD dwCut = wBlockAlign_p > 1 ? dwChunkSize_p - dwChunkSize_p % wBlockAlign_p : dwChunkSize_p;
  TRACE_VALUE("dwCut", "%lu", dwCut);
  DWORD dwKept = 0;
  const DWORD dwCount = count_dir_entries();
  for (DWORD i = 0; i < dwCount; ++i) {
    DIR_ENTRY entry = m_pDirHeader[i];
    if (entry.Startpos >= dwCut && entry.Endpos > entry.Startpos) continue;  // wholly past: dropped
    if (entry.Startpos > dwCut) continue;                                    // an empty one past it
    if (entry.Endpos > dwCut) entry.Endpos = dwCut;                          // runs past: trimmed
    m_pDirHeader[dwKept++] = entry;
  }
  for (DWORD i = dwKept; i < dwCount; ++i) m_pDirHeader[i] = DIR_ENTRY{};
  if (dwKept == 0) m_pDirHeader[dwKept++].Status = DIR_ENTRY_VALID;  // an empty directory has one entry
  m_dwDirEntries = 0;
  if (dwCut < dwChunkSize_p) {
    // The partial block behind the cut is there but plays no more.
    try {
      ensure_dir_room(1);
    } catch (FFD_RESULT ffdError) {
      TRACE_ERROR(ffdError, "by ensure_dir_room(1)");
      return FFD_DIR_MISMATCH;
    }
    DIR_ENTRY &cover = m_pDirHeader[count_dir_entries()];
    cover.Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
    cover.Startpos = dwCut;
    cover.Endpos = dwChunkSize_p;
  }
  mark_dir_changed_all();
  reset_dir_cursor();
  return FFD_NOERROR;
}

// The repair of rule (3) in CLOSING.cpp: the directory's audio ends short of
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
  if (bDeletedTail && dwDataSizeInBytes == dwSizeFromDirectory_p && dwSizeFromDirectory_p < dwDataChunkSize_p) {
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
  if (SetFilePointer(hFile_p, static_cast<LONG>(dwOffset_p), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !WriteFile(hFile_p, reinterpret_cast<const BYTE *>(pImage_p) + dwOffset_p, dwSize_p, &dwWritten, nullptr) ||
      dwWritten != dwSize_p) {
    TRACE_ERROR(GetLastError(), "GetLastError() after WriteFile(..) -> FFD_FILE_IO_ERROR");
    return false;
  }
  return true;
}

// The file holds the image as of the last successful write-back: the bytes
// that changed since are written at their place, and nothing else. A file
// whose size is not the image's (empty after its creation, or the image
// grew, or a write-back failed part way) is written whole, and then closed
// and opened again, as every write-back did in the original design: on
// Windows it is the close of a handle that puts a changed size into the
// folder's entry of the file, which listings of the folder show. Writes
// within the file's size change no size and keep the handle open.
FFD_RESULT CKelwav::flush_dir_file() {
  TRACE_ENTER("-----CKelwav::flush_dir_file()");
  try {
    // A handle lost by an earlier failed close or reopen is had again, so
    // that one failure does not leave every later edit unwritten.
    if (m_hDirFile == nullptr) {
      TRACE_MSG("-Directory file handle lost by an earlier failure: open it again.");
      if (!kelwave_open_dir_file(m_szDirFilePath, &m_hDirFile)) return FFD_FILE_IO_ERROR;
    }
    if (!m_bOriginalIo && m_dwDirFileSize == m_dwDirSize) {
      if (m_dwDirChangedFrom >= m_dwDirChangedTo) return FFD_NOERROR;
      if (!kelwave_write_dir_bytes(m_hDirFile, m_pDirHeader, m_dwDirChangedFrom,
                                   m_dwDirChangedTo - m_dwDirChangedFrom)) {
#ifndef NDEBUG
        m_dirFileShadow.clear();
#endif
        return FFD_FILE_IO_ERROR;
      }
#ifndef NDEBUG
      if (m_dirFileShadow.size() == m_dwDirSize) {
        const BYTE *pbyImage = reinterpret_cast<const BYTE *>(m_pDirHeader);
        std::memcpy(m_dirFileShadow.data() + m_dwDirChangedFrom, pbyImage + m_dwDirChangedFrom,
                    m_dwDirChangedTo - m_dwDirChangedFrom);
        assert(std::memcmp(m_dirFileShadow.data(), pbyImage, m_dwDirSize) == 0 &&
               "a change of the directory image went unmarked");
      }
#endif
      m_dwDirChangedFrom = m_dwDirChangedTo = 0;
      return FFD_NOERROR;
    }

    if (!kelwave_write_dir_bytes(m_hDirFile, m_pDirHeader, 0, m_dwDirSize)) {
      m_dwDirFileSize = KELWAVE_DIR_FILE_SIZE_UNKNOWN;
#ifndef NDEBUG
      m_dirFileShadow.clear();
#endif
      return FFD_FILE_IO_ERROR;
    }
    m_dwDirFileSize = m_dwDirSize;
    m_dwDirChangedFrom = m_dwDirChangedTo = 0;
#ifndef NDEBUG
    const BYTE *pbyImage = reinterpret_cast<const BYTE *>(m_pDirHeader);
    m_dirFileShadow.assign(pbyImage, pbyImage + m_dwDirSize);
#endif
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
  const FFD_RESULT ffdResult = KELWAVE_retry_file_operation(
      &KELWAVE_delete_dir_file_try, m_szDirFilePath, nullptr,
      "delete DIR file try failed in delete_directory_file",
      "delete DIR file failed in delete_directory_file");
  if (ffdResult == FFD_NOERROR) m_szDirFilePath[0] = '\0';
  return ffdResult;
}

// The first live entry from pFrom_p on that holds dwSearchPosBytes_p, where
// pFrom_p begins at playback position dwFromPosBytes_p and no entry in front
// of it holds the position; null when none does.
static DIR_ENTRY *kelwave_find_dir_entry(DIR_ENTRY *pFrom_p, DWORD dwFromPosBytes_p, DWORD dwSearchPosBytes_p,
                                         DWORD *pdwDirEntryStartPosBytes_p) {
  DWORD dwPosBytes = dwFromPosBytes_p;
  for (DIR_ENTRY *pEntry = pFrom_p; pEntry->Status != 0; ++pEntry) {
    if (pEntry->Status & DIR_ENTRY_DELETED) continue;
    const DWORD dwBlockSizeBytes = pEntry->Endpos - pEntry->Startpos;
    // Compared as a difference, so that a sum near 4 GiB cannot wrap.
    if (dwSearchPosBytes_p - dwPosBytes <= dwBlockSizeBytes) {
      *pdwDirEntryStartPosBytes_p = dwPosBytes;
      return pEntry;
    }
    dwPosBytes += dwBlockSizeBytes;
  }
  return nullptr;
}

// The search starts at the cursor, the entry the last search found or an
// edit left: playing or recording on from where the last call stopped takes
// a step or two instead of a walk from the first entry. A position in front
// of the cursor's entry steps back first; a position on the border of the
// entries in front still belongs to the earlier one, as in a walk from the
// first entry.
DIR_ENTRY *CKelwav::get_dir_entry(DWORD dwSearchPosBytes_p, DWORD *pdwDirEntryStartPosBytes_p) {
  TRACE_ENTER("-----CKelwav::get_dir_entry(..)");
  TRACE_PARAM("dwSearchPosBytes_p", "%lu", dwSearchPosBytes_p);
  *pdwDirEntryStartPosBytes_p = 0;
  DWORD dwEntry = 0;
  DWORD dwPosBytes = 0;
  if (!m_bOriginalIo && m_dwCursorEntry < count_dir_entries()) {
    dwEntry = m_dwCursorEntry;
    dwPosBytes = m_dwCursorStartPos;
    // Back while the entry in front may still hold the position.
    while (dwEntry > 0 && dwPosBytes >= dwSearchPosBytes_p) {
      --dwEntry;
      const DIR_ENTRY &dirEntry = m_pDirHeader[dwEntry];
      if (!(dirEntry.Status & DIR_ENTRY_DELETED)) dwPosBytes -= dirEntry.Endpos - dirEntry.Startpos;
    }
  }
  DWORD dwStartPosBytes = 0;
  DIR_ENTRY *pEntry =
      kelwave_find_dir_entry(m_pDirHeader + dwEntry, dwPosBytes, dwSearchPosBytes_p, &dwStartPosBytes);
#ifndef NDEBUG
  DWORD dwCheckStart = 0;
  const DIR_ENTRY *pCheck = kelwave_find_dir_entry(m_pDirHeader, 0, dwSearchPosBytes_p, &dwCheckStart);
  assert(pCheck == pEntry && (pEntry == nullptr || dwCheckStart == dwStartPosBytes) &&
         "the read cursor is out of step with the directory");
#endif
  if (pEntry == nullptr) {
    TRACE_MSG("no directory entry for this position");
    return nullptr;
  }
  set_dir_cursor(pEntry, dwStartPosBytes);
  *pdwDirEntryStartPosBytes_p = dwStartPosBytes;
  TRACE_VALUE("*pdwDirEntryStartPosBytes_p", "%lu", dwStartPosBytes);
  return pEntry;
}

DIR_ENTRY *CKelwav::insert_dir_entry(const DIR_ENTRY *pdirEntry_p, DIR_ENTRY *pdirEntryStart_p,
                                     DWORD bAfterStartEntry_p) {
  TRACE_ENTER("-----CKelwav::insert_dir_entry(...)");
  TRACE_PARAM("bAfterStartEntry_p", "%lu", bAfterStartEntry_p);
  const DIR_ENTRY dirEntryNew = *pdirEntry_p;  // the source may lie in the moved range
  DIR_ENTRY *pTarget = pdirEntryStart_p + (bAfterStartEntry_p == 1 ? 1 : 0);
  move_dir_entries_one_up(pTarget);
  pTarget->Status = dirEntryNew.Status;
  std::memset(pTarget->Reserved, 0, sizeof pTarget->Reserved);
  pTarget->Startpos = dirEntryNew.Startpos;
  pTarget->Endpos = dirEntryNew.Endpos;
  log_dir_entries("Log in insert_dir_entry()");
  return pTarget;
}

void CKelwav::move_dir_entries_one_up(DIR_ENTRY *pdirEntryTarget_p) {
  TRACE_ENTER("-----CKelwav::move_dir_entries_one_up(.)");
  const DWORD dwCount = count_dir_entries();
  // The edits reserve room with ensure_dir_room before they take addresses;
  // an insert without room is a fault of the caller, never a write past the
  // image.
  if (dwCount + 1 > dir_capacity(m_dwDirSize)) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "no room for one more directory entry -> FFD_INTERNAL_ERROR");
    kel_throw(FFD_INTERNAL_ERROR);
  }
  DIR_ENTRY *pTerminator = m_pDirHeader + dwCount;
  if (pdirEntryTarget_p < pTerminator) {
    std::memmove(pdirEntryTarget_p + 1, pdirEntryTarget_p,
                 static_cast<size_t>(pTerminator - pdirEntryTarget_p) * sizeof(DIR_ENTRY));
  }
  // The target slot up to the old terminator's, which now holds an entry;
  // the entries behind the target moved, so the cursor starts over.
  mark_dir_changed(pdirEntryTarget_p, static_cast<DWORD>(pTerminator - pdirEntryTarget_p) + 1);
  m_dwDirEntries = dwCount + 1;
  reset_dir_cursor();
  log_dir_entries("Log in move_dir_entries()");
}

DIR_ENTRY *CKelwav::split_dir_entry(DIR_ENTRY *pdirEntry_p, DWORD dwBlockStartPosBytes_p,
                                    DWORD dwSplitPosBytes_p) {
  TRACE_ENTER("-----CKelwav::split_dir_entry(...)");
  const DWORD dwNumberOfSplittingBytes = dwSplitPosBytes_p - dwBlockStartPosBytes_p;
  TRACE_VALUE("dwNumberOfSplittingBytes", "%lu", dwNumberOfSplittingBytes);
  DIR_ENTRY dirEntrySecond{};
  dirEntrySecond.Status = pdirEntry_p->Status;
  dirEntrySecond.Startpos = pdirEntry_p->Startpos + dwNumberOfSplittingBytes;
  dirEntrySecond.Endpos = pdirEntry_p->Endpos;
  // Room first: a failed insert leaves the entry whole.
  if (count_dir_entries() + 1 > dir_capacity(m_dwDirSize)) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "no room to split a directory entry -> FFD_INTERNAL_ERROR");
    kel_throw(FFD_INTERNAL_ERROR);
  }
  pdirEntry_p->Endpos = dirEntrySecond.Startpos;
  mark_dir_changed(pdirEntry_p, 1);
  return insert_dir_entry(&dirEntrySecond, pdirEntry_p, 1);
}

void CKelwav::ensure_dir_room(DWORD dwEntries_p) {
  TRACE_ENTER("-----CKelwav::ensure_dir_room(.)");
  TRACE_PARAM("dwEntries_p", "%lu", dwEntries_p);
  if (m_pDirHeader == nullptr) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "no directory image -> FFD_INTERNAL_ERROR");
    kel_throw(FFD_INTERNAL_ERROR);
  }
  const uint64_t qwNeeded = static_cast<uint64_t>(count_dir_entries()) + dwEntries_p;
  if (qwNeeded <= dir_capacity(m_dwDirSize)) return;
  if (m_bDirMapped) {
    // The image of a read-only file is fixed; edits never reach it.
    TRACE_ERROR(FFD_ERROR_READ_ONLY, "directory image of a read-only file -> FFD_ERROR_READ_ONLY");
    kel_throw(FFD_ERROR_READ_ONLY);
  }
  // Double the image; the directory file takes the new size at the next
  // write-back, and a later opening takes that size over.
  DWORD dwNewSize = m_dwDirSize;
  while (qwNeeded > dir_capacity(dwNewSize)) {
    if (dwNewSize >= KELWAVE_DIR_IMAGE_MAX_SIZE) {
      TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "directory image at its largest size -> FFD_ERROR_OUTOFMEMORY");
      kel_throw(FFD_ERROR_OUTOFMEMORY);
    }
    dwNewSize = dwNewSize > KELWAVE_DIR_IMAGE_MAX_SIZE / 2 ? KELWAVE_DIR_IMAGE_MAX_SIZE : dwNewSize * 2;
  }
  void *pNewImage = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, dwNewSize);
  if (pNewImage == nullptr) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "by HeapAlloc() to grow the directory -> FFD_ERROR_OUTOFMEMORY");
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
  std::memcpy(pNewImage, m_pDirHeader, m_dwDirSize);
  if (!HeapFree(GetProcessHeap(), 0, m_pDirHeader))
    TRACE_ERROR(GetLastError(), "GetLastError() after HeapFree(GetProcessHeap(), 0, m_pDirHeader)");
  m_pDirHeader = static_cast<DIR_ENTRY *>(pNewImage);
  m_dwDirSize = dwNewSize;
  mark_dir_changed_all();  // the file grows to the new size at the next write-back
  TRACE_VALUE("m_dwDirSize", "%lu", m_dwDirSize);
}

// The terminator is the first entry whose Status is 0 and every byte behind
// it is 0: the last count still holds when its slot is the terminator and
// the slot in front of it is not, and is taken without a walk.
DWORD CKelwav::count_dir_entries() {
  const DWORD dwCapacity = dir_capacity(m_dwDirSize);
  DWORD dwCount = m_dwDirEntries;
  if (dwCount <= dwCapacity && m_pDirHeader[dwCount].Status == 0 &&
      (dwCount == 0 || m_pDirHeader[dwCount - 1].Status != 0))
    return dwCount;
  dwCount = 0;
  while (dwCount < dwCapacity && m_pDirHeader[dwCount].Status != 0) ++dwCount;
  m_dwDirEntries = dwCount;
  return dwCount;
}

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

void CKelwav::set_dir_cursor(const DIR_ENTRY *pEntry_p, DWORD dwStartPosBytes_p) {
  m_dwCursorEntry = static_cast<DWORD>(pEntry_p - m_pDirHeader);
  m_dwCursorStartPos = dwStartPosBytes_p;
}

void CKelwav::reset_dir_cursor() {
  m_dwCursorEntry = 0;
  m_dwCursorStartPos = 0;
}

// Milliseconds of dwLength_p bytes at dwAvg_p bytes per second. A byte rate
// far below the length (possible in a file written elsewhere) gives more
// milliseconds than 32 bits hold: the length sticks at the largest value
// instead of an undefined conversion.
static uint32_t kelwave_ms_of_length(DWORD dwLength_p, DWORD dwAvg_p) {
  const double dMs = dwAvg_p == 0 ? 0.0 : static_cast<double>(dwLength_p) / dwAvg_p * 1000.0;
  return dMs >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(dMs);
}

// An edit that knows the new length spares the walk over every entry,
// which then runs only for its trace (and with the original I/O).
void CKelwav::ascertain_data_length(const DWORD *pdwKnownLength_p) {
  TRACE_ENTER("-----CKelwav::ascertain_data_length()");
  DWORD dwLength = 0;
  const bool bTrace = TRACE_ACTIVE();
  if (pdwKnownLength_p != nullptr && !bTrace && !m_bOriginalIo) {
    dwLength = *pdwKnownLength_p;
#ifndef NDEBUG
    DWORD dwCheck = 0;
    for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
      if (!(pEntry->Status & DIR_ENTRY_DELETED)) dwCheck += pEntry->Endpos - pEntry->Startpos;
    assert(dwCheck == dwLength && "an edit's length is out of step with its directory");
#endif
  } else {
    for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
      if (bTrace) {
        TRACE_VALUE("pDirEntry->Status", "%d", pEntry->Status);
        TRACE_VALUE("pDirEntry->Startpos", "%lu", pEntry->Startpos);
        TRACE_VALUE("pDirEntry->Endpos", "%lu", pEntry->Endpos);
      }
      if (!(pEntry->Status & DIR_ENTRY_DELETED)) dwLength += pEntry->Endpos - pEntry->Startpos;
    }
  }
  m_ffdDataLengthInBy = dwLength;
  m_msLength = kelwave_ms_of_length(dwLength, m_ffdSampinfo.nAvgBytesPerSec);
  TRACE_VALUE("m_msLength", "%lu", m_msLength);
  TRACE_VALUE("m_ffdDataLengthInBy", "%lu", m_ffdDataLengthInBy);
}

void CKelwav::log_dir_entries(const char *pszText_p) {
  // Three calls per entry, several dumps per edit: nothing of it while the
  // trace is off.
  if (!TRACE_ACTIVE()) return;
  if (pszText_p && pszText_p[0]) TRACE_MSG(pszText_p);
  TRACE_VALUE("m_pDirHeader", "%p", m_pDirHeader);
  if (m_pDirHeader == nullptr) return;
  const DWORD dwCount = count_dir_entries();
  for (DWORD i = 0; i < dwCount; ++i) {
    TRACE_VALUE("pDirEntry->Status", "%d", m_pDirHeader[i].Status);
    TRACE_VALUE("pDirEntry->Startpos", "%lu", m_pDirHeader[i].Startpos);
    TRACE_VALUE("pDirEntry->Endpos", "%lu", m_pDirHeader[i].Endpos);
  }
}
