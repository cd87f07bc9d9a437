// The counting layer of the Windows test builds (winseam.h): every service
// the driver calls counts its call, may fail with the error a test armed or
// end the process there, and otherwise is the platform's own. Faked free
// space, the count of open handles and the power-loss mode are kept here
// too. Built into test programs only; DUVUREVI.DLL as shipped calls the
// platform directly.
#define KEL_WINSEAM_IMPLEMENTATION
#include "winseam.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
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

// The power-loss mode (winlayer_test.h has the model). Files are known by
// their identity on the volume, names by their full path; the content a
// file has on the disk is read from the file at its first sight and at each
// flush, so that what the multimedia services wrote through their own
// handles counts as well.
struct FileId {
  DWORD volume, high, low;
  bool operator<(const FileId &o) const {
    return std::tie(volume, high, low) < std::tie(o.volume, o.high, o.low);
  }
};
struct Name {
  std::string path;               // as first spelled, so that a cut keeps its case
  std::optional<FileId> durable;  // the file it names on the disk, or none
};
struct PowerLoss {
  bool on = false;
  std::map<FileId, std::string> content;  // on the disk, as of the last flush
  std::map<std::string, Name> names;      // by the lower-case full path
  // Files made or renamed since, whose name waits for their first flush,
  // with the name they have now.
  std::map<FileId, std::string> unflushed;
  bool armed = false;
  unsigned cutAt = 0, seed = 0;
  bool keep = false;
  int exitCode = 0;
} g_pl;

// The small volume (kelseam_small_volume): its folder by the lower-case
// full path, the handles and multimedia files open on files in it, and how
// far each multimedia file was written (its buffer included).
struct SmallVolume {
  bool on = false;
  std::string folder;
  ULONGLONG capacity = 0;
  std::set<HANDLE> files;
  std::map<HMMIO, LONGLONG> mmioEnds;
} g_volume;

// The child thread's (kelseam_child_begin): what it opened, and the state of
// the parent to put back after it.
thread_local bool t_child = false;
std::set<HANDLE> g_parent_handles;
std::set<HMMIO> g_child_mmios;
// While a child runs, other threads may call too (threads the child's
// driver started). When one of them meets the child's end (a cut or a
// fault armed to end the process), the child's handles go and the child
// thread ends at its own next call, with this code; the other thread's
// call fails, and it runs on as the threads of a killed process cannot.
bool g_child_running = false;
bool g_child_doomed = false;
int g_child_doomed_code = 0;
std::set<LPCVOID> g_child_views;
struct Saved {
  std::map<std::string, unsigned> calls;
  std::vector<ArmedFault> faults;
  unsigned platform_calls, injected;
  bool fake_free;
  ULONGLONG free_bytes;
  PowerLoss pl;
} g_saved;

void release_child_locked();
void cut_locked(unsigned seed, bool keep);

