/*
 * KELWAVE.h - the wave dictation file object: one open RIFF wave file with
 * its edit directory. New audio is only ever appended to the data chunk;
 * the directory (a list of byte ranges of the data chunk in playback order)
 * says what plays. The rules that keep a dictation whole through a killed
 * process or a power cut are in CRASHSAFETY.md beside this file.
 *
 * Where the object's operations live:
 *   KELWAVE.cpp          the public operations, except undo and the stored
 *                        file status (STATUS.cpp)
 *   KELWAVE2.cpp         creating and opening
 *   WAVEFILE.cpp         the wave file layout: skeleton, header reading,
 *                        fact and closing chunks
 *   FORMATS.cpp/.h       the table of codings, one row per format code
 *   CHUNKS.cpp           the RIFF chunks, and the one way to the data chunk
 *   EDITDIR_FILE.cpp     the directory's ".DIR" file: opening, matching,
 *                        repair, write-back, announcement, flush
 *   EDITDIR_ENTRIES.cpp  the directory's entries: find, insert, split,
 *                        splice, delete, undo marks, tiling, cursor
 *   READING.cpp          reading audio for playback
 *   RECORDING.cpp        appending a block, the periodic reopen and the
 *                        checkpoint
 *   FLUSHER.cpp          the flushing thread: the checkpoints off the
 *                        host's calls
 *   DISKSPACE.cpp        disk-space supervision
 *   CLOSING.cpp          close, rebuild, cut, and the finishing of an
 *                        interrupted rebuild
 *   STATUS.cpp           undo and the stored file status
 *   FILEIO.cpp, INTERNAL.cpp  free helpers: file input and output, error
 *                        mapping, environment settings
 *   MAIN.cpp             library entry, function table, registry
 */
#ifndef KEL_KELWAVE_H
#define KEL_KELWAVE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "FFDBASE.h"
#include "INTERNAL.h"
#include "dirrules.h"
#include "ffd.h"
#include "kelplatform.h"

// Status bits of a directory entry.
#define DIR_ENTRY_VALID 0x01
#define DIR_ENTRY_DELETED 0x02
#define DIR_ENTRY_UNDOABLE 0x08
static_assert(DIR_ENTRY_VALID == KEL_DIR_STATUS_VALID && DIR_ENTRY_DELETED == KEL_DIR_STATUS_DELETED &&
                  DIR_ENTRY_UNDOABLE == KEL_DIR_STATUS_UNDOABLE,
              "the status bits are those of dirrules.h");

// Whether a directory entry's status is one this driver writes: live,
// deleted, or deleted and undoable. Anything else, read from a ".DIR" or a
// stored status, is damage. Never fails.
inline bool KELWAVE_is_written_status(BYTE byStatus_p) { return kel_dir_status_is_written(byStatus_p); }

// One range of the data chunk, [Startpos, Endpos), offsets from the first
// byte of the chunk's data. File and memory layout are the same.
#pragma pack(push, 1)
struct DIR_ENTRY {
  BYTE Status;  // 0 only in the terminator
  BYTE Reserved[3];
  DWORD Startpos;
  DWORD Endpos;
};
#pragma pack(pop)
static_assert(sizeof(DIR_ENTRY) == KEL_DIR_ENTRY_SIZE, "a directory entry is 12 bytes");

// Size of a new directory image and file.
#define KELWAVE_DIR_IMAGE_SIZE 0x10000u
// Largest directory image taken over from disk or grown to: far beyond any
// dictation's edits, small enough that a damaged size never makes a huge
// allocation.
inline constexpr DWORD KELWAVE_DIR_IMAGE_MAX_SIZE = 16u * 1024u * 1024u;

// Number of entries (live and deleted) an image of dwSize_p bytes can hold
// with the Status byte of its terminator still inside the image.
inline DWORD KELWAVE_dir_capacity(DWORD dwSize_p) {
  return dwSize_p == 0 ? 0 : (dwSize_p - 1) / sizeof(DIR_ENTRY);
}

// m_dwDirFileSize after a write-back that failed part way.
#define KELWAVE_DIR_FILE_SIZE_UNKNOWN 0xFFFFFFFFu

// What is_enough_diskspace_left measures the room for.
#define KELWAVE_DISKSPACE_FOR_REBUILD 1         // the rebuilt copy: audio, header and closing chunks
#define KELWAVE_DISKSPACE_FOR_CLOSING_CHUNKS 2  // the closing chunks appended in place
#define KELWAVE_DISKSPACE_FOR_SAVE_AS 3         // a Save As copy with its directory file

// Which size get_size_of_chunks answers.
#define KELWAVE_SIZE_OF_HEADER_CHUNKS 1   // RIFF, fmt and fact chunks and the data chunk's header
#define KELWAVE_SIZE_OF_CLOSING_CHUNKS 2  // DISP and LIST without stored LIST data

// Room the closing chunks take (DISP and LIST without stored LIST data).
static constexpr DWORD KELWAVE_CLOSING_CHUNKS_SIZE = 62;

// Kinds of close.
#define KELWAVE_CLOSE_REBUILD 1
#define KELWAVE_CLOSE_NO_REBUILD 2

// Copy buffer of the rebuild: the large one, and the original size taken
// when the large one cannot be had.
#define KELWAVE_TRANSFER_BUFFER_SIZE 4096
#define KELWAVE_LARGE_TRANSFER_BUFFER_SIZE (1024 * 1024)

