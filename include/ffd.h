/*
 * ffd.h - host interface of the wave dictation file-format driver
 * (DUVUREVI). Usable from C and C++.
 *
 * A host loads the library, looks up the one exported data symbol
 * FFD_Function_Table (FFD_FUNCTION_TABLE_SYMBOL) and calls through its slots.
 * FFDCreateFile returns a handle for one open file; every other entry point
 * takes that handle first and answers FFD_INVALID_HANDLE for one that is not
 * open. The driver takes no locks: calls that create or close a file must
 * not overlap any other call, and calls on one handle must not overlap.
 *
 * The driver itself is built against this header.
 */
#ifndef FFD_H
#define FFD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define FFDCALL __cdecl
#else
#define FFDCALL
#endif

#define FFD_LIBRARY_NAME_WINDOWS "DUVUREVI.DLL"
#define FFD_LIBRARY_NAME_LINUX "DUVUREVI.so"
#define FFD_FUNCTION_TABLE_SYMBOL "FFD_Function_Table"

/* ---- Result codes -------------------------------------------------------- */
typedef uint64_t FFD_RESULT;

#define FFD_NOERROR ((FFD_RESULT)0)
#define FFD_INVALID_PATH ((FFD_RESULT)1)
#define FFD_INVALID_HANDLE ((FFD_RESULT)2)
#define FFD_ERROR_WRITE_PROTECT ((FFD_RESULT)4)
#define FFD_ERROR_ACCESS_DENIED ((FFD_RESULT)5)
#define FFD_ERR_NOT_ENOUGH_DSPACE ((FFD_RESULT)6)
#define FFD_FILE_ALREADY_EXISTS ((FFD_RESULT)7)
#define FFD_INVALID_POSITION ((FFD_RESULT)11)
#define FFD_BUFFER_OVERFLOW ((FFD_RESULT)15)
#define FFD_GRANULARITY_ERROR ((FFD_RESULT)18)
#define FFD_NOT_SUPPORTED ((FFD_RESULT)19)
#define FFD_NOT_UNDOABLE ((FFD_RESULT)22)
#define FFD_FILE_NOT_FOUND ((FFD_RESULT)23)
#define FFD_NOTHING_TO_UNDO ((FFD_RESULT)24)
#define FFD_INVALID_PARAMETER ((FFD_RESULT)25)
#define FFD_INVALID_FORMAT ((FFD_RESULT)26)
#define FFD_ERROR_OUTOFMEMORY ((FFD_RESULT)27)
#define FFD_FILE_IO_ERROR ((FFD_RESULT)29)
#define FFD_DIR_MISMATCH ((FFD_RESULT)31) /* internal only, never returned */
#define FFD_INTERNAL_ERROR ((FFD_RESULT)32)
#define FFD_NO_STORED_FILE_STATUS ((FFD_RESULT)33)
#define FFD_ERROR_READ_ONLY ((FFD_RESULT)34)
#define FFD_INVALID_FORMATTAG ((FFD_RESULT)35)
#define FFD_INVALID_CHANNELS ((FFD_RESULT)36)
#define FFD_INVALID_BITS_PER_SAMPLE ((FFD_RESULT)37)
#define FFD_INVALID_SAMPLES_PER_SEC ((FFD_RESULT)38)
#define FFD_INVALID_BLOCKALIGN ((FFD_RESULT)39)
#define FFD_ERROR_INVALIDFILE ((FFD_RESULT)41)

/* ---- Handles and parameter values ---------------------------------------- */
typedef void *FFD_HANDLE; /* null never names a file */

/* ffdDesiredAccess of FFDCreateFile */
#define FFD_ACCESS_READ 1u
#define FFD_ACCESS_READWRITE 2u
/* ffdCreation of FFDCreateFile */
#define FFD_CREATE_NEW 1u
#define FFD_OPEN_EXISTING 2u
/* ffdMethod of FFDWriteData: 2 overwrites, any other value inserts */
#define FFD_METHOD_INSERT 1u
#define FFD_METHOD_OVERWRITE 2u

