// Security descriptors: the one form the driver asks for, a protected DACL
// that allows the file's owner everything and nobody else anything. Files
// have no DACLs here; such a descriptor becomes the creation mode 0600.
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "internal.h"

namespace kelplat {
namespace {

// A descriptor the conversion handed out; only these are recognised.
struct DescriptorObject {
  mode_t creation_mode;
};

std::mutex g_descriptorsMutex;
std::set<const void *> &descriptors() {  // every live descriptor
  static auto *live = new std::set<const void *>();
  return *live;
}

// The owner alone, with generic all access; protected, so nothing is
// inherited from the directory.
constexpr char kOwnerOnlyDacl[] = "D:P(A;;GA;;;OW)";

}  // namespace

mode_t creation_mode(const SECURITY_ATTRIBUTES *attributes) {
  constexpr mode_t kDefault = 0666;
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return kDefault;
  std::lock_guard<std::mutex> lock(g_descriptorsMutex);
  if (descriptors().count(attributes->lpSecurityDescriptor) == 0) return kDefault;
  return static_cast<const DescriptorObject *>(attributes->lpSecurityDescriptor)->creation_mode;
}

}  // namespace kelplat

using namespace kelplat;

extern "C" BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(
    LPCSTR StringSecurityDescriptor, DWORD StringSDRevision, PSECURITY_DESCRIPTOR *SecurityDescriptor,
    ULONG *SecurityDescriptorSize) {
  DWORD error = 0;
  if (fault_hit("ConvertStringSecurityDescriptorToSecurityDescriptorA", &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr ||
      StringSDRevision != SDDL_REVISION_1 || std::strcmp(StringSecurityDescriptor, kOwnerOnlyDacl) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto *descriptor = new (std::nothrow) DescriptorObject{0600};
  if (descriptor == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  try {
    std::lock_guard<std::mutex> lock(g_descriptorsMutex);
    descriptors().insert(descriptor);
  } catch (const std::bad_alloc &) {
    delete descriptor;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *SecurityDescriptor = descriptor;
  if (SecurityDescriptorSize) *SecurityDescriptorSize = sizeof(DescriptorObject);
  SetLastError(NO_ERROR);
  return TRUE;
}

extern "C" HLOCAL LocalFree(HLOCAL hMem) {
  if (hMem == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(g_descriptorsMutex);
    if (descriptors().erase(hMem) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return hMem;
    }
  }
  delete static_cast<DescriptorObject *>(hMem);
  return nullptr;
}
