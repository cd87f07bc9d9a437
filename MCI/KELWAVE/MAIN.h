/*
 * MAIN.h - the library entry, the exported function table, the registry of
 * open files and the entry points the table holds.
 */
#ifndef KEL_KELWAVE_MAIN_H
#define KEL_KELWAVE_MAIN_H

#include <list>

#include "KELWAVE.h"
#include "ffd.h"
#include "kelplatform.h"

// The open files, in order of creation. A handle is valid exactly while its
// object is listed here.
extern std::list<CKelwav *> SoundfileList;

// The listed object of this handle, or null.
CKelwav *KELWAVE_get_ckelwav_object(FFD_HANDLE ffdHandle);

extern "C" {

// Zero until DllMain fills it on process attach.
extern FFD_FUNCTION_TABLE FFD_Function_Table;

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

// Entry points, in table slot order.
FFD_RESULT FFDCALL FFDGetCurrentPos(FFD_HANDLE ffdHandle, uint32_t *lpffdPos);
FFD_RESULT FFDCALL FFDGetDictationFileSize(FFD_HANDLE ffdHandle, uint32_t *lpffdSize);
FFD_RESULT FFDCALL FFDGetGranularitySize(FFD_HANDLE ffdHandle, void *lpffdGranuInfo);
FFD_RESULT FFDCALL FFDGetAudioInfo(FFD_HANDLE ffdHandle, void *lpAudioInfo, uint32_t ffdBufferSize);
FFD_RESULT FFDCALL FFDGetSizeOfData(FFD_HANDLE ffdHandle, uint32_t ffdLength,
                                    FFD_READ_HANDLE **lplpffdReadHandle);
FFD_RESULT FFDCALL FFDGetFileName(FFD_HANDLE ffdHandle, char *lpffdBuffer, uint32_t ffdBufferSize);
FFD_RESULT FFDCALL FFDGetFilePath(FFD_HANDLE ffdHandle, char *lpffdBuffer, uint32_t ffdBufferSize);
FFD_RESULT FFDCALL FFDGetSoundDataLength(FFD_HANDLE ffdHandle, uint32_t *lpffdSoundDataLength);
FFD_RESULT FFDCALL FFDSetDiskspaceWarningTime(FFD_HANDLE ffdHandle, uint32_t ffdWarningUnit);
FFD_RESULT FFDCALL FFDSetCallbackAddress(FFD_HANDLE ffdHandle, uint32_t ffdCallbackAddress);
FFD_RESULT FFDCALL FFDAudioSeek(FFD_HANDLE ffdHandle, uint32_t ffdSeekPos, uint32_t *lpffdPosReached);
FFD_RESULT FFDCALL FFDSaveAs(FFD_HANDLE ffdHandle, const char *lpNewName);
FFD_RESULT FFDCALL FFDClose(FFD_HANDLE ffdHandle);
FFD_HANDLE FFDCALL FFDCreateFile(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation,
                                 FFD_OPEN_INFO *lpddiOpenInfo, FFD_CALLBACK_PARAMS ffdCallbackParams,
                                 FFD_RESULT *lpffdError, void *pffdOpenInfoEx);
FFD_RESULT FFDCALL FFDReadData(FFD_HANDLE ffdHandle, FFD_READ_HANDLE *lpcffdReadHandle,
                               uint32_t ffdBufferSize, void *lpffdBuffer);
FFD_RESULT FFDCALL FFDWriteData(FFD_HANDLE ffdHandle, uint32_t ffdMethod, uint32_t ffdBufferSize,
                                const void *lpffdBuffer);
FFD_RESULT FFDCALL FFDDeleteData(FFD_HANDLE ffdHandle, uint32_t ffdLength);
FFD_RESULT FFDCALL FFDUndoLast(FFD_HANDLE ffdHandle);
FFD_RESULT FFDCALL FFDStoreActualFileStatus(FFD_HANDLE ffdHandle);
FFD_RESULT FFDCALL FFDRestoreFileStatus(FFD_HANDLE ffdHandle);
FFD_RESULT FFDCALL FFDGetWfx(FFD_HANDLE ffdHandle, void *lpWfx, uint32_t ffdBufferSize);
FFD_RESULT FFDCALL FFDGetDownloadLength(FFD_HANDLE ffdHandle, uint32_t *lpffdDownloadLen);
FFD_RESULT FFDCALL FFDGetDSSEncrypted(FFD_HANDLE ffdHandle, int32_t *lpffdBool);

}  // extern "C"

#endif
