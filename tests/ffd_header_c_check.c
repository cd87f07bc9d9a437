/* The host header compiled as C: its layout checks run in this translation
 * unit too, and the sizes it sees go to frame_test for comparison. */
#include "ffd.h"

void ffd_header_c_layout(size_t out[6]);

void ffd_header_c_layout(size_t out[6]) {
  out[0] = sizeof(FFD_FUNCTION_TABLE);
  out[1] = sizeof(FFD_OPEN_INFO);
  out[2] = sizeof(FFD_CALLBACK_PARAMS);
  out[3] = sizeof(FFD_READ_HANDLE);
  out[4] = offsetof(FFD_AUDIO_INFO, wCodtype);
  out[5] = offsetof(FFD_FUNCTION_TABLE, FFDGetDSSEncrypted);
}
