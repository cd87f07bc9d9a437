"""Dictations (wave files with a pending edit directory) from Python,
through the DUVUREVI driver's function table: read in playback order, edit,
close.

    with duvurevi.open("memo.wav", "r+") as d:
        audio = d.read()            # numpy int16, playback order
        d.seek_time(1.5)
        d.delete(d.samplerate // 4)
        print(d.close())            # "rebuilt", "in place" or "pending"

Threads: one Dictation must not be used by two threads at once; different
ones may be used from different threads. The package keeps the driver's
rule that opening, creating and closing overlap no other call.
"""

import builtins
import json
import os
import shutil
import subprocess
import threading

import numpy as np

from . import _codecs
from . import _ffd

__all__ = ["open", "info", "Dictation", "DriverError", "FileInUse", "DiskFull", "NotADictation",
           "ReadOnly", "DictationNotFound", "PermissionDenied", "FORMATS"]

# Format names for open(mode="x"): the FFD code and, for PCM, the bits.
FORMATS = {
    "pcm16": (1, 16),
    "pcm8": (1, 8),
    "lpc-bb": (2, 0),
    "celp": (4, 0),
    "gsm": (8, 0),
    "ima": (128, 0),
    "celp-fb": (129, 0),
    "c131": (131, 0),
    "alaw": (133, 0),
    "ulaw": (134, 0),
    "c135": (135, 0),
    "speex": (29272, 0),
}
# Names of the codes of files the driver opens but does not create.
_OPENED_ONLY = {130: "mp3", 132: "truespeech", 29273: "c29273"}
# Formats read() decodes to samples.
_DECODED = ("pcm16", "pcm8", "alaw", "ulaw")
# The byte rates of the fixed codings by (code, rate), and the frames per
# block of those that have them: a new file has no stored format record
# to read them from until it is closed.
_BYTE_RATES = {(2, 16000): 12150, (4, 16000): 2400, (4, 8000): 2400, (8, 8000): 1625, (8, 11025): 2239,
               (8, 16000): 3250, (128, 8000): 4055, (129, 16000): 4000, (131, 11025): 1653, (131, 8000): 1200,
               (132, 8000): 1067, (135, 8000): 3000}
_FRAMES_PER_BLOCK = {8: 320, 128: 505}
# Coded bytes asked of the driver per read call.
_READ_PIECE = 1 << 20


# ---- Errors ---------------------------------------------------------------

class DriverError(Exception):
    """A driver call answered a result other than success. .code is the
    number, .name its name in ffd.h, .what the request that failed."""

    def __init__(self, what, code):
        self.what = what
        self.code = int(code)
        self.name = _ffd.RESULT_NAMES.get(self.code, f"result {self.code}")
        super().__init__(f"{what}: {self.name} ({self.code})")


class FileInUse(DriverError):
    """Another program (or another handle) holds the dictation or its .DIR."""


class PermissionDenied(DriverError, PermissionError):
    """The file system refuses the access (mode or owner of the file)."""


class DiskFull(DriverError):
    """Not enough disk space for what was asked."""


class NotADictation(DriverError):
    """The file is no wave file the driver takes (not RIFF, a format it
    does not know, a damaged header)."""


class ReadOnly(DriverError):
    """The dictation is open, or can only be opened, for reading."""


class DictationNotFound(DriverError, FileNotFoundError):
    """The dictation does not exist."""


_FORMAT_REFUSALS = {26, 35, 36, 37, 38, 39, 41}


def _error(what, code, path=None, opening=False, write=False):
    code = int(code)
    if code == 5:
        if path and os.path.exists(path) and not os.access(path, os.R_OK | (os.W_OK if write else 0)):
            return PermissionDenied(what, code)
        if path and write and not os.access(os.path.dirname(os.path.abspath(path)), os.W_OK | os.X_OK):
            return PermissionDenied(what, code)
        return FileInUse(what, code)
    if code == 6:
        return DiskFull(what, code)
    if code in (4, 34):
        return ReadOnly(what, code)
    if code == 23:
        return DictationNotFound(what, code)
    if opening and code in _FORMAT_REFUSALS:
        return NotADictation(what, code)
    if opening and code == 29 and path and not _looks_like_riff(path):
        return NotADictation(what, code)
    return DriverError(what, code)


