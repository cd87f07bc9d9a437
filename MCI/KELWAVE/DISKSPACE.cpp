/*
 * DISKSPACE.cpp - disk-space supervision: the free space of the volume, the
 * room a rebuild, the closing chunks or a Save As needs, and the warnings
 * to the host before and after a write.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "KELWAVE.h"

#include "INTERNAL.h"
#include "convert.h"
#include "keltrace.h"

// ==== Free space of a volume ====

DWORD KELWAVE_get_disk_free_space_64(const char *pszName_p, uint64_t *pqwFreeBytes_p) {
  TRACE_ENTER("-----KELWAVE_get_disk_free_space_ex(..)");
  TRACE_PARAM("pszName_p", "%s", pszName_p);
  *pqwFreeBytes_p = 0;
  if (pszName_p == nullptr) return ERROR_INVALID_PARAMETER;

  // The volume is that of the path's drive and folder; the file name and
  // extension are dropped.
  char szDrive[_MAX_DRIVE] = {};
  char szDir[_MAX_DIR] = {};
  char szDirectoryName[_MAX_DIR] = {};
  if (_splitpath_s(pszName_p, szDrive, sizeof szDrive, szDir, sizeof szDir, nullptr, 0, nullptr, 0) != 0) {
    TRACE_ERROR(ERROR_BAD_PATHNAME, "by _splitpath_s() path of the volume");
    return ERROR_BAD_PATHNAME;
  }
  const int nLen = std::snprintf(szDirectoryName, sizeof szDirectoryName, "%s%s", szDrive, szDir);
  if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof szDirectoryName) {
    TRACE_ERROR(ERROR_BAD_PATHNAME, "directory name of the volume too long");
    return ERROR_BAD_PATHNAME;
  }
  TRACE_VALUE("szDirectoryName", "%s", szDirectoryName);

  ULARGE_INTEGER uliFreeBytesAvailable{};
  const UINT uPreviousMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  const BOOL bOk = GetDiskFreeSpaceExA(szDirectoryName, &uliFreeBytesAvailable, nullptr, nullptr);
  const DWORD dwResult = bOk ? 0 : GetLastError();
  SetErrorMode(uPreviousMode);
  if (!bOk) {
    TRACE_ERROR(dwResult, "GetLastError() after GetDiskFreeSpaceEx()");
  } else {
    *pqwFreeBytes_p = uliFreeBytesAvailable.QuadPart;
  }
  TRACE_VALUE("*pdwFreeBytes_p", "%llu", static_cast<unsigned long long>(*pqwFreeBytes_p));
  return dwResult;
}

DWORD KELWAVE_get_disk_free_space_ex(const char *pszName_p, DWORD *pdwFreeBytes_p) {
  uint64_t qwFreeBytes = 0;
  const DWORD dwResult = KELWAVE_get_disk_free_space_64(pszName_p, &qwFreeBytes);
  *pdwFreeBytes_p = kel_saturate<DWORD>(qwFreeBytes);
  return dwResult;
}

// ==== The room the file needs, and the warnings ====

// Reserve kept free on the volume beyond twice the file's own need.
static constexpr DWORD KELWAVE_DISKSPACE_RESERVE = 0xA00000u;

BOOL CKelwav::is_enough_diskspace_left(const char *pszName_p, int nWhatFor_p) {
  TRACE_ENTER("-----CKelwav::is_enough_diskspace_left(..)");
  TRACE_PARAM("pszName_p", "%s", pszName_p);
  TRACE_PARAM("nWhatFor_p", "%d", nWhatFor_p);
  // What asks here (a Save As, a rebuild) writes a copy of the audio: the
  // next check of a write measures afresh.
  m_bFreeBytesKept = 0;
  uint64_t qwFreeBytes = 0;
  const DWORD dwError = KELWAVE_get_disk_free_space_64(pszName_p, &qwFreeBytes);
  if (dwError != 0) {
    TRACE_ERROR(dwError, "by KELWAVE_get_disk_free_space_ex(..)");
    return FALSE;
  }
  // Sums saturate: a need beyond 32 bits never looks small.
  DWORD dwNeededBytes = 0;
  switch (nWhatFor_p) {
    case KELWAVE_DISKSPACE_FOR_REBUILD:
      dwNeededBytes = kel_add_saturated(
          kel_add_saturated(m_ffdDataLengthInBy, get_size_of_chunks(KELWAVE_SIZE_OF_HEADER_CHUNKS)),
          KELWAVE_CLOSING_CHUNKS_SIZE);
      break;
    case KELWAVE_DISKSPACE_FOR_CLOSING_CHUNKS: dwNeededBytes = KELWAVE_CLOSING_CHUNKS_SIZE; break;
    case KELWAVE_DISKSPACE_FOR_SAVE_AS: {
      uint32_t dwFileSize = 0;
      FFDGetDictationFileSize(&dwFileSize);
      dwNeededBytes = kel_add_saturated(dwFileSize, m_dwDirSize);
      break;
    }
    default: break;
  }
  TRACE_VALUE("dwNeededBytes", "%lu", dwNeededBytes);
  TRACE_VALUE("dwFreeBytes", "%llu", static_cast<unsigned long long>(qwFreeBytes));
  return dwNeededBytes <= qwFreeBytes ? TRUE : FALSE;
}

// The basic need of a write of dwBytesToWrite_p (twice the file's own need
// with the directory, plus a fixed reserve) and the end of the warning
// band above it (three times the warning value). Counted in 64 bits: a
// file past 2 GiB needs more than 32 bits can say, and a volume of more
// than 4 GiB free must not look as full as one of 4 GiB.
CKelwav::KELWAVE_SPACE_LIMITS CKelwav::diskspace_limits(DWORD dwBytesToWrite_p) {
  uint32_t dwFileSize = 0;
  FFDGetDictationFileSize(&dwFileSize);
  const uint64_t qwOwnNeed = uint64_t{m_dwDirSize} + dwFileSize + dwBytesToWrite_p;
  KELWAVE_SPACE_LIMITS limits{};
  limits.qwBasicNeed = 2 * qwOwnNeed + KELWAVE_DISKSPACE_RESERVE;
  limits.qwBandEnd = limits.qwBasicNeed + 3 * uint64_t{m_dwDiskspaceWarningBytes};
  return limits;
}

// Room the handle's own writes may take from the volume beyond the audio
// they append: allocation in whole blocks, the file system's own records.
static constexpr DWORD KELWAVE_WRITE_SPACE_SLACK = 1024u * 1024u;

// Whether a check of the free space may go without measuring, because the
// last measurement already tells what this one would find: nothing to send,
// and the warning's mark as the measurement would leave it (which it then
// sets). The volume has lost at most what the handle wrote since then (the
// audio appended, a directory image written anew beside the old one or a
// status copy of it, the slack; a Save As forgets the measurement); when
// even that little less free space lies above the warning band of the need
// now, or inside it with the warning sent but above the basic need, a
// measurement would find the same zone. Near a limit (a warning to send, whose value is a third of the
// exact free space, or the out-of-space message, sent on every check) the
// check measures. Other programs fill or free the volume too: the
// measurement is taken again after about a second of audio in any case, so
// that what the host receives lags at most that behind a measurement per
// check. Never fails.
bool CKelwav::diskspace_check_is_ruled_out(DWORD dwBytesToWrite_p) {
  if (!m_bFreeBytesKept || m_ffdCallbackParams.dwCallback == 0) return false;
  if (m_dwBytesSinceMeasured >= m_ffdSampinfo.nAvgBytesPerSec) return false;  // about a second of audio
  const KELWAVE_SPACE_LIMITS limits = diskspace_limits(dwBytesToWrite_p);
  const uint64_t qwTaken = uint64_t{m_dwBytesSinceMeasured} + 2 * uint64_t{m_dwDirSize} +
                           KELWAVE_WRITE_SPACE_SLACK;
  const uint64_t qwFreeAtLeast = m_qwFreeBytesMeasured > qwTaken ? m_qwFreeBytesMeasured - qwTaken : 0;
  if (qwFreeAtLeast > limits.qwBandEnd) {
    m_bDiskspaceWarningSent = 0;  // above the band: armed, as a measurement would leave it
    return true;
  }
  // In the band (or at its end) with the warning sent: nothing to send
  // until the space falls to the basic need; a rise above the band re-arms
  // the warning at the next measurement.
  return m_bDiskspaceWarningSent != 0 && qwFreeAtLeast > limits.qwBasicNeed &&
         m_qwFreeBytesMeasured <= limits.qwBandEnd;
}

int32_t CKelwav::check_diskspace_send_warning(DWORD dwBytesToWrite_p) {
  TRACE_ENTER("-----CKelwav::check_diskspace_send_warning(.)");
  TRACE_PARAM("dwBytesToWrite_p", "%lu", dwBytesToWrite_p);
  if (m_ffdCallbackParams.dwCallback == 0) {
    m_dwChecksWithoutCallback = kel_add_saturated(m_dwChecksWithoutCallback, 1);
    if (m_dwChecksWithoutCallback == 1)
      TRACE_ERROR(-1, "No callback parameter is existing in check_diskspace_send_warning()");
    return -1;
  }
  uint64_t qwFreeDiskSpaceBytes = 0;
  const DWORD dwError = KELWAVE_get_disk_free_space_64(m_cstrFilepath.c_str(), &qwFreeDiskSpaceBytes);
  if (dwError != 0) {
    m_bFreeBytesKept = 0;
    TRACE_ERROR(dwError, "by KELWAVE_get_disk_free_space_ex(..)");
    TRACE_ERROR(-2, "check_diskspace_send_warning() no free diskspace possible");
    return -2;
  }
  TRACE_VALUE("dwFreeDiskSpaceBytes", "%llu", static_cast<unsigned long long>(qwFreeDiskSpaceBytes));
  m_qwFreeBytesMeasured = qwFreeDiskSpaceBytes;
  m_bFreeBytesKept = 1;
  m_dwBytesSinceMeasured = 0;

  const KELWAVE_SPACE_LIMITS limits = diskspace_limits(dwBytesToWrite_p);
  TRACE_VALUE("dwBasicNeededBytes", "%llu", static_cast<unsigned long long>(limits.qwBasicNeed));
  const DWORD dwWarning = m_dwDiskspaceWarningBytes;
  TRACE_VALUE("dwTotalWarningBytes", "%llu", static_cast<unsigned long long>(3 * uint64_t{dwWarning}));

  HDRVR hDriver = static_cast<HDRVR>(m_ffdCallbackParams.hDriver);
  if (qwFreeDiskSpaceBytes <= limits.qwBasicNeed) {
    TRACE_MSG("Call DriverCallback with FIDM_OUT_OF_DISKSPACE");
    keltrace::write_held();  // the host may keep the call as long as it likes
    if (!DriverCallback(m_ffdCallbackParams.dwCallback, DCB_FUNCTION, hDriver, FIDM_OUT_OF_DISKSPACE,
                        m_ffdCallbackParams.dwUser, dwWarning, 0))
      TRACE_ERROR(0, "by DriverCallback(...) FIDM_OUT_OF_DISKSPACE");
  } else if (qwFreeDiskSpaceBytes < limits.qwBandEnd && m_bDiskspaceWarningSent == 0) {
    const DWORD dwParam1 = kel_saturate<DWORD>((qwFreeDiskSpaceBytes - limits.qwBasicNeed) / 3);
    TRACE_VALUE("(dwFreeDiskSpaceBytes - dwBasicNeededBytes) / 3", "%lu", dwParam1);
    TRACE_MSG("Call DriverCallback with FIDM_DISKSPACE_WARNING");
    keltrace::write_held();
    if (!DriverCallback(m_ffdCallbackParams.dwCallback, DCB_FUNCTION, hDriver, FIDM_DISKSPACE_WARNING,
                        m_ffdCallbackParams.dwUser, dwParam1, 0))
      TRACE_ERROR(0, "by DriverCallback(...) FIDM_DISKSPACE_WARNING");
    m_bDiskspaceWarningSent = 1;
  }
  // Above the band again: the next fall into it warns again.
  if (qwFreeDiskSpaceBytes > limits.qwBandEnd) m_bDiskspaceWarningSent = 0;
  return 0;
}

// The check before a write: the host is warned when the block brings the
// volume into the warning band; the write goes on whatever it answers. The
// block counts as taken from then on, whether its write succeeds or not.
void CKelwav::check_diskspace_before_write(DWORD dwBytesToWrite_p) {
  if (!diskspace_check_is_ruled_out(dwBytesToWrite_p)) {
    const int32_t nDiskResult = check_diskspace_send_warning(dwBytesToWrite_p);
    if (nDiskResult != 0 && (nDiskResult != -1 || m_dwChecksWithoutCallback == 1))
      TRACE_ERROR(nDiskResult, "by check_diskspace_send_warning() before writing");
  }
  m_dwBytesSinceMeasured = kel_add_saturated(m_dwBytesSinceMeasured, dwBytesToWrite_p);
}

// The check after a write, unless the last measurement rules out that it
// sends anything.
void CKelwav::check_diskspace_after_write() {
  if (diskspace_check_is_ruled_out(0)) return;
  const int32_t nDiskResult = check_diskspace_send_warning(0);
  if (nDiskResult != 0 && (nDiskResult != -1 || m_dwChecksWithoutCallback == 1))
    TRACE_ERROR(nDiskResult, "by check_diskspace_send_warning() after writing");
}