// How the I/O is done where two ways leave the same bytes and answers: the
// driver's own way, or the original design's (the whole directory image and
// a close and reopen of the directory file per write-back, the rebuild's
// copy through 4096 bytes, files written in playback order through the
// platform's own buffer), which only tests choose, to hold the driver's way
// to the original's outcomes. The directory writer and the two copy buffers
// are the only places that read it. qwMmioReach is where the multimedia
// services' offsets end (within_mmio); tests lower it to take small files
// the way of the bytes past them.
struct KELWAVE_IO_POLICY {
  DWORD bWholeDirImage;     // every write-back writes the whole image and reopens the file
  DWORD dwCopyBufferSize;   // bytes per step of the rebuild's copy
  DWORD dwWriteBufferSize;  // buffer of a file written in playback order; 0: the platform's
  uint64_t qwMmioReach;     // largest file offset read and written through the multimedia services
};
inline constexpr KELWAVE_IO_POLICY KELWAVE_IO_DRIVER = {0, KELWAVE_LARGE_TRANSFER_BUFFER_SIZE,
                                                        KELWAVE_LARGE_TRANSFER_BUFFER_SIZE,
                                                        KELWAVE_MMIO_MAX_OFFSET};
inline constexpr KELWAVE_IO_POLICY KELWAVE_IO_ORIGINAL = {1, KELWAVE_TRANSFER_BUFFER_SIZE, 0,
                                                          KELWAVE_MMIO_MAX_OFFSET};

// What the driver keeps of the data chunk of its wave file: the offset of
// the chunk's first byte (it never moves while the file is open), and the
// RIFF and data chunks as the last append left them on the handle hMmio
// (nullptr: not known), which the next append takes without a descent.
struct KELWAVE_DATA_CHUNK {
  LONG lDataOffset;  // -1: not found yet
  HMMIO hMmio;
  MMCKINFO mmckRiff;
  MMCKINFO mmckData;
  // The file's bytes from the RIFF chunk's size to the data, as the last
  // append on hMmio wrote them (empty: not kept).
  std::vector<BYTE> vecSizesSpan;
};

// Which file a handle has open: its volume and its index there, whatever
// name it goes by now. A file renamed over the dictation's name has
// another.
struct KELWAVE_FILE_IDENTITY {
  DWORD dwVolume;
  DWORD dwIndexHigh;
  DWORD dwIndexLow;
  bool operator==(const KELWAVE_FILE_IDENTITY &) const = default;
};

// Holds the object's lock for one call of the host (FLUSHER.cpp): the
// flushing thread then takes no handles; a call made from inside a call on
// the same thread (the host's callback) goes under the outer one's hold.
class KELWAVE_CALL_LOCK {
 public:
  explicit KELWAVE_CALL_LOCK(class CKelwav &kelwav_p);
  ~KELWAVE_CALL_LOCK();
  KELWAVE_CALL_LOCK(const KELWAVE_CALL_LOCK &) = delete;
  KELWAVE_CALL_LOCK &operator=(const KELWAVE_CALL_LOCK &) = delete;

 private:
  class CKelwav &m_kelwav;
  bool m_bOwns;
};

class CKelwav : public FFDBaseClass {
 public:
  CKelwav();
  ~CKelwav();

  // Overrides, in slot order.
  FFD_RESULT FFDGetCurrentPos(uint32_t *lpffdPos) override;
  FFD_RESULT FFDGetDictationFileSize(uint32_t *lpffdSize) override;
  FFD_RESULT FFDGetGranularitySize(void *lpffdGranuInfo) override;
  FFD_RESULT FFDGetAudioInfo(void *lpAudioInfo, uint32_t ffdBufferSize) override;
  FFD_RESULT FFDGetSizeOfData(uint32_t ffdLength, FFD_READ_HANDLE **lplpReadHandle) override;
  FFD_RESULT FFDAudioSeek(uint32_t ffdSeekPos, uint32_t *lpffdPosReached) override;
  FFD_RESULT FFDSaveAs(FFD_HANDLE ffdHandle, const char *lpInputString) override;
  FFD_RESULT FFDClose() override;
  FFD_RESULT FFDCreateFile(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation,
                           FFD_OPEN_INFO *lpffdOpenInfo, FFD_CALLBACK_PARAMS ffdCallbackParams,
                           FFD_RESULT *lpffdError, void *pffdOpenInfoEx) override;
  FFD_RESULT FFDReadData(FFD_READ_HANDLE *lpcffdReadHandle, uint32_t ffdBufferSize,
                         void *lpffdBuffer) override;
  FFD_RESULT FFDWriteData(uint32_t ffdMethod, uint32_t ffdBufferSize, const void *lpffdBuffer) override;
  FFD_RESULT FFDDeleteData(uint32_t ffdLength) override;
  FFD_RESULT FFDUndoLast() override;
  FFD_RESULT FFDStoreActualFileStatus() override;
  FFD_RESULT FFDRestoreFileStatus() override;
  FFD_RESULT FFDGetDownloadLength(uint32_t *lpffdDownloadLen) override;

  // Unit tests reach the private operations through this friend; the driver
  // never defines it.
  friend struct CKelwavTestAccess;
  friend class KELWAVE_CALL_LOCK;

 private:
  // Each operation says how it fails: one that throws raises the FFD code,
  // which the public operation catches; one that returns a code never
  // throws it.

