#!/usr/bin/python3
"""Times reading an hour of PCM through Dictation.read() against
soundfile.read of the same closed file (both from the page cache; best and
median of rounds that alternate). Use a release build's driver:

    ./run build && DUVUREVI_LIBRARY=build/lib/DUVUREVI.so python/bench_read.py [RATE] [ROUNDS]
"""

import os
import statistics
import sys
import tempfile
import time

import numpy as np
import soundfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import duvurevi  # noqa: E402


def main(argv):
    rate = int(argv[1]) if len(argv) > 1 else 16000
    rounds = int(argv[2]) if len(argv) > 2 else 7
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "hour.wav")
        minute = np.random.default_rng(1).integers(-8000, 8000, rate * 60).astype(np.int16)
        with duvurevi.open(path, "x", format="pcm16", samplerate=rate) as d:
            for _ in range(60):
                d.insert(minute)
            d.seek(rate * 600)
            d.delete(rate)  # one edit: the close rebuilds the file in playback order
            d.close()

        def ours(dtype):
            with duvurevi.open(path) as d:
                return d.read(dtype=dtype)

        def theirs(dtype):
            return soundfile.read(path, dtype=dtype)[0]

        print(f"{os.path.getsize(path) / 1e6:.1f} MB: one hour less one second of {rate} Hz PCM16 mono")
        for dtype in ("int16", "float32"):
            times = {"duvurevi": [], "soundfile": []}
            for _ in range(rounds):
                for name, fn in (("duvurevi", ours), ("soundfile", theirs)):
                    start = time.perf_counter()
                    x = fn(dtype)
                    times[name].append(time.perf_counter() - start)
                    del x
            assert np.array_equal(ours(dtype), theirs(dtype))
            a, b = times["duvurevi"], times["soundfile"]
            print(f"{dtype:8} read(): best {min(a) * 1e3:.1f} ms, median {statistics.median(a) * 1e3:.1f} ms; "
                  f"soundfile.read: best {min(b) * 1e3:.1f} ms, median {statistics.median(b) * 1e3:.1f} ms; "
                  f"ratio {min(a) / min(b):.2f} (best), {statistics.median(a) / statistics.median(b):.2f} (median)")


if __name__ == "__main__":
    main(sys.argv)
