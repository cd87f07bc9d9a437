// Multimedia (RIFF) file services: buffered or unbuffered file input and
// output with chunk navigation, built over our kernel file services so that
// share modes, handle accounting and fault injection apply to wave files.
//
// An HMMIO is a number handed out here, never an address: a closed or
// foreign value is looked up, not dereferenced, and a stale value can never
// reach a file opened later.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace {

constexpr DWORD kAccessMask = 0x00000003u;
constexpr DWORD kShareMask = 0x00000070u;
constexpr DWORD kSupportedOpenFlags = kAccessMask | kShareMask | MMIO_CREATE | MMIO_ALLOCBUF;
constexpr UINT kInvalidHandle = 5;          // the platform's MMSYSERR_INVALHANDLE
constexpr int64_t kMaxOffset = 0x7fffffff;  // offsets are answered as LONG
constexpr LONG kMaxBuffer = 1 << 20;        // bound for a caller-chosen buffer size
constexpr uintptr_t kExistAnswer = 1;       // non-null answer of an MMIO_EXIST test
constexpr uintptr_t kHandleStep = 16;

uint32_t get_le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

bool is_list_id(FOURCC id) { return id == FOURCC_RIFF || id == FOURCC_LIST; }

// One open multimedia file. The logical position moves freely; the kernel
// file pointer is moved only when bytes go to or come from the disk. With a
// buffer, one window of the file [m_bufStart, m_bufStart + m_bufLen) is
// held in memory, and the part of it between m_dirtyLo and m_dirtyHi still
// has to be written.
class MmioFile {
 public:
  MmioFile(HANDLE file, bool writable, size_t bufferSize)
      : m_file(file), m_writable(writable), m_buffer(bufferSize) {}

  HANDLE file() const { return m_file; }
  void attach(HANDLE file) { m_file = file; }
  bool writable() const { return m_writable; }
  size_t buffer_size() const { return m_buffer.size(); }
  int64_t pos() const { return m_pos; }
  void set_pos(int64_t pos) { m_pos = pos; }

  // Bytes read into dst (fewer at the end of the file), or -1.
  int64_t read(char *dst, int64_t count) {
    if (m_buffer.empty()) return advance(disk_read(m_pos, dst, count));
    int64_t done = 0;
    while (done < count) {
      if (m_pos >= m_bufStart && m_pos < m_bufStart + m_bufLen) {
        int64_t n = std::min(count - done, m_bufStart + m_bufLen - m_pos);
        std::memcpy(dst + done, m_buffer.data() + (m_pos - m_bufStart), static_cast<size_t>(n));
        m_pos += n;
        done += n;
        continue;
      }
      if (!restart_buffer()) return -1;
      if (count - done >= capacity()) {
        int64_t got = advance(disk_read(m_pos, dst + done, count - done));
        return got < 0 ? -1 : done + got;
      }
      int64_t got = disk_read(m_pos, m_buffer.data(), capacity());
      if (got < 0) return -1;
      m_bufLen = got;
      if (got == 0) break;  // end of the file
    }
    return done;
  }

  // Bytes written from src, or -1. Writing behind the end of the file
  // leaves zeros in the gap.
  int64_t write(const char *src, int64_t count) {
    if (!m_writable) return -1;
    if (m_buffer.empty()) return advance(disk_write(m_pos, src, count));
    int64_t done = 0;
    while (done < count) {
      int64_t rel = m_pos - m_bufStart;
      if (rel >= 0 && rel <= m_bufLen && rel < capacity()) {
        int64_t n = std::min(count - done, capacity() - rel);
        std::memcpy(m_buffer.data() + rel, src + done, static_cast<size_t>(n));
        mark_dirty(rel, rel + n);
        m_bufLen = std::max(m_bufLen, rel + n);
        m_pos += n;
        done += n;
        continue;
      }
      if (!restart_buffer()) return -1;
      if (count - done >= capacity()) {
        int64_t put = advance(disk_write(m_pos, src + done, count - done));
        return put < 0 ? -1 : done + put;
      }
    }
    return done;
  }

