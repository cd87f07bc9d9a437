"""Samples to coded bytes and back for the formats the package decodes:
PCM (16 and 8 bits), A-law and mu-law (G.711). Encoding goes through one
table of all 65536 16-bit values per law, built on first use."""

import numpy as np

_ALAW_DECODE = None
_ULAW_DECODE = None
_ALAW_ENCODE = None
_ULAW_ENCODE = None


def _alaw_decode_table():
    a = np.arange(256, dtype=np.int32) ^ 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    t = np.where(seg == 0, t + 8, t + 0x108)
    t = np.where(seg > 1, t << np.maximum(seg - 1, 0), t)
    return np.where(a & 0x80, t, -t).astype(np.int16)


def _ulaw_decode_table():
    u = ~np.arange(256, dtype=np.int32) & 0xFF
    exponent = (u >> 4) & 0x07
    mantissa = u & 0x0F
    sample = (((mantissa << 3) + 0x84) << exponent) - 0x84
    return np.where(u & 0x80, -sample, sample).astype(np.int16)


def _alaw_encode_table():
    pcm = np.arange(-32768, 32768, dtype=np.int32) >> 3
    mask = np.where(pcm >= 0, 0xD5, 0x55)
    pcm = np.where(pcm >= 0, pcm, -pcm - 1)
    ends = np.array([0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF])
    seg = np.searchsorted(ends, pcm)  # the first segment whose end is >= pcm
    shift = np.where(seg < 2, 1, seg)
    aval = (np.minimum(seg, 7) << 4) | ((pcm >> np.minimum(shift, 15)) & 0x0F)
    aval = np.where(seg >= 8, 0x7F, aval)
    return (aval ^ mask).astype(np.uint8)


def _ulaw_encode_table():
    x = np.arange(-32768, 32768, dtype=np.int32)
    sign = np.where(x < 0, 0x80, 0)
    x = np.minimum(np.abs(x), 32635) + 0x84
    exponent = np.zeros_like(x)
    for e in range(1, 8):
        exponent = np.where(x >= (0x100 << (e - 1)), e, exponent)
    mantissa = (x >> (exponent + 3)) & 0x0F
    return (~(sign | (exponent << 4) | mantissa) & 0xFF).astype(np.uint8)


def decode(raw, kind):
    """int16 samples (interleaved) of the coded bytes raw (a uint8 array)."""
    global _ALAW_DECODE, _ULAW_DECODE
    if kind == "pcm16":
        return raw[: raw.size - raw.size % 2].view("<i2").astype(np.int16, copy=False)
    if kind == "pcm8":
        return ((raw.astype(np.int16) - 128) << 8).astype(np.int16)
    if kind == "alaw":
        if _ALAW_DECODE is None:
            _ALAW_DECODE = _alaw_decode_table()
        return _ALAW_DECODE[raw]
    if kind == "ulaw":
        if _ULAW_DECODE is None:
            _ULAW_DECODE = _ulaw_decode_table()
        return _ULAW_DECODE[raw]
    raise ValueError(kind)


def encode(samples, kind):
    """The coded bytes of int16 samples (interleaved)."""
    global _ALAW_ENCODE, _ULAW_ENCODE
    if kind == "pcm16":
        return samples.astype("<i2", copy=False).tobytes()
    if kind == "pcm8":
        return ((samples.astype(np.int32) >> 8) + 128).astype(np.uint8).tobytes()
    index = samples.astype(np.int32) + 32768
    if kind == "alaw":
        if _ALAW_ENCODE is None:
            _ALAW_ENCODE = _alaw_encode_table()
        return _ALAW_ENCODE[index].tobytes()
    if kind == "ulaw":
        if _ULAW_ENCODE is None:
            _ULAW_ENCODE = _ulaw_encode_table()
        return _ULAW_ENCODE[index].tobytes()
    raise ValueError(kind)
