// Power-loss mode for tests, after SQLite's crash simulation and LevelDB's
// fault-injection environment: while it is on, the layer remembers what a
// power cut would leave of every file a service touches, and a cut (armed at
// the nth platform call, or asked for at once) puts exactly that on the disk.
//
// The model: a file's content is on the disk as of its last FlushFileBuffers
// (as of the mode's beginning when it was never flushed since); its name in
// its folder as of the last flush of that folder (a write-through rename, or
// the first FlushFileBuffers of a file this process created). Writes and cuts
// after the last flush are lost, or with keep_unflushed a seeded random
// subset of their page-sized pieces survives, since writeback keeps no order.
// Deletes and renames after the folder's last flush are undone.
//
// Off, it costs each service one relaxed atomic load.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "winlayer_test.h"

namespace {

constexpr int64_t kPage = 4096;

using Inode = std::pair<dev_t, ino_t>;

struct Change {
  bool truncate = false;  // a cut or extension to offset; otherwise a write of bytes at offset
  int64_t offset = 0;
  std::vector<char> bytes;
};

struct FileState {
  std::vector<char> durable;    // content as of the last flush
  std::vector<Change> pending;  // since then, in order
  mode_t mode = 0644;
};

std::mutex g_mutex;
std::atomic<bool> g_on{false};
std::map<Inode, FileState> g_files;
// Every name a service touched, with the file it names on the disk (none:
// the name is not there after a cut).
std::map<std::string, std::optional<Inode>> g_names;

std::atomic<bool> g_armed{false};
std::atomic<unsigned> g_calls{0};  // platform calls since the last kelplat_fault_clear
unsigned g_cutAt = 0;
unsigned g_seed = 0;
bool g_keep = false;
int g_exitCode = 0;

// The path with its folder resolved, so that one file has one key however
// its path is spelled.
std::string key_of(const char *path) {
  std::string p(path);
  const size_t slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) == nullptr) return p;
  std::string key(real);
  if (key != "/") key += '/';
  return key + name;
}

std::string folder_of_key(const std::string &key) {
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? "." : key.substr(0, slash);
}

bool read_whole(int fd, std::vector<char> *out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return true;
}

// The state of the file open as fd; on first sight its content as it is now
// counts as on the disk. Called with the mutex held.
FileState *state_of_fd(int fd, Inode *inode = nullptr) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const Inode id{st.st_dev, st.st_ino};
  if (inode) *inode = id;
  auto it = g_files.find(id);
  if (it == g_files.end()) {
    FileState fresh;
    fresh.mode = st.st_mode & 07777;
    read_whole(fd, &fresh.durable);
    it = g_files.emplace(id, std::move(fresh)).first;
  }
  return &it->second;
}

// Notes the name as it is now (the file it names, or none) as on the disk,
// unless it was seen before. Called with the mutex held.
void touch_locked(const char *path) {
  const std::string key = key_of(path);
  if (g_names.count(key)) return;
  struct stat st {};
  std::optional<Inode> named;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
      Inode id{};
      if (state_of_fd(fd, &id)) named = id;
      close(fd);
    }
  }
  g_names.emplace(key, named);
}

void apply_change(std::vector<char> *content, const Change &c) {
  if (c.truncate) {
    content->resize(static_cast<size_t>(c.offset), '\0');
    return;
  }
  const size_t end = static_cast<size_t>(c.offset) + c.bytes.size();
  if (content->size() < end) content->resize(end, '\0');
  std::memcpy(content->data() + c.offset, c.bytes.data(), c.bytes.size());
}

// What a cut leaves of the file: its durable content, and with keep the
// pieces the random draw lets through.
std::vector<char> surviving(const FileState &f, bool keep, std::mt19937 *rng) {
  std::vector<char> content = f.durable;
  if (!keep) return content;
  for (const Change &c : f.pending) {
    if (c.truncate) {
      if ((*rng)() & 1) apply_change(&content, c);
      continue;
    }
    int64_t at = 0;
    const int64_t size = static_cast<int64_t>(c.bytes.size());
    while (at < size) {
      const int64_t pageEnd = ((c.offset + at) / kPage + 1) * kPage;
      const int64_t n = std::min(size - at, pageEnd - (c.offset + at));
      if ((*rng)() & 1) {
        Change piece;
        piece.offset = c.offset + at;
        piece.bytes.assign(c.bytes.begin() + at, c.bytes.begin() + at + n);
        apply_change(&content, piece);
      }
      at += n;
    }
  }
  return content;
}

