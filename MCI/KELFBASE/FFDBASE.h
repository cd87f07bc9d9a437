/*
 * FFDBASE.h - the abstract file-format-driver object: one instance per open
 * file. Declares every operation of the host interface as a virtual
 * operation (in the slot order hosts of this driver family rely on) and
 * holds the state every driver of the family shares.
 *
 * Failures inside a file object travel as a thrown FFD_RESULT and are
 * caught once by the public operation; no exception leaves the driver.
 */
#ifndef KEL_FFDBASE_H
#define KEL_FFDBASE_H

#include <cstdint>
#include <string>

#include "ffd.h"
#include "kelplatform.h"

// Sample information shared by the drivers of this family.
struct FFD_SAMPINFO {
  WORD wChannels;
  WORD wBitsPerSample;
  DWORD nAvgBytesPerSec;
  DWORD dwSamplingRate;
  WORD wBlockAlign;
};

// The FFD code of a system error code, by the one table of the family's
// drivers, with the mapping traced; FFD_NOERROR for NO_ERROR.
FFD_RESULT KELFBASE_map_system_error(DWORD dwLastError_p);

// Raise an FFD result code inside a file object.
[[noreturn]] inline void kel_throw(FFD_RESULT code) { throw code; }

class FFDBaseClass {
 public:
  FFDBaseClass();
  ~FFDBaseClass();  // not virtual: objects are destroyed through their concrete class
  FFDBaseClass(const FFDBaseClass &) = delete;
  FFDBaseClass &operator=(const FFDBaseClass &) = delete;

  // Virtual operations, in slot order.
  virtual FFD_RESULT FFDGetDSSEncrypted(int32_t *lpffdBool);                                  // 0
  virtual FFD_RESULT FFDGetCurrentPos(uint32_t *lpffdPos);                                    // 1
  virtual FFD_RESULT FFDGetDictationFileSize(uint32_t *lpffdSize);                            // 2
  virtual FFD_RESULT FFDGetGranularitySize(void *lpffdGranuInfo);                             // 3
  virtual FFD_RESULT FFDGetAudioInfo(void *lpAudioInfo, uint32_t ffdBufferSize);              // 4
  virtual FFD_RESULT FFDGetSizeOfData(uint32_t ffdLength, FFD_READ_HANDLE **lplpReadHandle);  // 5
  virtual FFD_RESULT FFDGetFileName(char *lpffdBuffer, uint32_t ffdBufferSize);               // 6
  virtual FFD_RESULT FFDGetFilePath(char *lpffdBuffer, uint32_t ffdBufferSize);               // 7
  virtual FFD_RESULT FFDGetSoundDataLength(uint32_t *lpffdSoundDataLength);                   // 8
  virtual FFD_RESULT FFDSetDiskspaceWarningTime(uint32_t ffdWarningUnit);                     // 9
  virtual FFD_RESULT FFDSetCallbackAddress(uint32_t ffdCallbackAddress);                      // 10
  virtual FFD_RESULT FFDAudioSeek(uint32_t ffdSeekPos, uint32_t *lpffdPosReached);            // 11
  virtual FFD_RESULT FFDSaveAs(FFD_HANDLE ffdHandle, const char *lpNewName) = 0;              // 12
  virtual FFD_RESULT FFDClose() = 0;                                                          // 13
  virtual FFD_RESULT FFDCreateFile(const char *lpFileName, uint32_t ffdDesiredAccess,         // 14
                                   uint32_t ffdCreation, FFD_OPEN_INFO *lpffdOpenInfo,
                                   FFD_CALLBACK_PARAMS ffdCallbackParams, FFD_RESULT *lpffdError,
                                   void *pffdOpenInfoEx) = 0;
  virtual FFD_RESULT FFDReadData(FFD_READ_HANDLE *lpcffdReadHandle, uint32_t ffdBufferSize,  // 15
                                 void *lpffdBuffer);
  virtual FFD_RESULT FFDWriteData(uint32_t ffdMethod, uint32_t ffdBufferSize,  // 16
                                  const void *lpffdBuffer);
  virtual FFD_RESULT FFDDeleteData(uint32_t ffdLength);                                   // 17
  virtual FFD_RESULT FFDUndoLast();                                                       // 18
  virtual FFD_RESULT FFDStoreActualFileStatus();                                          // 19
  virtual FFD_RESULT FFDRestoreFileStatus();                                              // 20
  virtual FFD_RESULT FFDGetWfx(void *lpWfx, uint32_t ffdBufferSize);                      // 21
  virtual FFD_RESULT FFDGetDownloadLength(uint32_t *lpffdDownloadLen);                    // 22
  virtual FFD_RESULT test_create_file(const char *lpszFilepath_p, DWORD *pdwLastError_p,  // 23
                                      DWORD dwDesiredAccess_p, DWORD dwShareMode_p,
                                      DWORD dwCreationDistribution_p, DWORD dwFlagsAndAttributes_p);
  virtual FFD_RESULT map_last_error_to_FFDError(DWORD dwLastError_p);  // 24

 protected:
  // Data members, in declaration order.
  uint64_t m_ffdCreateTime;
  uint64_t m_ffdModTime;
  std::string m_cstrFilename;
  std::string m_cstrFilepath;
  FFD_SAMPINFO m_ffdSampinfo;
  uint8_t m_bySource;
  uint16_t m_byCodtype;
  uint8_t m_byCodver;
  FFD_CALLBACK_PARAMS m_ffdCallbackParams;
  uint32_t m_ffdCurrentPosInBy;
  uint32_t m_ffdDataLengthInBy;
  uint32_t m_dwDiskspaceWarningBytes;
  uint32_t m_msLength;
  WAVEFORMATEX *m_pWfx;  // WAVEFORMATEX followed by cbSize extra bytes; malloc'ed
};

#endif