  // Writes the buffer's pending bytes to the file.
  bool flush() {
    if (m_dirtyHi <= m_dirtyLo) return true;
    int64_t len = m_dirtyHi - m_dirtyLo;
    if (disk_write(m_bufStart + m_dirtyLo, m_buffer.data() + m_dirtyLo, len) != len) return false;
    m_dirtyLo = m_dirtyHi = 0;
    return true;
  }

  // The file's size as this handle sees it, pending bytes included; -1 on
  // failure.
  int64_t size() {
    DWORD high = 0;
    SetLastError(NO_ERROR);
    DWORD low = GetFileSize(m_file, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return -1;
    int64_t onDisk = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    if (m_dirtyHi > m_dirtyLo) onDisk = std::max(onDisk, m_bufStart + m_bufLen);
    return onDisk;
  }

 private:
  int64_t capacity() const { return static_cast<int64_t>(m_buffer.size()); }

  int64_t advance(int64_t moved) {
    if (moved > 0) m_pos += moved;
    return moved;
  }

  void mark_dirty(int64_t lo, int64_t hi) {
    if (m_dirtyHi <= m_dirtyLo) {
      m_dirtyLo = lo;
      m_dirtyHi = hi;
    } else {
      m_dirtyLo = std::min(m_dirtyLo, lo);
      m_dirtyHi = std::max(m_dirtyHi, hi);
    }
  }

  // Writes the pending bytes and starts an empty window at the position.
  bool restart_buffer() {
    if (!flush()) return false;
    m_bufStart = m_pos;
    m_bufLen = 0;
    return true;
  }

  bool disk_seek(int64_t offset) {
    if (offset == m_diskPos) return true;
    if (offset < 0 || offset > kMaxOffset) return false;
    if (SetFilePointer(m_file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
      m_diskPos = -1;
      return false;
    }
    m_diskPos = offset;
    return true;
  }

  int64_t disk_read(int64_t offset, char *dst, int64_t count) {
    if (count <= 0) return 0;
    if (!disk_seek(offset)) return -1;
    int64_t done = 0;
    while (done < count) {
      DWORD got = 0;
      if (!ReadFile(m_file, dst + done, static_cast<DWORD>(count - done), &got, nullptr)) {
        m_diskPos = -1;
        return -1;
      }
      if (got == 0) break;
      done += got;
      m_diskPos += got;
    }
    return done;
  }

  int64_t disk_write(int64_t offset, const char *src, int64_t count) {
    if (count <= 0) return 0;
    if (offset + count > kMaxOffset + 1) return -1;
    if (!disk_seek(offset)) return -1;
    DWORD put = 0;
    if (!WriteFile(m_file, src, static_cast<DWORD>(count), &put, nullptr)) {
      m_diskPos = -1;
      return -1;
    }
    m_diskPos += put;
    return put;
  }

  HANDLE m_file;
  bool m_writable;
  std::vector<char> m_buffer;  // empty for an unbuffered handle
  int64_t m_pos = 0;
  int64_t m_diskPos = 0;  // -1 when unknown
  int64_t m_bufStart = 0;
  int64_t m_bufLen = 0;
  int64_t m_dirtyLo = 0;
  int64_t m_dirtyHi = 0;
};

// ---- Handle registry --------------------------------------------------------

std::mutex g_mutex;
std::unordered_map<uintptr_t, std::unique_ptr<MmioFile>> g_files;
uintptr_t g_nextId = 0x1000;

// A handle is reserved (listed without a file, which no lookup finds)
// before its file is opened, so that listing it afterwards cannot fail.
uintptr_t reserve_handle() {
  std::lock_guard<std::mutex> lock(g_mutex);
  uintptr_t id;
  do {
    id = g_nextId;
    g_nextId += kHandleStep;
    if (g_nextId < 0x1000) g_nextId = 0x1000;
  } while (g_files.count(id) != 0);
  g_files.emplace(id, nullptr);
  return id;
}

void unreserve_handle(uintptr_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_files.erase(id);
}

HMMIO install_file(uintptr_t id, std::unique_ptr<MmioFile> file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_files.find(id)->second = std::move(file);
  return reinterpret_cast<HMMIO>(id);
}

MmioFile *lookup(HMMIO h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_files.find(reinterpret_cast<uintptr_t>(h));
  return it == g_files.end() ? nullptr : it->second.get();
}

std::unique_ptr<MmioFile> take(HMMIO h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_files.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_files.end() || it->second == nullptr) return nullptr;
  std::unique_ptr<MmioFile> file = std::move(it->second);
  g_files.erase(it);
  return file;
}

// ---- Opening ------------------------------------------------------------------

UINT open_error_from_system(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND: return MMIOERR_FILENOTFOUND;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE: return MMIOERR_PATHNOTFOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return MMIOERR_ACCESSDENIED;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return MMIOERR_SHARINGVIOLATION;
    case ERROR_TOO_MANY_OPEN_FILES: return MMIOERR_TOOMANYOPENFILES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return MMIOERR_OUTOFMEMORY;
    default: return MMIOERR_CANNOTOPEN;
  }
}

