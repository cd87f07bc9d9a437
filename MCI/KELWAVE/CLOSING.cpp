/*
 * CLOSING.cpp - closing of the dictation file object: the closing work, the
 * rebuild into a fresh file, the cut behind the data chunk, and the
 * finishing at the next opening of a rebuild a crash interrupted. The
 * order of the steps keeps the rules in CRASHSAFETY.md.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include <algorithm>
#include <new>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "INTERNAL.h"
#include "byteorder.h"
#include "dirrules.h"
#include "KELWAVE.h"
#include "convert.h"
#include "keltrace.h"
#include "sidefiles.h"

// ==== Closing ====

FFD_RESULT CKelwav::final_closing_work() {
  TRACE_ENTER("-----CKelwav::final_closing_work()");
  FFD_RESULT ffdResult = FFD_NOERROR;
  // false: the directory file stays for the next opening (rule (4c)); a
  // close in place that could not write its closing chunks still lets it
  // go (rule (4b)).
  bool bDirectoryDone = true;

  if (!m_bReadOnly) {
    log_member_variables();
    log_dir_entries("Log at begin final_closing_work()");
    if (!m_bNewFile) remove_rebuild_copies(false);  // copies of a dictation that was there before

    // The fact chunk is brought up to date only on a file that stays: a
    // rebuilt file gets its own, and one that cannot be finished stays as it
    // was. A wave file handle lost by an earlier failure is had again first.
    int nKindOfClose = 0;
    try {
      reopen_lost_wave_file("by mmioOpen() reopen before close");
      // Nothing by the name (the cut, the rebuild's delete and rename)
      // touches a file another program renamed over the dictation.
      ffdResult = check_wave_file_identity("wave file replaced under its name before close", true);
      if (ffdResult == FFD_NOERROR) ffdResult = get_kind_of_close(&nKindOfClose);
    } catch (FFD_RESULT ffdError) {
      ffdResult = ffdError;
    }
    if (ffdResult != FFD_NOERROR) {
      TRACE_ERROR(ffdResult, "by get_kind_of_close(.)");
      bDirectoryDone = false;
    } else if (nKindOfClose == KELWAVE_CLOSE_NO_REBUILD) {
      // Rule (4a): in place, and the directory file only after (rule (4b)). A step that
      // fails, or too little room for the closing chunks, keeps the
      // directory file, so that the next opening finishes the file.
      FFD_RESULT ffdInPlace = m_bModified ? update_fact_chunk(m_hMmio) : FFD_NOERROR;
      DWORD dwAudioEnd = 0;
      bool bFinished = false;
      if (m_bDataWritten || m_bNewFile) {
        // The chunks go over what lies behind the data chunk (the room kept
        // for them), and only then is the rest cut.
        if (holds_room_for_closing_chunks() ||
            is_enough_diskspace_left(m_cstrFilepath.c_str(), KELWAVE_DISKSPACE_FOR_CLOSING_CHUNKS)) {
          if (ffdInPlace == FFD_NOERROR) ffdInPlace = append_disp_and_list_chunk(m_hMmio);
          if (ffdInPlace == FFD_NOERROR) ffdInPlace = cut_file_behind_data_chunk(true);
        } else {
          TRACE_ERROR(0, "Not enough diskspace for appending chunks");
          ffdInPlace = FFD_ERR_NOT_ENOUGH_DSPACE;
        }
      } else if (is_left_unfinished(&dwAudioEnd) || m_bNewDirFile == 0) {
        // A directory file taken over at the opening: the session that
        // wrote it did not finish its close, whatever its sizes say.
        bFinished = true;
        if (holds_room_for_closing_chunks() ||
            is_enough_diskspace_left(m_cstrFilepath.c_str(), KELWAVE_DISKSPACE_FOR_CLOSING_CHUNKS)) {
          const FFD_RESULT ffdFinish = finish_unfinished_file(dwAudioEnd);
          if (ffdFinish != FFD_NOERROR) TRACE_ERROR(ffdFinish, "by finish_unfinished_file(.)");
          if (ffdInPlace == FFD_NOERROR) ffdInPlace = ffdFinish;
        } else {
          TRACE_ERROR(0, "Not enough diskspace for appending chunks");
          ffdInPlace = FFD_ERR_NOT_ENOUGH_DSPACE;
        }
      }
      // Rule (8c): the directory and then what the close wrote reach the
      // disk before the directory file goes, so that one brought back by a
      // power cut matches; if they cannot, the directory file stays.
      if (ffdInPlace == FFD_NOERROR && m_dwCheckpointMs != 0 &&
          (m_bModified || m_bDataWritten || m_bNewFile || bFinished)) {
        if (close_wave_file_handle() != MMSYSERR_NOERROR) {
          TRACE_MSG("by mmioClose(..) before the flush at close");
          ffdInPlace = FFD_FILE_IO_ERROR;
        }
        m_hMmio = nullptr;
        if (ffdInPlace == FFD_NOERROR &&
            (!make_dir_file_durable() || !KELWAVE_make_file_durable(m_szFilePath))) {
          TRACE_ERROR(GetLastError(), "by KELWAVE_make_file_durable(m_szFilePath) at close");
          ffdInPlace = FFD_FILE_IO_ERROR;
        }
      }
      if (ffdInPlace != FFD_NOERROR) {
        TRACE_ERROR(ffdInPlace, "close in place not finished, DIR file kept");
        ffdResult = ffdInPlace;
        bDirectoryDone = false;
      }
    } else {
      ffdResult = rebuild_and_close_wav_file();
      if (ffdResult != FFD_NOERROR) {
        TRACE_ERROR(ffdResult, "by rebuild_and_close_wav_file()");
        bDirectoryDone = false;
        if (m_hMmio) keep_own_chunks_in_place();  // the dictation is as it was
      }
    }
  }

  close_dir_memory_mapping();
  if (bDirectoryDone) {
    ffdResult = delete_directory_file();
    if (ffdResult != FFD_NOERROR) TRACE_ERROR(ffdResult, "by delete_directory_file()");
    // Rule (6c) and rule (6d): the dictation is closed; any copy a rebuild
    // left beside it holds nothing it lacks.
    if (ffdResult == FFD_NOERROR && !m_bReadOnly && !m_bNewFile) remove_rebuild_copies(true);
  }

  // Everything the object holds goes, whatever the result so far.
  if (m_hMmio) {
    if (close_wave_file_handle() != MMSYSERR_NOERROR) TRACE_MSG("by mmioClose(..) Current Wave file");
    else m_hMmio = nullptr;
  }
  std::free(m_pWfx);
  m_pWfx = nullptr;
  close_status_file();
  release_stored_chunks();
  return ffdResult;
}

FFD_RESULT CKelwav::get_kind_of_close(int *pnKindOfClose_p) {
  TRACE_ENTER("-----CKelwav::get_kind_of_close(.)");
  // The rule kelwav applies too (dirrules.h): the entries run in file
  // order from 0, but for the partial last block an opening left out of
  // the audio when nothing was edited since.
  const KelDirCloseRun run = kel_dir_close_run(reinterpret_cast<const uint8_t *>(m_pDirHeader),
                                               count_dir_entries(), m_ffdSampinfo.wBlockAlign,
                                               m_bModified || m_bDataWritten);
  const DWORD dwLastEndpos = run.nEnd;
  *pnKindOfClose_p = KELWAVE_CLOSE_NO_REBUILD;
  if (run.bPartialBlock) TRACE_MSG("-Only a partial last block left out, nothing edited: no rebuild.");
  if (run.nBreak == KEL_DIR_RUN_HAS_DELETED) {
    TRACE_MSG("pDirEntry->Status & DIR_ENTRY_DELETED -> KELWAVE_CLOSE_REBUILD");
    *pnKindOfClose_p = KELWAVE_CLOSE_REBUILD;
  } else if (run.nBreak == KEL_DIR_RUN_OUT_OF_ORDER) {
    TRACE_MSG("pDirEntry->Startpos != pDirLast->Endpos -> KELWAVE_CLOSE_REBUILD");
    *pnKindOfClose_p = KELWAVE_CLOSE_REBUILD;
  }

  if (*pnKindOfClose_p == KELWAVE_CLOSE_NO_REBUILD) {
    MMCKINFO mmckRiff{};
    MMCKINFO mmckData{};
    const FFD_RESULT ffdData = find_data_chunk(m_hMmio, &mmckRiff, &mmckData);
    if (ffdData != FFD_NOERROR) return ffdData;
    TRACE_VALUE("pDirLast->Endpos", "%lu", dwLastEndpos);
    TRACE_VALUE("mmckData.cksize", "%lu", mmckData.cksize);
    if (kel_dir_close_rebuilds(run, mmckData.cksize)) {
      TRACE_MSG("pDirLast->Endpos <= mmckData.cksize -> KELWAVE_CLOSE_REBUILD");
      *pnKindOfClose_p = KELWAVE_CLOSE_REBUILD;
    }
  }
  // Another program removed the dictation from its name while it was open
  // (advisory share modes cannot stop it): the audio lives on only in the
  // open file, and a close in place would let it go with it. The rebuild
  // writes it to the name again.
  if (*pnKindOfClose_p == KELWAVE_CLOSE_NO_REBUILD &&
      GetFileAttributesA(m_szFilePath) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
    TRACE_MSG("-Wave file gone from its name -> KELWAVE_CLOSE_REBUILD");
    *pnKindOfClose_p = KELWAVE_CLOSE_REBUILD;
  }
  // A flush of the wave file failed while recording: the kernel may have
  // dropped what it covered, and only a copy written anew and flushed has
  // those bytes on the disk again.
  if (*pnKindOfClose_p == KELWAVE_CLOSE_NO_REBUILD && m_bWaveFlushLost) {
    TRACE_MSG("-A flush of the wave file failed -> KELWAVE_CLOSE_REBUILD");
    *pnKindOfClose_p = KELWAVE_CLOSE_REBUILD;
  }
  TRACE_VALUE("*pnKindOfClose_p", "%d", *pnKindOfClose_p);
  return FFD_NOERROR;
}

// Reads the 32-bit size field of a chunk record as it stands in the file
// (the records the descent gives are fitted to the file's end).
static bool kelwave_read_stored_size(HMMIO hMmio_p, const MMCKINFO &mmck_p, DWORD *pdwSize_p) {
  if (mmck_p.dwDataOffset < sizeof *pdwSize_p) return false;
  return mmioSeek(hMmio_p, static_cast<LONG>(mmck_p.dwDataOffset - sizeof *pdwSize_p), SEEK_SET) != -1 &&
         mmioRead(hMmio_p, reinterpret_cast<HPSTR>(pdwSize_p), sizeof *pdwSize_p) == sizeof *pdwSize_p;
}

bool CKelwav::is_left_unfinished(DWORD *pdwAudioEnd_p) {
  TRACE_ENTER("-----CKelwav::is_left_unfinished(.)");
  // In a close without rebuild the live entries run on from 0; a deleted
  // entry can only be the partial last block that opening left out.
  const KelDirCloseRun run = kel_dir_close_run(reinterpret_cast<const uint8_t *>(m_pDirHeader),
                                               count_dir_entries(), m_ffdSampinfo.wBlockAlign,
                                               m_bModified || m_bDataWritten);
  const DWORD dwAudioEnd = run.nAudioEnd;
  const bool bPartialBlock = run.nEnd > run.nAudioEnd;
  *pdwAudioEnd_p = dwAudioEnd;

  MMCKINFO mmckRiff{};
  MMCKINFO mmckData{};
  if (find_data_chunk(m_hMmio, &mmckRiff, &mmckData) != FFD_NOERROR) return false;
  DWORD dwStoredData = 0, dwStoredRiff = 0;
  uint64_t qwEof = 0;
  if (!KELWAVE_file_end(m_hMmio, m_szFilePath, &qwEof) ||
      !kelwave_read_stored_size(m_hMmio, mmckData, &dwStoredData) ||
      !kelwave_read_stored_size(m_hMmio, mmckRiff, &dwStoredRiff))
    return false;
  TRACE_VALUE("dwAudioEnd", "%lu", dwAudioEnd);
  TRACE_VALUE("dwStoredData", "%lu", dwStoredData);
  TRACE_VALUE("dwStoredRiff", "%lu", dwStoredRiff);
  // A RIFF size short of the file is left alone: what lies behind it is no
  // part of the audio, nor for peers.
  const bool bSizesPastTheFile = dwStoredData != mmckData.cksize ||
                                 static_cast<uint64_t>(dwStoredRiff) + 8 > qwEof;
  if (!bPartialBlock && !bSizesPastTheFile) return false;
  TRACE_MSG("-Left unfinished by its writer: finished as after a recording.");
  return true;
}

FFD_RESULT CKelwav::finish_unfinished_file(DWORD dwAudioEnd_p) {
  TRACE_ENTER("-----CKelwav::finish_unfinished_file(.)");
  TRACE_PARAM("dwAudioEnd_p", "%lu", dwAudioEnd_p);
  // Rule (4d): the fact, the data chunk's size, the cut, the closing chunks.
  const FFD_RESULT ffdFact = update_fact_chunk(m_hMmio);
  if (ffdFact != FFD_NOERROR) TRACE_ERROR(ffdFact, "by update_fact_chunk(.)");
  MMCKINFO mmckRiff{};
  MMCKINFO mmckData{};
  const FFD_RESULT ffdData = find_data_chunk(m_hMmio, &mmckRiff, &mmckData);
  if (ffdData != FFD_NOERROR) return ffdData;
  // The record gets the size as it stands in the file, so that the ascent
  // writes the new one: some implementations write only a size that they
  // see change, and the descent's record holds the size fitted to the file.
  DWORD dwStoredData = 0;
  const uint64_t qwAudioEnd = static_cast<uint64_t>(mmckData.dwDataOffset) + dwAudioEnd_p;
  if (!within_mmio(qwAudioEnd, dwAudioEnd_p & 1u)) {
    // Past the services' reach: the pad byte and the size as the ascent
    // writes them.
    TRACE_MSG("-End of the audio past the multimedia offsets.");
    const BYTE byPad = 0;
    BYTE abySize[4] = {};
    kel_put_le32(abySize, dwAudioEnd_p);
    const KELWAVE_FAR_PIECE aPieces[] = {
        {qwAudioEnd, &byPad, dwAudioEnd_p & 1u},
        {mmckData.dwDataOffset - 4u, abySize, sizeof abySize},
    };
    const FFD_RESULT ffdFar = write_wave_file_far(aPieces, sizeof aPieces / sizeof aPieces[0]);
    if (ffdFar != FFD_NOERROR) return ffdFar;
  } else if (!kelwave_read_stored_size(m_hMmio, mmckData, &dwStoredData) ||
             mmioSeek(m_hMmio, static_cast<LONG>(mmckData.dwDataOffset + dwAudioEnd_p), SEEK_SET) == -1) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() to the end of the audio");
    return FFD_FILE_IO_ERROR;
  } else {
    mmckData.cksize = dwStoredData;
    mmckData.dwFlags |= MMIO_DIRTY;
    const MMRESULT mmAscend = mmioAscend(m_hMmio, &mmckData, 0);
    if (mmAscend != MMSYSERR_NOERROR) {
      TRACE_ERROR(mmAscend, "by mmioAscend() out of data chunk");
      return FFD_FILE_IO_ERROR;
    }
  }
  const FFD_RESULT ffdChunks = append_disp_and_list_chunk(m_hMmio);
  if (ffdChunks != FFD_NOERROR) return ffdChunks;
  return cut_file_behind_data_chunk(true);
}

// A rebuild that failed leaves the dictation pending with its ".DIR"; the
// chunks of its own that a recording landed on are written in the room kept
// for them (rule (1d)), behind its data chunk, where the next opening finds
// them again. Failures are only traced: the directory file stays anyway.
void CKelwav::keep_own_chunks_in_place() {
  TRACE_ENTER("-----CKelwav::keep_own_chunks_in_place()");
  if (m_dwLISTSize == 0 && m_dwCueSize == 0 && m_vecBackChunks.empty()) return;
  if (!m_bDataWritten || !holds_room_for_closing_chunks()) return;
  FFD_RESULT ffdResult = append_disp_and_list_chunk(m_hMmio);
  if (ffdResult == FFD_NOERROR) ffdResult = cut_file_behind_data_chunk(true);
  if (ffdResult != FFD_NOERROR) TRACE_ERROR(ffdResult, "by keep_own_chunks_in_place()");
}

// The three file steps of a rebuild (rule (5b)), one try each for the retry
// loop: the wave file is deleted with kelwave_delete_file_try; then its
// directory file with KELWAVE_delete_dir_file_try, since the directory file
// belongs to the deleted wave file and one that is already gone must not
// keep the rebuilt file from its name; then the copy is renamed with
// kelwave_rename_file_try.
// A wave file that another program already removed counts as deleted.
static BOOL kelwave_delete_file_try(const char *pszPath_p, const char *) {
  TRACE_VALUE("deleting file", "%s", pszPath_p);
  return DeleteFileA(pszPath_p) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// The rename writes through (rule (7)): it returns once the folder holds the
// new name and no longer the deleted dictation and ".DIR" on the disk, so
// that a power cut after the close never brings the old file back. A rename
// that was done but could not be flushed is not tried again: the name is in
// place, only its durability is in doubt.
static BOOL kelwave_rename_file_try(const char *pszPath_p, const char *pszNewPath_p) {
  TRACE_VALUE("renaming file", "%s", pszPath_p);
  if (MoveFileExA(pszPath_p, pszNewPath_p, MOVEFILE_WRITE_THROUGH)) return TRUE;
  const DWORD dwError = GetLastError();
  if (GetFileAttributesA(pszPath_p) == INVALID_FILE_ATTRIBUTES &&
      GetFileAttributesA(pszNewPath_p) != INVALID_FILE_ATTRIBUTES) {
    TRACE_ERROR(dwError, "GetLastError() after MoveFileEx() renamed but not flushed");
    return TRUE;
  }
  SetLastError(dwError);
  return FALSE;
}

// The rebuild's temporary file: the wave file's path, "_", a fresh UUID and
// ".recovery". Throws when no UUID can be had or the path would not fit.
static void kelwave_make_recovery_path(const char *pszFilePath_p, char *pszTempFilePath_p, size_t nSize_p) {
  const FFD_RESULT ffdResult =
      KELWAVE_format_unique_name(pszFilePath_p, KEL_RECOVERY_SUFFIX, pszTempFilePath_p, nSize_p);
  if (ffdResult == FFD_NOERROR) return;
  if (ffdResult == FFD_FILE_IO_ERROR) TRACE_ERROR(ffdResult, "by UuidCreate() -> FFD_FILE_IO_ERROR");
  else if (ffdResult == FFD_ERROR_OUTOFMEMORY)
    TRACE_ERROR(ffdResult, "by UuidToStringA() -> FFD_ERROR_OUTOFMEMORY");
  else TRACE_ERROR(ffdResult, "path of the recovery file too long -> FFD_INVALID_PATH");
  kel_throw(ffdResult);
}

FFD_RESULT CKelwav::rebuild_and_close_wav_file() {
  TRACE_ENTER("-----CKelwav::rebuild_and_close_wav_file()");
  char szTempFilePath[MAX_PATH] = {};
  HMMIO hMmioNew = nullptr;
  bool bTempFileMade = false;
  bool bOriginalDeleted = false;
  FFD_RESULT ffdResult = FFD_NOERROR;

  try {
    if (!is_enough_diskspace_left(m_cstrFilepath.c_str(), KELWAVE_DISKSPACE_FOR_REBUILD)) {
      TRACE_ERROR(FFD_ERR_NOT_ENOUGH_DSPACE, "FFD_ERR_NOT_ENOUGH_DSPACE for Rebuild");
      kel_throw(FFD_ERR_NOT_ENOUGH_DSPACE);
    }
    kelwave_make_recovery_path(m_szFilePath, szTempFilePath, sizeof szTempFilePath);
    TRACE_VALUE("szTempFilePath", "%s", szTempFilePath);

    // The copy is made first as a new file with the original's permissions,
    // which it keeps when it takes the original's name.
    HANDLE hTemplate = KELWAVE_open_template(m_szFilePath);
    HANDLE hCopy = CreateFileA(szTempFilePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, hTemplate);
    const DWORD dwCopyError = GetLastError();
    if (hTemplate && !CloseHandle(hTemplate))
      TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(template)");
    if (hCopy == INVALID_HANDLE_VALUE) {
      TRACE_ERROR(dwCopyError, "GetLastError() after CreateFile() szTempFilePath -> FFD_FILE_IO_ERROR");
      kel_throw(KELWAVE_kernel_error(dwCopyError));
    }
    bTempFileMade = true;
    if (!CloseHandle(hCopy)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(hCopy)");
    hMmioNew =
        create_new_wave_file(szTempFilePath, MMIO_CREATE | MMIO_READWRITE | MMIO_EXCLUSIVE | MMIO_ALLOCBUF);
    reorganize_wave_file(hMmioNew, szTempFilePath);
    const FFD_RESULT ffdFact = update_fact_chunk(hMmioNew);
    if (ffdFact != FFD_NOERROR) {
      TRACE_ERROR(ffdFact, "by update_fact_chunk(.)");
      ffdResult = ffdFact;
    }
    const FFD_RESULT ffdChunks = append_disp_and_list_chunk(hMmioNew);
    if (ffdChunks != FFD_NOERROR) TRACE_ERROR(ffdChunks, "by append_disp_and_list_chunk(.)");
    if (mmioClose(hMmioNew, 0) != MMSYSERR_NOERROR) TRACE_MSG("by mmioClose(..) Tmp Wave file");
    hMmioNew = nullptr;

    // The original goes only once its replacement is whole and on the disk:
    // from here on a crash leaves a complete copy that the next opening of
    // the dictation puts in its place (rule (5a) and rule (6a)).
    if (!KELWAVE_make_file_durable(szTempFilePath)) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by KELWAVE_make_file_durable(szTempFilePath) -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    if (!KELWAVE_is_complete_wave_file(szTempFilePath)) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "rebuilt file incomplete -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }

    if (close_wave_file_handle() != MMSYSERR_NOERROR) TRACE_MSG("by mmioClose(..) Current Wave file");
    else m_hMmio = nullptr;

    // A complete copy now lies beside the original: it stays when the
    // original cannot be deleted (rule (5c)).
    bTempFileMade = false;
    if (KELWAVE_retry_file_operation(&kelwave_delete_file_try, m_szFilePath, nullptr,
                                     "delete original file try failed in rebuild_and_close_dss_file",
                                     "delete original file failed in rebuild_and_close_dss_file") !=
        FFD_NOERROR)
      kel_throw(FFD_FILE_IO_ERROR);
    bOriginalDeleted = true;

    close_dir_memory_mapping();
    if (KELWAVE_retry_file_operation(&KELWAVE_delete_dir_file_try, m_szDirFilePath, nullptr,
                                     "delete original DIR file try failed in rebuild_and_close_dss_file",
                                     "delete original DIR failed in rebuild_and_close_dss_file") !=
        FFD_NOERROR)
      kel_throw(FFD_FILE_IO_ERROR);

    if (KELWAVE_retry_file_operation(&kelwave_rename_file_try, szTempFilePath, m_szFilePath,
                                     "rename file try failed in rebuild_and_close_dss_file",
                                     "rename file failed in rebuild_and_close_dss_file") != FFD_NOERROR)
      kel_throw(FFD_FILE_IO_ERROR);
  } catch (FFD_RESULT ffdError) {
    TRACE_ERROR(ffdError, "catched in rebuild_file()");
    if (hMmioNew && mmioClose(hMmioNew, 0) != MMSYSERR_NOERROR) TRACE_MSG("by mmioClose(..) Tmp Wave file");
    // An unfinished copy is of no use to anybody; the original still holds
    // the audio.
    if (bTempFileMade && !bOriginalDeleted && !DeleteFileA(szTempFilePath))
      TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile(szTempFilePath)");
    return ffdError;
  }
  return ffdResult;
}

void CKelwav::reorganize_wave_file(HMMIO &hMmioNew_p, const char *pszNewPath_p) {
  TRACE_ENTER("-----CKelwav::reorganize_wave_file(.)");
  TRACE_PARAM("hMmioNew_p", "%p", hMmioNew_p);
  m_bCopyClosedFar = 0;

  MMCKINFO mmckRiffNew{};
  MMCKINFO mmckDataNew{};
  MMRESULT mmResult = KELWAVE_descend_into_wanted_chunk(hMmioNew_p, KELWAVE_CHUNK_DATA, &mmckRiffNew,
                                                        &mmckDataNew, m_bEncrypted, 0);
  if (mmResult != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmResult, "by KELWAVE_descend_into_wanted_chunk() DATA chunk new file");
    KELWAVE_map_mmio_to_ffd_error_and_throw(mmResult);
  }
  MMCKINFO mmckRiffOld{};
  MMCKINFO mmckDataOld{};
  const FFD_RESULT ffdData = find_data_chunk(m_hMmio, &mmckRiffOld, &mmckDataOld);
  if (ffdData != FFD_NOERROR) kel_throw(ffdData);

  const DWORD dwStartOfDataChunk = mmckDataOld.dwDataOffset;
  TRACE_VALUE("dwStartOfDataChunk", "%lu", dwStartOfDataChunk);
  int64_t lCurrentPos = dwStartOfDataChunk;
  uint64_t qwLive = 0;
  bool bOutside = false;
  const DWORD dwEntries = count_dir_entries();
  for (DWORD i = 0; i < dwEntries; ++i) {
    const DIR_ENTRY &dirEntry = m_pDirHeader[i];
    if (dirEntry.Status & DIR_ENTRY_DELETED) continue;
    if (dirEntry.Startpos > dirEntry.Endpos || dirEntry.Endpos > mmckDataOld.cksize) bOutside = true;
    else qwLive += dirEntry.Endpos - dirEntry.Startpos;
  }
  if (!within_mmio(static_cast<uint64_t>(dwStartOfDataChunk) + mmckDataOld.cksize, 0) ||
      !within_mmio(static_cast<uint64_t>(mmckDataNew.dwDataOffset) + qwLive + 1, closing_chunks_room())) {
    if (bOutside) {
      TRACE_ERROR(FFD_FILE_IO_ERROR, "directory entry outside the data chunk -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    copy_far_in_playback_order(hMmioNew_p, pszNewPath_p, mmckRiffNew, mmckDataNew, dwStartOfDataChunk);
    return;
  }

  // Large pieces make few system calls; the original 4096 bytes serve when
  // the large buffer cannot be had, so that a short memory fails no rebuild
  // that worked before.
  LONG lBufferSize = static_cast<LONG>(m_ioPolicy.dwCopyBufferSize);
  char *pcBuffer = static_cast<char *>(std::malloc(static_cast<size_t>(lBufferSize)));
  if (pcBuffer == nullptr && lBufferSize != KELWAVE_TRANSFER_BUFFER_SIZE) {
    lBufferSize = KELWAVE_TRANSFER_BUFFER_SIZE;
    pcBuffer = static_cast<char *>(std::malloc(KELWAVE_TRANSFER_BUFFER_SIZE));
  }
  if (pcBuffer == nullptr) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "by malloc(KELWAVE_TRANSFER_BUFFER_SIZE) -> FFD_ERROR_OUTOFMEMORY");
    kel_throw(FFD_ERROR_OUTOFMEMORY);
  }
  const DWORD dwCount = count_dir_entries();
  for (DWORD i = 0; i < dwCount; ++i) {
    const DIR_ENTRY &dirEntry = m_pDirHeader[i];
    if (dirEntry.Status & DIR_ENTRY_DELETED) continue;
    // A range outside the data chunk cannot be copied; the directory was
    // checked at opening, so this is a fault of the image.
    if (dirEntry.Startpos > dirEntry.Endpos || dirEntry.Endpos > mmckDataOld.cksize) {
      std::free(pcBuffer);
      TRACE_ERROR(FFD_FILE_IO_ERROR, "directory entry outside the data chunk -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    const int64_t lWantedPos = static_cast<int64_t>(dwStartOfDataChunk) + dirEntry.Startpos - lCurrentPos;
    TRACE_VALUE("lCurrentPos", "%ld", lCurrentPos);
    TRACE_VALUE("pDirEntry->Startpos", "%lu", dirEntry.Startpos);
    TRACE_VALUE("lWantedPos", "%ld", lWantedPos);
    if (!kel_fits<LONG>(lWantedPos) ||
        (lWantedPos != 0 && mmioSeek(m_hMmio, static_cast<LONG>(lWantedPos), SEEK_CUR) == -1)) {
      std::free(pcBuffer);
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioSeek() to lWantedPos -> FFD_FILE_IO_ERROR");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    const DWORD dwBytesToTransfer = dirEntry.Endpos - dirEntry.Startpos;
    TRACE_VALUE("lBytesToTransfer", "%lu", dwBytesToTransfer);
    if (!kel_fits<LONG>(dwBytesToTransfer) ||
        KELWAVE_transfer_wave_data(m_hMmio, hMmioNew_p, static_cast<LONG>(dwBytesToTransfer), pcBuffer,
                                   lBufferSize) != FFD_NOERROR) {
      std::free(pcBuffer);
      TRACE_ERROR(FFD_FILE_IO_ERROR, "by KELWAVE_transfer_wave_data(...)");
      kel_throw(FFD_FILE_IO_ERROR);
    }
    lCurrentPos = static_cast<int64_t>(dwStartOfDataChunk) + dirEntry.Endpos;
  }
  std::free(pcBuffer);

  if (mmioAscend(m_hMmio, &mmckDataOld, 0) != MMSYSERR_NOERROR)
    TRACE_MSG("by mmioAscend() out of data chunk old file");
  if (mmioAscend(m_hMmio, &mmckRiffOld, 0) != MMSYSERR_NOERROR)
    TRACE_MSG("by mmioAscend() out of RIFF chunk old file");
  mmckDataNew.dwFlags |= MMIO_DIRTY;
  if (mmioAscend(hMmioNew_p, &mmckDataNew, 0) != MMSYSERR_NOERROR)
    TRACE_MSG("by mmioAscend() out of data chunk new file");
  mmckRiffNew.dwFlags |= MMIO_DIRTY;
  if (mmioAscend(hMmioNew_p, &mmckRiffNew, 0) != MMSYSERR_NOERROR)
    TRACE_MSG("by mmioAscend() out of RIFF chunk new file");
}

void CKelwav::copy_far_in_playback_order(HMMIO &hMmioNew_p, const char *pszNewPath_p,
                                         const MMCKINFO &mmckRiffNew_p, const MMCKINFO &mmckDataNew_p,
                                         DWORD dwStartOfDataChunk_p) {
  TRACE_MSG("-Copy past the multimedia offsets: written through the kernel.");
  // The skeleton reaches the file; the copy's own handle shares nothing, as
  // the multimedia one did.
  const MMRESULT mmClose = mmioClose(hMmioNew_p, 0);
  hMmioNew_p = nullptr;
  if (mmClose != MMSYSERR_NOERROR) {
    TRACE_ERROR(mmClose, "by mmioClose() new wave file before the copy past the multimedia offsets");
    kel_throw(FFD_FILE_IO_ERROR);
  }
  HANDLE hCopy = CreateFileA(pszNewPath_p, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hCopy == INVALID_HANDLE_VALUE) {
    const DWORD dwError = GetLastError();
    TRACE_ERROR(dwError, "GetLastError() after CreateFile() copy past the multimedia offsets");
    kel_throw(KELWAVE_kernel_error(dwError));
  }
  FFD_RESULT ffdResult = FFD_NOERROR;
  try {
    std::vector<BYTE> vecBuffer(m_ioPolicy.dwCopyBufferSize ? m_ioPolicy.dwCopyBufferSize
                                                            : KELWAVE_TRANSFER_BUFFER_SIZE);
    uint64_t qwOut = mmckDataNew_p.dwDataOffset;
    const DWORD dwCount = count_dir_entries();
    for (DWORD i = 0; i < dwCount && ffdResult == FFD_NOERROR; ++i) {
      const DIR_ENTRY &dirEntry = m_pDirHeader[i];
      if (dirEntry.Status & DIR_ENTRY_DELETED) continue;
      for (DWORD dwAt = dirEntry.Startpos; dwAt < dirEntry.Endpos && ffdResult == FFD_NOERROR;) {
        const DWORD dwPiece = std::min<DWORD>(dirEntry.Endpos - dwAt, static_cast<DWORD>(vecBuffer.size()));
        DWORD dwRead = 0;
        // The directory promised these bytes: a copy that comes up short
        // would replace the dictation by less audio than it has.
        if (!read_wave_file_at(static_cast<uint64_t>(dwStartOfDataChunk_p) + dwAt, vecBuffer.data(), dwPiece,
                               &dwRead) ||
            dwRead != dwPiece) {
          TRACE_ERROR(FFD_FILE_IO_ERROR, "by ReadFile() from source wave file -> FFD_FILE_IO_ERROR");
          ffdResult = FFD_FILE_IO_ERROR;
        } else if (!KELWAVE_write_at(hCopy, qwOut, vecBuffer.data(), dwPiece)) {
          TRACE_ERROR(GetLastError(), "by WriteFile() into dest wave file -> FFD_FILE_IO_ERROR");
          ffdResult = FFD_FILE_IO_ERROR;
        }
        dwAt += dwPiece;
        qwOut += dwPiece;
      }
    }
    const DWORD dwDataSize = static_cast<DWORD>(qwOut - mmckDataNew_p.dwDataOffset);
    const BYTE byPad = 0;
    if (ffdResult == FFD_NOERROR && (dwDataSize & 1u) && KELWAVE_write_at(hCopy, qwOut, &byPad, 1)) ++qwOut;
    const std::vector<BYTE> vecChunks = ffdResult == FFD_NOERROR ? closing_chunks_bytes(true)
                                                                 : std::vector<BYTE>();
    BYTE abyDataSize[4] = {};
    BYTE abyRiffSize[4] = {};
    kel_put_le32(abyDataSize, dwDataSize);
    kel_put_le32(abyRiffSize, static_cast<uint32_t>(qwOut + vecChunks.size() - mmckRiffNew_p.dwDataOffset));
    if (ffdResult == FFD_NOERROR &&
        (qwOut + vecChunks.size() > KELWAVE_MAX_FILE_OFFSET + 1 ||
         !KELWAVE_write_at(hCopy, qwOut, vecChunks.data(), static_cast<DWORD>(vecChunks.size())) ||
         !KELWAVE_write_at(hCopy, mmckDataNew_p.dwDataOffset - 4u, abyDataSize, sizeof abyDataSize) ||
         !KELWAVE_write_at(hCopy, mmckRiffNew_p.dwDataOffset - 4u, abyRiffSize, sizeof abyRiffSize))) {
      TRACE_ERROR(GetLastError(), "by WriteFile() closing chunks and sizes of the copy -> FFD_FILE_IO_ERROR");
      ffdResult = FFD_FILE_IO_ERROR;
    }
  } catch (const std::bad_alloc &) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "no copy buffer -> FFD_ERROR_OUTOFMEMORY");
    ffdResult = FFD_ERROR_OUTOFMEMORY;
  } catch (FFD_RESULT ffdError) {
    ffdResult = ffdError;
  }
  if (!CloseHandle(hCopy)) {
    TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() copy past the multimedia offsets");
    if (ffdResult == FFD_NOERROR) ffdResult = FFD_FILE_IO_ERROR;
  }
  if (ffdResult != FFD_NOERROR) kel_throw(ffdResult);
  m_bCopyClosedFar = 1;
  // The fact chunk is written through the multimedia services, as for any copy.
  MMIOINFO mmioInfo{};
  hMmioNew_p = mmioOpenA(const_cast<char *>(pszNewPath_p), &mmioInfo, MMIO_READWRITE | MMIO_EXCLUSIVE);
  if (hMmioNew_p == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() copy past the multimedia offsets");
    kel_throw(FFD_FILE_IO_ERROR);
  }
}

// Audio appended to a file closed before lands over its old closing chunks;
// whatever is left of them (or of the room kept for the new ones) behind the
// new closing chunks is cut off, so that the file ends with its RIFF chunk.
FFD_RESULT CKelwav::cut_file_behind_data_chunk(bool bBehindRiff_p) {
  TRACE_ENTER("-----CKelwav::cut_file_behind_data_chunk()");
  MMCKINFO mmckRiff{};
  MMCKINFO mmckData{};
  const FFD_RESULT ffdData = find_data_chunk(m_hMmio, &mmckRiff, &mmckData);
  if (ffdData != FFD_NOERROR) return ffdData;
  const uint64_t qwDataEnd =
      bBehindRiff_p ? static_cast<uint64_t>(mmckRiff.dwDataOffset) + mmckRiff.cksize + (mmckRiff.cksize & 1u)
                    : static_cast<uint64_t>(mmckData.dwDataOffset) + mmckData.cksize + (mmckData.cksize & 1u);
  uint64_t qwEof = 0;
  if (!wave_file_end(&qwEof)) return FFD_FILE_IO_ERROR;
  TRACE_VALUE("qwDataEnd", "%lu", static_cast<DWORD>(qwDataEnd));
  TRACE_VALUE("lEof", "%ld", static_cast<DWORD>(qwEof));
  if (qwEof <= qwDataEnd) return FFD_NOERROR;

  TRACE_MSG("-Cut the remains of earlier closing chunks behind the data chunk.");
  if (close_wave_file_handle() != MMSYSERR_NOERROR) {
    TRACE_ERROR(FFD_FILE_IO_ERROR, "by mmioClose(..) before cutting");
    return FFD_FILE_IO_ERROR;
  }
  m_hMmio = nullptr;
  FFD_RESULT ffdResult = FFD_NOERROR;
  HANDLE hFile = CreateFileA(m_szFilePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  KELWAVE_FILE_IDENTITY identity{};
  if (hFile == INVALID_HANDLE_VALUE) {
    const DWORD dwKernelError = GetLastError();
    TRACE_ERROR(dwKernelError, "GetLastError() after CreateFile() to cut");
    ffdResult = KELWAVE_kernel_error(dwKernelError);
  } else if (KELWAVE_identity_of_handle(hFile, &identity) != FFD_NOERROR || !(identity == m_waveFileId)) {
    TRACE_ERROR(FFD_FILE_IO_ERROR,
                "another file under the name of the wave file: not cut -> FFD_FILE_IO_ERROR");
    ffdResult = FFD_FILE_IO_ERROR;
    if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() file not cut");
  } else {
    LONG lHigh = static_cast<LONG>(qwDataEnd >> 32);
    if (SetFilePointer(hFile, static_cast<LONG>(static_cast<DWORD>(qwDataEnd)), &lHigh, FILE_BEGIN) !=
            static_cast<DWORD>(qwDataEnd) ||
        !SetEndOfFile(hFile)) {
      TRACE_ERROR(GetLastError(), "GetLastError() after SetEndOfFile()");
      ffdResult = FFD_FILE_IO_ERROR;
    }
    if (!CloseHandle(hFile)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle() cut file");
  }
  MMIOINFO mmioInfo{};
  m_hMmio = mmioOpenA(m_szFilePath, &mmioInfo, MMIO_READWRITE | MMIO_DENYWRITE);
  if (m_hMmio == nullptr) {
    TRACE_ERROR(mmioInfo.wErrorRet, "by mmioOpen() reopen after cut");
    ffdResult = FFD_FILE_IO_ERROR;
  } else if (check_wave_file_identity("by mmioOpen() reopen after cut") != FFD_NOERROR) {
    ffdResult = FFD_FILE_IO_ERROR;
  }
  return ffdResult;
}

// What a scan of a dictation's copies found.
enum class KelwaveCopyScan { NoPattern, NoneFound, Scanned };

// Calls visit_p(pszCandidate, findData) for every file in the folder of the
// wave file pszWavePath_p whose name is that of one of its copies
// ("<name>_<UUID>.recovery"). NoPattern when the path has no name or the
// pattern would not fit, NoneFound when no file has the pattern's name.
template <typename Visit>
static KelwaveCopyScan kelwave_scan_recovery_copies(const char *pszWavePath_p, Visit visit_p) {
  KELWAVE_PATH_PARTS parts;
  if (!parts.split(pszWavePath_p) || parts.szName[0] == '\0') return KelwaveCopyScan::NoPattern;
  char szFileName[_MAX_FNAME + _MAX_EXT] = {};
  char szPattern[MAX_PATH] = {};
  std::snprintf(szFileName, sizeof szFileName, "%s%s", parts.szName, parts.szExt);
  const int nPattern = std::snprintf(szPattern, sizeof szPattern, "%s_*" KEL_RECOVERY_SUFFIX, pszWavePath_p);
  if (nPattern < 0 || static_cast<size_t>(nPattern) >= sizeof szPattern) return KelwaveCopyScan::NoPattern;
  WIN32_FIND_DATAA findData{};
  HANDLE hFind = FindFirstFileA(szPattern, &findData);
  if (hFind == INVALID_HANDLE_VALUE) return KelwaveCopyScan::NoneFound;
  do {
    if (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!kel_is_recovery_name_of(findData.cFileName, szFileName)) continue;
    char szCandidate[MAX_PATH] = {};
    const int nLen = std::snprintf(szCandidate, sizeof szCandidate, "%s%s%s", parts.szDrive, parts.szDir,
                                   findData.cFileName);
    if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof szCandidate) continue;
    visit_p(szCandidate, findData);
  } while (FindNextFileA(hFind, &findData));
  if (!FindClose(hFind)) TRACE_ERROR(GetLastError(), "GetLastError() after FindClose()");
  return KelwaveCopyScan::Scanned;
}

// Copies of this dictation that an interrupted rebuild left incomplete beside
// it: they hold nothing the dictation and its ".DIR" do not (rule (5a)), and
// never become whole (rule (6c)). Only names of the copy's form go, and only copies that
// are not complete wave files, unless bComplete_p: after a successful close
// a complete copy (one whose original could not be deleted) is stale too,
// and would otherwise come back under the name once the dictation is gone
// (rule (6d)).
void CKelwav::remove_rebuild_copies(bool bComplete_p) {
  TRACE_ENTER("-----CKelwav::remove_rebuild_copies(.)");
  kelwave_scan_recovery_copies(
      m_szFilePath, [bComplete_p](const char *pszCandidate_p, const WIN32_FIND_DATAA &) {
        if (KELWAVE_is_complete_wave_file(pszCandidate_p)) {
          if (!bComplete_p) return;
          TRACE_VALUE("removing stale complete recovery file", "%s", pszCandidate_p);
          if (!DeleteFileA(pszCandidate_p))
            TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile(stale copy)");
          return;
        }
        TRACE_VALUE("removing incomplete recovery file", "%s", pszCandidate_p);
        if (!DeleteFileA(pszCandidate_p))
          TRACE_ERROR(GetLastError(), "GetLastError() after DeleteFile(incomplete copy)");
      });
}

FFD_RESULT CKelwav::complete_interrupted_rebuild(const char *lpFileName_p) {
  TRACE_ENTER("-----CKelwav::complete_interrupted_rebuild(.)");
  TRACE_PARAM("lpFileName_p", "%s", lpFileName_p ? lpFileName_p : "");
  if (lpFileName_p == nullptr || lpFileName_p[0] == '\0') return FFD_NOERROR;

  // Rule (6a). Only a dictation that is missing can have been interrupted
  // between the deletion of its wave file and the renaming of its rebuilt
  // copy.
  // The existence test does not tell a missing file from one it cannot
  // see (nor does every implementation fill in its error); the kernel's
  // answer for the file itself decides, since what follows deletes the
  // directory file.
  if (KELWAVE_mmio_file_exists(lpFileName_p, nullptr)) return FFD_NOERROR;
  HANDLE hProbe = CreateFileA(lpFileName_p, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hProbe != INVALID_HANDLE_VALUE) {
    if (!CloseHandle(hProbe)) TRACE_ERROR(GetLastError(), "GetLastError() after CloseHandle(..)");
    return FFD_NOERROR;
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return FFD_NOERROR;

  char szDirFilePath[MAX_PATH] = {};
  if (!kel_format_dir_file_path(szDirFilePath, sizeof szDirFilePath, lpFileName_p)) return FFD_NOERROR;

  // Of several complete copies the one written last holds the latest edits;
  // an incomplete one was interrupted before its original was touched.
  char szBest[MAX_PATH] = {};
  uint64_t qwBestTime = 0;
  const KelwaveCopyScan scan = kelwave_scan_recovery_copies(
      lpFileName_p, [&](const char *pszCandidate_p, const WIN32_FIND_DATAA &findData_p) {
        TRACE_VALUE("recovery candidate", "%s", pszCandidate_p);
        if (!KELWAVE_is_complete_wave_file(pszCandidate_p)) return;
        const uint64_t qwTime = (static_cast<uint64_t>(findData_p.ftLastWriteTime.dwHighDateTime) << 32) |
                                findData_p.ftLastWriteTime.dwLowDateTime;
        if (szBest[0] == '\0' || qwTime > qwBestTime) {
          std::strcpy(szBest, pszCandidate_p);
          qwBestTime = qwTime;
        }
      });
  if (scan == KelwaveCopyScan::NoPattern) return FFD_NOERROR;
  if (scan == KelwaveCopyScan::NoneFound) {
    TRACE_MSG("no recovery file beside the missing dictation");
    return FFD_NOERROR;
  }
  if (szBest[0] == '\0') {
    TRACE_MSG("no complete recovery file beside the missing dictation");
    return FFD_NOERROR;
  }

  // The directory file describes the deleted original, not the rebuilt
  // copy: it goes first, so that no crash can leave the copy beside it
  // (rule (6b)).
  TRACE_VALUE("finishing interrupted rebuild with", "%s", szBest);
  FFD_RESULT ffdResult =
      KELWAVE_retry_file_operation(&KELWAVE_delete_dir_file_try, szDirFilePath, nullptr,
                                   "delete DIR file try failed in complete_interrupted_rebuild",
                                   "delete DIR file failed in complete_interrupted_rebuild");
  if (ffdResult == FFD_NOERROR) {
    ffdResult = KELWAVE_retry_file_operation(&kelwave_rename_file_try, szBest, lpFileName_p,
                                             "rename file try failed in complete_interrupted_rebuild",
                                             "rename file failed in complete_interrupted_rebuild");
  }
  if (ffdResult != FFD_NOERROR) TRACE_ERROR(ffdResult, "catched in complete_interrupted_rebuild()");
  return ffdResult;
}