// Puts on the disk what a power cut leaves and ends the mode. Every content
// is worked out before the first name changes. Called with the mutex held.
void cut_locked(unsigned seed, bool keep) {
  std::mt19937 rng(seed);
  std::vector<std::pair<std::string, std::optional<std::pair<std::vector<char>, mode_t>>>> plan;
  for (const auto &[key, named] : g_names) {
    if (!named) {
      plan.emplace_back(key, std::nullopt);
      continue;
    }
    const FileState &f = g_files[*named];
    plan.emplace_back(key, std::make_pair(surviving(f, keep, &rng), f.mode));
  }
  g_on.store(false, std::memory_order_release);
  g_armed.store(false, std::memory_order_release);
  for (const auto &[key, content] : plan) {
    unlink(key.c_str());
    if (!content) continue;
    int fd = open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, content->second);
    if (fd < 0) continue;
    size_t done = 0;
    const std::vector<char> &bytes = content->first;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  g_files.clear();
  g_names.clear();
}

}  // namespace

namespace kelplat {

bool powerloss_on() { return g_on.load(std::memory_order_relaxed); }

void powerloss_call() {
  const unsigned call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!g_armed.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_armed.load(std::memory_order_relaxed) || call != g_cutAt) return;
  const int code = g_exitCode;
  cut_locked(g_seed, g_keep);
  _exit(code);
}

void powerloss_touch(const char *path) {
  if (!powerloss_on() || path == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  touch_locked(path);
}

void powerloss_before_change(int fd) {
  if (!powerloss_on()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  state_of_fd(fd);
}

void powerloss_wrote(int fd, int64_t offset, const void *data, size_t count) {
  if (!powerloss_on() || count == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  FileState *f = state_of_fd(fd);
  if (f == nullptr) return;
  Change c;
  c.offset = offset;
  c.bytes.assign(static_cast<const char *>(data), static_cast<const char *>(data) + count);
  f->pending.push_back(std::move(c));
}

void powerloss_truncated(int fd, int64_t size) {
  if (!powerloss_on()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  FileState *f = state_of_fd(fd);
  if (f == nullptr) return;
  Change c;
  c.truncate = true;
  c.offset = size;
  f->pending.push_back(std::move(c));
}

void powerloss_flushed(int fd) {
  if (!powerloss_on()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  FileState *f = state_of_fd(fd);
  if (f == nullptr) return;
  read_whole(fd, &f->durable);
  f->pending.clear();
}

void powerloss_folder_flushed(const char *path_in_folder) {
  if (!powerloss_on() || path_in_folder == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string folder = folder_of_key(key_of(path_in_folder));
  for (auto &[key, named] : g_names) {
    if (folder_of_key(key) != folder) continue;
    struct stat st {};
    named.reset();
    if (lstat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      int fd = open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd >= 0) {
        Inode id{};
        if (state_of_fd(fd, &id)) named = id;
        close(fd);
      }
    }
  }
}

void powerloss_reset_calls() { g_calls.store(0, std::memory_order_relaxed); }

}  // namespace kelplat

extern "C" {

void kelplat_powerloss_begin(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_files.clear();
  g_names.clear();
  g_armed.store(false, std::memory_order_release);
  g_on.store(true, std::memory_order_release);
}

void kelplat_powerloss_arm(unsigned nth, unsigned seed, int keep_unflushed, int exit_code) {
  if (nth == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_on.load(std::memory_order_relaxed)) return;
  g_cutAt = g_calls.load(std::memory_order_relaxed) + nth;
  g_seed = seed;
  g_keep = keep_unflushed != 0;
  g_exitCode = exit_code;
  g_armed.store(true, std::memory_order_release);
}

void kelplat_powerloss_cut(unsigned seed, int keep_unflushed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_on.load(std::memory_order_relaxed)) return;
  cut_locked(seed, keep_unflushed != 0);
}

void kelplat_powerloss_end(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_on.store(false, std::memory_order_release);
  g_armed.store(false, std::memory_order_release);
  g_files.clear();
  g_names.clear();
}

unsigned kelplat_platform_calls(void) { return g_calls.load(std::memory_order_relaxed); }

}  // extern "C"
