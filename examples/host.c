/* A minimal host of the dictation driver: load it, record, edit, play and
 * close a dictation. Usage: example_host FILE.wav [DUVUREVI.so] */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ffd.h"

/* The driver by default: the installed one when built with the installed
 * header (pkg-config's include folder), else one beside this program. */
#if !defined(FFD_DRIVER_PATH) && defined(__has_include)
#if __has_include("ffd_installed.h")
#include "ffd_installed.h"
#define FFD_DRIVER_PATH FFD_INSTALLED_DRIVER_PATH
#endif
#endif

static void *load_driver(const char *given) {
  if (given) return dlopen(given, RTLD_NOW);
#ifdef FFD_DRIVER_PATH
  void *lib = dlopen(FFD_DRIVER_PATH, RTLD_NOW);
  if (lib) return lib;
#endif
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 32);
  path[n > 0 ? n : 0] = '\0';
  char *slash = strrchr(path, '/');
  if (!slash) return dlopen(FFD_LIBRARY_NAME_LINUX, RTLD_NOW);
  strcpy(slash + 1, FFD_LIBRARY_NAME_LINUX);
  return dlopen(path, RTLD_NOW);
}

static const FFD_FUNCTION_TABLE *ffd;

/* Stops with the failed call's name and result code. */
static void check(FFD_RESULT r, const char *call) {
  if (r != FFD_NOERROR) {
    fprintf(stderr, "example_host: %s failed with result %llu\n", call, (unsigned long long)r);
    exit(1);
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: example_host FILE.wav [DUVUREVI.so]\n");
    return 2;
  }
  void *lib = load_driver(argc > 2 ? argv[2] : NULL);
  if (!lib || !(ffd = dlsym(lib, FFD_FUNCTION_TABLE_SYMBOL))) {
    fprintf(stderr, "example_host: cannot load the driver: %s\n", dlerror());
    return 1;
  }

  /* A new PCM dictation, 8000 Hz, mono, 16 bits. hDriver must not be null. */
  FFD_OPEN_INFO fmt = {FFD_FORMAT_PCM, 1, 8000, 16000, 2, 16};
  FFD_CALLBACK_PARAMS cb = {0};
  cb.hDriver = &fmt;
  FFD_RESULT err = FFD_NOERROR;
  FFD_HANDLE h = ffd->FFDCreateFile(argv[1], FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &fmt, cb, &err, NULL);
  check(h ? err : (err ? err : FFD_INTERNAL_ERROR), "FFDCreateFile");

  /* Record one second of a 440 Hz tone in 20 ms blocks (320 bytes). */
  short block[160];
  for (int n = 0; n < 50; ++n) {
    for (int i = 0; i < 160; ++i) block[i] = (short)(8000 * sin((n * 160 + i) * 440.0 * 6.2832 / 8000));
    check(ffd->FFDWriteData(h, FFD_METHOD_INSERT, sizeof block, block), "FFDWriteData");
  }
  /* Insert 100 ms of silence at 0.5 s, then delete 0.2 s at 0.1 s. */
  uint32_t pos = 0;
  short quiet[800] = {0};
  check(ffd->FFDAudioSeek(h, 8000, &pos), "FFDAudioSeek");
  check(ffd->FFDWriteData(h, FFD_METHOD_INSERT, sizeof quiet, quiet), "FFDWriteData");
  check(ffd->FFDAudioSeek(h, 1600, &pos), "FFDAudioSeek");
  check(ffd->FFDDeleteData(h, 3200), "FFDDeleteData");
  /* Undo the delete: the length is back to 1.1 s. */
  check(ffd->FFDUndoLast(h), "FFDUndoLast");

  /* Play from the start: ask for a length, then read it. */
  uint32_t length = 0, played = 0;
  check(ffd->FFDGetSoundDataLength(h, &length), "FFDGetSoundDataLength");
  check(ffd->FFDAudioSeek(h, 0, &pos), "FFDAudioSeek");
  static unsigned char buf[4096];
  for (;;) {
    FFD_READ_HANDLE *rh = NULL;
    check(ffd->FFDGetSizeOfData(h, sizeof buf, &rh), "FFDGetSizeOfData");
    if (rh->RealSizeInBytes == 0) break;
    check(ffd->FFDReadData(h, rh, sizeof buf, buf), "FFDReadData");
    played += rh->RealSizeInBytes;
  }

  /* Close: the driver rebuilds the file in playback order. */
  check(ffd->FFDClose(h), "FFDClose");
  printf("recorded, edited and played %u of %u bytes; closed %s\n", played, length, argv[1]);
  return played == length && length == 17600 ? 0 : 1;
}
