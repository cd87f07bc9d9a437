"""The driver's host interface as ctypes sees it: the records of ffd.h, the
function table, the result codes, and where the library is found."""

import ctypes
import os
import shutil
import subprocess
from pathlib import Path

FFD_RESULT = ctypes.c_uint64
FFD_HANDLE = ctypes.c_void_p

ACCESS_READ = 1
ACCESS_READWRITE = 2
CREATE_NEW = 1
OPEN_EXISTING = 2
METHOD_INSERT = 1
METHOD_OVERWRITE = 2

FIDM_DISKSPACE_WARNING = 1020
FIDM_OUT_OF_DISKSPACE = 1021

RESULT_NAMES = {
    0: "FFD_NOERROR",
    1: "FFD_INVALID_PATH",
    2: "FFD_INVALID_HANDLE",
    4: "FFD_ERROR_WRITE_PROTECT",
    5: "FFD_ERROR_ACCESS_DENIED",
    6: "FFD_ERR_NOT_ENOUGH_DSPACE",
    7: "FFD_FILE_ALREADY_EXISTS",
    11: "FFD_INVALID_POSITION",
    15: "FFD_BUFFER_OVERFLOW",
    18: "FFD_GRANULARITY_ERROR",
    19: "FFD_NOT_SUPPORTED",
    22: "FFD_NOT_UNDOABLE",
    23: "FFD_FILE_NOT_FOUND",
    24: "FFD_NOTHING_TO_UNDO",
    25: "FFD_INVALID_PARAMETER",
    26: "FFD_INVALID_FORMAT",
    27: "FFD_ERROR_OUTOFMEMORY",
    29: "FFD_FILE_IO_ERROR",
    31: "FFD_DIR_MISMATCH",
    32: "FFD_INTERNAL_ERROR",
    33: "FFD_NO_STORED_FILE_STATUS",
    34: "FFD_ERROR_READ_ONLY",
    35: "FFD_INVALID_FORMATTAG",
    36: "FFD_INVALID_CHANNELS",
    37: "FFD_INVALID_BITS_PER_SAMPLE",
    38: "FFD_INVALID_SAMPLES_PER_SEC",
    39: "FFD_INVALID_BLOCKALIGN",
    41: "FFD_ERROR_INVALIDFILE",
}


class OpenInfo(ctypes.Structure):
    _fields_ = [
        ("wFormatTag", ctypes.c_uint16),
        ("nChannels", ctypes.c_uint16),
        ("nSamplesPerSec", ctypes.c_uint32),
        ("nAvgBytesPerSec", ctypes.c_uint32),
        ("nBlockAlign", ctypes.c_uint16),
        ("wBitsPerSample", ctypes.c_uint16),
    ]


class CallbackParams(ctypes.Structure):
    _fields_ = [
        ("hDriver", ctypes.c_void_p),
        ("dwCallback", ctypes.c_size_t),
        ("dwFlags", ctypes.c_uint32),
        ("dwReserved", ctypes.c_uint32),
        ("dwUser", ctypes.c_size_t),
    ]


class ReadHandle(ctypes.Structure):
    _fields_ = [
        ("RealSizeInBytes", ctypes.c_uint32),
        ("ValidSizeInBytes", ctypes.c_uint32),
        ("RealStartPos", ctypes.c_uint32),
        ("RealEndPos", ctypes.c_uint32),
    ]


class AudioInfo(ctypes.Structure):
    _fields_ = [
        ("dwReserved0", ctypes.c_uint32),
        ("wChannels", ctypes.c_uint16),
        ("wBitsPerSample", ctypes.c_uint16),
        ("dwReserved8", ctypes.c_uint32),
        ("dwSamplingRate", ctypes.c_uint32),
        ("wBlockAlign", ctypes.c_uint16),
        ("wReserved18", ctypes.c_uint16),
        ("bySource", ctypes.c_uint8),
        ("byReserved21", ctypes.c_uint8),
        ("wCodtype", ctypes.c_uint16),
        ("byCodver", ctypes.c_uint8),
        ("byReserved25", ctypes.c_uint8),
        ("wReserved26", ctypes.c_uint16),
    ]


CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_size_t,
                            ctypes.c_size_t, ctypes.c_size_t)

_u32p = ctypes.POINTER(ctypes.c_uint32)
_H = FFD_HANDLE
_R = FFD_RESULT

