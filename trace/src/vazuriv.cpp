// Placeholder: silent trace library until the real one lands.
#include <cstdarg>
#include "vazuriv.h"
extern "C" {
void LogInit(const char *, const char *, int, const char *) {}
void LogEnter(const char *, const char *, int, const char *) {}
void LogParam(const char *, const char *, int, const char *, const char *, ...) {}
void LogWarning(const char *, const char *, int, const char *, const char *) {}
void LogMessage(const char *, const char *, int, const char *) {}
void LogValue(const char *, const char *, int, const char *, const char *, ...) {}
void LogError(const char *, const char *, int, uint32_t, const char *) {}
}