  // ---- Wave file layout (WAVEFILE.cpp)
  // Writes the skeleton of a new file and answers its open handle; throws
  // the code of a failure, leaving no file behind.
  HMMIO create_new_wave_file(const char *lpFilePath_p, DWORD dwOpenFlags_p);
  // Returns a code.
  FFD_RESULT fill_waveformatex_with_membervariables(WAVEFORMATEX *waveFormatEx);
  // Reads and checks the header of an existing file, one reader per chunk;
  // each of the readers below up to keep_chunk throws the code of what it
  // refuses.
  void read_and_check_info_from_wave_file();
  void read_fmt_chunk(const MMCKINFO &mmckRiff_p);
  // Answers the file offset behind the data chunk and its pad byte when
  // that lies past the multimedia services' reach (and no ascent could put
  // the file position there), else 0 with the position behind it.
  uint64_t read_data_chunk(const MMCKINFO &mmckRiff_p);
  // The chunks behind the data chunk, walked one by one from where the
  // data chunk ends: the first LIST of list type INFO and the first cue
  // chunk are stored; DISP is written anew at close.
  // qwBehindData_p: read_data_chunk's answer.
  void read_chunks_behind_data(const MMCKINFO &mmckRiff_p, uint64_t qwBehindData_p);
  void read_info_list_in_file(const struct KELWAVE_CHUNK_HEADER &header_p, uint64_t qwFileEnd_p);
  // The header of the chunk at qwPos_p, which must lie before qwEnd_p;
  // false when no whole header lies there.
  bool read_chunk_header(uint64_t qwPos_p, uint64_t qwEnd_p, struct KELWAVE_CHUNK_HEADER *pHeader_p);
  // The part of the chunk's body from dwSkip_p on in a new heap buffer
  // (none for an empty part); throws, with the texts naming the step.
  BYTE *read_chunk_part(const struct KELWAVE_CHUNK_HEADER &header_p, DWORD dwSkip_p,
                        const char *pszAllocText_p, const char *pszReadText_p);
  // The chunks before the data chunk other than fmt and fact, kept.
  void read_chunks_before_data(const MMCKINFO &mmckRiff_p);
  // Keeps the whole chunk in *pvecKept_p, within the bound of all kept
  // chunks; past it a read/write opening is refused with
  // FFD_ERROR_READ_ONLY, a read-only one keeps none.
  void keep_chunk(const struct KELWAVE_CHUNK_HEADER &header_p, std::vector<BYTE> *pvecKept_p);
  // Releases the stored LIST and cue bodies and the kept chunks; never
  // fails.
  void release_stored_chunks();
  // update_fact_chunk and append_disp_and_list_chunk return a code;
  // get_size_of_chunks answers a size and never fails.
  FFD_RESULT update_fact_chunk(HMMIO hMmio_p);
  FFD_RESULT append_disp_and_list_chunk(HMMIO hMmio_p);
  DWORD get_size_of_chunks(int nKindOfSize_p);
  // The most bytes append_disp_and_list_chunk writes behind the data chunk.
  uint64_t closing_chunks_room() const;
  // Before a block lands on chunks kept from the opening (their only copy
  // is then in memory), the file is grown, so that the room the closing
  // chunks need behind qwAudioEnd_p is the file's own; throws
  // FFD_ERR_NOT_ENOUGH_DSPACE when the volume cannot give it.
  void keep_room_for_closing_chunks(uint64_t qwAudioEnd_p);
  // Whether the file already holds that room behind its data chunk.
  bool holds_room_for_closing_chunks();

  // ---- Creating and opening (KELWAVE2.cpp)
  // check_creation_parameters, set_membervariables and
  // check_and_fill_filepath_variables throw the code of what they refuse;
  // set_membervar_path_and_filename returns a code.
  void check_creation_parameters(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation,
                                 FFD_OPEN_INFO *lpffdOpenInfo, const FFD_CALLBACK_PARAMS &ffdCallbackParams);
  void set_membervariables(const char *lpFileName, uint32_t ffdDesiredAccess, uint32_t ffdCreation,
                           FFD_OPEN_INFO *lpffdOpenInfo, const FFD_CALLBACK_PARAMS &ffdCallbackParams);
  FFD_RESULT set_membervar_path_and_filename(const char *lpFileName);
  void check_and_fill_filepath_variables();
  // Throws FFD_INVALID_PATH when the path leaves no room for the rebuild's copy.
  void check_room_for_rebuild_copy();
  // Throws FFD_ERROR_ACCESS_DENIED for a side file that is a link or may
  // belong to another dictation.
  void check_side_files(const char *lpFileName_p, uint32_t ffdCreation_p);
  // Answers the open handle; throws the mapped code of a failing open.
  HMMIO open_existing_wave_file(const char *lpFilePath_p, DWORD dwOpenFlags_p);
  // Traces only.
  void log_member_variables();

