/*
 * handles.h - the kernel objects behind a HANDLE: open files and anonymous
 * mappings. A HANDLE is the address of one of these objects; every live one
 * is listed in a registry, so a foreign or closed value is rejected with
 * ERROR_INVALID_HANDLE without being dereferenced.
 */
#ifndef KEL_WINLAYER_HANDLES_H
#define KEL_WINLAYER_HANDLES_H

#include <cstdint>
#include <string>

#include "winlayer.h"

namespace kelplat {

enum class HandleKind : uint32_t { File, Mapping };

struct KernelObject {
  static constexpr uint32_t kMagic = 0x4b454c48;  // "KELH"
  uint32_t magic = kMagic;
  HandleKind kind;
  explicit KernelObject(HandleKind k) : kind(k) {}
  virtual ~KernelObject() { magic = 0; }
  // Gives back what the object holds (descriptor, pages). The object is
  // released even when this fails; false then carries errno.
  virtual bool release() = 0;
};

struct FileObject : KernelObject {
  int fd = -1;
  std::string path;  // as given to CreateFileA, for DELETE_ON_CLOSE
  DWORD access = 0;  // GENERIC_READ / GENERIC_WRITE
  DWORD share = 0;
  DWORD flags = 0;
  // The file pointer, kept here rather than in the descriptor: reads and
  // writes are positioned calls and moving the pointer costs no system call.
  // Every opening has its own, as on the platform.
  int64_t pos = 0;
  FileObject() : KernelObject(HandleKind::File) {}
  bool release() override;  // files.cpp: closes, and deletes a DELETE_ON_CLOSE file
};

struct MappingObject : KernelObject {
  int fd = -1;  // memory file holding the mapping's pages
  uint64_t size = 0;
  DWORD protect = 0;
  MappingObject() : KernelObject(HandleKind::Mapping) {}
  bool release() override;  // heap.cpp; views stay valid until unmapped
};

// Lists a new object and answers its handle; null when no memory is left
// for the list entry (the object is then not listed).
HANDLE register_handle(KernelObject *object);
// Takes the object off the list; false if the handle is not listed.
bool unregister_handle(HANDLE handle);
// The listed object of that kind, or null (the last error is then
// ERROR_INVALID_HANDLE).
FileObject *file_from_handle(HANDLE handle);
MappingObject *mapping_from_handle(HANDLE handle);

}  // namespace kelplat

#endif