DWORD share_mode_of(DWORD sharing) {
  switch (sharing) {
    case MMIO_EXCLUSIVE: return 0;
    case MMIO_DENYWRITE: return FILE_SHARE_READ;
    case MMIO_DENYREAD: return FILE_SHARE_WRITE;
    default: return FILE_SHARE_READ | FILE_SHARE_WRITE;  // compatibility, deny none
  }
}

HMMIO fail_open(LPMMIOINFO info, UINT error) {
  if (info) info->wErrorRet = error;
  return nullptr;
}

// An existence test opens nothing. The name is not written back: the
// caller's buffer may be read-only or shorter than a qualified name.
HMMIO test_existence(LPCSTR path, LPMMIOINFO info) {
  struct stat st;
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail_open(info, MMIOERR_ACCESSDENIED);
    return reinterpret_cast<HMMIO>(kExistAnswer);
  }
  return fail_open(info, open_error_from_system(kelplat::error_from_errno(errno)));
}

// ---- Chunk headers ------------------------------------------------------------

// The bytes a chunk search looks at, read ahead in small windows: the
// headers at the start of a wave file come in one read instead of one read
// each. A window lives for one search only, so it never shows stale bytes.
class HeaderWindow {
 public:
  explicit HeaderWindow(MmioFile &f) : m_f(f) {}

  // Copies exactly n (at most kSize) bytes at offset; false for fewer (end
  // of file) or failure, with *failed telling the two apart.
  bool read_exact(int64_t offset, unsigned char *dst, int64_t n, bool *failed) {
    if (offset < m_start || offset + n > m_start + m_len) {
      m_f.set_pos(offset);
      int64_t got = m_f.read(reinterpret_cast<char *>(m_bytes), kSize);
      if (got < 0) {
        *failed = true;
        m_len = 0;
        return false;
      }
      m_start = offset;
      m_len = got;
      if (got < n) return false;
    }
    std::memcpy(dst, m_bytes + (offset - m_start), static_cast<size_t>(n));
    return true;
  }

 private:
  static constexpr int64_t kSize = 128;
  MmioFile &m_f;
  unsigned char m_bytes[kSize];
  int64_t m_start = 0;
  int64_t m_len = 0;
};

}  // namespace