  // ---- The directory file (EDITDIR_FILE.cpp)
  // create_directory_file and create_directory_mapping throw the code of a
  // failure.
  void create_directory_file(const char *pszFilePath_p, uint32_t ffdCreation_p);
  void set_dir_file_aside();
  void read_directory_for_reading(const char *pszFilePath_p, uint32_t ffdCreation_p);
  void map_read_only_image(DWORD dwSize_p);
  void create_directory_mapping(const char *pszFilePath_p, uint32_t ffdCreation_p, DWORD *pbNewImage_p);
  // check_dir_sf_matching and recover_directory return a code,
  // FFD_DIR_MISMATCH for a directory that does not fit the data chunk; they
  // throw only when the image cannot grow for a repair.
  FFD_RESULT check_dir_sf_matching();
  FFD_RESULT recover_directory(DWORD dwDataChunkSize_p, DWORD dwSizeFromDirectory_p);
  // Notes that dwEntries_p entries from pFirst_p on changed in the image,
  // so that the next write-back takes them to the directory file; every
  // change of the image goes through one of these two. Never fail.
  void mark_dir_changed(const DIR_ENTRY *pFirst_p, DWORD dwEntries_p);
  void mark_dir_changed_all();
  // flush_dir_file (the write-back), close_dir_memory_mapping and
  // delete_directory_file return a code.
  FFD_RESULT flush_dir_file();
  // The write-back of a change the ".DIR" cannot take in one page: a new
  // file, renamed over it. FFD_ERR_NOT_ENOUGH_DSPACE when the disk has no
  // room for it, else FFD_FILE_IO_ERROR on failure; the ".DIR" then holds
  // the last directory written.
  FFD_RESULT replace_dir_file();
  // Removes a new directory file a killed write-back left; traced when it
  // cannot. Never throws.
  void remove_new_dir_file();
  FFD_RESULT close_dir_memory_mapping();
  FFD_RESULT delete_directory_file();
  // Flushes the directory file to the disk (rule (8b)); false, traced, when
  // it cannot. Never throws.
  bool make_dir_file_durable();
  // Writes the announcement of a block about to be appended where the
  // write needs one; *pbAnnounced_p becomes true once the directory file
  // may hold it. A failed write of it throws its code: the block must then
  // not be appended.
  void announce_appended_block(uint32_t ffdMethod_p, DWORD dwBufferSize_p, bool *pbAnnounced_p);

  // ---- The entries (EDITDIR_ENTRIES.cpp)
  // Whether the entries cover the data chunk once, with whole blocks live;
  // returns FFD_NOERROR or FFD_DIR_MISMATCH.
  FFD_RESULT check_dir_covers_chunk(DWORD dwChunkSize_p, WORD wBlockAlign_p);
  // The trim of rule (9a) and rule (9b) after a power cut: entries wholly past the data
  // chunk's last whole block go, one running past it is cut there, a partial
  // block behind it is covered as deleted. Returns FFD_NOERROR, or
  // FFD_DIR_MISMATCH when the entries do not cover what they name once.
  FFD_RESULT trim_dir_at_chunk_end(DWORD dwChunkSize_p, WORD wBlockAlign_p);
  // The entry that holds a playback position, or null; never fails.
  DIR_ENTRY *get_dir_entry(DWORD dwSearchPosBytes_p, DWORD *pdwDirEntryStartPosBytes_p);
  // The same without a trace, for the bookkeeping around an edit.
  DIR_ENTRY *find_dir_entry(DWORD dwSearchPosBytes_p, DWORD *pdwDirEntryStartPosBytes_p);
  // insert_dir_entry, move_dir_entries_one_up and split_dir_entry throw
  // FFD_INTERNAL_ERROR when the image has no room (ensure_dir_room makes it
  // first).
  DIR_ENTRY *insert_dir_entry(const DIR_ENTRY *pdirEntry_p, DIR_ENTRY *pdirEntryStart_p,
                              DWORD bAfterStartEntry_p);
  void move_dir_entries_one_up(DIR_ENTRY *pdirEntryTarget_p);
  DIR_ENTRY *split_dir_entry(DIR_ENTRY *pdirEntry_p, DWORD dwBlockStartPosBytes_p, DWORD dwSplitPosBytes_p);
  // Makes room for dwEntries_p more entries before an edit begins, so that
  // no edit can run out of room half way; throws when it cannot.
  void ensure_dir_room(DWORD dwEntries_p);
  // Gives a block appended at [dwStart_p, dwEnd_p) its entry at the current
  // position; answers whether the entries' sum grew by the block. Throws
  // FFD_INTERNAL_ERROR when no entry holds the position.
  bool splice_appended_block(DWORD dwStart_p, DWORD dwEnd_p);
  // Gives the range of a block whose write failed a deleted entry of its
  // own; throws only when the image has no room.
  void cover_failed_block(DWORD dwStart_p, DWORD dwEnd_p);
  // Ends the undo marks of the last deletion; never fails.
  void clear_undo_marks();
  // Marks ffdLength_p bytes behind the position deleted (undoable for a
  // pure delete). Returns a code.
  FFD_RESULT delete_data(DWORD ffdLength_p, DWORD bPureDelete_p);
  // count_dir_entries, the cursor below, ascertain_data_length and
  // log_dir_entries never fail.
  DWORD count_dir_entries();
  // An edit that knows the new length passes it; the walk over the entries
  // then runs only for the trace.
  void ascertain_data_length(const DWORD *pdwKnownLength_p = nullptr);
  // Dumps the directory to the trace under the caption pszText_p: in full
  // at the first dump of the handle and of each new image, otherwise only
  // what changed since the last dump (trace_dir_entries); nothing at all
  // when nothing did. The trace's cost then follows the edits, not the
  // size of the directory.
  void log_dir_entries(const char *pszText_p);
  // The entries of a dump: every entry as Status, Startpos and Endpos
  // values when bFull_p; otherwise "pDirEntry->count", then each run of
  // changed entries behind its "pDirEntry->index". Answers whether anything
  // differed; the dump is remembered either way.
  bool trace_dir_entries(bool bFull_p);
  // The read cursor: the entry a search starts from and the playback
  // position where that entry begins. Every change of the directory keeps
  // it in step (inserts and splits), sets it to a pair that holds
  // afterwards or resets it to entry 0. Never fail.
  void set_dir_cursor(const DIR_ENTRY *pEntry_p, DWORD dwStartPosBytes_p);
  void reset_dir_cursor();

