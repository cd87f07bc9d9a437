// The counting layer of the Windows test builds (winseam.h): every service
// the driver calls counts its call, may fail with the error a test armed or
// end the process there, and otherwise is the platform's own. Faked free
// space and the count of open handles are kept here too. Built into test
// programs only; DUVUREVI.DLL as shipped calls the platform directly.
#define KEL_WINSEAM_IMPLEMENTATION
#include "winseam.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern "C" BOOL WINAPI DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg,
                                      DWORD_PTR dwUser, DWORD_PTR dwParam1, DWORD_PTR dwParam2);

namespace {

struct ArmedFault {
  std::string service;
  unsigned first, last;  // call numbers (since the last clear) that fail
  DWORD error;
  bool exits;
  int exitCode;
};

// One lock for everything: the tests drive the driver from one thread at a
// time, and the counts are what matters here, not the speed.
std::recursive_mutex &lock() {
  static std::recursive_mutex m;
  return m;
}
std::map<std::string, unsigned> g_calls;
std::vector<ArmedFault> g_faults;
unsigned g_platform_calls = 0, g_injected = 0;
bool g_fake_free = false;
ULONGLONG g_free_bytes = 0;
std::set<HANDLE> g_handles;

// The child thread's (kelseam_child_begin): what it opened, and the state of
// the parent to put back after it.
thread_local bool t_child = false;
std::set<HANDLE> g_parent_handles;
std::set<HMMIO> g_child_mmios;
std::set<LPCVOID> g_child_views;
struct Saved {
  std::map<std::string, unsigned> calls;
  std::vector<ArmedFault> faults;
  unsigned platform_calls, injected;
  bool fake_free;
  ULONGLONG free_bytes;
} g_saved;

// Counts a call of service; true when it is to fail, with *error the error.
bool hit(const char *service, DWORD *error) {
  std::unique_lock<std::recursive_mutex> guard(lock());
  ++g_platform_calls;
  const unsigned call = ++g_calls[service];
  for (const ArmedFault &f : g_faults) {
    if (call < f.first || call > f.last || f.service != service) continue;
    ++g_injected;
    *error = f.error;
    if (!f.exits) return true;
    // A crash at that point: nothing of the process (or of the child
    // thread standing for one) runs on.
    if (!t_child) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(f.exitCode));
    const int code = f.exitCode;
    guard.unlock();
    kelseam_child_end(code);
  }
  return false;
}

void arm(const char *service, unsigned nth, unsigned count, DWORD error, bool exits, int code) {
  if (service == nullptr || nth == 0 || count == 0) return;
  std::lock_guard<std::recursive_mutex> guard(lock());
  const unsigned base = g_calls[service];
  g_faults.push_back({service, base + nth, base + nth + count - 1, error, exits, code});
}

void keep_handle(HANDLE h) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  g_handles.insert(h);
}

}  // namespace

extern "C" {

void kelplat_fault_arm(const char *service, unsigned nth, DWORD error, unsigned count) {
  arm(service, nth, count, error, false, 0);
}
void kelplat_fault_arm_exit(const char *service, unsigned nth, int exit_code) {
  arm(service, nth, 1, 0, true, exit_code);
}
void kelplat_fault_clear(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  g_faults.clear();
  g_calls.clear();
  g_platform_calls = 0;
  g_injected = 0;
}
unsigned kelplat_fault_calls(const char *service) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  const auto it = service ? g_calls.find(service) : g_calls.end();
  return it == g_calls.end() ? 0 : it->second;
}
unsigned kelplat_fault_injected(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  return g_injected;
}
void kelplat_fake_free_space(ULONGLONG bytes) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  g_fake_free = true;
  g_free_bytes = bytes;
}
void kelplat_fake_free_space_clear(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  g_fake_free = false;
}
unsigned kelplat_platform_calls(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  return g_platform_calls;
}
unsigned kelplat_open_handles(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  return static_cast<unsigned>(g_handles.size());
}

