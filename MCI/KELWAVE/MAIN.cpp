/*
 * MAIN.cpp - the library entry, the exported function table, the registry
 * of open files and the thin entry points: each checks its handle, forwards
 * to the file object's operation of the same name and traces the outcome.
 */
#define KEL_TRACE_MODULE KEL_MODULE_WAVE

#include "MAIN.h"

#include <new>

#include "keltrace.h"

// Hands a host opaque handles to open sound files and routes each later call on a handle to the
// object behind it. FFDCreateFile builds a CKelwav, lets it open the file and lists it only on
// success; the handle is simply that object's address. Calls on a handle search the list first, so
// a value that is not listed is rejected before anything is dereferenced. FFDClose takes the
// object off the list, closes it and deletes it, which ends the handle's life. DllMain has to run
// before the function table is used, since it stores the addresses there.
std::list<CKelwav *> SoundfileList;

extern "C" {
// C linkage keeps the table's name free of C++ decoration, so a host can look it up by its plain
// name.
FFD_FUNCTION_TABLE FFD_Function_Table = {};
}

// ==== Registry ====

CKelwav *KELWAVE_get_ckelwav_object(FFD_HANDLE ffdHandle) {
  // Walks the list from the oldest open file to the newest and compares addresses only. A stale or
  // made-up handle is therefore never followed as a pointer; it just fails to match. The cost
  // grows with the number of open files, and a lookup happens on each call.
  TRACE_ENTER("-----KELWAVE_get_ckelwav_object(.)");
  for (CKelwav *pKelwav : SoundfileList) {
    if (static_cast<FFD_HANDLE>(pKelwav) == ffdHandle) return pKelwav;
  }
  // The trace takes a 32-bit number, so in a 64-bit build only the lower half of the handle shows
  // up here.
  TRACE_ERROR(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ffdHandle)), " not found in SoundfileList");
  return nullptr;
}

namespace {

// Steps 2 to 4 of every entry point that takes a handle: look it up, call
// the operation on the listed object, trace a failure with its text.
template <class Call>
FFD_RESULT forward_to_object(FFD_HANDLE ffdHandle, const char *pszFailText_p, Call call_p) {
  // The lookup comes before call_p because the operation runs on the returned object; an unlisted
  // handle may point to memory already freed by FFDClose.
  CKelwav *pKelwav = KELWAVE_get_ckelwav_object(ffdHandle);
  if (pKelwav == nullptr) {
    TRACE_ERROR(FFD_INVALID_HANDLE, "FFD_INVALID_HANDLE from KELWAVE_get_ckelwav_object()");
    // On this path call_p does not run, so the caller's output variables and buffers keep whatever
    // they held before.
    return FFD_INVALID_HANDLE;
  }
  // The object's code goes back to the host unchanged; the text is used for the trace alone and
  // has no effect on the result.
  const FFD_RESULT ffdResult = call_p(pKelwav);
  if (ffdResult != FFD_NOERROR) TRACE_ERROR(ffdResult, pszFailText_p);
  return ffdResult;
}

// Destroys a file object and frees its memory. Every object here is exactly
// a CKelwav, created by FFDCreateFile; the class has no virtual destructor
// by design, so the deletion goes through the concrete type.
void destroy_object(CKelwav *pKelwav_p) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
  // The static type decides which destructor runs. Listing an object of a class derived from
  // CKelwav would make this delete undefined behaviour, so such a class would need a virtual
  // destructor first.
  delete pKelwav_p;
#pragma GCC diagnostic pop
}

}  // namespace

// ==== Entry points ====

// Each holds the trace for its call (TRACE_CALL): the lines of a call are
// written together, and all of them before it returns, so a host killed
// between calls loses none.

