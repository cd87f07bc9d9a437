"""Pending sessions, disk space, info() and threads."""

import os
import signal
import subprocess
import tempfile
import threading
import time

import numpy as np
import pytest
import soundfile

import duvurevi


def make(path, samples, rate=8000):
    with duvurevi.open(path, "x", format="pcm16", samplerate=rate) as d:
        d.insert(samples)


def wait_for(predicate, what, seconds=20):
    end = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def test_a_dictation_left_pending_by_a_killed_recorder_reads_in_playback_order(tmp_path, kelwav, library):
    path = tmp_path / "memo.wav"
    original = np.arange(8000, dtype=np.int16)
    make(path, original)
    take = np.full(1600, -7, dtype=np.int16)  # ten blocks of 20 ms
    rec = subprocess.Popen([kelwav, "--driver", library, "-q", "record", str(path), "--at", "0.5"],
                           stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        rec.stdin.write(take.tobytes())
        rec.stdin.flush()
        wait_for(lambda: (duvurevi.info(path).get("pending_session") or {}).get("playback_samples") == 9600,
                 "the recorder to write the take")
    finally:
        rec.send_signal(signal.SIGKILL)
        rec.wait()
    expected = np.concatenate([original[:4000], take, original[4000:]])
    assert os.path.exists(tmp_path / "memo.DIR")

    with duvurevi.open(path) as d:  # reading leaves the session pending
        assert d.frames == 9600
        np.testing.assert_array_equal(d.read(), expected)
        for edit in (lambda: d.delete(100), lambda: d.insert(take), lambda: d.undo()):
            with pytest.raises(duvurevi.ReadOnly):
                edit()
        d.save_as(tmp_path / "played.wav")
        assert d.close() == "pending"
    np.testing.assert_array_equal(soundfile.read(tmp_path / "played.wav", dtype="int16")[0], expected)
    assert os.path.exists(tmp_path / "memo.DIR")
    # soundfile sees the file order, the take at the end: what the package is for.
    assert not np.array_equal(soundfile.read(path, dtype="int16")[0], expected)

    with duvurevi.open(path, "r+") as d:
        np.testing.assert_array_equal(d.read(), expected)
        assert d.close() == "rebuilt"
    assert not os.path.exists(tmp_path / "memo.DIR")
    np.testing.assert_array_equal(soundfile.read(path, dtype="int16")[0], expected)


def test_a_pending_session_with_deletes_and_inserts_reads_as_edited_and_copies_nothing(
        tmp_path, kelwav, library, monkeypatch):
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    path = tmp_path / "memo.wav"
    original = np.arange(8000, dtype=np.int16)
    make(path, original)
    take = np.full(800, -3, dtype=np.int16)
    soundfile.write(tmp_path / "take.wav", take, 8000, subtype="PCM_16")
    script = "seek 2000b\nwrite take.wav\nseek 0\ndelete 500b\nseek end\nwrite take.wav\nseek 6000b\ndelete 1000b\n"
    subprocess.run([kelwav, "--driver", library, "-q", "session", str(path), "-", "--keep-open", "--no-picture"],
                   input=script.encode(), cwd=tmp_path, check=True)
    # In samples: the take inserted at 1000, 250 deleted at the start, the
    # take appended, 500 deleted at 3000.
    kept = np.concatenate([original[250:1000], take, original[1000:]])
    expected = np.concatenate([kept[:3000], kept[3500:], take])
    dir_before = (tmp_path / "memo.DIR").read_bytes()
    wave_before = path.read_bytes()

    with duvurevi.open(path) as d:
        assert d.frames == expected.size
        np.testing.assert_array_equal(d.read(), expected)
        d.seek(3000)
        np.testing.assert_array_equal(d.read(10), expected[3000:3010])
        assert list(temp.iterdir()) == []  # read in place, not from a copy
        assert d.close() == "pending"
    played = subprocess.run([kelwav, "--driver", library, "play", str(path), "--raw", "-o", "-"],
                            capture_output=True, check=True).stdout
    np.testing.assert_array_equal(np.frombuffer(played, dtype="<i2"), expected)
    assert (tmp_path / "memo.DIR").read_bytes() == dir_before
    assert path.read_bytes() == wave_before
    assert list(temp.iterdir()) == []


def test_disk_space_messages_reach_the_callable(tmp_path, fake_free_space):
    messages = []
    path = tmp_path / "low.wav"
    block = np.zeros(160, np.int16)
    with duvurevi.open(path, "x", format="pcm16", samplerate=8000, on_disk_space=messages.append,
                       disk_space_warning=1 << 20) as d:
        d.insert(block)
        assert messages == []
        inserted = 1

        # Far from the band the driver measures the free space about once a
        # second of audio: a change made at once elsewhere is heard of
        # within a second (50 blocks of 20 ms).
        def insert_until(count):
            nonlocal inserted
            for _ in range(51):
                d.insert(block)
                inserted += 1
                if len(messages) >= count:
                    return

        reserve = 10 << 20  # what the driver keeps free beyond twice the file
        fake_free_space(reserve + (2 << 20))  # inside the band of three times the warning bytes
        insert_until(1)
        d.insert(block)  # one warning per fall into the band
        inserted += 1
        assert [m[0] for m in messages] == ["warning"]
        assert (1 << 20) // 2 < messages[0][1] < (2 << 20) // 3
        fake_free_space(1000)  # below what the file needs
        insert_until(2)
        d.insert(block)
        inserted += 1
        assert len(messages) >= 3 and set(messages[1:]) == {("out_of_space", 1 << 20)}
        assert d.frames == inserted * 160  # writes are never refused for space

        def refuse(message):
            raise RuntimeError(f"host says no: {message}")

        d._handler.callback = refuse
        with pytest.raises(RuntimeError, match="out_of_space"):
            d.insert(block)
        fake_free_space(1 << 40)


def test_a_close_without_room_to_rebuild_stays_pending(tmp_path, fake_free_space):
    path = tmp_path / "full.wav"
    make(path, np.arange(4000, dtype=np.int16))
    with duvurevi.open(path, "r+") as d:
        d.seek(100)
        d.delete(100)
        fake_free_space(1000)
        assert d.close() == "pending"
    fake_free_space(1 << 40)
    with duvurevi.open(path) as d:
        assert d.frames == 3900
    with duvurevi.open(path, "r+") as d:
        assert d.close() == "rebuilt"


def test_info_tells_what_kelwav_info_does(tmp_path):
    path = tmp_path / "i.wav"
    make(path, np.zeros(800, np.int16))
    i = duvurevi.info(path)
    assert (i["file"], i["format_name"], i["sample_rate"], i["audio_samples"]) == (str(path), "PCM", 8000, 800)
    assert i["pending_session"] is None and i["error"] is None
    with duvurevi.open(path, "r+") as d:
        d.delete(400)
        assert duvurevi.info(path)["pending_session"]["playback_samples"] == 400
    with pytest.raises(duvurevi.DictationNotFound):
        duvurevi.info(tmp_path / "missing.wav")
    (tmp_path / "n.wav").write_bytes(b"nothing")
    assert duvurevi.info(tmp_path / "n.wav")["error"]


def test_dictations_in_different_threads(tmp_path):
    data = {n: np.full(8000, n, dtype=np.int16) for n in range(4)}
    failures = []

    def work(n):
        try:
            for round_ in range(5):
                path = tmp_path / f"t{n}-{round_}.wav"
                make(path, data[n])
                with duvurevi.open(path, "r+") as d:
                    d.seek(1000)
                    d.delete(1000)
                    d.seek(0)
                    assert d.read().shape == (7000,) and (d.read().size == 0)
                    assert d.close() == "rebuilt"
        except Exception as e:  # reported below, in the test's thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in data]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
