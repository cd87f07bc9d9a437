/*
 * EDITDIR_ENTRIES.cpp - the entries of the edit directory, the byte ranges
 * of the data chunk in playback order: finding the entry of a position,
 * inserting, splitting and moving entries, splicing an appended block in,
 * covering a failed one, deleting ranges, the undo marks, the room an edit
 * needs, the check that the ranges tile the data chunk and the trim after a
 * power cut, the read cursor and the length in playback order. The ".DIR"
 * file that holds them is in EDITDIR_FILE.cpp.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "INTERNAL.h"
#include "KELWAVE.h"
#include "convert.h"
#include "dirrules.h"
#include "keltrace.h"

// ==== The tiling check and the trim ====

// True when the ranges of the entries cover [0, dwChunkSize_p) exactly once,
// in whatever order they play (the rule of dirrules.h that kelwav applies
// too): a directory is taken over only then (rule (3a)).
static bool dir_entries_tile_chunk(const DIR_ENTRY *pImage_p, DWORD dwChunkSize_p) {
  size_t nEntries = 0;
  while (pImage_p[nEntries].Status != 0) ++nEntries;
  return kel_dir_entries_tile(reinterpret_cast<const uint8_t *>(pImage_p), nEntries, dwChunkSize_p);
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
  DIR_ENTRY *pEntry = find_dir_entry(dwSearchPosBytes_p, pdwDirEntryStartPosBytes_p);
  if (pEntry == nullptr) {
    TRACE_MSG("no directory entry for this position");
    return nullptr;
  }
  TRACE_VALUE("*pdwDirEntryStartPosBytes_p", "%lu", *pdwDirEntryStartPosBytes_p);
  return pEntry;
}

DIR_ENTRY *CKelwav::find_dir_entry(DWORD dwSearchPosBytes_p, DWORD *pdwDirEntryStartPosBytes_p) {
  *pdwDirEntryStartPosBytes_p = 0;
  DWORD dwEntry = 0;
  DWORD dwPosBytes = 0;
  if (m_dwCursorEntry < count_dir_entries()) {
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
  if (pEntry == nullptr) return nullptr;
  set_dir_cursor(pEntry, dwStartPosBytes);
  *pdwDirEntryStartPosBytes_p = dwStartPosBytes;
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
  // A live entry in front of the cursor's moves the cursor's playback
  // position on by its length.
  const DWORD dwTarget = static_cast<DWORD>(pTarget - m_pDirHeader);
  if (m_dwCursorEntry > dwTarget && !(dirEntryNew.Status & DIR_ENTRY_DELETED))
    m_dwCursorStartPos += dirEntryNew.Endpos - dirEntryNew.Startpos;
  log_dir_entries("Log in insert_dir_entry()");
  return pTarget;
}

void CKelwav::move_dir_entries_one_up(DIR_ENTRY *pdirEntryTarget_p) {
  TRACE_ENTER("-----CKelwav::move_dir_entries_one_up(.)");
  const DWORD dwCount = count_dir_entries();
  // The edits reserve room with ensure_dir_room before they take addresses;
  // an insert without room is a fault of the caller, never a write past the
  // image.
  if (dwCount + 1 > KELWAVE_dir_capacity(m_dwDirSize)) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "no room for one more directory entry -> FFD_INTERNAL_ERROR");
    kel_throw(FFD_INTERNAL_ERROR);
  }
  DIR_ENTRY *pTerminator = m_pDirHeader + dwCount;
  if (pdirEntryTarget_p < pTerminator) {
    std::memmove(pdirEntryTarget_p + 1, pdirEntryTarget_p,
                 static_cast<size_t>(pTerminator - pdirEntryTarget_p) * sizeof(DIR_ENTRY));
  }
  // The target slot up to the old terminator's, which now holds an entry.
  // The cursor's entry, when among those moved, moved with them: the next
  // search still starts there instead of at the first entry (the entry put
  // into the target slot counts in front of it, insert_dir_entry).
  mark_dir_changed(pdirEntryTarget_p, static_cast<DWORD>(pTerminator - pdirEntryTarget_p) + 1);
  m_dwDirEntries = dwCount + 1;
  if (m_dwCursorEntry >= static_cast<DWORD>(pdirEntryTarget_p - m_pDirHeader)) ++m_dwCursorEntry;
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
  if (count_dir_entries() + 1 > KELWAVE_dir_capacity(m_dwDirSize)) {
    TRACE_ERROR(FFD_INTERNAL_ERROR, "no room to split a directory entry -> FFD_INTERNAL_ERROR");
    kel_throw(FFD_INTERNAL_ERROR);
  }
  pdirEntry_p->Endpos = dirEntrySecond.Startpos;
  mark_dir_changed(pdirEntry_p, 1);
  // The second part, inserted behind, gives a cursor further on the bytes
  // back that the first part loses here.
  if (m_dwCursorEntry > static_cast<DWORD>(pdirEntry_p - m_pDirHeader) &&
      !(pdirEntry_p->Status & DIR_ENTRY_DELETED))
    m_dwCursorStartPos -= dirEntrySecond.Endpos - dirEntrySecond.Startpos;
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
  if (qwNeeded <= KELWAVE_dir_capacity(m_dwDirSize)) return;
  if (m_bDirMapped) {
    // The image of a read-only file is fixed; edits never reach it.
    TRACE_ERROR(FFD_ERROR_READ_ONLY, "directory image of a read-only file -> FFD_ERROR_READ_ONLY");
    kel_throw(FFD_ERROR_READ_ONLY);
  }
  // Double the image; the directory file takes the new size at the next
  // write-back, and a later opening takes that size over.
  DWORD dwNewSize = m_dwDirSize;
  while (qwNeeded > KELWAVE_dir_capacity(dwNewSize)) {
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
  const DWORD dwCapacity = KELWAVE_dir_capacity(m_dwDirSize);
  DWORD dwCount = m_dwDirEntries;
  if (dwCount <= dwCapacity && m_pDirHeader[dwCount].Status == 0 &&
      (dwCount == 0 || m_pDirHeader[dwCount - 1].Status != 0))
    return dwCount;
  dwCount = 0;
  while (dwCount < dwCapacity && m_pDirHeader[dwCount].Status != 0) ++dwCount;
  m_dwDirEntries = dwCount;
  return dwCount;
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
// which then runs only for its trace.
void CKelwav::ascertain_data_length(const DWORD *pdwKnownLength_p) {
  TRACE_ENTER("-----CKelwav::ascertain_data_length()");
  DWORD dwLength = 0;
  const bool bTrace = TRACE_ACTIVE();
  if (pdwKnownLength_p != nullptr && !bTrace) {
    dwLength = *pdwKnownLength_p;
#ifndef NDEBUG
    DWORD dwCheck = 0;
    for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
      if (!(pEntry->Status & DIR_ENTRY_DELETED)) dwCheck += pEntry->Endpos - pEntry->Startpos;
    assert(dwCheck == dwLength && "an edit's length is out of step with its directory");
#endif
  } else {
    for (const DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry)
      if (!(pEntry->Status & DIR_ENTRY_DELETED)) dwLength += pEntry->Endpos - pEntry->Startpos;
    // The entries as a dump shows them: what changed since the last one.
    if (bTrace && m_pDumpedHeader == m_pDirHeader) {
      const DWORD dwCount = count_dir_entries();
      if (dwCount != m_vecDumpedEntries.size() ||
          std::memcmp(m_vecDumpedEntries.data(), m_pDirHeader, dwCount * sizeof(DIR_ENTRY)) != 0)
        trace_dir_entries(false);
    } else if (bTrace) {
      trace_dir_entries(true);
    }
  }
  m_ffdDataLengthInBy = dwLength;
  m_msLength = kelwave_ms_of_length(dwLength, m_ffdSampinfo.nAvgBytesPerSec);
  TRACE_VALUE("m_msLength", "%lu", m_msLength);
  TRACE_VALUE("m_ffdDataLengthInBy", "%lu", m_ffdDataLengthInBy);
}

void CKelwav::log_dir_entries(const char *pszText_p) {
  // Nothing of it while the trace is off.
  if (!TRACE_ACTIVE()) return;
  const bool bFull = m_pDirHeader == nullptr || m_pDumpedHeader != m_pDirHeader;
  if (!bFull) {
    const DWORD dwCount = count_dir_entries();
    if (dwCount == m_vecDumpedEntries.size() &&
        std::memcmp(m_vecDumpedEntries.data(), m_pDirHeader, dwCount * sizeof(DIR_ENTRY)) == 0)
      return;
  }
  if (pszText_p && pszText_p[0]) TRACE_MSG(pszText_p);
  TRACE_VALUE("m_pDirHeader", "%p", m_pDirHeader);
  trace_dir_entries(bFull);
}

bool CKelwav::trace_dir_entries(bool bFull_p) {
  if (m_pDirHeader == nullptr) {
    m_vecDumpedEntries.clear();
    m_pDumpedHeader = nullptr;
    return true;
  }
  const DWORD dwCount = count_dir_entries();
  const DWORD dwDumped = static_cast<DWORD>(m_vecDumpedEntries.size());
  bool bChanged = bFull_p || dwCount != dwDumped;
  if (!bFull_p) TRACE_VALUE("pDirEntry->count", "%lu", dwCount);
  DWORD dwNext = 0;  // the index the last entry traced leads to (0: none)
  for (DWORD i = 0; i < dwCount; ++i) {
    const DIR_ENTRY &entry = m_pDirHeader[i];
    if (!bFull_p && i < dwDumped && std::memcmp(&m_vecDumpedEntries[i], &entry, sizeof entry) == 0) continue;
    if (!bFull_p && (dwNext == 0 || i != dwNext)) TRACE_VALUE("pDirEntry->index", "%lu", i);
    TRACE_VALUE("pDirEntry->Status", "%d", entry.Status);
    TRACE_VALUE("pDirEntry->Startpos", "%lu", entry.Startpos);
    TRACE_VALUE("pDirEntry->Endpos", "%lu", entry.Endpos);
    dwNext = i + 1;
    bChanged = true;
  }
  try {
    m_vecDumpedEntries.assign(m_pDirHeader, m_pDirHeader + dwCount);
    m_pDumpedHeader = m_pDirHeader;
  } catch (const std::bad_alloc &) {
    // Without memory the next dump is a full one.
    m_vecDumpedEntries.clear();
    m_pDumpedHeader = nullptr;
  }
  return bChanged;
}

// ==== Splicing a block in, covering a failed one ====

// Gives the block appended at [dwStart_p, dwEnd_p) of the data chunk an
// entry at the current position: the entry that ends where the position
// stands and where the block begins grows, else the block gets an entry of
// its own, splitting the entry that holds the position. The read cursor is
// left at the block's entry. Answers whether the sum of the entries' lengths
// grew by the block (the first, empty entry taken over keeps it); throws
// FFD_INTERNAL_ERROR when no entry holds the position (ensure_dir_room made
// the room).
bool CKelwav::splice_appended_block(DWORD dwStart_p, DWORD dwEnd_p) {
  bool bSumGrowsByBlock = true;
  DIR_ENTRY dirEntryNew{};
  dirEntryNew.Status = DIR_ENTRY_VALID;
  dirEntryNew.Startpos = dwStart_p;
  dirEntryNew.Endpos = dwEnd_p;
  TRACE_VALUE("dirEntryNew.Status", "%d", dirEntryNew.Status);
  TRACE_VALUE("dirEntryNew.Startpos", "%lu", dirEntryNew.Startpos);
  TRACE_VALUE("dirEntryNew.Endpos", "%lu", dirEntryNew.Endpos);
  TRACE_VALUE("m_ffdCurrentPosInBy", "%lu", m_ffdCurrentPosInBy);

  const DWORD dwPos = m_ffdCurrentPosInBy;
  if (dwPos == 0) {
    TRACE_MSG("-Current Postion is at file begin (m_ffdCurrentPosInBy == 0) ");
    if (m_pDirHeader[0].Endpos == 0 && !(m_pDirHeader[0].Status & DIR_ENTRY_DELETED)) {
      TRACE_MSG("-Update only very first entry with endpos of new entry.");
      m_pDirHeader[0].Status = dirEntryNew.Status;
      m_pDirHeader[0].Startpos = dirEntryNew.Startpos;
      m_pDirHeader[0].Endpos = dirEntryNew.Endpos;
      mark_dir_changed(m_pDirHeader, 1);
      bSumGrowsByBlock = false;  // the first entry's old range goes
    } else {
      TRACE_MSG("-Insert new entry at beginning of the file");
      insert_dir_entry(&dirEntryNew, m_pDirHeader, 0);
    }
    set_dir_cursor(m_pDirHeader, 0);
  } else {
    TRACE_MSG("-Current Postion is not at file begin (m_ffdCurrentPosInBy != 0)");
    DWORD dwEntryStartPosBytes = 0;
    DIR_ENTRY *pEntry = get_dir_entry(dwPos, &dwEntryStartPosBytes);
    if (pEntry == nullptr) {
      TRACE_ERROR(FFD_INTERNAL_ERROR,
                  "Directory entry with m_ffdCurrentPosInBy not found. -> FFD_INTERNAL_ERROR");
      kel_throw(FFD_INTERNAL_ERROR);
    }
    if (dwPos - dwEntryStartPosBytes == pEntry->Endpos - pEntry->Startpos) {
      TRACE_MSG("-Current position is on block border.");
      if (pEntry->Endpos == dirEntryNew.Startpos) {
        TRACE_MSG("-Update only endpos of old entry with that one of the new entry.");
        pEntry->Endpos = dirEntryNew.Endpos;
        mark_dir_changed(pEntry, 1);
        set_dir_cursor(pEntry, dwEntryStartPosBytes);
      } else {
        TRACE_MSG("-Insert new entry after old entry.");
        set_dir_cursor(insert_dir_entry(&dirEntryNew, pEntry, 1), dwPos);
      }
    } else {
      TRACE_MSG("-Split block and insert new entry between.");
      split_dir_entry(pEntry, dwEntryStartPosBytes, dwPos);
      // pEntry lies in front of the slots the split moved: still valid.
      set_dir_cursor(insert_dir_entry(&dirEntryNew, pEntry, 1), dwPos);
    }
  }
  return bSumGrowsByBlock;
}

// Rule (2d): gives the data range [dwStart_p, dwEnd_p) of a failed write a deleted
// entry of its own: the entry that holds it after the splice loses it (a
// grown entry its tail), else a new entry behind the last one takes it.
void CKelwav::cover_failed_block(DWORD dwStart_p, DWORD dwEnd_p) {
  DIR_ENTRY dirEntryDeleted{};
  dirEntryDeleted.Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;
  dirEntryDeleted.Startpos = dwStart_p;
  dirEntryDeleted.Endpos = dwEnd_p;
  const DWORD dwCount = count_dir_entries();
  for (DWORD i = 0; i < dwCount; ++i) {
    DIR_ENTRY &entry = m_pDirHeader[i];
    if (entry.Endpos != dwEnd_p || entry.Startpos > dwStart_p) continue;
    if (entry.Startpos == dwStart_p) {
      entry.Status = dirEntryDeleted.Status;
      mark_dir_changed(&entry, 1);
    } else {
      entry.Endpos = dwStart_p;
      mark_dir_changed(&entry, 1);
      insert_dir_entry(&dirEntryDeleted, &entry, 1);
    }
    reset_dir_cursor();
    return;
  }
  if (dwCount == 0) insert_dir_entry(&dirEntryDeleted, m_pDirHeader, 0);
  else insert_dir_entry(&dirEntryDeleted, &m_pDirHeader[dwCount - 1], 1);
}

// ==== Deleting ====

// The entries an earlier deletion left undoable stay deleted, but can no
// longer be taken back.
void CKelwav::clear_undo_marks() {
  for (DIR_ENTRY *pEntry = m_pDirHeader; pEntry->Status != 0; ++pEntry) {
    if (pEntry->Status & DIR_ENTRY_UNDOABLE) {
      pEntry->Status = DIR_ENTRY_VALID | DIR_ENTRY_DELETED;  // deleted before and after
      mark_dir_changed(pEntry, 1);
    }
  }
}

FFD_RESULT CKelwav::delete_data(DWORD ffdLength_p, DWORD bPureDelete_p) {
  TRACE_ENTER("-----CKelwav::delete_data(..)");
  TRACE_PARAM("ffdLength_p", "%lu", ffdLength_p);
  TRACE_PARAM("bPureDelete_p", "%lu", bPureDelete_p);
  if (m_ffdCurrentPosInBy == m_ffdDataLengthInBy) {
    TRACE_MSG("m_ffdCurrentPosInBy == m_ffdDataLengthInBy, return FFD_NOERROR");
    return FFD_NOERROR;
  }
  DWORD dwBytesToDelete = ffdLength_p;
  TRACE_VALUE("dwBytesToDelete", "%lu", dwBytesToDelete);
  if (dwBytesToDelete == 0) {
    TRACE_MSG("Bytes to delete == 0, return FFD_NOERROR");
    return FFD_NOERROR;
  }

  try {
    // Only the most recent delete can be undone.
    if (bPureDelete_p) clear_undo_marks();

    const DWORD dwPos = m_ffdCurrentPosInBy;
    DIR_ENTRY *pStartEntry = m_pDirHeader;
    if (dwPos == 0) {
      TRACE_MSG("-Curent Pos == 0, Begin delete with first dir entry.");
    } else {
      DWORD dwEntryStartPosBytes = 0;
      DIR_ENTRY *pEntry = get_dir_entry(dwPos, &dwEntryStartPosBytes);
      if (pEntry == nullptr) {
        TRACE_ERROR(FFD_INTERNAL_ERROR,
                    "Directory entry with m_ffdCurrentPosInBy not found. -> FFD_INTERNAL_ERROR");
        return FFD_INTERNAL_ERROR;
      }
      if (dwPos - dwEntryStartPosBytes == pEntry->Endpos - pEntry->Startpos) {
        TRACE_MSG("-Current position is on block border. -> begin with next dir entry");
        pStartEntry = pEntry + 1;
      } else {
        TRACE_MSG("-Split block and begin delete with second part.");
        pStartEntry = split_dir_entry(pEntry, dwEntryStartPosBytes, dwPos);
      }
    }

    // Find the last entry to delete; the walk ends at the end of the audio.
    DIR_ENTRY *pLastEntry = nullptr;
    DWORD dwEntryPos = dwPos;
    for (DIR_ENTRY *pEntry = pStartEntry; pEntry->Status != 0; ++pEntry) {
      if (pEntry->Status & DIR_ENTRY_DELETED) continue;
      const DWORD dwLength = pEntry->Endpos - pEntry->Startpos;
      pLastEntry = pEntry;
      if (dwLength > dwBytesToDelete) {
        TRACE_MSG("-Split block -> last block to delete is first part");
        split_dir_entry(pEntry, dwEntryPos, dwEntryPos + dwBytesToDelete);
        dwBytesToDelete = 0;
        break;
      }
      dwEntryPos += dwLength;
      dwBytesToDelete -= dwLength;
      if (dwBytesToDelete == 0) break;
    }
    TRACE_VALUE("dwBytesToDelete", "%lu", dwBytesToDelete);

    const BYTE byDeletedStatus = bPureDelete_p ? (DIR_ENTRY_VALID | DIR_ENTRY_DELETED | DIR_ENTRY_UNDOABLE)
                                               : (DIR_ENTRY_VALID | DIR_ENTRY_DELETED);
    if (pLastEntry != nullptr) {
      for (DIR_ENTRY *pEntry = pStartEntry; pEntry <= pLastEntry; ++pEntry) {
        if (!(pEntry->Status & DIR_ENTRY_DELETED)) pEntry->Status = byDeletedStatus;
      }
      mark_dir_changed(pStartEntry, static_cast<DWORD>(pLastEntry - pStartEntry) + 1);
    }
    // The first entry removed begins where the position stands; the entries
    // in front of it kept what they were.
    set_dir_cursor(pStartEntry, dwPos);
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in delete_data()");
    return ffdError;
  }
  // What the walk found behind the position no longer plays.
  const DWORD dwLengthLeft = m_ffdDataLengthInBy - (ffdLength_p - dwBytesToDelete);
  ascertain_data_length(&dwLengthLeft);
  return FFD_NOERROR;
}
