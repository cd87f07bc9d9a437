"""examples/transcribe_prep.py on a small folder: the pending session is
finished, every dictation comes out as 16 kHz float32 mono."""

import runpy
import subprocess
from pathlib import Path

import numpy as np
import soundfile

import duvurevi

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "transcribe_prep.py"


def test_transcribe_prep_finishes_pending_sessions_and_writes_16k_mono(tmp_path, kelwav, library, capsys):
    folder = tmp_path / "in"
    folder.mkdir()
    ramp = np.arange(8000, dtype=np.int16)
    with duvurevi.open(folder / "a.wav", "x", format="pcm16", samplerate=8000) as d:
        d.insert(ramp)
    with duvurevi.open(folder / "b.wav", "x", format="pcm16", samplerate=16000, channels=2) as d:
        d.insert(np.stack([np.full(1600, 1000, np.int16), np.full(1600, 3000, np.int16)], 1))
    # A session left open with half a second deleted from the start.
    script = tmp_path / "script.txt"
    script.write_text("seek 0\ndelete 0.5\n")
    subprocess.run([kelwav, "--driver", library, "-q", "session", str(folder / "a.wav"), str(script), "--keep-open"],
                   check=True, stdout=subprocess.DEVNULL)
    assert (folder / "a.DIR").exists()

    # The example's functions, without running it as a script.
    example = runpy.run_path(str(EXAMPLE), run_name="transcribe_prep")
    assert example["main"](["transcribe_prep.py", str(folder)]) == 0
    out = capsys.readouterr().out
    assert "a.wav: pcm16 8000 Hz, 0.50 s, finished the pending session (rebuilt)" in out
    assert "b.wav: pcm16 16000 Hz, 0.10 s, no pending session" in out
    assert not (folder / "a.DIR").exists()

    a, rate = soundfile.read(folder / "16k" / "a.wav", dtype="float32")
    assert rate == 16000 and a.ndim == 1 and a.size == 8000
    assert soundfile.info(str(folder / "16k" / "a.wav")).subtype == "FLOAT"
    # The ramp from sample 4000 on, at twice the rate.
    np.testing.assert_allclose(a[::2], ramp[4000:] / 32768, atol=1e-6)
    b, _ = soundfile.read(folder / "16k" / "b.wav", dtype="float32")
    np.testing.assert_allclose(b, 2000 / 32768)