  // ---- The data chunk (CHUNKS.cpp)
  // The one way to the data chunk of the wave file on hMmio_p (m_hMmio, or
  // another handle of the same file): the RIFF and data chunks, their sizes
  // fitted to the file. An append (bAfterAppend_p) on m_hMmio takes the
  // chunks as the last append on the same handle left them, without a
  // descent. Answers FFD_NOERROR or the mapped code of the failed descent,
  // traced once; never throws. Where the file position is afterwards is
  // unsaid: callers seek.
  FFD_RESULT find_data_chunk(HMMIO hMmio_p, MMCKINFO *pmmckRiff_p, MMCKINFO *pmmckData_p,
                             bool bAfterAppend_p = false);
  // The offset of the data chunk's first byte on m_hMmio, found once; a
  // code as find_data_chunk's, or FFD_FILE_IO_ERROR for an offset past
  // what the multimedia services reach.
  FFD_RESULT find_data_chunk_offset(LONG *plOffset_p);
  // The chunks as an append left them on m_hMmio; never fails.
  void remember_data_chunk(const MMCKINFO &mmckRiff_p, const MMCKINFO &mmckData_p);
  // Closes m_hMmio, and the chunks known for it go with it (and m_hFarFile);
  // answers the close's result and leaves m_hMmio to the caller.
  MMRESULT close_wave_file_handle();

  // ---- File offsets past the multimedia services (CHUNKS.cpp)
  // Whether qwSize_p bytes at qwOffset_p lie within the services' reach as
  // m_ioPolicy sets it.
  bool within_mmio(uint64_t qwOffset_p, uint64_t qwSize_p) const {
    return qwOffset_p + qwSize_p <= m_ioPolicy.qwMmioReach;
  }
  // The end of the wave file open on m_hMmio (KELWAVE_file_end); false,
  // traced, when it cannot be found.
  bool wave_file_end(uint64_t *pqwEnd_p);
  // Reads up to dwSize_p bytes at the file offset: through m_hMmio (seek
  // and read) while they lie within its reach, else through m_hFarFile, a
  // kernel handle for reading that shares everything but deletion, opened
  // by the name on first need and held against the dictation's identity.
  // Fewer bytes only at the end of the file; false on failure.
  bool read_wave_file_at(uint64_t qwOffset_p, void *pBuffer_p, DWORD dwSize_p, DWORD *pdwRead_p);
  // One piece of write_wave_file_far.
  struct KELWAVE_FAR_PIECE {
    uint64_t qwOffset;
    const void *pData;
    DWORD dwSize;
  };
  // Writes the pieces, in their order, at file offsets past the multimedia
  // services' reach: m_hMmio is closed, the file opened by the kernel with
  // its sharing (others may read, nobody else writes) and held against the
  // dictation's identity, written, closed, and m_hMmio opened again.
  // Answers FFD_NOERROR or the code of the failed step, traced; never
  // throws. m_hMmio is null after a failed reopen, which the next operation
  // makes good. *pnWritten_p, when given, counts the pieces written whole.
  FFD_RESULT write_wave_file_far(const KELWAVE_FAR_PIECE *pPieces_p, size_t nPieces_p,
                                 size_t *pnWritten_p = nullptr);
  // The closing chunks behind a data chunk that ends past the services'
  // reach, and the RIFF size (WAVEFILE.cpp); throws.
  void append_closing_chunks_far(const MMCKINFO &mmckRiff_p, uint64_t qwBehindData_p);
  // The bytes of the closing chunks as append_disp_and_list_chunk writes
  // them, the markers moved with the edits for a file written in playback
  // order (bMoved_p); throws FFD_ERROR_OUTOFMEMORY.
  std::vector<BYTE> closing_chunks_bytes(bool bMoved_p);

  // ---- Reading (READING.cpp)
  // Opens the wave file again when an earlier failed reopen left m_hMmio
  // null; throws the mapped code of a failing open, and FFD_FILE_IO_ERROR
  // when the name holds another file now (the new handle goes again).
  void reopen_lost_wave_file(const char *pszText_p);
  // Which file the dictation is, remembered at its opening or creation;
  // throws the code of KELWAVE_identity_of_path (FFD_ERROR_ACCESS_DENIED for
  // anything but a regular file).
  void remember_wave_file_identity();
  // After an opening of the wave file by its name: FFD_NOERROR when the
  // name still holds the dictation (or, with bGoneIsFine_p, nothing at
  // all), else FFD_FILE_IO_ERROR, so that nothing is written into a file
  // another program renamed over it. Never throws.
  FFD_RESULT check_wave_file_identity(const char *pszText_p, bool bGoneIsFine_p = false);
  // The same for the handle m_hMmio just opened by the name: the file it
  // holds is asked, with no opening of its own.
  FFD_RESULT check_reopened_wave_file_identity(const char *pszText_p);
  // The answer of both to the identity found (ffdIdentity_p its code):
  // another file, or none, closes the handle and answers FFD_FILE_IO_ERROR.
  FFD_RESULT answer_wave_file_identity(const char *pszText_p, FFD_RESULT ffdIdentity_p,
                                       const KELWAVE_FILE_IDENTITY &identity_p);
  // Returns a code.
  FFD_RESULT read_data_from_wav_file(DWORD dwStartPosFromDataChunk_p, DWORD dwBytesToRead_p, BYTE *pBuffer_p,
                                     DWORD *pdwBytesRead_p);