def _looks_like_riff(path):
    """Whether the file starts as a RIFF file of the plain or the encrypted
    form; True when it cannot be read (then the driver's answer stands)."""
    try:
        with builtins.open(path, "rb") as f:
            head = f.read(12)
    except OSError:
        return True
    return head[:4] == b"RIFF" and head[8:12] in (b"WAVE", b"ZOVU")


# ---- The calls that must not overlap others -------------------------------

class _Gate:
    """Shared for calls on one handle, exclusive for creating, opening and
    closing: the driver lets calls on different handles run at once, but
    nothing may run beside a call that creates or closes a file."""

    def __init__(self):
        self._cond = threading.Condition()
        self._shared = 0
        self._exclusive = False

    def shared(self):
        return _Hold(self, False)

    def exclusive(self):
        return _Hold(self, True)


class _Hold:
    def __init__(self, gate, exclusive):
        self.gate, self.exclusive = gate, exclusive

    def __enter__(self):
        g = self.gate
        with g._cond:
            if self.exclusive:
                g._cond.wait_for(lambda: not g._exclusive and g._shared == 0)
                g._exclusive = True
            else:
                g._cond.wait_for(lambda: not g._exclusive)
                g._shared += 1

    def __exit__(self, *exc):
        g = self.gate
        with g._cond:
            if self.exclusive:
                g._exclusive = False
            else:
                g._shared -= 1
            g._cond.notify_all()


_gate = _Gate()
# Any non-null value serves as the device handle of the callbacks.
_device_token = _ffd.ctypes.c_int(0)


def _dir_file_path(path):
    """The .DIR beside a wave file: its path without the last component's
    extension, then ".DIR"; None when the name has nothing before its dot."""
    head, name = os.path.split(path)
    dot = name.rfind(".")
    stem = name if dot < 0 else name[:dot]
    if not stem:
        return None
    return os.path.join(head, stem + ".DIR")


def _identity(path):
    try:
        st = os.stat(path)
        return (st.st_dev, st.st_ino)
    except OSError:
        return None


# ---- Opening --------------------------------------------------------------

