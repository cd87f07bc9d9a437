/*
 * dirrules.h - the rules of the edit directory that the driver and kelwav
 * both apply to a directory image: the statuses an entry may have, where
 * the entries end, whether their ranges cover the data chunk once, and
 * whether a close can leave the file in place. They work on the 12-byte
 * entries as the ".DIR" holds them (a status byte, three reserved bytes,
 * then the range [start, end) of the data chunk as two 32-bit
 * little-endian offsets), in plain C++ without platform or driver types,
 * so that the tool can include it too.
 */
#ifndef KEL_DIRRULES_H
#define KEL_DIRRULES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "byteorder.h"

#define KEL_DIR_ENTRY_SIZE 12
// Status bits of an entry; a status of 0 marks the terminator.
#define KEL_DIR_STATUS_VALID 0x01
#define KEL_DIR_STATUS_DELETED 0x02
#define KEL_DIR_STATUS_UNDOABLE 0x08

// The fields of entry i of the entries at pEntries.
inline uint8_t kel_dir_entry_status(const uint8_t *pEntries, size_t i) {
  return pEntries[i * KEL_DIR_ENTRY_SIZE];
}
inline uint32_t kel_dir_entry_start(const uint8_t *pEntries, size_t i) {
  return kel_get_le32(pEntries + i * KEL_DIR_ENTRY_SIZE + 4);
}
inline uint32_t kel_dir_entry_end(const uint8_t *pEntries, size_t i) {
  return kel_get_le32(pEntries + i * KEL_DIR_ENTRY_SIZE + 8);
}

// Whether a status is one the driver writes: live, deleted, or deleted and
// undoable. Anything else, read from a ".DIR" or a stored status, is
// damage.
inline bool kel_dir_status_is_written(uint8_t byStatus) {
  return byStatus == KEL_DIR_STATUS_VALID || byStatus == (KEL_DIR_STATUS_VALID | KEL_DIR_STATUS_DELETED) ||
         byStatus == (KEL_DIR_STATUS_VALID | KEL_DIR_STATUS_DELETED | KEL_DIR_STATUS_UNDOABLE);
}

// What kel_dir_entry_count answers for an image without a terminator.
inline constexpr size_t KEL_DIR_NO_TERMINATOR = static_cast<size_t>(-1);

// The number of entries in front of the terminator of an image of nSize
// bytes: the first slot whose status byte is 0. A short slot at the end of
// the image ends it too, when its status byte lies inside; the entries in
// front are whole. KEL_DIR_NO_TERMINATOR when no slot ends it.
inline size_t kel_dir_entry_count(const uint8_t *pImage, size_t nSize) {
  for (size_t i = 0; i * KEL_DIR_ENTRY_SIZE < nSize; ++i)
    if (pImage[i * KEL_DIR_ENTRY_SIZE] == 0) return i;
  return KEL_DIR_NO_TERMINATOR;
}

// What kel_dir_run_end answers for ranges that are not one run from 0.
inline constexpr int64_t KEL_DIR_NOT_ONE_RUN = -1;

// The end of the one run of bytes from offset 0 that the ranges of the
// nEntries entries cover, in whatever order they play: no byte twice, none
// left out in front of the end. Empty entries take no bytes. Answers
// KEL_DIR_NOT_ONE_RUN when ranges overlap or leave a gap, or one starts
// behind its end. Allocates (std::bad_alloc).
inline int64_t kel_dir_run_end(const uint8_t *pEntries, size_t nEntries) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  ranges.reserve(nEntries);
  for (size_t i = 0; i < nEntries; ++i) {
    const uint32_t nStart = kel_dir_entry_start(pEntries, i), nEnd = kel_dir_entry_end(pEntries, i);
    if (nEnd != nStart) ranges.emplace_back(nStart, nEnd);
  }
  std::sort(ranges.begin(), ranges.end());
  uint32_t nCovered = 0;
  for (const auto &range : ranges) {
    if (range.first != nCovered || range.second < range.first) return KEL_DIR_NOT_ONE_RUN;
    nCovered = range.second;
  }
  return nCovered;
}

// Whether the ranges cover [0, nChunkSize) exactly once. A directory the
// driver wrote always does; a damaged one that merely adds up to the chunk
// size would play or rebuild some audio twice and lose other audio.
inline bool kel_dir_entries_tile(const uint8_t *pEntries, size_t nEntries, uint64_t nChunkSize) {
  return kel_dir_run_end(pEntries, nEntries) == static_cast<int64_t>(nChunkSize);
}

// Why the entries do not let a close leave the file in place.
#define KEL_DIR_RUN_IN_FILE_ORDER 0  // they do, as far as they go
#define KEL_DIR_RUN_HAS_DELETED 1    // an entry is deleted
#define KEL_DIR_RUN_OUT_OF_ORDER 2   // an entry does not start where the one before ends

// The entries read in playback order as one run of the data chunk from 0.
struct KelDirCloseRun {
  int nBreak = KEL_DIR_RUN_IN_FILE_ORDER;
  uint32_t nEnd = 0;           // where the run ends (up to the entry that breaks it)
  uint32_t nAudioEnd = 0;      // where its live audio ends: nEnd, or in front of a partial block
  bool bPartialBlock = false;  // the last entry is the partial block left out
};

// How the entries run for a close. A deleted last entry shorter than a
// block (nBlockAlign, 0 taken as 1) that starts where the audio ends is
// the partial last block an opening leaves out of the audio: when nothing
// was edited since that opening (bEdited false), it does not break the
// run, and the file stays as the program that wrote it left it.
inline KelDirCloseRun kel_dir_close_run(const uint8_t *pEntries, size_t nEntries, uint32_t nBlockAlign,
                                        bool bEdited) {
  KelDirCloseRun run;
  const uint32_t nBlock = nBlockAlign ? nBlockAlign : 1;
  for (size_t i = 0; i < nEntries; ++i) {
    const uint8_t byStatus = kel_dir_entry_status(pEntries, i);
    const uint32_t nStart = kel_dir_entry_start(pEntries, i), nEnd = kel_dir_entry_end(pEntries, i);
    if ((byStatus & KEL_DIR_STATUS_DELETED) && i + 1 == nEntries && !bEdited && nStart == run.nEnd &&
        nEnd >= nStart && nEnd - nStart < nBlock) {
      run.bPartialBlock = true;
      run.nEnd = nEnd;
      return run;
    }
    if (byStatus & KEL_DIR_STATUS_DELETED) {
      run.nBreak = KEL_DIR_RUN_HAS_DELETED;
      return run;
    }
    if (nStart != run.nEnd) {
      run.nBreak = KEL_DIR_RUN_OUT_OF_ORDER;
      return run;
    }
    run.nEnd = run.nAudioEnd = nEnd;
  }
  return run;
}

// Whether a close rebuilds the file: the entries do not run in file order,
// or their run ends short of the data chunk's nDataSize bytes.
inline bool kel_dir_close_rebuilds(const KelDirCloseRun &run, uint64_t nDataSize) {
  return run.nBreak != KEL_DIR_RUN_IN_FILE_ORDER || run.nEnd < nDataSize;
}

#endif