extern "C" {

// The pattern shared by the forwarding entry points: arguments are traced before the handle is
// checked, so a rejected call still leaves its arguments in the trace. lpffdPos is not examined
// here; judging it is left to the object.
FFD_RESULT FFDCALL FFDGetCurrentPos(FFD_HANDLE ffdHandle, uint32_t *lpffdPos) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetCurrentPos(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  // The lambda captures by reference, which holds because forward_to_object runs it before
  // returning and does not keep it.
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetCurrentPos()",
                           [&](CKelwav *p) { return p->FFDGetCurrentPos(lpffdPos); });
}

FFD_RESULT FFDCALL FFDGetDictationFileSize(FFD_HANDLE ffdHandle, uint32_t *lpffdSize) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetDictationFileSize(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetDictationFileSize()",
                           [&](CKelwav *p) { return p->FFDGetDictationFileSize(lpffdSize); });
}

// The target is an untyped pointer and comes without a size, so this layer cannot check that the
// caller's buffer is large enough.
FFD_RESULT FFDCALL FFDGetGranularitySize(FFD_HANDLE ffdHandle, void *lpffdGranuInfo) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetGranularitySize(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpffdGranuInfo", "%p", lpffdGranuInfo);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetGranularitySize()",
                           [&](CKelwav *p) { return p->FFDGetGranularitySize(lpffdGranuInfo); });
}

// Buffer and size are passed on as a pair without a check here; what happens with a buffer that is
// too small is decided in the object.
FFD_RESULT FFDCALL FFDGetAudioInfo(FFD_HANDLE ffdHandle, void *lpAudioInfo, uint32_t ffdBufferSize) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetAudioInfo(...)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpAudioInfo", "%p", lpAudioInfo);
  TRACE_PARAM("ffdBufferSize", "%ld", ffdBufferSize);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetAudioInfo()",
                           [&](CKelwav *p) { return p->FFDGetAudioInfo(lpAudioInfo, ffdBufferSize); });
}

// The caller passes the address of a read handle pointer. FFDReadData takes a pointer of that same
// FFD_READ_HANDLE type as its second argument.
FFD_RESULT FFDCALL FFDGetSizeOfData(FFD_HANDLE ffdHandle, uint32_t ffdLength,
                                    FFD_READ_HANDLE **lplpffdReadHandle) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetSizeOfData(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("ffdLength", "%lu", ffdLength);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetSizeOfData()",
                           [&](CKelwav *p) { return p->FFDGetSizeOfData(ffdLength, lplpffdReadHandle); });
}

// Differs from FFDGetFilePath only in the object's operation it reaches; both take the same buffer
// and size pair.
FFD_RESULT FFDCALL FFDGetFileName(FFD_HANDLE ffdHandle, char *lpffdBuffer, uint32_t ffdBufferSize) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetFileName(...)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpffdBuffer", "%p", lpffdBuffer);
  TRACE_PARAM("ffdBufferSize", "%ld", ffdBufferSize);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetFileName()",
                           [&](CKelwav *p) { return p->FFDGetFileName(lpffdBuffer, ffdBufferSize); });
}

FFD_RESULT FFDCALL FFDGetFilePath(FFD_HANDLE ffdHandle, char *lpffdBuffer, uint32_t ffdBufferSize) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetFilePath(...)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpffdBuffer", "%p", lpffdBuffer);
  TRACE_PARAM("ffdBufferSize", "%ld", ffdBufferSize);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetFilePath()",
                           [&](CKelwav *p) { return p->FFDGetFilePath(lpffdBuffer, ffdBufferSize); });
}

FFD_RESULT FFDCALL FFDGetSoundDataLength(FFD_HANDLE ffdHandle, uint32_t *lpffdSoundDataLength) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetSoundDataLength(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpffdSoundDataLength", "%p", lpffdSoundDataLength);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetSoundDataLength()",
                           [&](CKelwav *p) { return p->FFDGetSoundDataLength(lpffdSoundDataLength); });
}