def open(path, mode="r", format=None, samplerate=None, channels=1, on_disk_space=None,
         disk_space_warning=None):
    """Opens a dictation: "r" to read (a pending session plays with its
    edits and stays pending), "r+" to read and edit, "x" to create
    (format= a name of FORMATS, samplerate= in Hz, channels=). on_disk_space,
    a callable, receives the driver's disk-space messages while writing:
    ("warning", n) with n a third of the free bytes above what the file
    needs, ("out_of_space", n) with n the warning bytes set, which
    disk_space_warning= sets (FFDSetDiskspaceWarningTime)."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if mode not in ("r", "r+", "x"):
        raise ValueError(f"mode must be 'r', 'r+' or 'x', not {mode!r}")
    if mode != "x" and format is not None:
        raise ValueError("format= is only for mode 'x'")
    table = _ffd.table()
    info = _ffd.OpenInfo()
    if mode == "x":
        if format not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
        code, bits = FORMATS[format]
        info.wFormatTag = code
        info.nChannels = channels
        info.nSamplesPerSec = samplerate if samplerate is not None else (16000 if code == 1 else 8000)
        if code == 1:
            info.wBitsPerSample = bits
            info.nBlockAlign = bits // 8 * channels
            info.nAvgBytesPerSec = info.nBlockAlign * info.nSamplesPerSec
        elif code == 29272:
            info.nBlockAlign = 103
            info.nAvgBytesPerSec = 2575
    handler = _DiskSpaceHandler(on_disk_space) if on_disk_space is not None else None
    params = _ffd.CallbackParams()
    params.hDriver = _ffd.ctypes.addressof(_device_token)
    if handler is not None:
        params.dwCallback = _ffd.ctypes.cast(handler.function, _ffd.ctypes.c_void_p).value
    # The driver's opening for reading plays a pending session in the order
    # of its .DIR and never writes, renames or deletes it.
    err = _ffd.FFD_RESULT(0)
    access = _ffd.ACCESS_READ if mode == "r" else _ffd.ACCESS_READWRITE
    creation = _ffd.CREATE_NEW if mode == "x" else _ffd.OPEN_EXISTING
    with _gate.exclusive():
        handle = table.FFDCreateFile(os.fsencode(path), access, creation, _ffd.ctypes.byref(info), params,
                                     _ffd.ctypes.byref(err), None)
    if not handle or err.value:
        what = f"{path}: cannot {'create' if mode == 'x' else 'open'}" + (
            f" as {format}" if mode == "x" else " for writing" if mode == "r+" else "")
        raise _error(what, err.value or 32, path, opening=mode != "x", write=mode != "r")
    d = Dictation(table, handle, path, mode, handler)
    if disk_space_warning is not None:
        d._call("set the disk-space warning", table.FFDSetDiskspaceWarningTime, int(disk_space_warning))
    return d


class _DiskSpaceHandler:
    """Passes the driver's messages to the host's callable; what it raises
    is raised again by the write that sent the message."""

    def __init__(self, callback):
        self.callback = callback
        self.raised = None
        self.function = _ffd.CALLBACK(self._called)

    def _called(self, device, message, user, param1, param2):
        kind = {_ffd.FIDM_DISKSPACE_WARNING: "warning", _ffd.FIDM_OUT_OF_DISKSPACE: "out_of_space"}.get(message)
        if kind is None or self.raised is not None:
            return
        try:
            self.callback((kind, int(param1)))
        except BaseException as e:  # no exception may cross the driver
            self.raised = e


class Dictation:
    """One open dictation. Positions and lengths are sample frames in
    playback order (for coded formats, whole blocks of them)."""

    def __init__(self, table, handle, path, mode, handler):
        self._t = table
        self._h = _ffd.FFD_HANDLE(handle)
        self.name = path
        self.mode = mode
        self._handler = handler
        self._identity = _identity(path)
        ai = _ffd.AudioInfo()
        self._call("read the audio info", table.FFDGetAudioInfo, _ffd.ctypes.byref(ai), _ffd.ctypes.sizeof(ai))
        self._code = ai.wCodtype
        self._channels = ai.wChannels
        self._rate = ai.dwSamplingRate
        self._block = ai.wBlockAlign or 1
        bits = ai.wBitsPerSample
        wfx = (_ffd.ctypes.c_uint8 * 5120)()
        with _gate.shared():
            has_record = table.FFDGetWfx(self._h, wfx, len(wfx)) == 0
        raw = bytes(wfx)
        if has_record:
            self._avg = int.from_bytes(raw[8:12], "little")
            cb = int.from_bytes(raw[16:18], "little")
            spb = int.from_bytes(raw[18:20], "little") if cb >= 2 else 0
        else:  # a new file
            self._avg = _BYTE_RATES.get((self._code, self._rate), self._block * self._rate)
            if self._code == 29272:
                self._avg = 2575 if self._block == 103 else 1225
            spb = _FRAMES_PER_BLOCK.get(self._code, 0)
        if self._code == 1:
            self._format = "pcm8" if bits == 8 else "pcm16"
        else:
            self._format = {v[0]: k for k, v in FORMATS.items() if v[0] != 1}.get(
                self._code, _OPENED_ONLY.get(self._code, f"code {self._code}"))
        # Frames per block: 1 frame per block for PCM and G.711, the
        # samples per block of the record for GSM and IMA ADPCM; other
        # codings are counted from their byte rate.
        self._per_block = None
        if self._format in _DECODED:
            self._per_block = 1
        elif self._format in ("gsm", "ima") and spb:
            self._per_block = spb

    # -- the calls --

    def _call(self, what, fn, *args):
        if self._h is None:
            raise ValueError(f"{self.name}: the dictation is closed")
        with _gate.shared():
            r = fn(self._h, *args)
        handler = self._handler
        if handler is not None and handler.raised is not None:
            e, handler.raised = handler.raised, None
            raise e
        if r:
            raise _error(f"{self.name}: {what}", r, self.name, write=self.mode != "r")

    def _u32(self, what, fn):
        v = _ffd.ctypes.c_uint32(0)
        self._call(what, fn, _ffd.ctypes.byref(v))
        return v.value

    def _bytes_of(self, frames, what):
        if self._per_block == 1:
            return frames * self._block
        if self._per_block:
            if frames % self._per_block:
                raise ValueError(f"{self.name}: {what}: {frames} frames are not whole blocks of "
                                 f"{self._per_block}")
            return frames // self._per_block * self._block
        blocks = frames * self._avg // (self._rate * self._block) if self._rate else 0
        return blocks * self._block

    def _frames_of(self, nbytes):
        if self._per_block:
            return nbytes // self._block * self._per_block
        return nbytes * self._rate // self._avg if self._avg else 0

    # -- what it is --

    @property
    def closed(self):
        return self._h is None

    @property
    def samplerate(self):
        return self._rate

    @property
    def channels(self):
        return self._channels

    @property
    def format(self):
        return self._format

    @property
    def block_align(self):
        """Bytes of one coded block (of one frame for PCM and G.711)."""
        return self._block

    @property
    def nbytes(self):
        """Coded bytes of audio in playback order."""
        return self._u32("read the length", self._t.FFDGetSoundDataLength)

    @property
    def frames(self):
        return self._frames_of(self.nbytes)

    @property
    def duration(self):
        if self._per_block and self._per_block > 1:
            return self.frames / self._rate if self._rate else 0.0
        return self.nbytes / self._avg if self._avg else 0.0

    @property
    def _bytes_per_second(self):
        # A coding of blocks of a fixed number of frames counts its time in
        # blocks: the byte rate its record states may be wrong (ffmpeg's IMA
        # ADPCM states 16000 where the coding gives about 4055).
        if self._per_block and self._per_block > 1:
            return self._rate * self._block / self._per_block
        return self._avg

    def tell(self):
        return self._frames_of(self._u32("read the position", self._t.FFDGetCurrentPos))

    def _tell_bytes(self):
        return self._u32("read the position", self._t.FFDGetCurrentPos)

    # -- positioning and reading --

    def seek(self, frames):
        """Moves to a frame (rounded down to a whole block); returns the
        frame reached. A negative frame counts from the end."""
        frames = int(frames)
        if frames < 0:
            frames = max(0, self.frames + frames)
        if self._per_block and self._per_block > 1:
            frames -= frames % self._per_block
        reached = _ffd.ctypes.c_uint32(0)
        self._call(f"seek to frame {frames}", self._t.FFDAudioSeek, min(self._bytes_of(frames, "seek"), 2**32 - 1),
                   _ffd.ctypes.byref(reached))
        return self._frames_of(reached.value)

    def seek_time(self, seconds):
        """Moves to a time in seconds; returns the frame reached."""
        if self._per_block == 1:
            return self.seek(int(seconds * self._rate))
        nbytes = int(seconds * self._bytes_per_second) // self._block * self._block
        reached = _ffd.ctypes.c_uint32(0)
        self._call(f"seek to {seconds} s", self._t.FFDAudioSeek, nbytes, _ffd.ctypes.byref(reached))
        return self._frames_of(reached.value)

    def _read_into(self, nbytes, what):
        out = np.empty(nbytes, dtype=np.uint8)
        done = 0
        handle = _ffd.ctypes.POINTER(_ffd.ReadHandle)()
        base = out.ctypes.data
        piece_max = max(self._block, _READ_PIECE - _READ_PIECE % self._block)
        while done < nbytes:
            # Whole pieces; a last length that is not whole blocks is the
            # driver's to refuse.
            want = min(piece_max, nbytes - done)
            self._call(what, self._t.FFDGetSizeOfData, want, _ffd.ctypes.byref(handle))
            granted = handle.contents.RealSizeInBytes if handle else 0
            if granted == 0:
                break
            self._call(what, self._t.FFDReadData, handle, granted, _ffd.ctypes.c_void_p(base + done))
            got = handle.contents.RealSizeInBytes
            done += got
            if got == 0:
                break
        return out[:done]

    def _remaining_bytes(self):
        return max(0, self.nbytes - self._tell_bytes())

    def read_raw(self, nbytes=-1):
        """The coded bytes from the position on (all of them, or nbytes, a
        whole number of blocks), in playback order."""
        left = self._remaining_bytes()
        n = left if nbytes is None or nbytes < 0 else min(int(nbytes), left)
        return self._read_into(n, f"read {n} bytes at byte {self._tell_bytes()}").tobytes()

    def read(self, frames=-1, dtype="int16"):
        """Samples from the position on (all of them, or up to frames): an
        array of shape (frames,) for mono, (frames, channels) otherwise;
        int16, or float32/float64 in -1..1."""
        dtype = np.dtype(dtype)
        if dtype not in (np.dtype(np.int16), np.dtype(np.float32), np.dtype(np.float64)):
            raise TypeError(f"dtype must be int16, float32 or float64, not {dtype}")
        if self._format not in _DECODED:
            raise ValueError(f"{self.name}: read() decodes {', '.join(_DECODED)}; use read_raw() for {self._format}")
        left = self._remaining_bytes()
        n = left if frames is None or frames < 0 else min(int(frames) * self._block, left)
        raw = self._read_into(n, f"read {n // self._block} frames at frame {self.tell()}")
        samples = _codecs.decode(raw, self._format)
        if dtype != np.int16:
            samples = samples.astype(dtype)
            samples *= dtype.type(1.0 / 32768)
        if self._channels > 1:
            samples = samples.reshape(-1, self._channels)
        return samples

    # -- editing --

    def _coded(self, data, what):
        if isinstance(data, (bytes, bytearray, memoryview)):
            return bytes(data)
        if not isinstance(data, np.ndarray):
            raise TypeError(f"{what}: give a numpy array of samples or bytes of whole blocks, not "
                            f"{type(data).__name__}")
        if self._format not in _DECODED:
            raise TypeError(f"{self.name}: {what}: samples are encoded for {', '.join(_DECODED)}; "
                            f"give bytes of whole {self._format} blocks")
        if data.dtype == np.int16:
            samples = data
        elif data.dtype in (np.float32, np.float64):
            samples = np.clip(np.round(data * 32768.0), -32768, 32767).astype(np.int16)
        else:
            raise TypeError(f"{what}: samples must be int16, float32 or float64, not {data.dtype}")
        if self._channels == 1 and samples.ndim == 2 and samples.shape[1] == 1:
            samples = samples[:, 0]
        if not ((self._channels == 1 and samples.ndim == 1) or
                (samples.ndim == 2 and samples.shape[1] == self._channels)):
            raise ValueError(f"{what}: samples of shape {data.shape} for {self._channels} channel(s); "
                             f"give (frames,) or (frames, channels)")
        return _codecs.encode(np.ascontiguousarray(samples).reshape(-1), self._format)

    def _write(self, data, method, what):
        raw = self._coded(data, what)
        at = self.tell()
        amount = f"{len(raw)} bytes" if len(raw) % self._block else f"{self._frames_of(len(raw))} frames"
        self._call(f"{what} {amount} at frame {at}", self._t.FFDWriteData, method, len(raw), raw)

    def insert(self, data):
        """Inserts samples (a numpy array) or coded bytes at the position;
        the position moves behind them."""
        self._write(data, _ffd.METHOD_INSERT, "insert")

    def overwrite(self, data):
        """Replaces what follows the position by the samples or bytes
        (appending where they run past the end)."""
        self._write(data, _ffd.METHOD_OVERWRITE, "overwrite")

    def delete(self, frames):
        """Removes the frames that follow the position."""
        nbytes = self._bytes_of(int(frames), "delete")
        self._call(f"delete {frames} frames at frame {self.tell()}", self._t.FFDDeleteData, nbytes)

    def undo(self):
        """Takes the last deletion back."""
        self._call("undo", self._t.FFDUndoLast)

    def store(self):
        """Keeps the edit state, for restore()."""
        self._call("store the edit state", self._t.FFDStoreActualFileStatus)

    def restore(self):
        """Goes back to the state store() kept."""
        self._call("restore the stored edit state", self._t.FFDRestoreFileStatus)

    def save_as(self, path):
        """Writes the audio in playback order to a new file."""
        path = os.fspath(path)
        self._call(f"save as {path}", self._t.FFDSaveAs, os.fsencode(path))

    # -- closing --

    def close(self):
        """Finishes the dictation and ends the handle (whatever the result).
        Returns "rebuilt" (copied in playback order into a new file),
        "in place", or "pending" (the .DIR stays: too little space for the
        rebuild, or a pending session opened for reading; a later opening
        for writing finishes it). Closing a closed
        dictation returns None."""
        if self._h is None:
            return None
        h, self._h = self._h, None
        with _gate.exclusive():
            r = self._t.FFDClose(h)
        if r:
            raise _error(f"{self.name}: close", r, self.name, write=self.mode != "r")
        dir_path = _dir_file_path(self.name)
        if dir_path and os.path.exists(dir_path):
            return "pending"
        after = _identity(self.name)
        return "rebuilt" if after is not None and after != self._identity else "in place"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_h", None) is not None:
            try:
                self.close()
            except Exception:
                pass

    def __repr__(self):
        state = "closed" if self._h is None else f"{self.frames} frames"
        return f"<duvurevi.Dictation {self.name!r} mode {self.mode!r} {self._format} {self._rate} Hz " \
               f"{self._channels} ch, {state}>"


# ---- info -----------------------------------------------------------------

def _kelwav():
    env = os.environ.get("DUVUREVI_KELWAV")
    if env:
        return env
    lib = _ffd.table().path
    beside = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(lib))), "bin", "kelwav")
    if os.path.isfile(beside):
        return beside
    found = shutil.which("kelwav")
    if found:
        return found
    raise FileNotFoundError(f"duvurevi: cannot find kelwav (DUVUREVI_KELWAV, {beside}, PATH)")


def info(path):
    """What `kelwav info --json` says of the file, as a dict: format,
    sizes, chunks, tags, cue points and the pending edit session. It opens
    the file for reading only. A file kelwav cannot read gets a dict with
    "file", "file_name_bytes" and "error"; a missing one raises
    DictationNotFound."""
    path = os.fspath(path)
    if not os.path.lexists(path):
        raise DictationNotFound(f"{path}: info", 23)
    out = subprocess.run([_kelwav(), "--driver", _ffd.table().path, "-q", "info", "--json", "--", path],
                         capture_output=True)
    try:
        objects = json.loads(out.stdout)
    except ValueError:
        raise RuntimeError(f"{path}: kelwav info gave no JSON: {out.stderr.decode(errors='replace').strip()}")
    return objects[0]
