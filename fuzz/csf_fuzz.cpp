// Fuzz target: the stored file status (".csf"). A dictation is recorded
// and edited, its status stored; the input then stands in the status file
// (which lies in a temporary folder others may write) and is restored.
// Beyond surviving: a refused restore leaves the playback, length and
// position as they were; a restore that is taken leaves a sound directory
// (no byte in two entries, ranges inside the data chunk, live ranges whole
// blocks, known status values) whose ranges are what plays, a length and
// position that agree with it, and a close that leaves exactly that audio
// in a wave file libsndfile reads.
#include "fuzz_harness.h"

using namespace kelfuzz;

namespace {

constexpr DirRules kRules{true, nullptr};

void run(const uint8_t *data, size_t size) {
  clear_work_dir();
  const std::string path = path_of("s.wav");
  std::unique_ptr<CKelwav> k = std::make_unique<CKelwav>();
  FFD_OPEN_INFO info{FFD_FORMAT_PCM, 1, 8000, 16000, 2, 16};
  FFD_RESULT err = 0;
  k->FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &info, callback_params(), &err,
                   nullptr);
  if (err != FFD_NOERROR) fail("cannot create the dictation (%u)", unsigned(err));
  const Bytes a = pattern(1000, 1), b = pattern(1000, 2), c = pattern(600, 3);
  uint32_t reached = 0;
  if (k->FFDWriteData(FFD_METHOD_INSERT, 1000, a.data()) ||
      k->FFDWriteData(FFD_METHOD_INSERT, 1000, b.data()) || k->FFDAudioSeek(1000, &reached) ||
      k->FFDWriteData(FFD_METHOD_INSERT, 600, c.data()) || k->FFDAudioSeek(200, &reached) ||
      k->FFDDeleteData(400) || k->FFDStoreActualFileStatus())
    fail("the session before the restore fails");
  const std::string status = KA::m_szFileStatusPath(*k);
  if (status.empty() || !exists(status)) fail("no status file after the store");
  uint8_t key = 0;
  const Bytes before = check_directory(*k, stored_data(*k, path, &key, "stored"), key, "stored");
  const uint32_t pos = KA::m_ffdCurrentPosInBy(*k);
  write_file(status, data, size);

  const FFD_RESULT r = k->FFDRestoreFileStatus();
  const Bytes now = stored_data(*k, path, &key, "restored");
  Bytes model;
  try {
    model = check_directory(*k, now, key, "restore", kRules);
  } catch (const Tolerated &) {
    k->FFDClose();
    throw;
  }
  if (r != FFD_NOERROR) {
    if (model != before || KA::m_ffdCurrentPosInBy(*k) != pos)
      fail("a refused restore (%u) changed the state: plays %zu bytes at %u, was %zu at %u", unsigned(r),
           model.size(), KA::m_ffdCurrentPosInBy(*k), before.size(), pos);
  }
  if (read_playback(*k, "restore") != model)
    fail("after the restore: playback differs from the directory's ranges");
  const FFD_RESULT closed = k->FFDClose();
  if (closed != FFD_NOERROR) fail("the close fails (%u)", unsigned(closed));
  check_closed(path, model, 0, true, "closed after the restore");
  if (exists(status)) fail("the status file is left after the close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    run(data, size);
  } catch (const Tolerated &) {
  }
  return 0;
}
