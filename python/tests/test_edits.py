"""Every edit against the driver, with the samples expected computed from
the edits; the closed file read by soundfile gives the same samples."""

import shutil
import subprocess

import numpy as np
import pytest
import soundfile

import duvurevi
from duvurevi import _codecs

# (format, samplerate, channels)
FORMATS = [("pcm16", 8000, 1), ("pcm16", 16000, 2), ("pcm8", 8000, 1), ("alaw", 8000, 1), ("ulaw", 8000, 1)]


def tone(frames, channels, seed):
    rng = np.random.default_rng(seed)
    x = (rng.integers(-20000, 20000, size=(frames, channels))).astype(np.int16)
    return x[:, 0] if channels == 1 else x


def coded(samples, fmt):
    """The samples as the file holds them: what a read gives back."""
    flat = np.ascontiguousarray(samples).reshape(-1)
    back = _codecs.decode(np.frombuffer(_codecs.encode(flat, fmt), np.uint8), fmt)
    return back.reshape(samples.shape)


@pytest.mark.parametrize("fmt,rate,channels", FORMATS, ids=[f"{f}-{c}ch" for f, _, c in FORMATS])
def test_edits_play_as_computed_and_close_to_the_same_samples(tmp_path, fmt, rate, channels):
    path = tmp_path / "memo.wav"
    a, b, c = (coded(tone(n, channels, s), fmt) for n, s in ((4000, 1), (600, 2), (300, 3)))
    with duvurevi.open(path, "x", format=fmt, samplerate=rate, channels=channels) as d:
        assert (d.format, d.samplerate, d.channels, d.frames) == (fmt, rate, channels, 0)
        d.insert(a)
        model = a.copy()
        assert (d.frames, d.tell()) == (4000, 4000)
        assert d.duration == pytest.approx(4000 / rate)

        assert d.seek(1000) == 1000
        d.insert(b)  # in the middle
        model = np.concatenate([model[:1000], b, model[1000:]])
        assert d.tell() == 1600

        d.seek(3000)
        d.overwrite(c)
        model[3000:3300] = c
        d.seek(model.shape[0] - 100)
        d.overwrite(c)  # runs 200 frames past the end
        model = np.concatenate([model[:-100], c])

        d.seek(200)
        d.delete(500)
        model_before_delete = model
        model = np.concatenate([model[:200], model[700:]])
        d.seek(0)
        np.testing.assert_array_equal(d.read(), model)

        d.undo()
        model = model_before_delete
        d.seek(0)
        np.testing.assert_array_equal(d.read(), model)

        d.store()
        d.seek(100)
        d.delete(1000)
        assert d.frames == model.shape[0] - 1000
        d.restore()
        assert d.frames == model.shape[0]

        d.seek_time(0.05)
        assert d.tell() == int(0.05 * rate)
        part = d.read(250)
        np.testing.assert_array_equal(part, model[int(0.05 * rate):int(0.05 * rate) + 250])
        d.seek(-10)
        assert d.read().shape[0] == 10
        d.seek(0)
        raw = d.read_raw()
        assert len(raw) == model.shape[0] * d.block_align

        d.save_as(tmp_path / "copy.wav")
        assert d.close() == "rebuilt"

    for name in ("memo.wav", "copy.wav"):
        got, sr = soundfile.read(tmp_path / name, dtype="int16")
        assert sr == rate
        if fmt == "pcm8":
            got = (got.astype(np.int32) >> 8 << 8).astype(np.int16)  # libsndfile widens 8 bits its own way
        np.testing.assert_array_equal(got, model)
    with duvurevi.open(path) as d:
        np.testing.assert_array_equal(d.read(), model)
        floats = (d.seek(0), d.read(dtype="float32"))[1]
        assert floats.dtype == np.float32 and floats.shape == model.shape
        np.testing.assert_array_equal(floats, model.astype(np.float32) / 32768)
        assert d.close() == "in place"