# The 24 slots in table order: name, argument types (None for slot 22).
_SLOTS = [
    ("FFDGetCurrentPos", [_H, _u32p]),
    ("FFDGetDictationFileSize", [_H, _u32p]),
    ("FFDGetGranularitySize", [_H, ctypes.c_void_p]),
    ("FFDGetAudioInfo", [_H, ctypes.c_void_p, ctypes.c_uint32]),
    ("FFDGetSizeOfData", [_H, ctypes.c_uint32, ctypes.POINTER(ctypes.POINTER(ReadHandle))]),
    ("FFDGetFileName", [_H, ctypes.c_char_p, ctypes.c_uint32]),
    ("FFDGetFilePath", [_H, ctypes.c_char_p, ctypes.c_uint32]),
    ("FFDGetSoundDataLength", [_H, _u32p]),
    ("FFDSetDiskspaceWarningTime", [_H, ctypes.c_uint32]),
    ("FFDSetCallbackAddress", [_H, ctypes.c_uint32]),
    ("FFDAudioSeek", [_H, ctypes.c_uint32, _u32p]),
    ("FFDSaveAs", [_H, ctypes.c_char_p]),
    ("FFDClose", [_H]),
    ("FFDCreateFile", [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(OpenInfo),
                       CallbackParams, ctypes.POINTER(FFD_RESULT), ctypes.c_void_p]),
    ("FFDReadData", [_H, ctypes.POINTER(ReadHandle), ctypes.c_uint32, ctypes.c_void_p]),
    ("FFDWriteData", [_H, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p]),
    ("FFDDeleteData", [_H, ctypes.c_uint32]),
    ("FFDUndoLast", [_H]),
    ("FFDStoreActualFileStatus", [_H]),
    ("FFDRestoreFileStatus", [_H]),
    ("FFDGetWfx", [_H, ctypes.c_void_p, ctypes.c_uint32]),
    ("FFDGetDownloadLength", [_H, _u32p]),
    (None, None),
    ("FFDGetDSSEncrypted", [_H, ctypes.POINTER(ctypes.c_int32)]),
]


class Table:
    """The driver's function table, one callable per slot."""

    def __init__(self, path):
        self.path = str(path)
        self.library = ctypes.CDLL(self.path, mode=ctypes.RTLD_LOCAL)
        slots = (ctypes.c_void_p * len(_SLOTS)).in_dll(self.library, "FFD_Function_Table")
        for i, (name, args) in enumerate(_SLOTS):
            if name is None:
                continue
            restype = FFD_HANDLE if name == "FFDCreateFile" else FFD_RESULT
            proto = ctypes.CFUNCTYPE(restype, *args)
            if not slots[i]:
                raise OSError(f"{self.path}: slot {i} ({name}) of FFD_Function_Table is empty")
            setattr(self, name, proto(slots[i]))


def _package_dir():
    return Path(__file__).resolve().parent


def candidates():
    """Where the driver is looked for, in order, as (what, path) pairs; a
    path is None when that place names nothing."""
    found = []
    env = os.environ.get("DUVUREVI_LIBRARY")
    found.append(("DUVUREVI_LIBRARY", env or None))
    installed = None
    try:
        from . import _installed  # written by ./run install
        installed = str((_package_dir() / _installed.LIBRARY).resolve())
    except ImportError:
        pass
    found.append(("beside the package (./run install)", installed))
    pc = None
    if shutil.which("pkg-config"):
        try:
            out = subprocess.run(["pkg-config", "--variable=driver", "duvurevi"], capture_output=True,
                                 text=True, timeout=10)
            if out.returncode == 0 and out.stdout.strip():
                pc = out.stdout.strip()
        except (OSError, subprocess.SubprocessError):
            pass
    found.append(("pkg-config --variable=driver duvurevi", pc))
    found.append(("the build tree", str(_package_dir().parent.parent / "build" / "lib" / "DUVUREVI.so")))
    return found


def locate():
    """The first place that holds the driver; FileNotFoundError naming every
    place looked at when none does. DUVUREVI_LIBRARY, when set, is taken as
    it is (a wrong setting is not passed over)."""
    places = candidates()
    env = places[0][1]
    if env:
        if not os.path.isfile(env):
            raise FileNotFoundError(f"duvurevi: DUVUREVI_LIBRARY names {env}, which is not a file")
        return env
    for _, path in places[1:]:
        if path and os.path.isfile(path):
            return path
    looked = "; ".join(f"{what}: {path or 'not set'}" for what, path in places)
    raise FileNotFoundError(f"duvurevi: cannot find the driver DUVUREVI.so (looked at {looked})")


_table = None


def table():
    """The loaded driver, loaded on first use and kept for the process."""
    global _table
    if _table is None:
        _table = Table(locate())
    return _table