  // ---- Writing (KELWAVE.cpp, RECORDING.cpp)
  // check_write_parameters returns a code; take_back_failed_write never
  // throws.
  FFD_RESULT check_write_parameters(uint32_t ffdBufferSize_p, const void *lpffdBuffer_p);
  void take_back_failed_write(DWORD dwDataChunkSize_p, DWORD dwBufferSize_p, bool bAnnounced_p);
  // The state of an edit's start, which a failed write-back of its
  // directory goes back to (KELWAVE.cpp), kept from the first entry the
  // edit may change on: keep_edit_state answers false, traced, when there
  // is no memory for it; restore_edit_state marks the entries it puts back
  // for the next write-back. Neither throws.
  bool keep_edit_state(DWORD dwFirstEntry_p = 0);
  void restore_edit_state();
  // A write-back that failed and took the state back: the state is
  // written once more, so that the directory file holds it again if the
  // failed write landed in part. Traced, never thrown.
  void write_back_restored_state(const char *pszText_p);
  // Writes the whole image once after a failed flush of the ".DIR"
  // (m_bDirFlushLost); traced, never thrown.
  void rewrite_dir_after_lost_flush();
  // Throws the code of a failure; *pdwDataChunkSize_p is set once the block
  // is in the data chunk.
  void append_to_wave_data_chunk(const void *lpBuffer_p, DWORD dwBufferSize_p, DWORD *pdwDataChunkSize_p);
  // The append of a block that ends past the multimedia services' reach;
  // the records get the new sizes, *pdwDataChunkSize_p as for
  // append_to_wave_data_chunk. Throws.
  void append_far(const void *lpBuffer_p, DWORD dwBufferSize_p, MMCKINFO &mmckRiff_p, MMCKINFO &mmckData_p,
                  DWORD *pdwDataChunkSize_p);
  // The span of the file from the RIFF chunk's size to the data, kept in
  // m_dataChunk to write both sizes at once (never fails; left empty when
  // it cannot be had), and that write after an append of dwBufferSize_p
  // bytes and its pad byte, which updates both chunks; it throws
  // FFD_FILE_IO_ERROR.
  void keep_sizes_span(const MMCKINFO &mmckRiff_p, const MMCKINFO &mmckData_p);
  void write_sizes_span(MMCKINFO *pmmckRiff_p, MMCKINFO *pmmckData_p, DWORD dwBufferSize_p);
  // The periodic reopen of the wave file's handle after an append, with the
  // checkpoint when one is due on the caller's thread; throws the mapped
  // code of a failing close or open, and that of a failed flush once the
  // handle is open again.
  void reopen_and_checkpoint(DWORD dwBufferSize_p);

  // ---- The flushing thread (FLUSHER.cpp)
  // Every call that touches the files holds m_flushMutex for its whole
  // run; the functions below that a call uses expect it held. None throws.
  // Notes a change of the ".DIR" (and with bWave_p of the wave file) for
  // the next checkpoint, and starts or wakes the flushing thread; a change
  // that is not recording on at the end (bPlainAppend_p false) while a
  // checkpoint runs has the ".DIR" flushed again right after it.
  void note_unflushed(bool bWave_p, bool bPlainAppend_p);
  // The code of a failed flush of the thread not yet answered, traced and
  // forgotten; FFD_NOERROR when there is none.
  FFD_RESULT take_flush_failure();
  // Wait while a checkpoint holds a handle of the ".DIR" (before it is
  // closed, renamed over or opened again) or of the wave file (before it is
  // opened by name): at most one flush of that file.
  void wait_until_dir_released();
  void wait_until_wave_released();
  // Stops and joins the thread, without the lock held; a round under way
  // ends first.
  void stop_flusher();
  // One checkpoint: the handles taken under the lock, the flushes outside
  // it when pLock_p holds it (else on the caller's thread), the outcome
  // recorded in the flags (m_bWaveFlushLost, m_bDirFlushLost, ...). Answers
  // the code of a failed flush, with its system error in *pdwError_p.
  FFD_RESULT checkpoint_round(std::unique_lock<std::mutex> *pLock_p, DWORD *pdwError_p);
  void flusher_main();

  // ---- Disk space (DISKSPACE.cpp)
  // is_enough_diskspace_left answers FALSE also when the space cannot be
  // measured; check_diskspace_send_warning answers 0, -1 without a callback
  // target or -2 when the space cannot be measured. Neither throws.
  BOOL is_enough_diskspace_left(const char *pszName_p, int nWhatFor_p);
  int32_t check_diskspace_send_warning(DWORD dwBytesToWrite_p);
  // True when the last measurement of the free space tells what a check
  // before a write of dwBytesToWrite_p bytes (0: after a write) would find,
  // so that it need not measure; never fails.
  struct KELWAVE_SPACE_LIMITS {
    uint64_t qwBasicNeed;  // at or below it: out of disk space
    uint64_t qwBandEnd;    // below it: the warning band
  };
  KELWAVE_SPACE_LIMITS diskspace_limits(DWORD dwBytesToWrite_p);
  bool diskspace_check_is_ruled_out(DWORD dwBytesToWrite_p);
  // The checks of a write before and after it, traced; never fail.
  void check_diskspace_before_write(DWORD dwBytesToWrite_p);
  void check_diskspace_after_write();

  // ---- Markers that follow their audio (MARKERS.cpp)
  // Where the sample position dwSample_p of the audio as the file held it
  // at the opening plays now; a position inside deleted audio goes to where
  // that audio was. Never fails.
  DWORD moved_sample_position(DWORD dwSample_p);
  // The stored cue chunk's body, and kept chunks (smpl loops, adtl ltxt
  // ranges), with their sample positions moved; copies, never fail but for
  // memory (std::bad_alloc).
  std::vector<BYTE> cue_data_moved();
  std::vector<BYTE> kept_chunks_moved(const std::vector<BYTE> &vecChunks_p);