/* FFD format codes (wFormatTag of FFD_OPEN_INFO) */
#define FFD_FORMAT_PCM 1u
#define FFD_FORMAT_LPC_BB 2u
#define FFD_FORMAT_CELP 4u
#define FFD_FORMAT_GSM610 8u
#define FFD_FORMAT_IMA_ADPCM 128u
#define FFD_FORMAT_CELP_FB 129u
#define FFD_FORMAT_MPEGLAYER3 130u /* opened only */
#define FFD_FORMAT_131 131u
#define FFD_FORMAT_TRUESPEECH 132u /* opened only */
#define FFD_FORMAT_ALAW 133u
#define FFD_FORMAT_MULAW 134u
#define FFD_FORMAT_135 135u
#define FFD_FORMAT_SPEEX 29272u
#define FFD_FORMAT_29273 29273u /* opened only */

/* ---- Records that cross the interface ------------------------------------ */

/* Requested format of a new file: the layout of the platform's PCM wave
 * format, with an FFD format code in wFormatTag. */
typedef struct FFD_OPEN_INFO {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
} FFD_OPEN_INFO;

/* Where messages to the host go. Passed by value to FFDCreateFile. */
typedef struct FFD_CALLBACK_PARAMS {
  void *hDriver;        /* must not be null; the device handle of every callback */
  uintptr_t dwCallback; /* FFD_CALLBACK function; 0: no callbacks */
  uint32_t dwFlags;     /* kept, never read: callbacks use the function form */
  uint32_t dwReserved;  /* padding */
  uintptr_t dwUser;     /* passed as the user value of every callback */
} FFD_CALLBACK_PARAMS;

/* The read handle: FFDGetSizeOfData hands out its address, FFDReadData takes
 * it back. One per open file; a second FFDGetSizeOfData overwrites it. */
typedef struct FFD_READ_HANDLE {
  uint32_t RealSizeInBytes;  /* granted length; after a read, bytes delivered */
  uint32_t ValidSizeInBytes; /* the same */
  uint32_t RealStartPos;     /* must equal the current position when reading */
  uint32_t RealEndPos;
} FFD_READ_HANDLE;

/* Filled by FFDGetAudioInfo; the reserved bytes are not written. The buffer
 * must hold at least FFD_AUDIO_INFO_MIN_SIZE bytes. */
typedef struct FFD_AUDIO_INFO {
  uint32_t dwReserved0;
  uint16_t wChannels;      /* offset 4 */
  uint16_t wBitsPerSample; /* offset 6 */
  uint32_t dwReserved8;
  uint32_t dwSamplingRate; /* offset 12 */
  uint16_t wBlockAlign;    /* offset 16 */
  uint16_t wReserved18;
  uint8_t bySource; /* offset 20 */
  uint8_t byReserved21;
  uint16_t wCodtype;    /* offset 22: the FFD format code */
  uint8_t byCodver;     /* offset 24 */
  uint8_t byReserved25; /* offset 25: written as 0 */
  uint16_t wReserved26;
} FFD_AUDIO_INFO;
#define FFD_AUDIO_INFO_MIN_SIZE 26u

/* Messages of the disk-space supervision, sent while recording. */
#define FIDM_DISKSPACE_WARNING 1020u /* dwParam1: a third of the free bytes above the need */
#define FIDM_OUT_OF_DISKSPACE 1021u  /* dwParam1: the warning bytes set by the host */

/* The callback (dwCallback of FFD_CALLBACK_PARAMS), called synchronously on
 * the thread that called FFDWriteData. */
typedef void(FFDCALL *FFD_CALLBACK)(void *hDriver, uint32_t uMsg, uintptr_t dwUser, uintptr_t dwParam1,
                                    uintptr_t dwParam2);

/* ---- Entry points, in table slot order ----------------------------------- */
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetCurrentPos)(FFD_HANDLE ffdHandle, uint32_t *lpffdPos);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetDictationFileSize)(FFD_HANDLE ffdHandle, uint32_t *lpffdSize);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetGranularitySize)(FFD_HANDLE ffdHandle, void *lpffdGranuInfo);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetAudioInfo)(FFD_HANDLE ffdHandle, void *lpAudioInfo,
                                                  uint32_t ffdBufferSize);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetSizeOfData)(FFD_HANDLE ffdHandle, uint32_t ffdLength,
                                                   FFD_READ_HANDLE **lplpffdReadHandle);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetFileName)(FFD_HANDLE ffdHandle, char *lpffdBuffer,
                                                 uint32_t ffdBufferSize);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetFilePath)(FFD_HANDLE ffdHandle, char *lpffdBuffer,
                                                 uint32_t ffdBufferSize);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetSoundDataLength)(FFD_HANDLE ffdHandle, uint32_t *lpffdSoundDataLength);
