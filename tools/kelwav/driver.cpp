/*
 * Loads the dictation driver's library at run time, finds its function table and wraps each open
 * file in a movable object that owns one driver handle. A Driver has to come first, because a
 * Dictation keeps a bare pointer into that table. Queries, seeking, reading and block writing pass
 * result codes through check, which throws on failure, while the functions ending in _call return
 * the code to the caller. A null handle_ marks an object that was closed, abandoned or moved from,
 * and edited_ once set stays set.
 */
#include "driver.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "byteorder.h"
#include "formats.h"
#include "os.h"

namespace kelwav {

namespace {

struct ResultName {
  FFD_RESULT code;
  const char *name;
};

// A code without a row here can still be reported: result_name returns an empty string for it and
// result_text then prints the number.
constexpr ResultName kResultNames[] = {
    {FFD_NOERROR, "FFD_NOERROR"},
    {FFD_INVALID_PATH, "FFD_INVALID_PATH"},
    {FFD_INVALID_HANDLE, "FFD_INVALID_HANDLE"},
    {FFD_ERROR_WRITE_PROTECT, "FFD_ERROR_WRITE_PROTECT"},
    {FFD_ERROR_ACCESS_DENIED, "FFD_ERROR_ACCESS_DENIED"},
    {FFD_ERR_NOT_ENOUGH_DSPACE, "FFD_ERR_NOT_ENOUGH_DSPACE"},
    {FFD_FILE_ALREADY_EXISTS, "FFD_FILE_ALREADY_EXISTS"},
    {FFD_INVALID_POSITION, "FFD_INVALID_POSITION"},
    {FFD_BUFFER_OVERFLOW, "FFD_BUFFER_OVERFLOW"},
    {FFD_GRANULARITY_ERROR, "FFD_GRANULARITY_ERROR"},
    {FFD_NOT_SUPPORTED, "FFD_NOT_SUPPORTED"},
    {FFD_NOT_UNDOABLE, "FFD_NOT_UNDOABLE"},
    {FFD_FILE_NOT_FOUND, "FFD_FILE_NOT_FOUND"},
    {FFD_NOTHING_TO_UNDO, "FFD_NOTHING_TO_UNDO"},
    {FFD_INVALID_PARAMETER, "FFD_INVALID_PARAMETER"},
    {FFD_INVALID_FORMAT, "FFD_INVALID_FORMAT"},
    {FFD_ERROR_OUTOFMEMORY, "FFD_ERROR_OUTOFMEMORY"},
    {FFD_FILE_IO_ERROR, "FFD_FILE_IO_ERROR"},
    {FFD_DIR_MISMATCH, "FFD_DIR_MISMATCH"},
    {FFD_INTERNAL_ERROR, "FFD_INTERNAL_ERROR"},
    {FFD_NO_STORED_FILE_STATUS, "FFD_NO_STORED_FILE_STATUS"},
    {FFD_ERROR_READ_ONLY, "FFD_ERROR_READ_ONLY"},
    {FFD_INVALID_FORMATTAG, "FFD_INVALID_FORMATTAG"},
    {FFD_INVALID_CHANNELS, "FFD_INVALID_CHANNELS"},
    {FFD_INVALID_BITS_PER_SAMPLE, "FFD_INVALID_BITS_PER_SAMPLE"},
    {FFD_INVALID_SAMPLES_PER_SEC, "FFD_INVALID_SAMPLES_PER_SEC"},
    {FFD_INVALID_BLOCKALIGN, "FFD_INVALID_BLOCKALIGN"},
    {FFD_ERROR_INVALIDFILE, "FFD_ERROR_INVALIDFILE"},
};

// Reads never ask for more than this per call.
constexpr uint32_t kReadChunk = 1u << 16;

}  // namespace

std::string result_name(FFD_RESULT code) {
  for (const auto &r : kResultNames)
    if (r.code == code) return r.name;
  return {};
}

std::string result_text(FFD_RESULT code) {
  std::string name = result_name(code);
  if (name.empty()) return "result " + std::to_string(code);
  return name + " (" + std::to_string(code) + ")";
}

// A path from the option or the environment is returned without testing that it is readable, so a
// wrong one shows up as a load error in the Driver constructor instead of being replaced by
// another library. An empty variable counts as unset.
std::string locate_driver(const std::string &option) {
  if (!option.empty()) return option;
  if (auto env = os::get_env("KELWAV_DRIVER"); env && !env->empty()) return *env;
  const std::vector<std::string> candidates = os::driver_candidates();
  for (const auto &c : candidates)
    if (os::is_readable(c)) return c;
  // With no readable candidate the first one is returned, so that the load error names a concrete
  // path. This relies on driver_candidates giving at least one entry.
  return candidates[0];
}

Driver::Driver(const std::string &path) : path_(path) {
  std::string why;
  lib_ = os::load_library(path, why);
  if (!lib_)
    throw ToolError("cannot load the driver " + path + ": " + why + " (set KELWAV_DRIVER or --driver)");
  table_ = static_cast<const FFD_FUNCTION_TABLE *>(os::find_symbol(lib_, FFD_FUNCTION_TABLE_SYMBOL));
  if (!table_) {
    // A constructor that throws never has its destructor run, so the library has to be released
    // here.
    os::unload_library(lib_);
    throw ToolError("the library " + path + " has no " FFD_FUNCTION_TABLE_SYMBOL);
  }
}

Driver::~Driver() {
  // The library stays loaded: an abandoned dictation still lives in it.
}

FFD_CALLBACK_PARAMS tool_callback_params() {
  FFD_CALLBACK_PARAMS p{};
  // Only the address is used. Static storage keeps it non-null and valid after the return, and the
  // same for each call.
  static int deviceToken;
  p.hDriver = &deviceToken;
  return p;
}

Dictation Dictation::open(const Driver &d, const std::string &path, Access access) {
  FFD_OPEN_INFO info{};  // read only when creating; must still point somewhere
  FFD_RESULT err = FFD_NOERROR;
  FFD_HANDLE h = d.table().FFDCreateFile(path.c_str(),
                                         access == Access::Read ? FFD_ACCESS_READ : FFD_ACCESS_READWRITE,
                                         FFD_OPEN_EXISTING, &info, tool_callback_params(), &err, nullptr);
  // A null handle counts as a failure even when the driver set no error. It is reported as
  // FFD_INTERNAL_ERROR, so the exception never carries FFD_NOERROR.
  if (!h || err != FFD_NOERROR)
    throw DriverError(path + ": cannot open", err != FFD_NOERROR ? err : FFD_INTERNAL_ERROR, path,
                      access == Access::ReadWrite);
  return Dictation(&d.table(), h, path, access == Access::ReadWrite);
}

Dictation Dictation::create(const Driver &d, const std::string &path, const FFD_OPEN_INFO &info) {
  // The driver gets a private copy, so info still holds the request as made when the reason for a
  // refusal is worked out below.
  FFD_OPEN_INFO copy = info;
  FFD_RESULT err = FFD_NOERROR;
  FFD_HANDLE h = d.table().FFDCreateFile(path.c_str(), FFD_ACCESS_READWRITE, FFD_CREATE_NEW, &copy,
                                         tool_callback_params(), &err, nullptr);
  if (!h || err != FFD_NOERROR) {
    const FFD_RESULT code = err != FFD_NOERROR ? err : FFD_INTERNAL_ERROR;
    const std::string formatCause = unsupported_open_info_reason(info);
    // The format is blamed only when the driver's code is a format refusal and the request has a
    // known obstacle, such as 24-bit PCM. Otherwise the next throw asks the file system for the
    // cause.
    if (is_format_refusal(code) && !formatCause.empty())
      throw DriverError(path + ": cannot create", code, formatCause);
    throw DriverError(path + ": cannot create", code, path, true);
  }
  return Dictation(&d.table(), h, path, true);
}

Dictation::Dictation(Dictation &&other) noexcept
    : table_(other.table_), handle_(other.handle_), path_(std::move(other.path_)), write_(other.write_),
      edited_(other.edited_) {
  // Without this the moved-from object's destructor would close the file while the new owner still
  // uses it.
  other.handle_ = nullptr;
}

// The result of FFDClose is dropped here; a caller that must know whether closing worked has to
// call close first.
Dictation::~Dictation() {
  if (handle_) table_->FFDClose(handle_);
}

void Dictation::check(FFD_RESULT r, const char *call) const {
  if (r != FFD_NOERROR) throw DriverError(path_ + ": " + call, r, path_, write_);
}

// check throws before v is returned, so the initial 0 of a failed call is never taken for an
// answer.
uint32_t Dictation::query(FFD_PFN_GetCurrentPos entry, const char *call) const {
  uint32_t v = 0;
  check(entry(handle_, &v), call);
  return v;
}

uint32_t Dictation::position() const { return query(table_->FFDGetCurrentPos, "FFDGetCurrentPos"); }

uint32_t Dictation::length() const { return query(table_->FFDGetSoundDataLength, "FFDGetSoundDataLength"); }

uint32_t Dictation::finished_size() const {
  return query(table_->FFDGetDictationFileSize, "FFDGetDictationFileSize");
}

uint32_t Dictation::download_length() const {
  return query(table_->FFDGetDownloadLength, "FFDGetDownloadLength");
}

// Joins two driver answers: the code, channels, rate, block and bits come from FFDGetAudioInfo,
// the tag and average byte rate from the stored record.
AudioFormat Dictation::format() const {
  AudioFormat f;
  FFD_AUDIO_INFO ai{};
  check(table_->FFDGetAudioInfo(handle_, &ai, sizeof ai), "FFDGetAudioInfo");
  f.code = ai.wCodtype;
  f.channels = ai.wChannels;
  f.samplesPerSec = ai.dwSamplingRate;
  f.blockAlign = ai.wBlockAlign;
  f.bitsPerSample = ai.wBitsPerSample;
  // The stored record: 18 bytes plus at most 5000 extra bytes (the driver
  // refuses larger fmt chunks).
  std::vector<uint8_t> wfx(5120);
  check(table_->FFDGetWfx(handle_, wfx.data(), static_cast<uint32_t>(wfx.size())), "FFDGetWfx");
  const uint16_t cbSize = kel_get_le16(&wfx[16]);
  // Trims the buffer to the record itself: a cbSize of 2 leaves 20 bytes. The minimum keeps a
  // large cbSize from growing the vector beyond what the driver was given to fill.
  wfx.resize(std::min<size_t>(wfx.size(), 18u + cbSize));
  f.formatTag = kel_get_le16(&wfx[0]);
  f.avgBytesPerSec = kel_get_le32(&wfx[8]);
  f.wfx = std::move(wfx);
  return f;
}

Granularity AudioFormat::granularity() const {
  return {blockAlign ? blockAlign : 1u, avgBytesPerSec, samplesPerSec, samples_per_block(wfx)};
}

// Returns the position the driver reports as reached, which need not be the one asked for.
uint32_t Dictation::seek(uint32_t pos) {
  uint32_t reached = 0;
  check(table_->FFDAudioSeek(handle_, pos, &reached), "FFDAudioSeek");
  return reached;
}

// Loops over block-aligned requests and may return fewer bytes than asked without an error; only a
// failing driver call throws.
std::vector<uint8_t> Dictation::read(uint32_t bytes, Progress *progress) {
  const AudioFormat f = format();
  const uint32_t align = f.blockAlign ? f.blockAlign : 1;
  // The largest whole number of blocks within 65536 bytes: for 65-byte blocks 65536 % 65 is 16, so
  // the chunk is 65520.
  const uint32_t chunk = std::max(align, kReadChunk - kReadChunk % align);
  std::vector<uint8_t> out;
  while (out.size() < bytes) {
    uint32_t want = std::min<uint32_t>(chunk, bytes - static_cast<uint32_t>(out.size()));
    // A remainder smaller than a block is not requested. Asked for 100 bytes of 65-byte blocks,
    // the loop reads 65, then rounds the remaining 35 down to 0 and stops.
    want -= want % align;
    if (want == 0) break;
    FFD_READ_HANDLE *rh = nullptr;
    check(table_->FFDGetSizeOfData(handle_, want, &rh), "FFDGetSizeOfData");
    if (!rh || rh->RealSizeInBytes == 0) break;
    const size_t at = out.size();
    out.resize(at + rh->RealSizeInBytes);
    const FFD_RESULT r = table_->FFDReadData(handle_, rh, rh->RealSizeInBytes, out.data() + at);
    if (r != FFD_NOERROR) {
      out.resize(at);
      check(r, "FFDReadData");
    }
    // RealSizeInBytes is read again because FFDReadData may have lowered it; the buffer was sized
    // from the value before the call.
    out.resize(at + rh->RealSizeInBytes);
    if (progress) progress->update(out.size());
    if (rh->RealSizeInBytes == 0) break;  // the file delivered nothing more
  }
  return out;
}

std::vector<uint8_t> Dictation::read_to_end() {
  const uint32_t len = length(), pos = position();
  // The comparison keeps the unsigned subtraction from wrapping to a huge count when the position
  // lies past the length.
  return read(len > pos ? len - pos : 0);
}

// blockBytes must be above zero, or the loop makes no progress. The last block may be shorter: 150
// bytes in blocks of 64 go out as 64, 64 and 22. No seek happens between blocks, so the driver has
// to advance its own position. When a block fails, the earlier ones have already been handed over.
void Dictation::write(const uint8_t *data, size_t size, bool overwrite, uint32_t blockBytes) {
  size_t done = 0;
  while (done < size) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blockBytes, size - done));
    check(write_call(data + done, n, overwrite), overwrite ? "FFDWriteData (overwrite)" : "FFDWriteData");
    done += n;
  }
}