  // ---- Undo and the stored file status (STATUS.cpp)
  // drop_stored_status closes and deletes the status file, close_status_file
  // only closes it (the handle stays when the close fails),
  // delete_status_file only deletes it (false when it cannot, the path
  // kept). Each traces what fails and never throws.
  void drop_stored_status();
  void close_status_file();
  bool delete_status_file();

  // ---- Closing (CLOSING.cpp)
  // final_closing_work, get_kind_of_close and rebuild_and_close_wav_file
  // return a code.
  FFD_RESULT final_closing_work();
  FFD_RESULT get_kind_of_close(int *pnKindOfClose_p);
  FFD_RESULT rebuild_and_close_wav_file();
  // Copies the live audio into the rebuilt file (or the file of Save As)
  // under pszNewPath_p; throws the code of a failure. A copy whose source
  // or result passes the multimedia services' reach is written whole
  // through the kernel, its closing chunks and sizes with it
  // (copy_far_in_playback_order), and hMmioNew_p is a new handle of it
  // afterwards.
  void reorganize_wave_file(HMMIO &hMmioNew_p, const char *pszNewPath_p);
  void copy_far_in_playback_order(HMMIO &hMmioNew_p, const char *pszNewPath_p, const MMCKINFO &mmckRiffNew_p,
                                  const MMCKINFO &mmckDataNew_p, DWORD dwStartOfDataChunk_p);
  // Removes the copies beside the dictation that a rebuild left
  // incomplete, and with bComplete_p the complete ones too.
  void remove_rebuild_copies(bool bComplete_p);
  // Whether a file nobody edited was left unfinished by the program that
  // wrote it (a data or RIFF size past the end of the file, a partial last
  // block), with the end of its whole blocks in the data chunk; never
  // fails (a file it cannot read counts as finished).
  bool is_left_unfinished(DWORD *pdwAudioEnd_p);
  // Finishes such a file in place as a close after a recording does.
  // Returns a code.
  FFD_RESULT finish_unfinished_file(DWORD dwAudioEnd_p);
  // Cuts what lies behind the data chunk (left of earlier closing chunks),
  // or with bBehindRiff_p behind the RIFF chunk once the new closing chunks
  // are in. Returns a code.
  FFD_RESULT cut_file_behind_data_chunk(bool bBehindRiff_p = false);
  // After a failed rebuild: the chunks kept from the opening go behind the
  // data chunk of the dictation that stays pending.
  void keep_own_chunks_in_place();
  // Finishes a close interrupted between deleting the wave file and renaming
  // its rebuilt copy: a missing dictation with a complete ".recovery" file
  // beside it gets that file under its name (rule (6a)).
  // Never throws.
  FFD_RESULT complete_interrupted_rebuild(const char *lpFileName_p);