FFD_RESULT FFDCALL FFDSetDiskspaceWarningTime(FFD_HANDLE ffdHandle, uint32_t ffdWarningUnit) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDSetDiskspaceWarningTime(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("ffdWarningUnit", "%lu", ffdWarningUnit);
  return forward_to_object(ffdHandle, "by pKelwav->FFDSetDiskspaceWarningTime()",
                           [&](CKelwav *p) { return p->FFDSetDiskspaceWarningTime(ffdWarningUnit); });
}

// The address travels as a 32-bit number rather than as a pointer type, which fixes its width in
// the interface whatever the build.
FFD_RESULT FFDCALL FFDSetCallbackAddress(FFD_HANDLE ffdHandle, uint32_t ffdCallbackAddress) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDSetCallbackAddress(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("ffdCallbackAddress", "%p", ffdCallbackAddress);
  return forward_to_object(ffdHandle, "by pKelwav->FFDSetCallbackAddress()",
                           [&](CKelwav *p) { return p->FFDSetCallbackAddress(ffdCallbackAddress); });
}

// With an unlisted handle *lpffdPosReached is not written, so the caller has to look at the result
// code before using it.
FFD_RESULT FFDCALL FFDAudioSeek(FFD_HANDLE ffdHandle, uint32_t ffdSeekPos, uint32_t *lpffdPosReached) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDAudioSeek(...)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("ffdSeekPos", "%lu", ffdSeekPos);
  return forward_to_object(ffdHandle, "by pKelwav->FFDAudioSeek()",
                           [&](CKelwav *p) { return p->FFDAudioSeek(ffdSeekPos, lpffdPosReached); });
}

FFD_RESULT FFDCALL FFDSaveAs(FFD_HANDLE ffdHandle, const char *lpNewName) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDSaveAs(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpNewName", "%s", lpNewName);
  // The only forwarding call that also hands the handle to the object. Once the lookup has
  // succeeded, ffdHandle and p are the same address, so both name the same file.
  return forward_to_object(ffdHandle, "by pKelwav->FFDSaveAs()",
                           [&](CKelwav *p) { return p->FFDSaveAs(ffdHandle, lpNewName); });
}

FFD_RESULT FFDCALL FFDClose(FFD_HANDLE ffdHandle) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDClose(.)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  // Does not use forward_to_object, because the object has to leave the list between the lookup
  // and the operation, and has to be deleted afterwards.
  CKelwav *pKelwav = KELWAVE_get_ckelwav_object(ffdHandle);
  if (pKelwav == nullptr) {
    TRACE_ERROR(FFD_INVALID_HANDLE, "FFD_INVALID_HANDLE");
    return FFD_INVALID_HANDLE;
  }
  // Unlisted before the close, so the handle is invalid whatever follows.
  SoundfileList.remove(pKelwav);
  // The code is kept in a local variable because the object that produced it is gone by the time
  // it is returned.
  const FFD_RESULT ffdResult = pKelwav->FFDClose();
  if (ffdResult != FFD_NOERROR) TRACE_ERROR(ffdResult, "by pKelwav->FFDClose()");
  // Runs after a failed close as well. The caller learns of the failure but cannot retry with this
  // handle: it is off the list, so a second FFDClose on it gets FFD_INVALID_HANDLE unless a new
  // object has taken the same address.
  destroy_object(pKelwav);
  return ffdResult;
}

