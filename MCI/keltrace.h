/*
 * keltrace.h - the driver's trace helpers over the seven calls of VAZURIV.
 * A source file defines KEL_TRACE_MODULE ("DUVUREVI.DLL" or "RADADERAZ")
 * before including this header.
 *
 * TRACE_PARAM and TRACE_VALUE pass the value as exactly the type that its
 * format names, whatever the type of the expression, so that the variadic
 * library call never reads a value of the wrong width.
 */
#ifndef KEL_KELTRACE_H
#define KEL_KELTRACE_H

#include <cstdint>
#include <type_traits>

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
inline void emit(LogFn fn, const char *mod, const char *file, int line, const char *name,
                 const char *fmt, const T &v) {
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

}  // namespace keltrace

#define TRACE_INIT(config) LogInit(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (config))
#define TRACE_ENTER(text) LogEnter(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (text))
#define TRACE_PARAM(name, fmt, value) \
  keltrace::emit(&LogParam, KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (name), (fmt), (value))
#define TRACE_VALUE(name, fmt, value) \
  keltrace::emit(&LogValue, KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (name), (fmt), (value))
#define TRACE_MSG(text) LogMessage(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (text))
#define TRACE_WARN(text) LogWarning(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, "", (text))
#define TRACE_ERROR(code, text) \
  LogError(KEL_TRACE_MODULE, KEL_TRACE_FILE, __LINE__, (uint32_t)(code), (text))

#endif