  // ---- Members, in declaration order
  char m_szFilePath[MAX_PATH];
  char m_szDirFilePath[MAX_PATH];
  char m_szFileStatusPath[MAX_PATH];
  HMMIO m_hMmio;
  HANDLE m_hStatusFile;
  HANDLE m_hDirFile;
  HANDLE m_hDirFileMapping;
  DIR_ENTRY *m_pDirHeader;
  DWORD m_dwDirSize;
  FFD_READ_HANDLE m_ReadInfo;
  DWORD m_bReadOnly;
  DWORD m_bNewFile;
  DWORD m_bDiskspaceWarningSent;
  DWORD m_bModified;
  DWORD m_bNewDirFile;
  DWORD m_bDataWritten;
  LONG m_lNextReadPos;
  DWORD m_bDirMapped;
  DWORD m_bEncrypted;
  BYTE m_byEncryptionValue;
  BYTE *m_pLISTData;
  DWORD m_dwLISTSize;
  BYTE *m_pCueData;
  DWORD m_dwCueSize;
  DWORD m_dwBytesSinceReopen;
  // What find_data_chunk keeps (CHUNKS.cpp).
  KELWAVE_DATA_CHUNK m_dataChunk;
  // Sum of the entries' lengths as the last write left it, which the next
  // write's announcement needs; kept while m_bEntrySumKept (every marked
  // change of the image clears it).
  DWORD m_dwEntrySum;
  DWORD m_bEntrySumKept;
  // The free bytes the last disk-space check measured (kept while
  // m_bFreeBytesKept), and the bytes the writes since then appended.
  uint64_t m_qwFreeBytesMeasured;
  DWORD m_bFreeBytesKept;
  DWORD m_dwBytesSinceMeasured;
  // Disk-space checks of this handle without a callback to warn: the
  // first is traced as an error, the others only counted, and the count
  // traced at the close, so that real errors stand out in the trace.
  DWORD m_dwChecksWithoutCallback;
  // Checkpoints (rule (8a)): the interval in milliseconds (0: none), and
  // the bytes recorded since the last one taken on the caller's thread.
  DWORD m_dwCheckpointMs;
  DWORD m_dwBytesSinceCheckpoint;
  // 1 once a checkpoint flushed the wave file of this object.
  DWORD m_bWaveFileFlushed;
  // A flush that failed may have let the kernel drop the pages it covered,
  // and a later flush that succeeds does not bring them back: only the
  // bytes written again count. m_bWaveFlushLost: a flush of the wave file
  // failed (only a rebuild writes its bytes again). m_bDirFlushLost: a
  // flush of the ".DIR" failed; m_bDirWrittenAfterLoss: its whole image was
  // written since, which the next flush that succeeds makes good.
  DWORD m_bWaveFlushLost;
  DWORD m_bDirFlushLost;
  DWORD m_bDirWrittenAfterLoss;
  // The state of the running edit's start (keep_edit_state): the image's
  // bytes from nFirstByte up to the terminator's end, and what the edits
  // change besides.
  struct KELWAVE_EDIT_STATE {
    size_t nFirstByte = 0;
    std::vector<BYTE> vecEntries;
    uint64_t ffdCreateTime = 0;
    uint32_t ffdCurrentPosInBy = 0;
    uint32_t ffdDataLengthInBy = 0;
    uint32_t msLength = 0;
    DWORD bModified = 0;
    DWORD bDataWritten = 0;
  } m_editBefore;
  // The dictation's file as its opening found it (m_bWaveFileIdKnown 1 from
  // then on); every opening by name is held against it.
  KELWAVE_FILE_IDENTITY m_waveFileId;
  DWORD m_bWaveFileIdKnown;
  // Bytes [m_dwDirChangedFrom, m_dwDirChangedTo) of the image changed since
  // the directory file last took them (none while From >= To).
  DWORD m_dwDirChangedFrom;
  DWORD m_dwDirChangedTo;
  // Size of the directory file as the last write-back left it, or
  // KELWAVE_DIR_FILE_SIZE_UNKNOWN after a write-back that failed.
  DWORD m_dwDirFileSize;
  // Number of entries as last counted; count_dir_entries checks it against
  // the terminator before it trusts it.
  DWORD m_dwDirEntries;
  DWORD m_dwCursorEntry;
  DWORD m_dwCursorStartPos;
  // The directory as the trace last showed it (log_dir_entries): its
  // entries and the image they were read from (null: none shown yet).
  std::vector<DIR_ENTRY> m_vecDumpedEntries;
  const DIR_ENTRY *m_pDumpedHeader;
  // KELWAVE_IO_DRIVER after construction; tests may choose the original's.
  KELWAVE_IO_POLICY m_ioPolicy;
  // Where this opening kept a ".DIR" aside that did not match; empty if none.
  char m_szDirAsidePath[MAX_PATH];
  // The directory file's bytes as the opening read them or the write-backs
  // left them (empty when not known): the write-back tells by them which
  // bytes of a change differ from the file (and a debug build checks that
  // no change of the image went unmarked).
  std::vector<BYTE> m_dirFileShadow;
  // Chunks that other programs put into the file, kept whole (header, body,
  // pad byte) in file order so that a close writes them again: those before
  // the data chunk other than fmt and fact, for a file written anew (a
  // rebuild, Save As), and those behind it other than DISP and the stored
  // LIST and cue, which an append overwrites. At most
  // KELWAVE_MAX_KEPT_CHUNKS_SIZE bytes in all.
  std::vector<BYTE> m_vecFrontChunks;
  std::vector<BYTE> m_vecBackChunks;
  // 1 when a LIST INFO lies before the data chunk: the file's tags are
  // there, and a close adds no second LIST INFO behind the data.
  DWORD m_bFrontListInfo;
  // 1 when a read-only opening found more than it keeps, and keeps none.
  DWORD m_bKeptChunksDropped;
  // The flushing thread and what it shares with the calls, all under
  // m_flushMutex. m_bFlushInline: checkpoints run on the caller's thread
  // at the recorded audio's interval, as the setting asks
  // (KELWAVE_flush_thread_wanted, read at construction) or when no thread
  // can be had. m_bDirUnflushed, m_bWaveUnflushed: changes since the last
  // checkpoint's handles were taken. m_bFlushHoldsDir, m_bFlushHoldsWave: a
  // checkpoint holds a handle of that file; m_bFlushRunning: one is under
  // way; m_bEditDuringFlush: a change other than recording on at the end
  // came meanwhile. m_ffdFlushFailure: the failure the next call that
  // changes the files answers. m_dwFlushRounds: checkpoints done.
  std::mutex m_flushMutex;
  // The thread whose call holds m_flushMutex: a call the host makes from
  // inside it (from the disk-space callback) runs under that hold.
  std::atomic<std::thread::id> m_callOwner;
  std::condition_variable m_flushCv;     // wakes the thread
  std::condition_variable m_releasedCv;  // a checkpoint gave a handle back, or ended
  std::thread m_flusherThread;
  DWORD m_bFlushInline;
  DWORD m_bFlusherStop;
  DWORD m_bFlusherIdle;
  DWORD m_bDirUnflushed;
  DWORD m_bWaveUnflushed;
  DWORD m_bFlushHoldsDir;
  DWORD m_bFlushHoldsWave;
  DWORD m_bFlushRunning;
  DWORD m_bEditDuringFlush;
  FFD_RESULT m_ffdFlushFailure;
  DWORD m_dwFlushRounds;
  // Kernel handle of the wave file for reading bytes past the multimedia
  // services' reach (read_wave_file_at); null when none is open.
  HANDLE m_hFarFile;
  // 1 while a copy in playback order written through the kernel already
  // holds its closing chunks: append_disp_and_list_chunk leaves it alone.
  DWORD m_bCopyClosedFar;
};

// The kernel handle of the file an HMMIO of the multimedia services has
// open (its DOS procedure's, adwInfo[0]); null when it cannot be had. The
// handle stays the HMMIO's. Never fails otherwise.
HANDLE KELWAVE_file_handle_of_mmio(HMMIO hMmio_p);

#endif