extern "C" {

HMMIO mmioOpenA(LPSTR pszFileName, LPMMIOINFO pmmioinfo, DWORD fdwOpen) {
  DWORD fault = 0;
  if (kelplat::fault_hit("mmioOpenA", &fault)) return fail_open(pmmioinfo, fault);
  if (pmmioinfo) pmmioinfo->wErrorRet = MMSYSERR_NOERROR;
  if (pszFileName == nullptr) return fail_open(pmmioinfo, MMIOERR_CANNOTOPEN);
  if (fdwOpen & MMIO_EXIST) return test_existence(pszFileName, pmmioinfo);

  DWORD access = fdwOpen & kAccessMask;
  DWORD sharing = fdwOpen & kShareMask;
  if ((fdwOpen & ~kSupportedOpenFlags) != 0 || access == kAccessMask || sharing > MMIO_DENYNONE)
    return fail_open(pmmioinfo, MMIOERR_CANNOTOPEN);
  // Only the standard file procedure exists here.
  if (pmmioinfo && (pmmioinfo->pIOProc != nullptr ||
                    (pmmioinfo->fccIOProc != 0 && pmmioinfo->fccIOProc != mmioFOURCC('D', 'O', 'S', ' '))))
    return fail_open(pmmioinfo, MMIOERR_CANNOTOPEN);

  DWORD desired = access == MMIO_READ    ? GENERIC_READ
                  : access == MMIO_WRITE ? GENERIC_WRITE
                                         : GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = (fdwOpen & MMIO_CREATE) ? CREATE_ALWAYS : OPEN_EXISTING;
  size_t bufferSize = 0;
  if (fdwOpen & MMIO_ALLOCBUF) {
    LONG asked = pmmioinfo ? pmmioinfo->cchBuffer : 0;
    bufferSize = (asked > 0 && asked <= kMaxBuffer) ? static_cast<size_t>(asked) : MMIO_DEFAULTBUFFER;
  }

  // Everything that needs memory is had before the file is opened: a lack
  // of it must not leave a file created behind a failed open.
  std::unique_ptr<MmioFile> made;
  uintptr_t id = 0;
  try {
    made = std::make_unique<MmioFile>(INVALID_HANDLE_VALUE, access != MMIO_READ, bufferSize);
    id = reserve_handle();
  } catch (const std::bad_alloc &) {
    return fail_open(pmmioinfo, MMIOERR_OUTOFMEMORY);
  }
  HANDLE file = CreateFileA(pszFileName, desired, share_mode_of(sharing), nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    unreserve_handle(id);
    return fail_open(pmmioinfo, open_error_from_system(GetLastError()));
  }
  made->attach(file);
  HMMIO h = install_file(id, std::move(made));
  if (pmmioinfo) {
    pmmioinfo->dwFlags = fdwOpen;
    pmmioinfo->cchBuffer = static_cast<LONG>(bufferSize);
    pmmioinfo->hmmio = h;
  }
  return h;
}

MMRESULT mmioClose(HMMIO hmmio, UINT /*fuClose*/) {
  DWORD fault = 0;
  const bool faulted = kelplat::fault_hit("mmioClose", &fault);
  std::unique_ptr<MmioFile> f = take(hmmio);
  if (!f) return faulted ? fault : kInvalidHandle;
  // The handle goes whatever happens, so that a failed close leaks nothing;
  // an injected failure is such a close too: the buffer is lost unwritten.
  bool flushed = !faulted && f->flush();
  bool closed = CloseHandle(f->file()) != FALSE;
  if (faulted) return fault;
  if (!flushed) return MMIOERR_CANNOTWRITE;
  return closed ? MMSYSERR_NOERROR : MMIOERR_CANNOTCLOSE;
}

LONG mmioRead(HMMIO hmmio, HPSTR pch, LONG cch) {
  DWORD fault = 0;
  if (kelplat::fault_hit("mmioRead", &fault)) return -1;
  MmioFile *f = lookup(hmmio);
  if (!f || cch < 0 || (pch == nullptr && cch > 0)) return -1;
  return static_cast<LONG>(f->read(pch, cch));
}

LONG mmioWrite(HMMIO hmmio, const char *pch, LONG cch) {
  DWORD fault = 0;
  if (kelplat::fault_hit("mmioWrite", &fault)) return -1;
  MmioFile *f = lookup(hmmio);
  if (!f || cch < 0 || (pch == nullptr && cch > 0)) return -1;
  if (f->pos() + cch > kMaxOffset) return -1;
  return static_cast<LONG>(f->write(pch, cch));
}

LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin) {
  DWORD fault = 0;
  if (kelplat::fault_hit("mmioSeek", &fault)) return -1;
  MmioFile *f = lookup(hmmio);
  if (!f) return -1;
  int64_t base;
  switch (iOrigin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = f->pos(); break;
    case SEEK_END: base = f->size(); break;
    default: return -1;
  }
  if (base < 0) return -1;
  int64_t target = base + lOffset;
  if (target < 0 || target > kMaxOffset) return -1;
  f->set_pos(target);
  return static_cast<LONG>(target);
}

MMRESULT mmioFlush(HMMIO hmmio, UINT /*fuFlush*/) {
  DWORD fault = 0;
  if (kelplat::fault_hit("mmioFlush", &fault)) return fault;
  MmioFile *f = lookup(hmmio);
  if (!f) return kInvalidHandle;
  return f->flush() ? MMSYSERR_NOERROR : MMIOERR_CANNOTWRITE;
}