typedef FFD_RESULT(FFDCALL *FFD_PFN_SetDiskspaceWarningTime)(FFD_HANDLE ffdHandle, uint32_t ffdWarningUnit);
/* A 32-bit value. 0 turns callbacks off. On a 64-bit host a value equal to
 * the low 32 bits of the target already stored keeps that full target; any
 * other value is stored widened with zeros. Set a full pointer-sized target
 * through FFD_CALLBACK_PARAMS at creation instead. */
typedef FFD_RESULT(FFDCALL *FFD_PFN_SetCallbackAddress)(FFD_HANDLE ffdHandle, uint32_t ffdCallbackAddress);
typedef FFD_RESULT(FFDCALL *FFD_PFN_AudioSeek)(FFD_HANDLE ffdHandle, uint32_t ffdSeekPos,
                                               uint32_t *lpffdPosReached);
typedef FFD_RESULT(FFDCALL *FFD_PFN_SaveAs)(FFD_HANDLE ffdHandle, const char *lpNewName);
/* Releases the handle whatever the answer; a close cannot be repeated. 0 when
 * the file is finished, or when the volume lacked the room to finish it
 * (to rebuild it in playback order, or to append its closing chunks): the
 * edits are then kept in the file's edit directory, "<name>.DIR" beside it,
 * and the next opening for writing and close finish the file. A host tells
 * the two apart by that file: it is gone after a finished close. Any other
 * failure to finish (a write, a flush or an opening refused by the system)
 * answers its error code and likewise keeps the edit directory. */
typedef FFD_RESULT(FFDCALL *FFD_PFN_Close)(FFD_HANDLE ffdHandle);
typedef FFD_HANDLE(FFDCALL *FFD_PFN_CreateFile)(
    const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation, FFD_OPEN_INFO *lpddiOpenInfo,
    FFD_CALLBACK_PARAMS ffdCallbackParams, FFD_RESULT *lpffdError, void *pffdOpenInfoEx);
typedef FFD_RESULT(FFDCALL *FFD_PFN_ReadData)(FFD_HANDLE ffdHandle, FFD_READ_HANDLE *lpcffdReadHandle,
                                              uint32_t ffdBufferSize, void *lpffdBuffer);
typedef FFD_RESULT(FFDCALL *FFD_PFN_WriteData)(FFD_HANDLE ffdHandle, uint32_t ffdMethod,
                                               uint32_t ffdBufferSize, const void *lpffdBuffer);
typedef FFD_RESULT(FFDCALL *FFD_PFN_DeleteData)(FFD_HANDLE ffdHandle, uint32_t ffdLength);
typedef FFD_RESULT(FFDCALL *FFD_PFN_UndoLast)(FFD_HANDLE ffdHandle);
typedef FFD_RESULT(FFDCALL *FFD_PFN_StoreActualFileStatus)(FFD_HANDLE ffdHandle);
typedef FFD_RESULT(FFDCALL *FFD_PFN_RestoreFileStatus)(FFD_HANDLE ffdHandle);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetWfx)(FFD_HANDLE ffdHandle, void *lpWfx, uint32_t ffdBufferSize);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetDownloadLength)(FFD_HANDLE ffdHandle, uint32_t *lpffdDownloadLen);
typedef FFD_RESULT(FFDCALL *FFD_PFN_GetDSSEncrypted)(FFD_HANDLE ffdHandle, int32_t *lpffdBool);