void kelseam_child_begin(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  t_child = true;
  g_saved = {g_calls, g_faults, g_platform_calls, g_injected, g_fake_free, g_free_bytes};
  g_parent_handles = g_handles;
  g_child_mmios.clear();
  g_child_views.clear();
}

int kelseam_in_child(void) { return t_child; }

void kelseam_child_end(int exit_code) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock());
    for (LPCVOID view : g_child_views) UnmapViewOfFile(view);
    g_child_views.clear();
    // A multimedia file's own handle (the DOS I/O procedure keeps it in
    // adwInfo[0]) goes without a flush of its buffer.
    for (HMMIO h : g_child_mmios) {
      MMIOINFO info{};
      if (mmioGetInfo(h, &info, 0) == MMSYSERR_NOERROR && info.adwInfo[0])
        CloseHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(info.adwInfo[0])));
    }
    g_child_mmios.clear();
    for (auto it = g_handles.begin(); it != g_handles.end();) {
      if (g_parent_handles.count(*it) == 0) {
        CloseHandle(*it);
        it = g_handles.erase(it);
      } else {
        ++it;
      }
    }
    t_child = false;
  }
  ExitThread(static_cast<DWORD>(exit_code));
}

void kelseam_child_restore(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  g_calls = g_saved.calls;
  g_faults = g_saved.faults;
  g_platform_calls = g_saved.platform_calls;
  g_injected = g_saved.injected;
  g_fake_free = g_saved.fake_free;
  g_free_bytes = g_saved.free_bytes;
}

// ---- Kernel services: a failure is the armed error as the last error ----------

#define KEL_SEAM_FAIL(service, value) \
  do {                                \
    DWORD error_ = 0;                 \
    if (hit(service, &error_)) {      \
      SetLastError(error_);           \
      return value;                   \
    }                                 \
  } while (0)