MMRESULT mmioGetInfo(HMMIO hmmio, LPMMIOINFO pmmioinfo, UINT /*fuInfo*/) {
  DWORD fault = 0;
  if (kelplat::fault_hit("mmioGetInfo", &fault)) return fault;
  if (pmmioinfo == nullptr) return MMIOERR_CANNOTOPEN;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_files.find(reinterpret_cast<uintptr_t>(hmmio));
  if (it == g_files.end() || it->second == nullptr) return kInvalidHandle;
  const MmioFile &f = *it->second;
  *pmmioinfo = MMIOINFO{};
  pmmioinfo->dwFlags = f.writable() ? MMIO_READWRITE : MMIO_READ;
  pmmioinfo->fccIOProc = mmioFOURCC('D', 'O', 'S', ' ');
  pmmioinfo->cchBuffer = static_cast<LONG>(f.buffer_size());
  const uint64_t file = reinterpret_cast<uintptr_t>(f.file());
  pmmioinfo->adwInfo[0] = static_cast<DWORD>(file);
  pmmioinfo->adwInfo[1] = static_cast<DWORD>(file >> 32);
  pmmioinfo->hmmio = hmmio;
  return MMSYSERR_NOERROR;
}

// Walks the chunks from the current position to the end of the parent (or
// the file). Every size read from the file is checked before it is used: a
// header cut short, or a chunk to be stepped over that runs past the parent,
// ends the search. The chunk that is wanted is handed back even when its
// size runs past the end (a file cut short on disk); reading it then simply
// delivers fewer bytes. A failed search leaves the position where it was.
MMRESULT mmioDescend(HMMIO hmmio, LPMMCKINFO pmmcki, const MMCKINFO *pmmckiParent, UINT fuDescend) {
  DWORD fault = 0;
  if (kelplat::fault_hit("mmioDescend", &fault)) return fault;
  MmioFile *f = lookup(hmmio);
  if (!f) return kInvalidHandle;
  if (pmmcki == nullptr) return MMIOERR_CHUNKNOTFOUND;

  FOURCC wantedId = 0;
  FOURCC wantedType = 0;
  bool any = false;
  if (fuDescend & MMIO_FINDCHUNK) {
    wantedId = pmmcki->ckid;
  } else if (fuDescend & MMIO_FINDRIFF) {
    wantedId = FOURCC_RIFF;
    wantedType = pmmcki->fccType;
  } else if (fuDescend & MMIO_FINDLIST) {
    wantedId = FOURCC_LIST;
    wantedType = pmmcki->fccType;
  } else {
    any = true;
  }
  bool matchType = !any && !(fuDescend & MMIO_FINDCHUNK) && wantedType != 0;

  const int64_t start = f->pos();
  int64_t at = start;
  int64_t limit = kMaxOffset + 1;
  if (pmmckiParent) {
    int64_t parentData = static_cast<int64_t>(pmmckiParent->dwDataOffset) +
                         (is_list_id(pmmckiParent->ckid) ? 4 : 0);
    limit = std::min(limit, static_cast<int64_t>(pmmckiParent->dwDataOffset) +
                                static_cast<int64_t>(pmmckiParent->cksize));
    at = std::max(at, parentData);
  }

  MMRESULT result = MMIOERR_CHUNKNOTFOUND;
  bool failed = false;
  HeaderWindow window(*f);
  while (at + 8 <= limit) {
    unsigned char header[8];
    if (!window.read_exact(at, header, 8, &failed)) break;
    FOURCC id = get_le32(header);
    DWORD size = get_le32(header + 4);
    int64_t data = at + 8;

    bool candidate = any || id == wantedId;
    FOURCC type = 0;
    if (candidate && is_list_id(id)) {
      // A RIFF or LIST chunk is only usable when its type is there.
      unsigned char typeBytes[4];
      if (size >= 4 && data + 4 <= limit && window.read_exact(data, typeBytes, 4, &failed)) {
        type = get_le32(typeBytes);
      } else if (failed || any) {
        break;
      } else {
        candidate = false;
      }
    }
    if (candidate && (!matchType || type == wantedType)) {
      pmmcki->ckid = id;
      pmmcki->cksize = size;
      pmmcki->fccType = type;
      pmmcki->dwDataOffset = static_cast<DWORD>(data);
      pmmcki->dwFlags = 0;
      f->set_pos(data + (is_list_id(id) ? 4 : 0));
      return MMSYSERR_NOERROR;
    }
    if (any) break;
    int64_t next = data + static_cast<int64_t>(size) + (size & 1);
    if (next > limit) break;
    at = next;
  }
  if (failed) result = MMIOERR_CANNOTREAD;
  f->set_pos(start);
  return result;
}