def test_float_samples_are_written_as_the_nearest_16_bit_values(tmp_path):
    x = np.array([0.0, 0.5, -0.5, 1.5, -1.5, 1 / 32768], dtype=np.float64)
    with duvurevi.open(tmp_path / "f.wav", "x", format="pcm16", samplerate=8000) as d:
        d.insert(x)
        d.insert(x.astype(np.float32).reshape(-1, 1))  # (frames, 1) for mono
        d.seek(0)
        np.testing.assert_array_equal(d.read(), [0, 16384, -16384, 32767, -32768, 1] * 2)


def test_appending_closes_in_place_and_reading_only_changes_nothing(tmp_path):
    path = tmp_path / "a.wav"
    with duvurevi.open(path, "x", format="pcm16", samplerate=8000) as d:
        d.insert(tone(800, 1, 4))
        assert d.close() == "in place"
    before = path.read_bytes()
    with duvurevi.open(path, "r+") as d:
        d.seek(d.frames)
        d.insert(tone(160, 1, 5))
        assert d.close() == "in place"
    assert path.read_bytes()[:44] != before[:44]  # sizes grew
    after = path.read_bytes()
    with duvurevi.open(path) as d:
        d.read()
    assert path.read_bytes() == after


@pytest.mark.parametrize("fmt,block,frames_per_block", [("gsm", 65, 320), ("ima", 256, 505)])
def test_coded_formats_take_and_give_whole_blocks(tmp_path, fmt, block, frames_per_block):
    rng = np.random.default_rng(7)
    blocks = [bytes(rng.integers(0, 256, block, dtype=np.uint8)) for _ in range(6)]
    path = tmp_path / "c.wav"
    with duvurevi.open(path, "x", format=fmt) as d:
        d.insert(b"".join(blocks[:4]))
        d.seek(frames_per_block)
        d.insert(blocks[4])
        d.seek(3 * frames_per_block)
        d.delete(frames_per_block)
        expected = blocks[0] + blocks[4] + blocks[1] + blocks[3]
        assert d.frames == 4 * frames_per_block
        assert d.duration == pytest.approx(4 * frames_per_block / 8000, rel=0.01)
        d.seek(0)
        assert d.read_raw() == expected
        d.seek(frames_per_block)
        assert d.read_raw(block) == blocks[4]
        with pytest.raises(ValueError, match="read_raw"):
            d.read()
        with pytest.raises(TypeError, match="bytes"):
            d.insert(np.zeros(frames_per_block, np.int16))
        with pytest.raises(ValueError, match="whole blocks"):
            d.delete(frames_per_block + 1)
        assert d.close() == "rebuilt"
    with duvurevi.open(path) as d:
        assert (d.format, d.frames) == (fmt, 4 * frames_per_block)
        assert d.read_raw() == expected


@pytest.mark.parametrize("maker", [
    ["ffmpeg", "-v", "error", "-y", "-i", "{src}", "-c:a", "adpcm_ima_wav", "-block_size", "256", "{out}"],
    ["sox", "{src}", "-e", "ima-adpcm", "{out}"]], ids=["ffmpeg", "sox"])
def test_times_of_ima_adpcm_from_other_programs_follow_its_blocks(tmp_path, maker):
    # ffmpeg states 16000 bytes a second, sox 4055; 21 blocks of 505 samples
    # are 1.325625 s whatever the record says.
    if not shutil.which(maker[0]):
        pytest.skip(f"{maker[0]} is not installed")
    src, out = tmp_path / "src.wav", tmp_path / "ima.wav"
    soundfile.write(src, (np.arange(21 * 505) % 200 * 100).astype(np.int16), 8000, subtype="PCM_16")
    subprocess.run([a.format(src=src, out=out) for a in maker], check=True)
    with duvurevi.open(out) as d:
        assert (d.format, d.frames) == ("ima", 21 * 505)
        assert d.duration == pytest.approx(soundfile.info(out).duration)
        assert d.seek_time(0.2) == 3 * 505  # 1600 samples: in the fourth block