HANDLE WINAPI kelseam_CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD how,
                                  DWORD flags, HANDLE tmpl) {
  KEL_SEAM_FAIL("CreateFileA", INVALID_HANDLE_VALUE);
  const HANDLE h = CreateFileA(name, access, share, sa, how, flags, tmpl);
  if (h != INVALID_HANDLE_VALUE) keep_handle(h);
  return h;
}
BOOL WINAPI kelseam_ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  KEL_SEAM_FAIL("ReadFile", FALSE);
  return ReadFile(h, buf, n, done, ov);
}
BOOL WINAPI kelseam_WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  KEL_SEAM_FAIL("WriteFile", FALSE);
  return WriteFile(h, buf, n, done, ov);
}
DWORD WINAPI kelseam_SetFilePointer(HANDLE h, LONG low, PLONG high, DWORD how) {
  KEL_SEAM_FAIL("SetFilePointer", INVALID_SET_FILE_POINTER);
  return SetFilePointer(h, low, high, how);
}
DWORD WINAPI kelseam_GetFileSize(HANDLE h, LPDWORD high) {
  KEL_SEAM_FAIL("GetFileSize", INVALID_FILE_SIZE);
  return GetFileSize(h, high);
}
BOOL WINAPI kelseam_SetEndOfFile(HANDLE h) {
  KEL_SEAM_FAIL("SetEndOfFile", FALSE);
  return SetEndOfFile(h);
}
BOOL WINAPI kelseam_FlushFileBuffers(HANDLE h) {
  KEL_SEAM_FAIL("FlushFileBuffers", FALSE);
  return FlushFileBuffers(h);
}
// As in our Linux layer, a failed close still releases the handle, so that
// a fault sweep can look for leaked ones.
BOOL WINAPI kelseam_CloseHandle(HANDLE h) {
  DWORD error = 0;
  const bool faulted = hit("CloseHandle", &error);
  const BOOL ok = CloseHandle(h);
  if (ok) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    g_handles.erase(h);
  }
  if (faulted) {
    SetLastError(error);
    return FALSE;
  }
  return ok;
}
DWORD WINAPI kelseam_GetFileAttributesA(LPCSTR name) {
  KEL_SEAM_FAIL("GetFileAttributesA", INVALID_FILE_ATTRIBUTES);
  return GetFileAttributesA(name);
}
BOOL WINAPI kelseam_DeleteFileA(LPCSTR name) {
  KEL_SEAM_FAIL("DeleteFileA", FALSE);
  return DeleteFileA(name);
}
BOOL WINAPI kelseam_MoveFileA(LPCSTR from, LPCSTR to) {
  KEL_SEAM_FAIL("MoveFileA", FALSE);
  return MoveFileA(from, to);
}
BOOL WINAPI kelseam_MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  KEL_SEAM_FAIL("MoveFileExA", FALSE);
  return MoveFileExA(from, to, flags);
}
DWORD WINAPI kelseam_GetFullPathNameA(LPCSTR name, DWORD n, LPSTR buf, LPSTR *part) {
  KEL_SEAM_FAIL("GetFullPathNameA", 0);
  return GetFullPathNameA(name, n, buf, part);
}
DWORD WINAPI kelseam_GetTempPathA(DWORD n, LPSTR buf) {
  KEL_SEAM_FAIL("GetTempPathA", 0);
  return GetTempPathA(n, buf);
}
UINT WINAPI kelseam_GetSystemDirectoryA(LPSTR buf, UINT n) {
  KEL_SEAM_FAIL("GetSystemDirectoryA", 0);
  return GetSystemDirectoryA(buf, n);
}
BOOL WINAPI kelseam_GetDiskFreeSpaceExA(LPCSTR dir, PULARGE_INTEGER caller, PULARGE_INTEGER total,
                                        PULARGE_INTEGER free) {
  KEL_SEAM_FAIL("GetDiskFreeSpaceExA", FALSE);
  if (!GetDiskFreeSpaceExA(dir, caller, total, free)) return FALSE;
  std::lock_guard<std::recursive_mutex> guard(lock());
  if (g_fake_free) {
    if (caller) caller->QuadPart = g_free_bytes;
    if (free) free->QuadPart = g_free_bytes;
  }
  return TRUE;
}
DWORD WINAPI kelseam_GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD n) {
  KEL_SEAM_FAIL("GetEnvironmentVariableA", 0);
  return GetEnvironmentVariableA(name, buf, n);
}
HANDLE WINAPI kelseam_FindFirstFileA(LPCSTR name, LPWIN32_FIND_DATAA data) {
  KEL_SEAM_FAIL("FindFirstFileA", INVALID_HANDLE_VALUE);
  return FindFirstFileA(name, data);
}
BOOL WINAPI kelseam_FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) {
  KEL_SEAM_FAIL("FindNextFileA", FALSE);
  return FindNextFileA(h, data);
}
LPVOID WINAPI kelseam_HeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
  KEL_SEAM_FAIL("HeapAlloc", nullptr);
  return HeapAlloc(heap, flags, n);
}
BOOL WINAPI kelseam_HeapFree(HANDLE heap, DWORD flags, LPVOID p) {
  KEL_SEAM_FAIL("HeapFree", FALSE);
  return HeapFree(heap, flags, p);
}
HANDLE WINAPI kelseam_CreateFileMappingA(HANDLE h, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high,
                                         DWORD low, LPCSTR name) {
  KEL_SEAM_FAIL("CreateFileMappingA", nullptr);
  const HANDLE m = CreateFileMappingA(h, sa, protect, high, low, name);
  if (m) keep_handle(m);
  return m;
}
LPVOID WINAPI kelseam_MapViewOfFile(HANDLE m, DWORD access, DWORD high, DWORD low, SIZE_T n) {
  KEL_SEAM_FAIL("MapViewOfFile", nullptr);
  const LPVOID view = MapViewOfFile(m, access, high, low, n);
  if (view && t_child) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    g_child_views.insert(view);
  }
  return view;
}
BOOL WINAPI kelseam_UnmapViewOfFile(LPCVOID p) {
  KEL_SEAM_FAIL("UnmapViewOfFile", FALSE);
  const BOOL ok = UnmapViewOfFile(p);
  if (ok) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    g_child_views.erase(p);
  }
  return ok;
}
BOOL WINAPI kelseam_ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR s, DWORD rev,
                                                                         PSECURITY_DESCRIPTOR *sd, PULONG n) {
  KEL_SEAM_FAIL("ConvertStringSecurityDescriptorToSecurityDescriptorA", FALSE);
  return ConvertStringSecurityDescriptorToSecurityDescriptorA(s, rev, sd, n);
}
VOID WINAPI kelseam_Sleep(DWORD ms) {
  DWORD error = 0;
  hit("Sleep", &error);
  Sleep(ms);
}