// Counts a call of service; true when it is to fail, with *error the error.
bool hit(const char *service, DWORD *error) {
  std::unique_lock<std::recursive_mutex> guard(lock());
  if (t_child && g_child_doomed) {
    const int code = g_child_doomed_code;
    guard.unlock();
    kelseam_child_end(code);
  }
  ++g_platform_calls;
  if (g_pl.armed && g_platform_calls == g_pl.cutAt) {
    // The power goes before this call does anything: a child's handles go
    // first, as its process would, then the files are put as the cut
    // leaves them.
    const int code = g_pl.exitCode;
    if (t_child || g_child_running) release_child_locked();
    cut_locked(g_pl.seed, g_pl.keep);
    if (t_child) {
      t_child = false;
      g_child_running = false;
      guard.unlock();
      ExitThread(static_cast<DWORD>(code));
    }
    if (!g_child_running) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    g_child_doomed = true;
    g_child_doomed_code = code;
    *error = ERROR_GEN_FAILURE;
    return true;
  }
  const unsigned call = ++g_calls[service];
  for (const ArmedFault &f : g_faults) {
    if (call < f.first || call > f.last || f.service != service) continue;
    ++g_injected;
    *error = f.error;
    if (!f.exits) return true;
    // A crash at that point: nothing of the process (or of the child
    // thread standing for one) runs on.
    const int code = f.exitCode;
    if (!t_child && !g_child_running) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    if (!t_child) {
      release_child_locked();
      g_child_doomed = true;
      g_child_doomed_code = code;
      return true;
    }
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

// Closes what the child thread opened, as the end of its process would:
// views, the multimedia files' own handles (a multimedia file's DOS I/O
// procedure keeps it in adwInfo[0]) without a flush of their buffers, and
// its kernel handles. Called with the lock held.
void release_child_locked() {
  for (LPCVOID view : g_child_views) UnmapViewOfFile(view);
  g_child_views.clear();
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
}

// ---- The power-loss mode's bookkeeping, with the lock held ------------------
// Its own calls of the platform go to the platform directly: they are
// neither counted nor recorded.

constexpr size_t kPage = 4096;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The last error as the service left it, whatever the bookkeeping calls.
struct KeepLastError {
  DWORD error = GetLastError();
  ~KeepLastError() { SetLastError(error); }
};

std::string full_path(const char *path) {
  char buf[MAX_PATH * 2];
  const DWORD n = GetFullPathNameA(path, sizeof buf, buf, nullptr);
  return n == 0 || n >= sizeof buf ? std::string(path) : std::string(buf, n);
}
std::string key_of(const std::string &full) {
  std::string key = full;
  for (char &c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}
std::string folder_of(const std::string &key) {
  const size_t at = key.find_last_of("\\/");
  return at == std::string::npos ? std::string() : key.substr(0, at);
}

std::optional<FileId> id_of_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The whole content through a handle that may read, its file pointer kept.
bool read_through(HANDLE h, std::string *out) {
  LARGE_INTEGER zero{}, was{}, size{};
  if (!SetFilePointerEx(h, zero, &was, FILE_CURRENT) || !GetFileSizeEx(h, &size)) return false;
  bool ok = SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0;
  out->assign(static_cast<size_t>(size.QuadPart), '\0');
  size_t done = 0;
  while (ok && done < out->size()) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out->size() - done, 1u << 20));
    ok = ReadFile(h, &(*out)[done], want, &got, nullptr) && got > 0;
    done += got;
  }
  SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
  out->resize(done);
  return ok;
}

// The file at path now, or none; on its first sight its content as it is
// counts as on the disk (empty when another opening lets nobody read it).
std::optional<FileId> file_at(const std::string &path, std::string *now = nullptr) {
  std::string bytes;
  bool read = false;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    read = read_through(h, &bytes);
  } else if (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileId> id = id_of_handle(h);
  CloseHandle(h);
  if (!id) return std::nullopt;
  if (g_pl.content.count(*id) == 0) g_pl.content[*id] = bytes;
  if (now && read) *now = bytes;
  return id;
}

// Notes the name as it is now as on the disk, unless it was seen before.
void touch_locked(const char *path) {
  if (path == nullptr) return;
  const std::string full = full_path(path);
  const std::string key = key_of(full);
  if (g_pl.names.count(key)) return;
  g_pl.names[key] = Name{full, file_at(full)};
}

// Every name seen in the folder of path is on the disk as it is now.
void folder_flushed_locked(const std::string &path) {
  const std::string folder = folder_of(key_of(full_path(path.c_str())));
  for (auto &[key, name] : g_pl.names)
    if (folder_of(key) == folder) name.durable = file_at(name.path);
}

// A file made or renamed to path: its name waits for a flush.
void unflushed_locked(HANDLE h, const char *path) {
  const std::string full = full_path(path);
  const std::optional<FileId> id = h ? id_of_handle(h) : file_at(full);
  if (!id) return;
  if (g_pl.content.count(*id) == 0) g_pl.content[*id] = std::string();
  g_pl.unflushed[*id] = full;
}

