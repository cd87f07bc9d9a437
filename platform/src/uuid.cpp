// RPC UUIDs: random version-4 identifiers and their string form.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

using namespace kelplat;

// For a failure injected into an RPC service the error is answered as the
// status (and set as the last error).
extern "C" RPC_STATUS UuidCreate(UUID *Uuid) {
  DWORD error = 0;
  if (fault_hit("UuidCreate", &error)) {
    SetLastError(error);
    return static_cast<RPC_STATUS>(error);
  }
  if (Uuid == nullptr) return ERROR_INVALID_PARAMETER;
  BYTE bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_last_error_from_errno(errno);
      return static_cast<RPC_STATUS>(GetLastError());
    }
    got += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<BYTE>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<BYTE>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
  Uuid->Data1 = (DWORD)bytes[0] << 24 | (DWORD)bytes[1] << 16 | (DWORD)bytes[2] << 8 | bytes[3];
  Uuid->Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
  Uuid->Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
  memcpy(Uuid->Data4, bytes + 8, 8);
  return RPC_S_OK;
}

// 36 lower-case characters, allocated; free with RpcStringFreeA.
extern "C" RPC_STATUS UuidToStringA(const UUID *Uuid, RPC_CSTR *StringUuid) {
  DWORD error = 0;
  if (fault_hit("UuidToStringA", &error)) {
    SetLastError(error);
    return static_cast<RPC_STATUS>(error);
  }
  if (Uuid == nullptr || StringUuid == nullptr) return ERROR_INVALID_PARAMETER;
  constexpr size_t kSize = 37;
  auto *text = static_cast<char *>(malloc(kSize));
  if (text == nullptr) return RPC_S_OUT_OF_MEMORY;
  const BYTE *d = Uuid->Data4;
  snprintf(text, kSize, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Uuid->Data1, Uuid->Data2,
           Uuid->Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  *StringUuid = reinterpret_cast<RPC_CSTR>(text);
  return RPC_S_OK;
}

// Frees a string of UuidToStringA and nulls the pointer.
extern "C" RPC_STATUS RpcStringFreeA(RPC_CSTR *String) {
  if (String) {
    free(*String);
    *String = nullptr;
  }
  return RPC_S_OK;
}
