// The registry of live kernel objects, and CloseHandle for all of them.
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "handles.h"
#include "internal.h"
#include "winlayer_test.h"

namespace kelplat {
namespace {

std::mutex g_registryMutex;
std::unordered_set<KernelObject *> &registry() {
  static auto *objects = new std::unordered_set<KernelObject *>();  // outlives static destructors
  return *objects;
}

KernelObject *listed(HANDLE handle) {
  auto *object = static_cast<KernelObject *>(handle);
  std::lock_guard<std::mutex> lock(g_registryMutex);
  if (registry().count(object) == 0 || object->magic != KernelObject::kMagic) return nullptr;
  return object;
}

}  // namespace

HANDLE register_handle(KernelObject *object) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  try {
    registry().insert(object);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return object;
}

bool unregister_handle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  return registry().erase(static_cast<KernelObject *>(handle)) == 1;
}

FileObject *file_from_handle(HANDLE handle) {
  KernelObject *object = listed(handle);
  if (object == nullptr || object->kind != HandleKind::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<FileObject *>(object);
}

MappingObject *mapping_from_handle(HANDLE handle) {
  KernelObject *object = listed(handle);
  if (object == nullptr || object->kind != HandleKind::Mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<MappingObject *>(object);
}

}  // namespace kelplat

using namespace kelplat;

// Closes a file or mapping handle. An injected fault still closes the
// object (as a close that reports a late write error does) so that a fault
// sweep can check for leaked handles; the call then answers FALSE.
extern "C" BOOL CloseHandle(HANDLE hObject) {
  DWORD fault = 0;
  bool faulted = fault_hit("CloseHandle", &fault);
  KernelObject *object = listed(hObject);
  if (object == nullptr || !unregister_handle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool released = object->release();
  int err = errno;
  delete object;
  if (faulted) {
    SetLastError(fault);
    return FALSE;
  }
  if (!released) {
    set_last_error_from_errno(err);
    return FALSE;
  }
  return TRUE;
}

extern "C" unsigned kelplat_open_handles(void) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  return static_cast<unsigned>(registry().size());
}