FFD_RESULT Dictation::write_call(const uint8_t *data, uint32_t size, bool overwrite) {
  const FFD_RESULT r =
      table_->FFDWriteData(handle_, overwrite ? FFD_METHOD_OVERWRITE : FFD_METHOD_INSERT, size, data);
  edited_ = edited_ || (r == FFD_NOERROR && size > 0);
  return r;
}
FFD_RESULT Dictation::delete_call(uint32_t len) {
  const FFD_RESULT r = table_->FFDDeleteData(handle_, len);
  // Failures are counted by exclusion, so a delete that ends in FFD_FILE_IO_ERROR still marks the
  // file as edited.
  edited_ = edited_ || (r != FFD_ERROR_READ_ONLY && r != FFD_GRANULARITY_ERROR && r != FFD_INVALID_HANDLE);
  return r;
}
FFD_RESULT Dictation::undo_call() {
  const FFD_RESULT r = table_->FFDUndoLast(handle_);
  edited_ = edited_ || r == FFD_NOERROR;
  return r;
}
FFD_RESULT Dictation::store_call() { return table_->FFDStoreActualFileStatus(handle_); }
// Restoring does not clear edited_, so a session that wrote and then restored still reports an
// edit.
FFD_RESULT Dictation::restore_call() { return table_->FFDRestoreFileStatus(handle_); }
FFD_RESULT Dictation::saveas_call(const std::string &newPath) {
  return table_->FFDSaveAs(handle_, newPath.c_str());
}

FFD_RESULT Dictation::close() {
  // A second close, or one after abandon or a move, ends here without reaching the driver.
  if (!handle_) return FFD_INVALID_HANDLE;
  FFD_HANDLE h = handle_;
  // Cleared before the call, so the destructor does not close the handle again even if FFDClose
  // fails.
  handle_ = nullptr;
  return table_->FFDClose(h);
}

void Dictation::abandon() { handle_ = nullptr; }

}  // namespace kelwav
