/*
 * vazuriv.h - the seven calls of the trace library VAZURIV (ordinals 2 to 8).
 * Every call begins with the module name, the source file and the line.
 * None returns anything, none raises, none changes errno or the last error.
 * LogParam and LogValue take one value of the type their format names:
 * "%p" a pointer, "%s" a string (null allowed), "%d" int, "%u" and "%0x8"
 * unsigned int, "%ld" long, "%lu" unsigned long.
 */
#ifndef KEL_VAZURIV_H
#define KEL_VAZURIV_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(VAZURIV_BUILD)
/* The module-definition file exports by ordinal, without names. */
#define VAZURIV_API
#else
#define VAZURIV_API __declspec(dllimport)
#endif
#else
#define VAZURIV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the trace of a module; configPath may be null (then only the
 * environment can turn the module's trace on). */
VAZURIV_API void LogInit(const char *module, const char *file, int line, const char *configPath);
VAZURIV_API void LogEnter(const char *module, const char *file, int line, const char *text);
VAZURIV_API void LogParam(const char *module, const char *file, int line, const char *name,
                          const char *format, ...);
VAZURIV_API void LogWarning(const char *module, const char *file, int line, const char *label,
                            const char *text);
VAZURIV_API void LogMessage(const char *module, const char *file, int line, const char *text);
VAZURIV_API void LogValue(const char *module, const char *file, int line, const char *name,
                          const char *format, ...);
VAZURIV_API void LogError(const char *module, const char *file, int line, uint32_t code, const char *text);

/* Optional calls beyond the seven, exported by name only. A driver looks
 * them up when it is loaded and does without them when the library it finds
 * has none (then it traces everything, and the library writes as it likes).
 *
 * LogActive: nonzero when a call of this module would be written or
 * captured now; a caller may leave out the calls of a long dump while it
 * answers 0. The answer holds until the next LogInit or capture change.
 *
 * LogHold and LogRelease bracket one call of the driver: lines are held in
 * memory and written, whole lines together, whenever 4 KiB gather and at
 * every LogRelease, which writes everything held. Holds nest and may come
 * from several threads; lines are held while any hold is open. */
#if !defined(_WIN32) && !defined(VAZURIV_BUILD)
/* Weak: a library without them leaves their addresses null. */
#define VAZURIV_OPTIONAL VAZURIV_API __attribute__((weak))
#else
#define VAZURIV_OPTIONAL VAZURIV_API
#endif
VAZURIV_OPTIONAL int LogActive(const char *module);
VAZURIV_OPTIONAL void LogHold(void);
VAZURIV_OPTIONAL void LogRelease(void);

/* The names and types a driver looks them up by. */
#define VAZURIV_LOG_ACTIVE_NAME "LogActive"
#define VAZURIV_LOG_HOLD_NAME "LogHold"
#define VAZURIV_LOG_RELEASE_NAME "LogRelease"
typedef int (*VAZURIV_LogActiveFn)(const char *module);
typedef void (*VAZURIV_LogHoldFn)(void);
typedef void (*VAZURIV_LogReleaseFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* KEL_VAZURIV_H */
