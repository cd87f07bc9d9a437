/*
 * keltrace.h - the driver's trace helpers over the seven calls of VAZURIV.
 * A source file defines KEL_TRACE_MODULE ("DUVUREVI.DLL" or "RADADERAZ")
 * before including this header.
 *
 * TRACE_PARAM and TRACE_VALUE pass the value as exactly the type that its
 * format names, whatever the type of the expression, so that the variadic
 * library call never reads a value of the wrong width.
 *
 * Beyond the seven calls the library may offer three optional ones, looked
 * up once when the driver is loaded: TRACE_ACTIVE() asks whether this
 * module is traced, so that a dump of the directory or the members is left
 * out while it is not; TRACE_CALL holds the trace for one entry point, so
 * that its lines are written together and all of them before it returns.
 * A library without them is asked nothing: everything is traced, as the
 * seven calls alone would.
 */
#ifndef KEL_KELTRACE_H
#define KEL_KELTRACE_H

#include <cstdint>
#include <type_traits>

#include "kelplatform.h"
#include "vazuriv.h"

#define KEL_MODULE_WAVE "DUVUREVI.DLL"
#define KEL_MODULE_BASE "RADADERAZ"

#ifdef __FILE_NAME__
#define KEL_TRACE_FILE __FILE_NAME__
#else
#define KEL_TRACE_FILE __FILE__
#endif

namespace keltrace {

enum class Fmt { Pointer, String, Int, Unsigned, Long, ULong, Other };

constexpr Fmt classify(const char *f) noexcept {
  if (!f || f[0] != '%') return Fmt::Other;
  if (f[1] == 'p' && f[2] == 0) return Fmt::Pointer;
  if (f[1] == 's' && f[2] == 0) return Fmt::String;
  if (f[1] == 'd' && f[2] == 0) return Fmt::Int;
  if (f[1] == 'u' && f[2] == 0) return Fmt::Unsigned;
  if (f[1] == 'l' && f[2] == 'd' && f[3] == 0) return Fmt::Long;
  if (f[1] == 'l' && f[2] == 'u' && f[3] == 0) return Fmt::ULong;
  if (f[1] == '0' && f[2] == 'x' && f[3] == '8' && f[4] == 0) return Fmt::Unsigned;
  return Fmt::Other;
}

using LogFn = void (*)(const char *, const char *, int, const char *, const char *, ...);

template <class T>
inline void emit(LogFn fn, const char *mod, const char *file, int line, const char *name, const char *fmt,
                 const T &v) {
  const Fmt k = classify(fmt);
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    if (k == Fmt::String) fn(mod, file, line, name, fmt, (const char *)v);
    else fn(mod, file, line, name, "%p", (const void *)v);
  } else if constexpr (std::is_array_v<T>) {
    fn(mod, file, line, name, "%s", (const char *)v);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    switch (k) {
      case Fmt::Pointer: fn(mod, file, line, name, fmt, (const void *)(uintptr_t)v); break;
      case Fmt::Int: fn(mod, file, line, name, fmt, (int)v); break;
      case Fmt::Unsigned: fn(mod, file, line, name, fmt, (unsigned int)v); break;
      case Fmt::Long: fn(mod, file, line, name, fmt, (long)v); break;
      case Fmt::ULong: fn(mod, file, line, name, fmt, (unsigned long)v); break;
      default: fn(mod, file, line, name, "%lu", (unsigned long)v); break;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    fn(mod, file, line, name, "%ld", (long)v);
  } else {
    static_assert(sizeof(T) == 0, "value type not traceable");
  }
}

// The library's optional calls; null where it has none. Hold and release
// come as a pair or not at all.
struct OptionalCalls {
  VAZURIV_LogActiveFn active = nullptr;
  VAZURIV_LogHoldFn hold = nullptr;
  VAZURIV_LogReleaseFn release = nullptr;
};

inline OptionalCalls find_optional_calls() noexcept {
  OptionalCalls calls;
#ifdef _WIN32
  // The trace library is imported by ordinal, so it is loaded already; the
  // optional calls are looked up by name, never imported, so that a library
  // without them still loads the driver.
  HMODULE hLibrary = GetModuleHandleA("VAZURIV.DLL");
  if (hLibrary == nullptr) return calls;
  auto find = [hLibrary](const char *name) {
    return reinterpret_cast<void (*)(void)>(GetProcAddress(hLibrary, name));
  };
  calls.active = reinterpret_cast<VAZURIV_LogActiveFn>(find(VAZURIV_LOG_ACTIVE_NAME));
  calls.hold = reinterpret_cast<VAZURIV_LogHoldFn>(find(VAZURIV_LOG_HOLD_NAME));
  calls.release = reinterpret_cast<VAZURIV_LogReleaseFn>(find(VAZURIV_LOG_RELEASE_NAME));
#else
  // Weak references: null when the library loaded has no such call.
  calls.active = &LogActive;
  calls.hold = &LogHold;
  calls.release = &LogRelease;
#endif
  if (calls.hold == nullptr || calls.release == nullptr) calls.hold = nullptr, calls.release = nullptr;
  return calls;
}

// Looked up when the driver is loaded. Before that (a trace from another
// static initialiser) it is empty, which traces everything.
inline OptionalCalls g_optionalCalls = find_optional_calls();

inline bool active(const char *module) noexcept {
  const VAZURIV_LogActiveFn fnActive = g_optionalCalls.active;
  return fnActive == nullptr || fnActive(module) != 0;
}

// Holds the trace from its construction to its end: one per entry point.
class CallHold {
 public:
  CallHold() noexcept : calls_(g_optionalCalls) {
    if (calls_.release != nullptr) calls_.hold();
  }
  ~CallHold() {
    if (calls_.release != nullptr) calls_.release();
  }
  CallHold(const CallHold &) = delete;
  CallHold &operator=(const CallHold &) = delete;

 private:
  OptionalCalls calls_;
};

// Writes what is held so far, before control goes to the host (a callback)
// for as long as the host likes.
inline void write_held() noexcept {
  const OptionalCalls calls = g_optionalCalls;
  if (calls.release == nullptr) return;
  calls.release();
  calls.hold();
}

}  // namespace keltrace

#define TRACE_INIT(config) LogInit(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (config))
#define TRACE_ENTER(text) LogEnter(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (text))
#define TRACE_PARAM(name, fmt, value) \
  keltrace::emit(&LogParam, KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (name), (fmt), (value))
#define TRACE_VALUE(name, fmt, value) \
  keltrace::emit(&LogValue, KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (name), (fmt), (value))
#define TRACE_MSG(text) LogMessage(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (text))
#define TRACE_WARN(text) LogWarning(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, "", (text))
#define TRACE_ERROR(code, text) LogError(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (uint32_t)(code), (text))
#define TRACE_ACTIVE() keltrace::active(KEL_TRACE_MODULE)
#define TRACE_CALL const keltrace::CallHold kelTraceCallHold

#endif