// Reports in two ways: a handle or null as the return value, and the code in *lpffdError. The
// steps go from what is easy to give up to what is not: list node, object, file, and last the
// listing, which cannot fail.
FFD_HANDLE FFDCALL FFDCreateFile(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation,
                                 FFD_OPEN_INFO *lpddiOpenInfo, FFD_CALLBACK_PARAMS ffdCallbackParams,
                                 FFD_RESULT *lpffdError, void *pffdOpenInfoEx) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDCreateFile(...)");
  TRACE_PARAM("lpFileName", "%s", lpFileName);
  TRACE_PARAM("ffdDesiredAccess", "%ld", ffdDesiredAccess);
  TRACE_PARAM("ffdCreation", "%ld", ffdCreation);
  TRACE_PARAM("lpddiOpenInfo", "%p", lpddiOpenInfo);
  // The parameters arrive by value, so the address traced is that of this call's own copy and not
  // of the host's structure.
  TRACE_PARAM("ffdCallbackParams", "%p", &ffdCallbackParams);
  TRACE_PARAM("lpffdError", "%p", lpffdError);
  TRACE_PARAM("pffdOpenInfoEx", "%p", pffdOpenInfoEx);

  // Without a place for the result the outcome could not be reported; such
  // a call creates nothing.
  if (lpffdError == nullptr) {
    TRACE_ERROR(FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER lpffdError == NULL");
    return nullptr;
  }

  // The registry element is had before anything is created or opened, so
  // that listing a file that is ready can no longer fail and nothing has to
  // be undone on disk for it.
  std::list<CKelwav *> listElement;
  try {
    // The null only holds the place in a list local to this call. It is replaced before the node
    // reaches SoundfileList, so the registry gets no null entry from here.
    listElement.push_back(nullptr);
  } catch (const std::bad_alloc &) {
    *lpffdError = FFD_ERROR_OUTOFMEMORY;
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "FFD_ERROR_OUTOFMEMORY by SoundfileList.push_back()");
    return nullptr;
  }

  CKelwav *pKelwav = nullptr;
  try {
    // Memory can run out in two ways: the nothrow form returns null when the object itself does
    // not fit, while an allocation made during construction can still throw. The catch turns the
    // second into the first, so one null check covers both.
    pKelwav = new (std::nothrow) CKelwav;
  } catch (const std::bad_alloc &) {
    pKelwav = nullptr;
  }
  if (pKelwav == nullptr) {
    *lpffdError = FFD_ERROR_OUTOFMEMORY;
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "FFD_ERROR_OUTOFMEMORY by new CKelwav");
    TRACE_VALUE("pKelwav", "%p", pKelwav);
    // The unused list node is released by the destructor of listElement on this and every later
    // return that has not spliced it.
    return nullptr;
  }

  // The object reports its outcome through *lpffdError; its own return
  // value carries nothing more. It turns its own failures into codes; an
  // allocation failure it did not catch must still not reach the host.
  try {
    // The object has to store a code in *lpffdError on each path that returns normally,
    // FFD_NOERROR included, because the decision below rests on that value and nothing here sets
    // it beforehand.
    pKelwav->FFDCreateFile(lpFileName, ffdDesiredAccess, ffdCreation, lpddiOpenInfo, ffdCallbackParams,
                           lpffdError, pffdOpenInfoEx);
  } catch (const std::bad_alloc &) {
    TRACE_ERROR(FFD_ERROR_OUTOFMEMORY, "std::bad_alloc from pKelwav->FFDCreateFile(...)");
    *lpffdError = FFD_ERROR_OUTOFMEMORY;
  }

  FFD_HANDLE ffdHandle = nullptr;
  const FFD_RESULT ffdError = *lpffdError;
  if (ffdError != FFD_NOERROR) {
    TRACE_ERROR(ffdError, "returned by pKelwav->FFDCreateFile(...) from *lpffdError");
    // The object was not listed yet, so deleting it is enough and no handle to it has reached the
    // host.
    destroy_object(pKelwav);
  } else {
    listElement.front() = pKelwav;
    // splice relinks the existing node without allocating or copying, which is why it cannot run
    // out of memory. Adding at the end keeps the list in order of creation, and listElement is
    // empty afterwards.
    SoundfileList.splice(SoundfileList.end(), listElement);
    ffdHandle = pKelwav;
  }
  TRACE_VALUE("pKelwav", "%p", pKelwav);
  TRACE_VALUE("ffdHandle", "%p", ffdHandle);
  return ffdHandle;
}

