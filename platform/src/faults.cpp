// Fault injection at the platform seam: every service counts its calls here
// and fails (or ends the process) when a test armed a fault for that call.
//
// Counting is always on (kelplat_fault_calls answers "armed or not"), so it
// has to be cheap: the counters live in a fixed open-addressing table keyed
// by the service name, found by a hash and one string compare, and bumped
// with a relaxed atomic. Only when a fault is armed does a call take the
// mutex and look at the armed faults.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "winlayer_test.h"

namespace {

constexpr size_t kSlots = 256;  // far more than there are services

struct CounterSlot {
  std::atomic<const char *> name{nullptr};  // owned copy, never freed
  std::atomic<unsigned> calls{0};
};

struct ArmedFault {
  std::string service;
  unsigned first;  // call number (since the last clear) of the first failing call
  unsigned last;   // ... and of the last one
  DWORD error;
  bool exits;
  int exitCode;
  int64_t keep = -1;  // a torn write: the bytes it keeps before the exit
};

CounterSlot g_slots[kSlots];
std::mutex g_mutex;  // guards g_faults and slot insertion
std::vector<ArmedFault> g_faults;
std::atomic<bool> g_armed{false};
std::atomic<unsigned> g_injected{0};
// The torn write the current call of this thread makes (keep < 0: none).
thread_local int64_t t_tornKeep = -1;
thread_local int t_tornExitCode = 0;

size_t hash_name(const char *s) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}

// The counter slot of a service, created on first use. Null only if the
// table is full, which would take hundreds of distinct names.
CounterSlot *slot_of(const char *service) {
  size_t i = hash_name(service) % kSlots;
  for (size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) % kSlots) {
    const char *name = g_slots[i].name.load(std::memory_order_acquire);
    if (name == nullptr) {
      std::lock_guard<std::mutex> lock(g_mutex);
      name = g_slots[i].name.load(std::memory_order_acquire);
      if (name == nullptr) {
        g_slots[i].name.store(strdup(service), std::memory_order_release);
        return &g_slots[i];
      }
    }
    if (std::strcmp(name, service) == 0) return &g_slots[i];
  }
  return nullptr;
}

// Services name themselves by string literals, so a call site's pointer
// leads to its counter without hashing and comparing the name: each cache
// word holds (name pointer << 8) | slot index, written and read whole.
constexpr size_t kSites = 64;
static_assert(kSlots <= 256, "slot index fits the low byte of a site word");
std::atomic<uint64_t> g_sites[kSites];

CounterSlot *slot_of_literal(const char *service) {
  const uint64_t key = reinterpret_cast<uintptr_t>(service);
  std::atomic<uint64_t> &site = g_sites[(key >> 3) % kSites];
  const uint64_t word = site.load(std::memory_order_relaxed);
  if (word != 0 && (word >> 8) == key) return &g_slots[word & 0xff];
  CounterSlot *slot = slot_of(service);
  if (slot != nullptr && key < (uint64_t{1} << 56))
    site.store((key << 8) | static_cast<uint64_t>(slot - g_slots), std::memory_order_relaxed);
  return slot;
}

unsigned calls_of(const char *service) {
  CounterSlot *slot = slot_of(service);
  return slot ? slot->calls.load(std::memory_order_relaxed) : 0;
}

void arm(const char *service, unsigned nth, unsigned count, DWORD error, bool exits, int code,
         int64_t keep = -1) {
  if (service == nullptr || nth == 0 || count == 0) return;
  unsigned base = calls_of(service);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_faults.push_back({service, base + nth, base + nth + count - 1, error, exits, code, keep});
  g_armed.store(true, std::memory_order_release);
}

}  // namespace

namespace kelplat {

bool fault_hit(const char *service, DWORD *error) {
  powerloss_call();
  CounterSlot *slot = slot_of_literal(service);
  if (slot == nullptr) return false;
  unsigned call = slot->calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!g_armed.load(std::memory_order_acquire)) return false;

  std::lock_guard<std::mutex> lock(g_mutex);
  for (const ArmedFault &f : g_faults) {
    if (call < f.first || call > f.last || f.service != service) continue;
    g_injected.fetch_add(1, std::memory_order_relaxed);
    if (f.keep >= 0) {
      t_tornKeep = f.keep;
      t_tornExitCode = f.exitCode;
      return false;
    }
    if (f.exits) _exit(f.exitCode);
    if (error) *error = f.error;
    return true;
  }
  return false;
}

bool torn_write_armed(int64_t *keep, int *exit_code) {
  if (t_tornKeep < 0) return false;
  *keep = t_tornKeep;
  *exit_code = t_tornExitCode;
  t_tornKeep = -1;
  return true;
}

}  // namespace kelplat

extern "C" {

void kelplat_fault_arm(const char *service, unsigned nth, DWORD error, unsigned count) {
  arm(service, nth, count, error, false, 0);
}

void kelplat_fault_arm_exit(const char *service, unsigned nth, int exit_code) {
  arm(service, nth, 1, 0, true, exit_code);
}

void kelplat_fault_arm_torn(unsigned nth, DWORD keep, int exit_code) {
  arm("WriteFile", nth, 1, 0, true, exit_code, keep);
}

void kelplat_fault_clear(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_faults.clear();
  g_armed.store(false, std::memory_order_release);
  g_injected.store(0, std::memory_order_relaxed);
  kelplat::powerloss_reset_calls();
  for (CounterSlot &slot : g_slots) slot.calls.store(0, std::memory_order_relaxed);
}

unsigned kelplat_fault_calls(const char *service) { return service ? calls_of(service) : 0; }

unsigned kelplat_fault_injected(void) { return g_injected.load(std::memory_order_relaxed); }

}  // extern "C"
