// The process heap and anonymous file mappings.
//
// A mapping's pages live in a memory file (memfd), so every view of one
// mapping shows the same bytes, and a view stays valid after its mapping
// handle is closed, as on the platform.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "handles.h"
#include "internal.h"

namespace kelplat {
namespace {

// The one heap there is; its handle only has to be recognisable.
int g_processHeap;

std::mutex g_viewsMutex;
std::map<const void *, size_t> &views() {  // base -> length of each live view
  static auto *live = new std::map<const void *, size_t>();
  return *live;
}

}  // namespace

bool MappingObject::release() {
  bool ok = close(fd) == 0;
  fd = -1;
  return ok;
}

}  // namespace kelplat

using namespace kelplat;

extern "C" HANDLE GetProcessHeap(void) { return &g_processHeap; }

// Null on failure (ERROR_NOT_ENOUGH_MEMORY). A request of 0 bytes gives a
// valid, distinct block, as on the platform.
extern "C" LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  DWORD error = 0;
  if (fault_hit("HeapAlloc", &error)) {
    SetLastError(error);
    return nullptr;
  }
  if (hHeap != &g_processHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  size_t size = dwBytes ? dwBytes : 1;
  void *block = (dwFlags & HEAP_ZERO_MEMORY) ? calloc(1, size) : malloc(size);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

// Frees a block of HeapAlloc; a null block is nothing to free. An injected
// failure still frees the block (no leak in fault sweeps) and answers FALSE.
extern "C" BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  DWORD error = 0;
  bool faulted = fault_hit("HeapFree", &error);
  if (hHeap != &g_processHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  free(lpMem);
  if (faulted) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Anonymous (hFile INVALID_HANDLE_VALUE), zero-filled mappings only; a
// file-backed one fails with ERROR_NOT_SUPPORTED, a size of 0 with
// ERROR_INVALID_PARAMETER. The name is ignored: mappings are not shared
// between processes by name.
extern "C" HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect,
                                     DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR) {
  DWORD error = 0;
  if (fault_hit("CreateFileMappingA", &error)) {
    SetLastError(error);
    return nullptr;
  }
  if (hFile != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
  if (size == 0 || (flProtect != PAGE_READWRITE && flProtect != PAGE_READONLY)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = memfd_create("kelplat-mapping", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    set_last_error_from_errno(err == EFBIG || err == EINVAL ? ENOMEM : err);
    return nullptr;
  }
  auto *mapping = new (std::nothrow) MappingObject();
  HANDLE handle = nullptr;
  if (mapping != nullptr) {
    mapping->fd = fd;
    mapping->size = size;
    mapping->protect = flProtect;
    handle = register_handle(mapping);
  }
  if (handle == nullptr) {
    delete mapping;
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return handle;
}

// A view from the offset (a multiple of the page size) for the count of
// bytes, 0 meaning to the end of the mapping. FILE_MAP_WRITE needs a
// PAGE_READWRITE mapping.
extern "C" LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  DWORD error = 0;
  if (fault_hit("MapViewOfFile", &error)) {
    SetLastError(error);
    return nullptr;
  }
  MappingObject *mapping = mapping_from_handle(hFileMappingObject);
  if (mapping == nullptr) return nullptr;
  const bool writes = dwDesiredAccess & FILE_MAP_WRITE;
  if (writes && mapping->protect != PAGE_READWRITE) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (offset % page != 0 || offset >= mapping->size || dwNumberOfBytesToMap > mapping->size - offset) {
    SetLastError(offset % page != 0 ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  size_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : mapping->size - offset;
  void *base = mmap(nullptr, length, writes ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, mapping->fd,
                    static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  const bool listed = answer_without_throwing(false, [&] {
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    views()[base] = length;
    return true;
  });
  if (!listed) {
    munmap(base, length);
    return nullptr;
  }
  return base;
}

// Unmaps a view by the base address MapViewOfFile gave; any other address
// fails with ERROR_INVALID_PARAMETER.
extern "C" BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
  DWORD error = 0;
  if (fault_hit("UnmapViewOfFile", &error)) {
    SetLastError(error);
    return FALSE;
  }
  size_t length;
  {
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    auto it = views().find(lpBaseAddress);
    if (it == views().end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    length = it->second;
    views().erase(it);
  }
  if (munmap(const_cast<void *>(lpBaseAddress), length) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}