// The content of the file open as h, read through an opening of its own
// where one can be had, so that the file pointer of h, which another
// thread of the driver may be using, stays untouched.
bool read_of(HANDLE h, const FileId &id, std::string *out) {
  char name[MAX_PATH * 2];
  const DWORD n = GetFinalPathNameByHandleA(h, name, sizeof name, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n > 0 && n < sizeof name) {
    std::string path(name, n);
    if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
    const HANDLE own = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (own != INVALID_HANDLE_VALUE) {
      const std::optional<FileId> same = id_of_handle(own);
      const bool read = same && !(*same < id) && !(id < *same) && read_through(own, out);
      CloseHandle(own);
      if (read) return true;
    }
  }
  return read_through(h, out);
}

void flushed_locked(HANDLE h) {
  const std::optional<FileId> id = id_of_handle(h);
  if (!id) return;
  std::string bytes;
  if (read_of(h, *id, &bytes)) g_pl.content[*id] = bytes;
  const auto it = g_pl.unflushed.find(*id);
  if (it == g_pl.unflushed.end()) return;
  const std::string path = it->second;
  g_pl.unflushed.erase(it);
  folder_flushed_locked(path);
}

// What a cut keeps of a file written since its flush: page by page the
// page on the disk or the newer one, and either length.
std::string mixed(const std::string &disk, const std::string &now, std::mt19937 *rng) {
  std::string out = disk;
  const size_t longest = std::max(disk.size(), now.size());
  out.resize(longest, '\0');
  for (size_t at = 0; at < longest; at += kPage) {
    const size_t n = std::min(kPage, longest - at);
    const std::string newer = at < now.size() ? now.substr(at, n) : std::string();
    if (out.compare(at, n, newer) == 0) continue;
    if ((*rng)() & 1) {
      out.replace(at, n, newer);
      out.resize(longest, '\0');
    }
  }
  out.resize(disk.size() == now.size() || ((*rng)() & 1) ? now.size() : disk.size());
  return out;
}

// Puts on the disk what a power cut leaves and ends the mode. Every content
// is worked out before the first name changes.
void cut_locked(unsigned seed, bool keep) {
  if (!g_pl.on) return;
  std::mt19937 rng(seed);
  std::map<FileId, std::string> now;
  if (keep) {
    for (const auto &entry : g_pl.names) {
      std::string bytes;
      if (const std::optional<FileId> id = file_at(entry.second.path, &bytes)) now[*id] = bytes;
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> plan;
  for (const auto &entry : g_pl.names) {
    const Name &name = entry.second;
    if (!name.durable) {
      plan.emplace_back(name.path, std::nullopt);
      continue;
    }
    const std::string &disk = g_pl.content[*name.durable];
    const auto newer = now.find(*name.durable);
    plan.emplace_back(name.path, keep && newer != now.end() ? mixed(disk, newer->second, &rng) : disk);
  }
  g_pl = PowerLoss{};
  for (const auto &[path, bytes] : plan) {
    if (!bytes) {
      DeleteFileA(path.c_str());
      continue;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    size_t done = 0;
    while (done < bytes->size()) {
      DWORD put = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes->size() - done, 1u << 20));
      if (!WriteFile(h, bytes->data() + done, want, &put, nullptr) || put == 0) break;
      done += put;
    }
    CloseHandle(h);
  }
}

// The hooks of the services, each a no-op while the mode is off.
void pl_touch(const char *path) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  if (!g_pl.on) return;
  KeepLastError keep;
  touch_locked(path);
}
void pl_made(HANDLE h, const char *path) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  if (!g_pl.on) return;
  KeepLastError keep;
  unflushed_locked(h, path);
}
void pl_flushed(HANDLE h) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  if (!g_pl.on) return;
  KeepLastError keep;
  flushed_locked(h);
}
// A rename done: with write-through both folders are flushed, otherwise the
// new name waits for the file's flush.
void pl_renamed(const char *from, const char *to, bool writeThrough) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  if (!g_pl.on) return;
  KeepLastError keep;
  if (!writeThrough) {
    unflushed_locked(nullptr, to);
    return;
  }
  folder_flushed_locked(to);
  if (folder_of(key_of(full_path(from))) != folder_of(key_of(full_path(to)))) folder_flushed_locked(from);
  if (const std::optional<FileId> id = file_at(full_path(to))) g_pl.unflushed.erase(*id);
}