/* The exported table: 24 pointer-sized slots; slot 22 is null. */
typedef struct FFD_FUNCTION_TABLE {
  FFD_PFN_GetCurrentPos FFDGetCurrentPos;                     /* 0 */
  FFD_PFN_GetDictationFileSize FFDGetDictationFileSize;       /* 1 */
  FFD_PFN_GetGranularitySize FFDGetGranularitySize;           /* 2 */
  FFD_PFN_GetAudioInfo FFDGetAudioInfo;                       /* 3 */
  FFD_PFN_GetSizeOfData FFDGetSizeOfData;                     /* 4 */
  FFD_PFN_GetFileName FFDGetFileName;                         /* 5 */
  FFD_PFN_GetFilePath FFDGetFilePath;                         /* 6 */
  FFD_PFN_GetSoundDataLength FFDGetSoundDataLength;           /* 7 */
  FFD_PFN_SetDiskspaceWarningTime FFDSetDiskspaceWarningTime; /* 8 */
  FFD_PFN_SetCallbackAddress FFDSetCallbackAddress;           /* 9 */
  FFD_PFN_AudioSeek FFDAudioSeek;                             /* 10 */
  FFD_PFN_SaveAs FFDSaveAs;                                   /* 11 */
  FFD_PFN_Close FFDClose;                                     /* 12 */
  FFD_PFN_CreateFile FFDCreateFile;                           /* 13 */
  FFD_PFN_ReadData FFDReadData;                               /* 14 */
  FFD_PFN_WriteData FFDWriteData;                             /* 15 */
  FFD_PFN_DeleteData FFDDeleteData;                           /* 16 */
  FFD_PFN_UndoLast FFDUndoLast;                               /* 17 */
  FFD_PFN_StoreActualFileStatus FFDStoreActualFileStatus;     /* 18 */
  FFD_PFN_RestoreFileStatus FFDRestoreFileStatus;             /* 19 */
  FFD_PFN_GetWfx FFDGetWfx;                                   /* 20 */
  FFD_PFN_GetDownloadLength FFDGetDownloadLength;             /* 21 */
  void *Reserved22;                                           /* 22: null */
  FFD_PFN_GetDSSEncrypted FFDGetDSSEncrypted;                 /* 23 */
} FFD_FUNCTION_TABLE;

#define FFD_FUNCTION_TABLE_SLOTS 24

/* ---- Layout checks --------------------------------------------------------- */
#if defined(__cplusplus)
#define FFD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define FFD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
FFD_STATIC_ASSERT(sizeof(FFD_RESULT) == 8, "FFD_RESULT is 64 bits");
FFD_STATIC_ASSERT(sizeof(FFD_OPEN_INFO) == 16, "FFD_OPEN_INFO is 16 bytes");
FFD_STATIC_ASSERT(offsetof(FFD_OPEN_INFO, nSamplesPerSec) == 4, "FFD_OPEN_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_OPEN_INFO, nAvgBytesPerSec) == 8, "FFD_OPEN_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_OPEN_INFO, nBlockAlign) == 12, "FFD_OPEN_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_OPEN_INFO, wBitsPerSample) == 14, "FFD_OPEN_INFO layout");
FFD_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(FFD_CALLBACK_PARAMS) == 32,
                  "FFD_CALLBACK_PARAMS is 32 bytes");
FFD_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(FFD_CALLBACK_PARAMS, dwCallback) == 8,
                  "FFD_CALLBACK_PARAMS layout");
FFD_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(FFD_CALLBACK_PARAMS, dwFlags) == 16,
                  "FFD_CALLBACK_PARAMS layout");
FFD_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(FFD_CALLBACK_PARAMS, dwUser) == 24,
                  "FFD_CALLBACK_PARAMS layout");
FFD_STATIC_ASSERT(sizeof(FFD_READ_HANDLE) == 16, "FFD_READ_HANDLE is four 32-bit fields");
FFD_STATIC_ASSERT(offsetof(FFD_AUDIO_INFO, wChannels) == 4, "FFD_AUDIO_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_AUDIO_INFO, wBitsPerSample) == 6, "FFD_AUDIO_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_AUDIO_INFO, dwSamplingRate) == 12, "FFD_AUDIO_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_AUDIO_INFO, wBlockAlign) == 16, "FFD_AUDIO_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_AUDIO_INFO, bySource) == 20, "FFD_AUDIO_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_AUDIO_INFO, wCodtype) == 22, "FFD_AUDIO_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_AUDIO_INFO, byCodver) == 24, "FFD_AUDIO_INFO layout");
FFD_STATIC_ASSERT(offsetof(FFD_AUDIO_INFO, byReserved25) == 25, "FFD_AUDIO_INFO layout");
FFD_STATIC_ASSERT(sizeof(FFD_FUNCTION_TABLE) == FFD_FUNCTION_TABLE_SLOTS * sizeof(void *),
                  "the table is 24 pointer-sized slots");
FFD_STATIC_ASSERT(offsetof(FFD_FUNCTION_TABLE, FFDCreateFile) == 13 * sizeof(void *),
                  "FFDCreateFile is slot 13");
FFD_STATIC_ASSERT(offsetof(FFD_FUNCTION_TABLE, Reserved22) == 22 * sizeof(void *), "slot 22 is reserved");
FFD_STATIC_ASSERT(offsetof(FFD_FUNCTION_TABLE, FFDGetDSSEncrypted) == 23 * sizeof(void *),
                  "FFDGetDSSEncrypted is slot 23");

#ifdef __cplusplus
}
#endif

#endif /* FFD_H */