// The size comes before the buffer in the argument list, and the object's operation takes them in
// the same order.
FFD_RESULT FFDCALL FFDReadData(FFD_HANDLE ffdHandle, FFD_READ_HANDLE *lpcffdReadHandle,
                               uint32_t ffdBufferSize, void *lpffdBuffer) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDReadData(...)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpcffdReadHandle", "%p", lpcffdReadHandle);
  TRACE_PARAM("lpffdBuffer", "%p", lpffdBuffer);
  TRACE_PARAM("ffdBufferSize", "%lu", ffdBufferSize);
  return forward_to_object(ffdHandle, "by pKelwav->FFDReadData()", [&](CKelwav *p) {
    return p->FFDReadData(lpcffdReadHandle, ffdBufferSize, lpffdBuffer);
  });
}

// ffdMethod is passed on as it came; this layer does not check which values are valid.
FFD_RESULT FFDCALL FFDWriteData(FFD_HANDLE ffdHandle, uint32_t ffdMethod, uint32_t ffdBufferSize,
                                const void *lpffdBuffer) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDWriteData(...)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("ffdMethod", "%ld", ffdMethod);
  TRACE_PARAM("ffdBufferSize", "%ld", ffdBufferSize);
  TRACE_PARAM("lpffdBuffer", "%p", lpffdBuffer);
  return forward_to_object(ffdHandle, "by pKelwav->FFDWriteData()", [&](CKelwav *p) {
    return p->FFDWriteData(ffdMethod, ffdBufferSize, lpffdBuffer);
  });
}

// Takes only a length and no position, so where the deletion applies depends on state held by the
// object.
FFD_RESULT FFDCALL FFDDeleteData(FFD_HANDLE ffdHandle, uint32_t ffdLength) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDDeleteData(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("ffdLength", "%lu", ffdLength);
  return forward_to_object(ffdHandle, "by pKelwav->FFDDeleteData()",
                           [&](CKelwav *p) { return p->FFDDeleteData(ffdLength); });
}

FFD_RESULT FFDCALL FFDUndoLast(FFD_HANDLE ffdHandle) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDUndoLast(.)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  return forward_to_object(ffdHandle, "by pKelwav->FFDUndoLast()",
                           [&](CKelwav *p) { return p->FFDUndoLast(); });
}

FFD_RESULT FFDCALL FFDStoreActualFileStatus(FFD_HANDLE ffdHandle) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDStoreActualFileStatus(.)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  return forward_to_object(ffdHandle, "by pKelwav->FFDStoreActualFileStatus()",
                           [&](CKelwav *p) { return p->FFDStoreActualFileStatus(); });
}

FFD_RESULT FFDCALL FFDRestoreFileStatus(FFD_HANDLE ffdHandle) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDRestoreFileStatus(.)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  return forward_to_object(ffdHandle, "by pKelwav->FFDRestoreFileStatus()",
                           [&](CKelwav *p) { return p->FFDRestoreFileStatus(); });
}

FFD_RESULT FFDCALL FFDGetWfx(FFD_HANDLE ffdHandle, void *lpWfx, uint32_t ffdBufferSize) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetWfx(...)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetWfx()",
                           [&](CKelwav *p) { return p->FFDGetWfx(lpWfx, ffdBufferSize); });
}

FFD_RESULT FFDCALL FFDGetDownloadLength(FFD_HANDLE ffdHandle, uint32_t *lpffdDownloadLen) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetDownloadLength(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpffdDownloadLen", "%p", lpffdDownloadLen);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetDownloadLength()",
                           [&](CKelwav *p) { return p->FFDGetDownloadLength(lpffdDownloadLen); });
}

// The answer goes through a 32-bit integer instead of a C++ bool, whose size is not fixed by the
// language and could differ between host and library.
FFD_RESULT FFDCALL FFDGetDSSEncrypted(FFD_HANDLE ffdHandle, int32_t *lpffdBool) {
  TRACE_CALL;
  TRACE_ENTER("-----FFDGetDSSEncrypted(..)");
  TRACE_PARAM("ffdHandle", "%p", ffdHandle);
  TRACE_PARAM("lpffdBool", "%p", lpffdBool);
  return forward_to_object(ffdHandle, "by pKelwav->FFDGetDSSEncrypted()",
                           [&](CKelwav *p) { return p->FFDGetDSSEncrypted(lpffdBool); });
}