// ---- The small volume, with the lock held ----------------------------------

bool in_volume(const char *path) {
  return g_volume.on && path != nullptr && folder_of(key_of(full_path(path))) == g_volume.folder;
}

LONGLONG size_of(HANDLE h) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(h, &size) ? size.QuadPart : 0;
}

HANDLE file_of(HMMIO h) {
  MMIOINFO info{};
  if (mmioGetInfo(h, &info, 0) != MMSYSERR_NOERROR) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(info.adwInfo[0]));
}

// The bytes the folder's files take, with what multimedia files buffer.
ULONGLONG volume_used() {
  ULONGLONG used = 0;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((g_volume.folder + "\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        used += (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    } while (FindNextFileA(find, &data));
    FindClose(find);
  }
  for (const auto &[h, end] : g_volume.mmioEnds) {
    const LONGLONG disk = size_of(file_of(h));
    if (end > disk) used += static_cast<ULONGLONG>(end - disk);
  }
  return used;
}

bool volume_fits(LONGLONG growth) {
  return growth <= 0 || volume_used() + static_cast<ULONGLONG>(growth) <= g_volume.capacity;
}

// False when a write of n bytes at the handle's pointer does not fit.
bool file_write_fits(HANDLE h, LONGLONG n) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  if (!g_volume.on || g_volume.files.count(h) == 0) return true;
  KeepLastError keep;
  LARGE_INTEGER zero{}, at{};
  if (!SetFilePointerEx(h, zero, &at, FILE_CURRENT)) return true;
  return volume_fits(at.QuadPart + n - size_of(h));
}

std::atomic<unsigned> g_slow_flush_ms{0};  // kelplat_slow_flush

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
void kelplat_slow_flush(unsigned ms) { g_slow_flush_ms.store(ms); }
unsigned kelplat_open_handles(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  return static_cast<unsigned>(g_handles.size());
}

void kelseam_small_volume(const char *folder, ULONGLONG capacity) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  g_volume = SmallVolume{};
  if (folder == nullptr) return;
  g_volume.on = true;
  g_volume.folder = key_of(full_path(folder));
  while (!g_volume.folder.empty() && (g_volume.folder.back() == '\\' || g_volume.folder.back() == '/'))
    g_volume.folder.pop_back();
  g_volume.capacity = capacity;
}

void kelplat_powerloss_begin(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  g_pl = PowerLoss{};
  g_pl.on = true;
}
void kelplat_powerloss_arm(unsigned nth, unsigned seed, int keep_unflushed, int exit_code) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  if (nth == 0 || !g_pl.on) return;
  g_pl.armed = true;
  g_pl.cutAt = g_platform_calls + nth;
  g_pl.seed = seed;
  g_pl.keep = keep_unflushed != 0;
  g_pl.exitCode = exit_code;
}
void kelplat_powerloss_cut(unsigned seed, int keep_unflushed) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  cut_locked(seed, keep_unflushed != 0);
}
void kelplat_powerloss_end(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  g_pl = PowerLoss{};
}

void kelseam_child_begin(void) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  t_child = true;
  g_child_running = true;
  g_child_doomed = false;
  g_saved = {g_calls, g_faults, g_platform_calls, g_injected, g_fake_free, g_free_bytes, g_pl};
  g_parent_handles = g_handles;
  g_child_mmios.clear();
  g_child_views.clear();
}

int kelseam_in_child(void) { return t_child; }