// ---- RPC and multimedia services: a failure is the armed error as the answer ---

RPC_STATUS RPC_ENTRY kelseam_UuidCreate(UUID *u) {
  DWORD error = 0;
  if (hit("UuidCreate", &error)) return static_cast<RPC_STATUS>(error);
  return UuidCreate(u);
}
RPC_STATUS RPC_ENTRY kelseam_UuidToStringA(UUID *u, RPC_CSTR *s) {
  DWORD error = 0;
  if (hit("UuidToStringA", &error)) return static_cast<RPC_STATUS>(error);
  return UuidToStringA(u, s);
}
HMMIO WINAPI kelseam_mmioOpenA(LPSTR name, LPMMIOINFO info, DWORD how) {
  DWORD error = 0;
  if (hit("mmioOpenA", &error)) {
    if (info) info->wErrorRet = static_cast<UINT>(error);
    return nullptr;
  }
  const HMMIO h = mmioOpenA(name, info, how);
  if (h && t_child) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    g_child_mmios.insert(h);
  }
  return h;
}
#define KEL_SEAM_MMRESULT(service)                                   \
  do {                                                               \
    DWORD error_ = 0;                                                \
    if (hit(service, &error_)) return static_cast<MMRESULT>(error_); \
  } while (0)
// The handle goes in a failed close too (the platform's close writes its
// buffer where our layer's loses it).
MMRESULT WINAPI kelseam_mmioClose(HMMIO h, UINT how) {
  DWORD error = 0;
  const bool faulted = hit("mmioClose", &error);
  const MMRESULT r = mmioClose(h, how);
  {
    std::lock_guard<std::recursive_mutex> guard(lock());
    g_child_mmios.erase(h);
  }
  return faulted ? static_cast<MMRESULT>(error) : r;
}
LONG WINAPI kelseam_mmioRead(HMMIO h, HPSTR buf, LONG n) {
  DWORD error = 0;
  if (hit("mmioRead", &error)) return -1;
  return mmioRead(h, buf, n);
}
LONG WINAPI kelseam_mmioWrite(HMMIO h, const char *buf, LONG n) {
  DWORD error = 0;
  if (hit("mmioWrite", &error)) return -1;
  return mmioWrite(h, buf, n);
}
LONG WINAPI kelseam_mmioSeek(HMMIO h, LONG off, int origin) {
  DWORD error = 0;
  if (hit("mmioSeek", &error)) return -1;
  return mmioSeek(h, off, origin);
}
MMRESULT WINAPI kelseam_mmioFlush(HMMIO h, UINT how) {
  KEL_SEAM_MMRESULT("mmioFlush");
  return mmioFlush(h, how);
}
MMRESULT WINAPI kelseam_mmioDescend(HMMIO h, LPMMCKINFO ck, const MMCKINFO *parent, UINT how) {
  KEL_SEAM_MMRESULT("mmioDescend");
  return mmioDescend(h, ck, parent, how);
}
MMRESULT WINAPI kelseam_mmioAscend(HMMIO h, LPMMCKINFO ck, UINT how) {
  KEL_SEAM_MMRESULT("mmioAscend");
  return mmioAscend(h, ck, how);
}
MMRESULT WINAPI kelseam_mmioCreateChunk(HMMIO h, LPMMCKINFO ck, UINT how) {
  KEL_SEAM_MMRESULT("mmioCreateChunk");
  return mmioCreateChunk(h, ck, how);
}
BOOL WINAPI kelseam_DriverCallback(DWORD_PTR cb, DWORD flags, HDRVR dev, DWORD msg, DWORD_PTR user,
                                   DWORD_PTR p1, DWORD_PTR p2) {
  DWORD error = 0;
  if (hit("DriverCallback", &error)) return FALSE;
  return DriverCallback(cb, flags, dev, msg, user, p1, p2);
}

}  // extern "C"

