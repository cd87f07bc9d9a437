#!/usr/bin/python3
"""Prepares a folder of dictations for a speech recogniser: finishes every
pending edit session, then writes each dictation's playback as 16 kHz
float32 mono beside it in OUT (default: FOLDER/16k).

    PYTHONPATH=<prefix>/lib/python3/dist-packages examples/transcribe_prep.py FOLDER [OUT]
"""

import os
import sys

import numpy as np
import soundfile

import duvurevi

RATE = 16000


def resample(x, rate):
    """Linear interpolation onto the 16 kHz grid: enough for recognisers,
    which filter far below the new Nyquist frequency anyway."""
    if rate == RATE or x.size == 0:
        return x.astype(np.float32)
    t = np.arange(int(x.size * RATE / rate)) * (rate / RATE)
    return np.interp(t, np.arange(x.size), x).astype(np.float32)


def prepare(path, out_dir):
    try:
        pending = (duvurevi.info(path).get("pending_session") or None) is not None
    except duvurevi.DriverError:
        pending = False
    with duvurevi.open(path, "r+" if pending else "r") as d:
        rate, fmt = d.samplerate, d.format
        audio = d.read(dtype="float32") if fmt in ("pcm16", "pcm8", "alaw", "ulaw") else None
        closed = d.close()
    if audio is None:  # GSM, IMA ADPCM: libsndfile decodes the finished file
        audio, rate = soundfile.read(path, dtype="float32", always_2d=True)
    if audio.ndim == 2:
        audio = audio.mean(axis=1)
    out = os.path.join(out_dir, os.path.splitext(os.path.basename(path))[0] + ".wav")
    samples = resample(audio, rate)
    soundfile.write(out, samples, RATE, subtype="FLOAT")
    state = f"finished the pending session ({closed})" if pending else "no pending session"
    return f"{os.path.basename(path)}: {fmt} {rate} Hz, {samples.size / RATE:.2f} s, {state} -> {out}"


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = argv[1]
    out_dir = argv[2] if len(argv) > 2 else os.path.join(folder, "16k")
    os.makedirs(out_dir, exist_ok=True)
    failed = 0
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if os.path.abspath(os.path.join(root, d)) != os.path.abspath(out_dir))
        for name in sorted(files):
            if not name.lower().endswith(".wav"):
                continue
            path = os.path.join(root, name)
            try:
                print(prepare(path, out_dir))
            except (duvurevi.DriverError, RuntimeError, OSError) as e:
                print(f"{name}: skipped: {e}", file=sys.stderr)
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
