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
VAZURIV_API void LogError(const char *module, const char *file, int line, uint32_t code,
                          const char *text);

#ifdef __cplusplus
}
#endif

#endif /* KEL_VAZURIV_H */