// ==== Library entry ====

BOOL WINAPI DllMain(HINSTANCE /*hinstDLL*/, DWORD fdwReason, LPVOID /*lpvReserved*/) {
  switch (fdwReason) {
    case DLL_PROCESS_ATTACH:
      // Tracing is set up before the table is filled, since the functions reached through the
      // table all trace.
      TRACE_INIT(nullptr);
      // Slots are set by member name, so the layout comes from FFD_FUNCTION_TABLE alone and the
      // compiler checks each signature. A new entry point needs its own assignment here, or its
      // slot stays null.
      FFD_Function_Table.FFDGetCurrentPos = &FFDGetCurrentPos;
      FFD_Function_Table.FFDGetDictationFileSize = &FFDGetDictationFileSize;
      FFD_Function_Table.FFDGetGranularitySize = &FFDGetGranularitySize;
      FFD_Function_Table.FFDGetAudioInfo = &FFDGetAudioInfo;
      FFD_Function_Table.FFDGetSizeOfData = &FFDGetSizeOfData;
      FFD_Function_Table.FFDGetFileName = &FFDGetFileName;
      FFD_Function_Table.FFDGetFilePath = &FFDGetFilePath;
      FFD_Function_Table.FFDGetSoundDataLength = &FFDGetSoundDataLength;
      FFD_Function_Table.FFDSetDiskspaceWarningTime = &FFDSetDiskspaceWarningTime;
      FFD_Function_Table.FFDSetCallbackAddress = &FFDSetCallbackAddress;
      FFD_Function_Table.FFDAudioSeek = &FFDAudioSeek;
      FFD_Function_Table.FFDSaveAs = &FFDSaveAs;
      FFD_Function_Table.FFDClose = &FFDClose;
      FFD_Function_Table.FFDCreateFile = &FFDCreateFile;
      FFD_Function_Table.FFDReadData = &FFDReadData;
      FFD_Function_Table.FFDWriteData = &FFDWriteData;
      FFD_Function_Table.FFDDeleteData = &FFDDeleteData;
      FFD_Function_Table.FFDUndoLast = &FFDUndoLast;
      FFD_Function_Table.FFDStoreActualFileStatus = &FFDStoreActualFileStatus;
      FFD_Function_Table.FFDRestoreFileStatus = &FFDRestoreFileStatus;
      FFD_Function_Table.FFDGetWfx = &FFDGetWfx;
      FFD_Function_Table.FFDGetDownloadLength = &FFDGetDownloadLength;
      // Keeps the position occupied so that the slot behind it does not move. Counting from 0 in
      // the order used here, FFDGetDownloadLength is slot 21, this one 22 and FFDGetDSSEncrypted
      // 23. A host must not call through it.
      FFD_Function_Table.Reserved22 = nullptr;
      FFD_Function_Table.FFDGetDSSEncrypted = &FFDGetDSSEncrypted;
      // Windows treats FALSE on process attach as a failed load, so TRUE is what lets the library
      // stay in the process.
      return TRUE;
    // No data is kept per thread in this module, so threads coming and going need no work.
    case DLL_THREAD_ATTACH:
    case DLL_THREAD_DETACH: return TRUE;
    case DLL_PROCESS_DETACH:
      // Open files stay as they are: their side files let the next opening
      // recover them.
      TRACE_MSG("KELWAVE DllMain DLL_PROCESS_DETACH");
      // The list holds plain pointers, so its own destruction frees the nodes but neither closes
      // nor deletes the CKelwav objects.
      return TRUE;
    default: TRACE_MSG("KELWAVE DllMain Who knows?"); return TRUE;
  }
}

}  // extern "C"