void kelseam_child_end(int exit_code) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock());
    release_child_locked();
    t_child = false;
    g_child_running = false;
    g_child_doomed = false;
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
  g_pl = g_saved.pl;
  g_child_running = false;
  g_child_doomed = false;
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
  if ((access & (GENERIC_WRITE | GENERIC_ALL)) || how != OPEN_EXISTING) pl_touch(name);
  const HANDLE h = CreateFileA(name, access, share, sa, how, flags, tmpl);
  if (h == INVALID_HANDLE_VALUE) return h;
  keep_handle(h);
  {
    std::lock_guard<std::recursive_mutex> guard(lock());
    KeepLastError keep;
    if (in_volume(name)) g_volume.files.insert(h);
  }
  const bool made = how == CREATE_NEW ||
                    ((how == CREATE_ALWAYS || how == OPEN_ALWAYS) && GetLastError() != ERROR_ALREADY_EXISTS);
  if (made) pl_made(h, name);
  return h;
}
BOOL WINAPI kelseam_ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  KEL_SEAM_FAIL("ReadFile", FALSE);
  return ReadFile(h, buf, n, done, ov);
}
BOOL WINAPI kelseam_WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  KEL_SEAM_FAIL("WriteFile", FALSE);
  if (!file_write_fits(h, n)) {
    if (done) *done = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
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
  if (!file_write_fits(h, 0)) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return SetEndOfFile(h);
}
BOOL WINAPI kelseam_FlushFileBuffers(HANDLE h) {
  KEL_SEAM_FAIL("FlushFileBuffers", FALSE);
  if (const unsigned ms = g_slow_flush_ms.load()) Sleep(ms);
  if (!FlushFileBuffers(h)) return FALSE;
  pl_flushed(h);
  return TRUE;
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
    g_volume.files.erase(h);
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
  pl_touch(name);
  return DeleteFileA(name);
}
BOOL WINAPI kelseam_MoveFileA(LPCSTR from, LPCSTR to) {
  KEL_SEAM_FAIL("MoveFileA", FALSE);
  pl_touch(from);
  pl_touch(to);
  if (!MoveFileA(from, to)) return FALSE;
  pl_renamed(from, to, false);
  return TRUE;
}
BOOL WINAPI kelseam_MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  KEL_SEAM_FAIL("MoveFileExA", FALSE);
  pl_touch(from);
  pl_touch(to);
  if (!MoveFileExA(from, to, flags)) return FALSE;
  pl_renamed(from, to, flags & MOVEFILE_WRITE_THROUGH);
  return TRUE;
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
  } else if (g_volume.on && dir && key_of(full_path(dir)).rfind(g_volume.folder, 0) == 0) {
    KeepLastError keep;
    const ULONGLONG used = volume_used();
    const ULONGLONG left = used < g_volume.capacity ? g_volume.capacity - used : 0;
    if (caller) caller->QuadPart = left;
    if (free) free->QuadPart = left;
    if (total) total->QuadPart = g_volume.capacity;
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
  // An opening that may change the file (not a probe of its name).
  const bool changes = name && !(how & (MMIO_EXIST | MMIO_PARSE | MMIO_GETTEMP | MMIO_DELETE)) &&
                       (how & (MMIO_CREATE | MMIO_WRITE | MMIO_READWRITE));
  const bool existed = changes && GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
  if (changes) pl_touch(name);
  const HMMIO h = mmioOpenA(name, info, how);
  if (h) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (t_child) g_child_mmios.insert(h);
    if (changes && in_volume(name)) g_volume.mmioEnds[h] = 0;
  }
  if (h && changes && (how & MMIO_CREATE) && !existed) {
    MMIOINFO now{};
    if (mmioGetInfo(h, &now, 0) == MMSYSERR_NOERROR && now.adwInfo[0])
      pl_made(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(now.adwInfo[0])), name);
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
    g_volume.mmioEnds.erase(h);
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
  {
    std::lock_guard<std::recursive_mutex> guard(lock());
    const auto it = g_volume.mmioEnds.find(h);
    if (it != g_volume.mmioEnds.end() && n > 0) {
      const LONG at = mmioSeek(h, 0, SEEK_CUR);
      const LONGLONG before = std::max<LONGLONG>(it->second, size_of(file_of(h)));
      const LONGLONG after = std::max<LONGLONG>(before, static_cast<LONGLONG>(at) + n);
      if (at < 0 || !volume_fits(after - before)) return -1;
      it->second = after;
    }
  }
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