// ---- A loaded module's imports --------------------------------------------------

namespace {

struct Route {
  const char *name;
  void *to;
};
#define KEL_ROUTE(name) \
  { #name, reinterpret_cast < void *>(&kelseam_##name) }
const Route kRoutes[] = {
    KEL_ROUTE(CreateFileA),
    KEL_ROUTE(ReadFile),
    KEL_ROUTE(WriteFile),
    KEL_ROUTE(SetFilePointer),
    KEL_ROUTE(GetFileSize),
    KEL_ROUTE(SetEndOfFile),
    KEL_ROUTE(FlushFileBuffers),
    KEL_ROUTE(CloseHandle),
    KEL_ROUTE(GetFileAttributesA),
    KEL_ROUTE(DeleteFileA),
    KEL_ROUTE(MoveFileA),
    KEL_ROUTE(MoveFileExA),
    KEL_ROUTE(GetFullPathNameA),
    KEL_ROUTE(GetTempPathA),
    KEL_ROUTE(GetSystemDirectoryA),
    KEL_ROUTE(GetDiskFreeSpaceExA),
    KEL_ROUTE(GetEnvironmentVariableA),
    KEL_ROUTE(FindFirstFileA),
    KEL_ROUTE(FindNextFileA),
    KEL_ROUTE(HeapAlloc),
    KEL_ROUTE(HeapFree),
    KEL_ROUTE(CreateFileMappingA),
    KEL_ROUTE(MapViewOfFile),
    KEL_ROUTE(UnmapViewOfFile),
    KEL_ROUTE(ConvertStringSecurityDescriptorToSecurityDescriptorA),
    KEL_ROUTE(UuidCreate),
    KEL_ROUTE(UuidToStringA),
    KEL_ROUTE(mmioOpenA),
    KEL_ROUTE(mmioClose),
    KEL_ROUTE(mmioRead),
    KEL_ROUTE(mmioWrite),
    KEL_ROUTE(mmioSeek),
    KEL_ROUTE(mmioFlush),
    KEL_ROUTE(mmioDescend),
    KEL_ROUTE(mmioAscend),
    KEL_ROUTE(mmioCreateChunk),
    KEL_ROUTE(DriverCallback),
    KEL_ROUTE(Sleep),
};
#undef KEL_ROUTE

}  // namespace

extern "C" unsigned kelseam_route_module(HMODULE module) {
  auto *base = reinterpret_cast<BYTE *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.Size == 0) return 0;
  unsigned routed = 0;
  for (auto *imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); imp->Name;
       ++imp) {
    const DWORD names_rva = imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk;
    const auto *names = reinterpret_cast<const IMAGE_THUNK_DATA64 *>(base + names_rva);
    auto *slots = reinterpret_cast<IMAGE_THUNK_DATA64 *>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
      const char *name = reinterpret_cast<const char *>(
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData)->Name);
      for (const Route &r : kRoutes) {
        if (std::strcmp(r.name, name) != 0) continue;
        DWORD was = 0;
        if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was)) break;
        slots->u1.Function = reinterpret_cast<ULONGLONG>(r.to);
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
        ++routed;
        break;
      }
    }
  }
  return routed;
}
