/*
 * FLUSHER.cpp - the checkpoints off the host's thread: one flushing thread
 * per open dictation, started by its first change that needs a flush and
 * joined by its close. A call that changes the files only notes what is
 * unflushed; about once a period of wall time (the checkpoint interval)
 * the thread flushes the ".DIR" and then the wave file through duplicates
 * of the object's own handles (rule (8a) and rule (8b)). What a failed
 * flush leaves is answered by the next call that changes the files.
 *
 * The object's lock is held by every call that touches the files for its
 * whole run, and by the thread only while it takes its duplicates and
 * records what came of them: the fsyncs run outside it, so that no call
 * waits for one.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include <chrono>
#include <system_error>

#include "INTERNAL.h"
#include "KELWAVE.h"
#include "keltrace.h"

namespace {

// The answer to a flush that failed with dwError_p.
FFD_RESULT kelwave_flush_failure_code(DWORD dwError_p) {
  return dwError_p == ERROR_DISK_FULL || dwError_p == ERROR_HANDLE_DISK_FULL ? FFD_ERR_NOT_ENOUGH_DSPACE
                                                                             : FFD_FILE_IO_ERROR;
}

// A handle to flush a file the object holds open as hOwn_p: for the
// flushing thread a duplicate of its own, on the caller's thread the
// object's handle itself (*pbClose_p false); when the object lost its
// handle, an opening by path. Null with the last error set when none can
// be had. Never traces: the flushing thread calls it.
HANDLE kelwave_handle_to_flush(HANDLE hOwn_p, const char *pszPath_p, bool bDuplicate_p, bool *pbClose_p) {
  *pbClose_p = true;
  if (hOwn_p != nullptr && !bDuplicate_p) {
    *pbClose_p = false;
    return hOwn_p;
  }
  if (hOwn_p != nullptr) {
    HANDLE hCopy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), hOwn_p, GetCurrentProcess(), &hCopy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return nullptr;
    return hCopy;
  }
  HANDLE hFile = CreateFileA(pszPath_p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  return hFile == INVALID_HANDLE_VALUE ? nullptr : hFile;
}

// Flushes (with bFlush_p) and gives back (with bClose_p) a handle of
// kelwave_handle_to_flush; false with the error in *pdwError_p when either
// fails. A null handle has failed already.
bool kelwave_flush_and_close(HANDLE hFile_p, bool bClose_p, bool bFlush_p, DWORD *pdwError_p) {
  if (hFile_p == nullptr) return false;
  bool bFlushed = !bFlush_p || FlushFileBuffers(hFile_p);
  if (!bFlushed) *pdwError_p = GetLastError();
  if (bClose_p && !CloseHandle(hFile_p) && bFlushed) {
    *pdwError_p = GetLastError();
    bFlushed = false;
  }
  return bFlushed;
}

}  // namespace

KELWAVE_CALL_LOCK::KELWAVE_CALL_LOCK(CKelwav &kelwav_p)
    : m_kelwav(kelwav_p), m_bOwns(kelwav_p.m_callOwner.load() != std::this_thread::get_id()) {
  if (!m_bOwns) return;
  m_kelwav.m_flushMutex.lock();
  m_kelwav.m_callOwner.store(std::this_thread::get_id());
}

KELWAVE_CALL_LOCK::~KELWAVE_CALL_LOCK() {
  if (!m_bOwns) return;
  m_kelwav.m_callOwner.store(std::thread::id());
  m_kelwav.m_flushMutex.unlock();
}

HANDLE KELWAVE_file_handle_of_mmio(HMMIO hMmio_p) {
  if (hMmio_p == nullptr) return nullptr;
  MMIOINFO mmioInfo{};
  if (mmioGetInfo(hMmio_p, &mmioInfo, 0) != MMSYSERR_NOERROR) return nullptr;
  return KEL_MMIO_FILE_HANDLE(mmioInfo);
}

void CKelwav::note_unflushed(bool bWave_p, bool bPlainAppend_p) {
  if (m_dwCheckpointMs == 0 || m_bReadOnly) return;
  m_bDirUnflushed = 1;
  if (bWave_p) m_bWaveUnflushed = 1;
  if (m_bFlushRunning && !bPlainAppend_p) m_bEditDuringFlush = 1;
  if (m_bFlushInline) return;  // the reopen after the audio's interval flushes (reopen_and_checkpoint)
  if (!m_flusherThread.joinable()) {
    try {
      m_flusherThread = std::thread([this] { flusher_main(); });
    } catch (const std::system_error &) {
      TRACE_MSG("no flushing thread: checkpoints on the caller's thread");
      m_bFlushInline = 1;
    }
    return;
  }
  if (m_bFlusherIdle) m_flushCv.notify_one();
}

FFD_RESULT CKelwav::take_flush_failure() {
  const FFD_RESULT ffdFailure = m_ffdFlushFailure;
  if (ffdFailure == FFD_NOERROR) return FFD_NOERROR;
  m_ffdFlushFailure = FFD_NOERROR;
  TRACE_ERROR(ffdFailure, "failed flush at the checkpoint");
  return ffdFailure;
}

void CKelwav::wait_until_dir_released() {
  if (!m_bFlushHoldsDir) return;
  // The caller holds the object's lock for its call.
  std::unique_lock<std::mutex> lock(m_flushMutex, std::adopt_lock);
  m_releasedCv.wait(lock, [this] { return m_bFlushHoldsDir == 0; });
  lock.release();
}

void CKelwav::wait_until_wave_released() {
  if (!m_bFlushHoldsWave) return;
  std::unique_lock<std::mutex> lock(m_flushMutex, std::adopt_lock);
  m_releasedCv.wait(lock, [this] { return m_bFlushHoldsWave == 0; });
  lock.release();
}

void CKelwav::stop_flusher() {
  if (!m_flusherThread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(m_flushMutex);
    m_bFlusherStop = 1;
  }
  m_flushCv.notify_one();
  m_flusherThread.join();
}

// The ".DIR" as the calls so far left it, then the wave file with its
// audio and sizes (rule (8b)); a new wave file is flushed once before, so
// that its name never comes without its header (rule (8d)). With
// pLock_p, the lock it holds is given up while the files are flushed.
FFD_RESULT CKelwav::checkpoint_round(std::unique_lock<std::mutex> *pLock_p, DWORD *pdwError_p) {
  const bool bWave = m_bWaveUnflushed || m_bFlushInline;
  const bool bFirstWave = m_bNewFile && !m_bWaveFileFlushed;
  const bool bDirRewritten = m_bDirWrittenAfterLoss != 0;
  // The thread flushes through duplicates, since the calls go on with the
  // object's handles meanwhile; on the caller's thread its own handles do.
  const bool bDuplicate = pLock_p != nullptr;
  bool bCloseDir = true, bCloseWave = true;
  HANDLE hDir = kelwave_handle_to_flush(m_hDirFile, m_szDirFilePath, bDuplicate, &bCloseDir);
  DWORD dwDirError = hDir ? 0 : GetLastError();
  HANDLE hWave = nullptr;
  if (bWave || bFirstWave) {
    // An open HMMIO whose file handle cannot be had is not flushed by path:
    // the opening would be refused by its share mode.
    HANDLE hWaveFile = m_hMmio ? KELWAVE_file_handle_of_mmio(m_hMmio) : nullptr;
    if (m_hMmio == nullptr || hWaveFile != nullptr)
      hWave = kelwave_handle_to_flush(hWaveFile, m_szFilePath, bDuplicate, &bCloseWave);
    else SetLastError(ERROR_INVALID_HANDLE);
  }
  DWORD dwWaveError = hWave || !(bWave || bFirstWave) ? 0 : GetLastError();
  m_bDirUnflushed = m_bWaveUnflushed = 0;
  m_bEditDuringFlush = 0;
  m_bFlushHoldsDir = hDir != nullptr;
  m_bFlushHoldsWave = hWave != nullptr;
  m_bFlushRunning = 1;
  if (pLock_p) pLock_p->unlock();

  bool bFirstOk = true;
  if (bFirstWave) {
    bFirstOk = hWave != nullptr && FlushFileBuffers(hWave);
    if (!bFirstOk && hWave != nullptr) dwWaveError = GetLastError();
  }
  const bool bDirOk = kelwave_flush_and_close(hDir, bCloseDir, true, &dwDirError);
  if (pLock_p) {
    pLock_p->lock();
    m_bFlushHoldsDir = 0;
    m_releasedCv.notify_all();
    pLock_p->unlock();
  } else {
    m_bFlushHoldsDir = 0;
  }
  // A ".DIR" that did not reach the disk leaves the wave file unflushed:
  // flushed alone it would let the ".DIR" lag by every block since.
  bool bWaveOk = false;
  if (hWave != nullptr)
    bWaveOk = kelwave_flush_and_close(hWave, bCloseWave, bDirOk && bWave, &dwWaveError) && bDirOk;

  if (pLock_p) pLock_p->lock();
  m_bFlushHoldsWave = 0;
  m_bFlushRunning = 0;
  FFD_RESULT ffdResult = FFD_NOERROR;
  DWORD dwError = 0;
  if (bFirstWave) {
    if (bFirstOk) {
      m_bWaveFileFlushed = 1;
    } else {
      m_bWaveFlushLost = 1;
      dwError = dwWaveError;
      ffdResult = kelwave_flush_failure_code(dwWaveError);
    }
  }
  if (!bDirOk) {
    m_bDirFlushLost = 1;
    m_bDirWrittenAfterLoss = 0;
    m_bDirUnflushed = 1;
    if (bWave) m_bWaveUnflushed = 1;
    dwError = dwDirError;
    ffdResult = kelwave_flush_failure_code(dwDirError);
  } else {
    // The whole image written since the failed flush is on the disk now.
    if (bDirRewritten && m_bDirWrittenAfterLoss) m_bDirFlushLost = m_bDirWrittenAfterLoss = 0;
    if (bWave && bWaveOk) {
      m_bWaveFileFlushed = 1;
    } else if (bWave) {
      m_bWaveFlushLost = 1;
      m_bWaveUnflushed = 1;
      dwError = dwWaveError;
      ffdResult = kelwave_flush_failure_code(dwWaveError);
    }
  }
  ++m_dwFlushRounds;
  m_releasedCv.notify_all();
  if (pdwError_p) *pdwError_p = dwError;
  return ffdResult;
}

void CKelwav::flusher_main() {
  std::unique_lock<std::mutex> lock(m_flushMutex);
  const auto period = std::chrono::milliseconds(m_dwCheckpointMs);
  bool bAgain = false;
  while (!m_bFlusherStop) {
    if (!bAgain) {
      m_bFlusherIdle = 1;
      m_flushCv.wait(lock, [this] { return m_bFlusherStop || m_bDirUnflushed || m_bWaveUnflushed; });
      m_bFlusherIdle = 0;
      if (m_bFlusherStop) break;
      // What one period brings gathers into one checkpoint: the oldest
      // unflushed change waits at most about a period.
      if (m_flushCv.wait_for(lock, period, [this] { return m_bFlusherStop != 0; })) break;
    }
    const FFD_RESULT ffdRound = checkpoint_round(&lock, nullptr);
    if (ffdRound != FFD_NOERROR && m_ffdFlushFailure == FFD_NOERROR) m_ffdFlushFailure = ffdRound;
    // An edit other than recording on at the end while the files were
    // flushed may have let the wave file's flush cover audio that the
    // ".DIR" flushed before it does not name yet: the ".DIR" goes again at
    // once.
    bAgain = m_bEditDuringFlush && ffdRound == FFD_NOERROR;
  }
}