MMRESULT mmioAscend(HMMIO hmmio, LPMMCKINFO pmmcki, UINT /*fuAscend*/) {
  DWORD fault = 0;
  if (kelplat::fault_hit("mmioAscend", &fault)) return fault;
  MmioFile *f = lookup(hmmio);
  if (!f) return kInvalidHandle;
  if (pmmcki == nullptr) return MMIOERR_CANNOTSEEK;
  const int64_t data = pmmcki->dwDataOffset;

  if (pmmcki->dwFlags & MMIO_DIRTY) {
    int64_t size = f->pos() - data;
    if (data < 8 || size < 0) return MMIOERR_CANNOTSEEK;
    if (!f->writable()) return MMIOERR_CANNOTWRITE;
    if (size & 1) {
      const char pad = 0;
      if (f->write(&pad, 1) != 1) return MMIOERR_CANNOTWRITE;
    }
    unsigned char field[4];
    put_le32(field, static_cast<uint32_t>(size));
    f->set_pos(data - 4);
    if (f->write(reinterpret_cast<const char *>(field), 4) != 4) return MMIOERR_CANNOTWRITE;
    pmmcki->cksize = static_cast<DWORD>(size);
    pmmcki->dwFlags &= ~MMIO_DIRTY;
  }
  int64_t end = data + static_cast<int64_t>(pmmcki->cksize) + (pmmcki->cksize & 1);
  if (end > kMaxOffset) return MMIOERR_CANNOTSEEK;
  f->set_pos(end);
  return MMSYSERR_NOERROR;
}

MMRESULT mmioCreateChunk(HMMIO hmmio, LPMMCKINFO pmmcki, UINT fuCreate) {
  DWORD fault = 0;
  if (kelplat::fault_hit("mmioCreateChunk", &fault)) return fault;
  MmioFile *f = lookup(hmmio);
  if (!f) return kInvalidHandle;
  if (pmmcki == nullptr || !f->writable()) return MMIOERR_CANNOTWRITE;

  if (fuCreate & MMIO_CREATERIFF) pmmcki->ckid = FOURCC_RIFF;
  else if (fuCreate & MMIO_CREATELIST) pmmcki->ckid = FOURCC_LIST;
  bool withType = is_list_id(pmmcki->ckid) && (fuCreate & (MMIO_CREATERIFF | MMIO_CREATELIST));
  unsigned char header[12];
  put_le32(header, pmmcki->ckid);
  put_le32(header + 4, pmmcki->cksize);
  put_le32(header + 8, pmmcki->fccType);
  const int64_t len = withType ? 12 : 8;
  const int64_t at = f->pos();
  if (at + len > kMaxOffset) return MMIOERR_CANNOTWRITE;
  if (f->write(reinterpret_cast<const char *>(header), len) != len) {
    f->set_pos(at);
    return MMIOERR_CANNOTWRITE;
  }
  pmmcki->dwDataOffset = static_cast<DWORD>(at + 8);
  pmmcki->dwFlags = MMIO_DIRTY;
  return MMSYSERR_NOERROR;
}

FOURCC mmioStringToFOURCCA(LPCSTR sz, UINT uFlags) {
  if (sz == nullptr) return 0;
  char c[4] = {' ', ' ', ' ', ' '};
  for (int i = 0; i < 4 && sz[i] != '\0'; ++i) {
    char ch = sz[i];
    if ((uFlags & MMIO_TOUPPER) && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    c[i] = ch;
  }
  return mmioFOURCC(c[0], c[1], c[2], c[3]);
}

}  // extern "C"
