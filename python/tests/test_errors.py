"""Bad input and the driver's refusals, each with its class."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import duvurevi


@pytest.fixture
def memo(tmp_path):
    path = tmp_path / "memo.wav"
    with duvurevi.open(path, "x", format="pcm16", samplerate=8000) as d:
        d.insert(np.arange(1600, dtype=np.int16))
    return path


def test_bad_samples_are_refused_before_the_driver(memo):
    with duvurevi.open(memo, "r+") as d:
        with pytest.raises(TypeError, match="int32"):
            d.insert(np.zeros(10, np.int32))
        with pytest.raises(TypeError, match="list"):
            d.overwrite([1, 2, 3])
        with pytest.raises(ValueError, match="shape"):
            d.insert(np.zeros((10, 2), np.int16))
        with pytest.raises(TypeError, match="dtype"):
            d.read(dtype="int8")
        assert d.frames == 1600


@pytest.mark.parametrize("call,code", [
    (lambda d: d.insert(b"\0\0\0"), "FFD_GRANULARITY_ERROR"),
    (lambda d: d.overwrite(b"\0"), "FFD_GRANULARITY_ERROR"),
    (lambda d: d.read_raw(3), "FFD_GRANULARITY_ERROR"),
    (lambda d: d.undo(), "FFD_NOTHING_TO_UNDO"),
    (lambda d: d.restore(), "FFD_NO_STORED_FILE_STATUS"),
])
def test_refusals_raise_driver_error_with_code_name_and_request(memo, call, code):
    with duvurevi.open(memo, "r+") as d:
        with pytest.raises(duvurevi.DriverError) as e:
            call(d)
        assert e.value.name == code
        assert e.value.code == {"FFD_GRANULARITY_ERROR": 18, "FFD_NOTHING_TO_UNDO": 24,
                                "FFD_NO_STORED_FILE_STATUS": 33}[code]
        assert str(memo) in str(e.value) and code in str(e.value)
        assert d.frames == 1600


def test_a_closed_dictation_refuses_every_call(memo):
    d = duvurevi.open(memo)
    assert d.close() == "in place"
    assert d.closed and d.close() is None
    for call in (lambda: d.read(), lambda: d.seek(0), lambda: d.frames, lambda: d.tell(),
                 lambda: d.insert(b"\0\0")):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_opening_errors_have_their_classes(tmp_path, memo):
    with pytest.raises(duvurevi.DictationNotFound) as e:
        duvurevi.open(tmp_path / "missing.wav")
    assert isinstance(e.value, FileNotFoundError) and e.value.name == "FFD_FILE_NOT_FOUND"

    text = tmp_path / "notes.wav"
    text.write_text("not a dictation at all, just some words\n")
    with pytest.raises(duvurevi.NotADictation):
        duvurevi.open(text)

    with duvurevi.open(memo) as d:
        with pytest.raises(duvurevi.ReadOnly):
            d.delete(10)
        with pytest.raises(duvurevi.ReadOnly):
            d.insert(np.zeros(10, np.int16))

    with duvurevi.open(memo, "r+"):
        with pytest.raises(duvurevi.FileInUse):
            duvurevi.open(memo, "r+")

    with pytest.raises(duvurevi.DriverError) as e:
        duvurevi.open(memo, "x", format="pcm16")
    assert e.value.name == "FFD_FILE_ALREADY_EXISTS"
    with pytest.raises(duvurevi.DriverError) as e:
        duvurevi.open(tmp_path / "odd.wav", "x", format="gsm", samplerate=22050)
    assert e.value.name == "FFD_INVALID_SAMPLES_PER_SEC"
    assert not isinstance(e.value, duvurevi.NotADictation)
    with pytest.raises(ValueError, match="format"):
        duvurevi.open(tmp_path / "x.wav", "x", format="flac")
    with pytest.raises(ValueError, match="mode"):
        duvurevi.open(memo, "w")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to another user")
def test_a_file_of_another_user_is_permission_denied_not_in_use(tmp_path, memo):
    os.chmod(memo, 0o600)
    os.chown(memo, 65534, 65534)
    os.chmod(tmp_path, 0o777)
    code = ("import duvurevi, sys\n"
            "try: duvurevi.open(sys.argv[1], 'r+')\n"
            "except duvurevi.PermissionDenied as e: print(e.name)\n")
    env = dict(os.environ, PYTHONPATH=str(Path(duvurevi.__file__).parent.parent))
    out = subprocess.run(["setpriv", "--reuid=1", "--regid=1", "--clear-groups", sys.executable, "-c", code,
                          str(memo)], capture_output=True, text=True, env=env)
    assert out.stdout.strip() == "FFD_ERROR_ACCESS_DENIED", out.stderr


def test_a_missing_driver_is_named_with_every_place_looked_at(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DUVUREVI_LIBRARY", "LD_PRELOAD")}
    env.update(PYTHONPATH=str(Path(duvurevi.__file__).parent.parent), PKG_CONFIG_PATH=str(tmp_path),
               PKG_CONFIG_LIBDIR=str(tmp_path))
    # Seen from a copy of the package outside the tree, nothing is found.
    pkg = tmp_path / "site" / "duvurevi"
    pkg.mkdir(parents=True)
    for f in Path(duvurevi.__file__).parent.glob("*.py"):
        if f.name != "_installed.py":
            (pkg / f.name).write_bytes(f.read_bytes())
    env["PYTHONPATH"] = str(tmp_path / "site")
    out = subprocess.run([sys.executable, "-c", "import duvurevi; duvurevi.open('x.wav')"], capture_output=True,
                         text=True, env=env, cwd=tmp_path)
    assert "FileNotFoundError" in out.stderr
    for place in ("DUVUREVI_LIBRARY", "./run install", "pkg-config", "build tree"):
        assert place in out.stderr
    env["DUVUREVI_LIBRARY"] = str(tmp_path / "nothing.so")
    out = subprocess.run([sys.executable, "-c", "import duvurevi; duvurevi.open('x.wav')"], capture_output=True,
                         text=True, env=env, cwd=tmp_path)
    assert "DUVUREVI_LIBRARY names" in out.stderr and "nothing.so" in out.stderr
