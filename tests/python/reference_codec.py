"""A plain, slow model of the WUP codec, used to check the native codec on any image.

Every step is written out in the order the format defines it, with numpy float32
scalars and arrays wherever the codec computes in single precision (each numpy
float32 operation is rounded to single precision on its own, so `a + c * (b + e)`
is three roundings, as in the native code) and Python floats where it computes in
double precision.  Nothing here is tuned for speed: images up to about 96 x 96
take a fraction of a second to a few seconds.

    encode(pixels, quality) -> bytes       pixels: uint8 (h, w) or (h, w, 3)
    decode(stream) -> ndarray              uint8 (h, w) or (h, w, 3)
    decode_checked(stream) -> (ndarray, defined)

`defined` is False when the stream is damaged in a way whose result the format
leaves to the implementation (a decoded sample beyond the 32-bit integer range);
a decoded top bit plane above 30 raises `Undetermined`.

Run as a script, it encodes random images (or, with --photos, crops of the
photographs bundled with scikit-image) with both codecs and compares streams and
decoded pixels byte for byte (see `main`).
"""
from __future__ import annotations

import argparse
import hashlib
import sys
import time

import numpy as np

F = np.float32
M32 = 0xFFFFFFFF
MAGIC = b"NC09"
SLOTS = 148


class Undetermined(Exception):
    """A damaged stream whose decoded result the format does not fix."""


# ---------------------------------------------------------------- range coder


class RangeEncoder:
    def __init__(self):
        self.low = 0  # 64-bit, only bits 0..32 ever set
        self.range = M32
        self.cache = 0
        self.pending = 1
        self.output = bytearray()

    def encode_bit(self, probs, slot, bit):
        p = probs[slot]
        bound = ((self.range >> 11) * p) & M32
        if bit == 0:
            self.range = bound
            p = p + ((2048 - p) >> 5)
        else:
            self.low = self.low + bound
            self.range = (self.range - bound) & M32
            p = p - (p >> 5)
        probs[slot] = p
        while self.range < 0x1000000:
            self.range = (self.range << 8) & M32
            self.shift_low()

    def shift_low(self):
        if (self.low & M32) < 0xFF000000 or self.low >= (1 << 32):
            carry = self.low >> 32
            t = self.cache
            while self.pending != 0:
                self.output.append((t + carry) & 0xFF)
                self.pending -= 1
                t = 0xFF
            self.cache = (self.low >> 24) & 0xFF
        self.pending += 1
        self.low = (self.low & 0xFFFFFF) << 8

    def flush(self):
        for _ in range(5):
            self.shift_low()


class RangeDecoder:
    def __init__(self, payload: bytes):
        self.data = payload
        self.position = 0
        self.range = M32
        self.code = 0
        for _ in range(5):
            self.code = ((self.code << 8) | self.next_byte()) & M32

    def next_byte(self):
        if self.position < len(self.data):
            b = self.data[self.position]
            self.position += 1
            return b
        return 0

    def decode_bit(self, probs, slot):
        p = probs[slot]
        bound = ((self.range >> 11) * p) & M32
        if self.code < bound:
            bit = 0
            self.range = bound
            p = p + ((2048 - p) >> 5)
        else:
            bit = 1
            self.code = (self.code - bound) & M32
            self.range = (self.range - bound) & M32
            p = p - (p >> 5)
        probs[slot] = p
        while self.range < 0x1000000:
            self.range = (self.range << 8) & M32
            self.code = ((self.code << 8) | self.next_byte()) & M32
        return bit


# ---------------------------------------------------------- wavelet transform

A1 = F(1.5861343)  # first predict (the constant is -1.5861343; subtracted)
B1 = F(0.052980117)  # first update (constant -0.052980117; subtracted)
G1 = F(0.8829111)  # second predict
D1 = F(0.44350687)  # second update
K = F(1.2301741)


def wavelet_levels(width, height):
    d = min(width, height)
    levels = 0
    while d > 8 and levels < 6:
        d //= 2
        levels += 1
    return max(levels, 1)


def _neighbour_indices(n):
    ns = (n + 1) // 2
    nd = n - ns
    s_next = np.minimum(np.arange(nd) + 1, ns - 1)  # s[i + 1], clamped
    s_same = np.arange(nd)  # s[i]
    d_same = np.minimum(np.arange(ns), nd - 1)  # d[i], clamped (odd n)
    d_prev = np.maximum(np.arange(ns) - 1, 0)  # d[i - 1], clamped
    return ns, nd, s_next, s_same, d_same, d_prev


def forward_lines(lines):
    """The 1-D forward transform of every row of a float32 (m, n) array.

    The lines are independent and each pass only reads the other half as the
    previous pass left it, so doing all indices of a pass at once is exact."""
    n = lines.shape[1]
    if n < 2:
        return lines.copy()
    ns, nd, s_next, s_same, d_same, d_prev = _neighbour_indices(n)
    s = lines[:, 0::2].copy()
    d = lines[:, 1::2].copy()
    d = d - A1 * (s[:, s_next] + s[:, s_same])
    s = s - B1 * (d[:, d_same] + d[:, d_prev])
    d = d + G1 * (s[:, s_next] + s[:, s_same])
    s = s + D1 * (d[:, d_same] + d[:, d_prev])
    s = s * K
    d = d / K
    return np.concatenate([s, d], axis=1).astype(F)


def inverse_lines(lines):
    n = lines.shape[1]
    if n < 2:
        return lines.copy()
    ns, nd, s_next, s_same, d_same, d_prev = _neighbour_indices(n)
    s = lines[:, :ns] / K
    d = lines[:, ns:] * K
    s = s - D1 * (d[:, d_same] + d[:, d_prev])
    d = d - G1 * (s[:, s_next] + s[:, s_same])
    s = s + B1 * (d[:, d_same] + d[:, d_prev])
    d = d + A1 * (s[:, s_next] + s[:, s_same])
    out = np.empty((lines.shape[0], n), F)
    out[:, 0::2] = s
    out[:, 1::2] = d
    return out


def forward_dwt2d(plane, levels):
    """plane: float32 (height, width), transformed in place."""
    height, width = plane.shape
    w, h = width, height
    for _ in range(levels):
        if w <= 1 or h <= 1:
            break
        plane[:h, :w] = forward_lines(plane[:h, :w])
        plane[:h, :w] = forward_lines(plane[:h, :w].T.copy()).T
        w, h = (w + 1) // 2, (h + 1) // 2


def inverse_dwt2d(plane, levels):
    height, width = plane.shape
    sizes = [(width, height)]
    while sizes[-1][0] > 1 and sizes[-1][1] > 1 and len(sizes) - 1 < levels:
        w, h = sizes[-1]
        sizes.append(((w + 1) // 2, (h + 1) // 2))
    for e in range(len(sizes) - 1, 0, -1):
        w, h = sizes[e - 1]
        plane[:h, :w] = inverse_lines(plane[:h, :w].T.copy()).T
        plane[:h, :w] = inverse_lines(plane[:h, :w])


# -------------------------------------------------------------- subband layout


class Layout:
    pass


_layouts: dict = {}


def build_layout(width, height, levels):
    key = (width, height, levels)
    if key in _layouts:
        return _layouts[key]
    n = width * height
    ws, hs = [width], [height]
    for _ in range(levels):
        ws.append((ws[-1] + 1) // 2)
        hs.append((hs[-1] + 1) // 2)
    L = levels
    parent = [-1] * n
    band = [0] * n
    level = [0] * n
    children = [[] for _ in range(n)]
    roots = []
    for y in range(hs[L]):
        for x in range(ws[L]):
            roots.append(y * width + x)
    for k in range(1, L + 1):
        rects = (
            (1, 0, hs[k], ws[k], ws[k - 1]),
            (2, hs[k], hs[k - 1], 0, ws[k]),
            (3, hs[k], hs[k - 1], ws[k], ws[k - 1]),
        )
        for b, y_lo, y_hi, x_lo, x_hi in rects:
            for y in range(y_lo, y_hi):
                for x in range(x_lo, x_hi):
                    pos = y * width + x
                    band[pos] = b
                    level[pos] = k
                    if k == L:
                        px = x - ws[L] if b in (1, 3) else x
                        py = y - hs[L] if b in (2, 3) else y
                    else:
                        px = (x - ws[k]) // 2 + ws[k + 1] if b in (1, 3) else x // 2
                        py = (y - hs[k]) // 2 + hs[k + 1] if b in (2, 3) else y // 2
                    p = py * width + px
                    if 0 <= p < n:
                        parent[pos] = p
                        children[p].append(pos)
    weight = np.empty(n, F)
    for i in range(n):
        if level[i] == 0:
            weight[i] = F(0.72)
        else:
            wgt = F(L - level[i]) * F(0.22) + F(1.0)
            if band[i] == 3:
                wgt = wgt + F(0.42)
            weight[i] = wgt
    lay = Layout()
    lay.width, lay.height, lay.levels = width, height, levels
    lay.parent, lay.band, lay.children, lay.roots = parent, band, children, roots
    lay.weight = weight
    _layouts[key] = lay
    return lay


# ---------------------------------------------------------- coefficient coding


def _code_coefficients(bitio, lay, coeffs, tops=None):
    """Both directions of the set-partitioning coder.

    bitio(slot, bit) codes `bit` (encoder) or returns the decoded bit (decoder,
    where `bit` is None).  coeffs is the list of integers when encoding, None
    when decoding; returns the decoded integers."""
    enc = coeffs is not None
    w, h = lay.width, lay.height
    n = w * h
    parent, band, children = lay.parent, lay.band, lay.children
    flags = [0] * n
    vals = list(coeffs) if enc else [0] * n

    if enc:
        top = [abs(c).bit_length() - 1 for c in coeffs]  # -1 for 0
        m = max(abs(c) for c in coeffs)
        T = m.bit_length() - 1 if m >= 1 else 0
        dtop = [-1] * n

        def walk(p):
            best = -1
            for c in children[p]:
                walk(c)
                best = max(best, top[c], dtop[c])
            dtop[p] = best

        sys.setrecursionlimit(max(10000, sys.getrecursionlimit()))
        for r in lay.roots:
            walk(r)
        mm = T + 1
        i = mm.bit_length() - 1
        for j in range(i):
            bitio(j, 0)
        bitio(i, 1)
        for b in range(i - 1, -1, -1):
            bitio(24 + b, (mm >> b) & 1)
    else:
        i = 0
        while i < 23:
            if bitio(i, None) == 1:
                break
            i += 1
        s = 0
        for b in range(i - 1, -1, -1):
            s = (s << 1) | bitio(24 + b, None)
        T = (1 << i) - 1 + s
        if tops is not None:
            tops.append(T)
        if T > 30:
            raise Undetermined(f"top bit plane {T}")

    def cls(v):
        return 0 if v < 0 else (1 if v > 0 else 2)

    def test(q, t):
        x, y = q % w, q // w
        k = 0
        if x > 0 and flags[q - 1]:
            k += 1
        if x < w - 1 and flags[q + 1]:
            k += 1
        if y > 0 and flags[q - w]:
            k += 1
        if y < h - 1 and flags[q + w]:
            k += 1
        p = parent[q]
        f = 1 if p != -1 and flags[p] else 0
        slot = 48 + 8 * min(k, 4) + 2 * band[q] + f
        bit = bitio(slot, int(abs(vals[q]) >= t) if enc else None)
        if bit:
            hc = 2
            if x > 0 and flags[q - 1]:
                hc = cls(vals[q - 1])
            if hc == 2 and x < w - 1 and flags[q + 1]:
                hc = cls(vals[q + 1])
            vc = 2
            if y > 0 and flags[q - w]:
                vc = cls(vals[q - w])
            if vc == 2 and y < h - 1 and flags[q + w]:
                vc = cls(vals[q + w])
            sslot = 88 + 9 * band[q] + 3 * hc + vc
            sign = bitio(sslot, int(vals[q] < 0) if enc else None)
            if not enc:
                vals[q] = -t if sign else t
            lsp.append(q)
            flags[q] = 1
        return bit

    lip = list(lay.roots)
    lis = [(r, "D") for r in lay.roots]
    lsp = []
    refine = 0
    for nbit in range(T, -1, -1):
        t = 1 << nbit
        for q in lip:
            test(q, t)
        lip = [q for q in lip if not flags[q]]
        kept = []
        j = 0
        while j < len(lis):
            p, kind = lis[j]
            j += 1
            if kind == "D":
                bit = bitio(124 + band[p], int(dtop[p] >= nbit) if enc else None)
                if not bit:
                    kept.append((p, kind))
                    continue
                for c in children[p]:
                    if not test(c, t):
                        lip.append(c)
                if any(children[c] for c in children[p]):
                    lis.append((p, "L"))
            else:
                sig = enc and any(dtop[c] >= nbit for c in children[p])
                bit = bitio(128 + band[p], int(sig) if enc else None)
                if not bit:
                    kept.append((p, kind))
                    continue
                for c in children[p]:
                    lis.append((c, "D"))
        lis = kept
        for q in lsp[:refine]:
            slot = 132 + 4 * band[q] + (nbit % 4)
            bit = bitio(slot, (abs(vals[q]) >> nbit) & 1 if enc else None)
            if not enc and bit:
                vals[q] = vals[q] - t if vals[q] < 0 else vals[q] + t
        refine = len(lsp)
    return vals


# --------------------------------------------------------------- plane codec


def encode_plane(rc, probs, plane, step):
    height, width = plane.shape
    levels = wavelet_levels(width, height)
    plane = plane.astype(F).copy()
    forward_dwt2d(plane, levels)
    lay = build_layout(width, height, levels)
    c = plane.ravel()
    delta = step * lay.weight
    t = np.abs(c) / delta + F(0.35)
    m = np.trunc(t).astype(np.int64)
    q = np.where(c < 0, -m, m)
    def put(slot, bit):
        rc.encode_bit(probs, slot, bit)
        return bit

    _code_coefficients(put, lay, q.tolist())


def decode_plane(rd, probs, width, height, step, tops=None):
    levels = wavelet_levels(width, height)
    lay = build_layout(width, height, levels)
    q = _code_coefficients(lambda slot, _bit: rd.decode_bit(probs, slot), lay, None, tops)
    qf = np.array(q, dtype=np.int64).astype(F)  # |q| < 2^31: exact enough as the
    # int32 -> float conversion (round to nearest), which numpy also does
    x = (qf * step) * lay.weight
    plane = x.reshape(height, width).astype(F)
    inverse_dwt2d(plane, levels)
    return plane


# ------------------------------------------------------------- image encoder


def padded(n):
    return (n + 63) // 64 * 64


def quality_step(q):
    base = (100 - q) / 100 * 70  # double precision, division first
    return F(base) + F(1.0)


def detail_measure(img):
    """img: uint8 (Hp, Wp, 3)."""
    g = img.astype(np.int32).sum(axis=2).astype(F) / F(3.0)
    dx = np.abs(g[1:, 1:] - g[1:, :-1])
    dy = np.abs(g[1:, 1:] - g[:-1, 1:])
    terms = (dx + dy).astype(F)
    total = 0.0
    for v in terms.ravel().tolist():  # rows from the top, left to right
        total += v
    count = 2 * terms.size
    return F(total / count) if count else F(0.0)


def encode(pixels, quality: int) -> bytes:
    px = np.asarray(pixels)
    if px.ndim == 2:
        px = px[:, :, None]
    height, width, channels = px.shape
    if width < 1 or height < 1:
        raise ValueError("encodeImage: bad size")
    if channels not in (1, 3):
        raise ValueError("encodeImage: bad channels")
    wp, hp = padded(width), padded(height)
    img = np.zeros((hp, wp, channels), np.uint8)
    img[:height, :width] = px
    qc = min(max(int(quality), 0), 100)
    step = quality_step(qc)

    full = False
    if channels == 3:
        full = bool(detail_measure(img) > 10.0)

    if channels == 1:
        planes = [img[:, :, 0].astype(F) - F(128.0)]
    else:
        R, G, B = (img[:, :, i].astype(F) for i in range(3))
        Y = (R * F(0.299) + G * F(0.587)) + B * F(0.114) - F(128.0)
        Cb = (R * F(-0.1687) - G * F(0.3313)) + B * F(0.5)
        Cr = (R * F(0.5) - G * F(0.4187)) - B * F(0.0813)
        if not full:

            def reduce(p):
                acc = F(0.0) + p[0::2, 0::2]
                acc = acc + p[0::2, 1::2]
                acc = acc + p[1::2, 0::2]
                acc = acc + p[1::2, 1::2]
                return acc / F(4.0)

            Cb, Cr = reduce(Cb), reduce(Cr)
        planes = [Y, Cb, Cr]

    rc = RangeEncoder()
    probs = [1024] * SLOTS
    rc.encode_bit(probs, 48, 1 if channels == 3 else 0)
    if channels == 3:
        rc.encode_bit(probs, 56, 1 if full else 0)
    for p in planes:
        encode_plane(rc, probs, p.astype(F), step)
    rc.flush()
    header = MAGIC + width.to_bytes(4, "little") + height.to_bytes(4, "little")
    return header + bytes([qc, channels]) + bytes(rc.output)


# ------------------------------------------------------------- image decoder


def _to_bytes(v):
    """Nearest integer, halves away from zero, clamped to 0..255; also whether
    every value was within the 32-bit integer range (else the result is open)."""
    v64 = np.asarray(v, np.float64)  # exact widening; +-0.5 below stays exact
    r = np.where(v64 >= 0, np.floor(v64 + 0.5), np.ceil(v64 - 0.5))
    defined = bool(np.all((r >= -(2.0**31)) & (r < 2.0**31)))
    return np.clip(r, 0, 255).astype(np.uint8), defined


def post_filter(img):
    """img: uint8 (H, W, C); returns the filtered copy."""
    H, W, C = img.shape
    out = img.copy()
    if W < 3 or H < 3:
        return out
    src = img.astype(np.int32)
    wins = np.stack(
        [src[dy : H - 2 + dy, dx : W - 2 + dx] for dy in range(3) for dx in range(3)]
    )
    lo, hi, total = wins.min(axis=0), wins.max(axis=0), wins.sum(axis=0)
    mean = total // 9
    centre = src[1 : H - 1, 1 : W - 1]
    rng = hi - lo
    res = np.where(rng < 12, mean, np.where(rng < 30, (mean + 2 * centre) // 3, centre))
    out[1 : H - 1, 1 : W - 1] = res.astype(np.uint8)
    return out


def _upsample_grid(n_out, n_half):
    c = (np.arange(n_out).astype(F) - F(0.5)) * F(0.5)
    c = np.where(c < F(0.0), F(0.0), c).astype(F)
    lim = F(n_half) - F(1.001)
    c = np.where(c > lim, lim, c).astype(F)
    i0 = np.trunc(c).astype(np.int64)
    i1 = np.where(i0 + 1 >= n_half, n_half - 1, i0 + 1)
    frac = (c - i0.astype(F)).astype(F)
    return i0, i1, frac


def decode_checked(stream: bytes, tops=None):
    data = bytes(stream)
    if len(data) < 14:
        raise ValueError("decodeImage: too small")
    if data[:4] != MAGIC:
        raise ValueError("decodeImage: bad magic (expect NC09)")
    width = int.from_bytes(data[4:8], "little")
    height = int.from_bytes(data[8:12], "little")
    if width == 0 or width >> 31 or height == 0 or height >> 31:
        raise ValueError("decodeImage: bad size")
    wp, hp = padded(width), padded(height)
    step = quality_step(min(data[12], 100))
    rd = RangeDecoder(data[14:])
    probs = [1024] * SLOTS
    colour = rd.decode_bit(probs, 48)
    full = rd.decode_bit(probs, 56) if colour else 0
    first = decode_plane(rd, probs, wp, hp, step, tops)
    if not colour:
        work, defined = _to_bytes(first + F(128.0))
        work = work[:, :, None]
    else:
        Y = (first + F(128.0)).astype(F)
        cw, ch = (wp, hp) if full else (wp // 2, hp // 2)
        Cb = decode_plane(rd, probs, cw, ch, step, tops)
        Cr = decode_plane(rd, probs, cw, ch, step, tops)
        if not full:
            x0, x1, fx = _upsample_grid(wp, cw)
            y0, y1, fy = _upsample_grid(hp, ch)
            one = F(1.0)
            w00 = (one - fx)[None, :] * (one - fy)[:, None]
            w10 = fx[None, :] * (one - fy)[:, None]
            w01 = (one - fx)[None, :] * fy[:, None]
            w11 = fx[None, :] * fy[:, None]

            def up(P):
                v = w10 * P[np.ix_(y0, x1)] + w00 * P[np.ix_(y0, x0)]
                v = v + w01 * P[np.ix_(y1, x0)]
                v = v + w11 * P[np.ix_(y1, x1)]
                return v.astype(F)

            Cb, Cr = up(Cb), up(Cr)
        R = Cr * F(1.402) + Y
        G = (Y - Cb * F(0.344136)) - Cr * F(0.714136)
        B = Cb * F(1.772) + Y
        parts = [_to_bytes(c) for c in (R, G, B)]
        work = np.stack([p[0] for p in parts], axis=2)
        defined = all(p[1] for p in parts)
    work = post_filter(work)
    out = work[:height, :width]
    if not colour:
        out = out[:, :, 0]
    return np.ascontiguousarray(out), defined


def decode(stream: bytes) -> np.ndarray:
    return decode_checked(stream)[0]


# ------------------------------------------------------------------- sweep


def random_shape(rng, max_side):
    pick = rng.integers(0, 10)
    special = sorted(
        {1, 2, 3, 5, 7, 8, 9, 13, 16, 17, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129}
    )
    special = [s for s in special if s <= max_side] or [1]
    if pick == 0:
        return 1, int(rng.integers(1, max_side + 1))  # one row
    if pick == 1:
        return int(rng.integers(1, max_side + 1)), 1  # one column
    if pick <= 4:
        return int(rng.choice(special)), int(rng.choice(special))
    return int(rng.integers(1, max_side + 1)), int(rng.integers(1, max_side + 1))


def random_image(rng, h, w, colour):
    c = 3 if colour else 1
    kind = int(rng.integers(0, 7))
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    if kind == 0:  # flat
        img = np.broadcast_to(rng.integers(0, 256, c).astype(np.float64), (h, w, c)).copy()
    elif kind == 1:  # smooth gradient
        img = np.stack(
            [rng.uniform(0, 255) + rng.uniform(-8, 8) * x + rng.uniform(-8, 8) * y for _ in range(c)],
            axis=2,
        )
    elif kind == 2:  # noise
        img = rng.integers(0, 256, (h, w, c)).astype(np.float64)
    elif kind == 3:  # hard edges: blocks and stripes
        img = np.where(((x // rng.integers(1, 9)) + (y // rng.integers(1, 9))) % 2 == 0, 1.0, 0.0)
        img = np.stack([img * rng.integers(0, 256) + (1 - img) * rng.integers(0, 256) for _ in range(c)], axis=2)
    elif kind == 4:  # gradient with moderate noise
        base = 128 + 60 * np.sin(x * rng.uniform(0.05, 0.8)) * np.cos(y * rng.uniform(0.05, 0.8))
        img = base[:, :, None] + rng.normal(0, rng.uniform(1, 20), (h, w, c))
    elif kind == 5:  # saturated extremes
        img = rng.choice([0.0, 255.0], (h, w, c))
    else:  # a few sparse spikes on flat ground
        img = np.full((h, w, c), float(rng.integers(0, 256)))
        for _ in range(int(rng.integers(1, 5))):
            img[rng.integers(0, h), rng.integers(0, w)] = rng.integers(0, 256, c)
    img = np.clip(np.rint(img), 0, 255).astype(np.uint8)
    return np.ascontiguousarray(img[:, :, 0] if c == 1 else img)


def random_quality(rng):
    r = rng.random()
    if r < 0.1:
        return int(rng.choice([-2147483648, -1000, -5, -1, 0, 100, 101, 255, 256, 300, 2147483647]))
    if r < 0.2:
        return int(rng.choice([0, 1, 50, 85, 99, 100]))
    return int(rng.integers(0, 101))


def first_difference(a: bytes, b: bytes):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b)) if len(a) != len(b) else None


def _native_decode(native, stream):
    try:
        return native.decode(stream), None
    except Exception as e:  # noqa: BLE001 - the message is what is compared
        return None, f"{type(e).__name__}: {e}"


def check_case(native, pixels, quality, mangle_seed, tally=None):
    """Returns a list of mismatch descriptions (empty when all agree)."""
    rng = np.random.default_rng(mangle_seed)
    tally = tally if tally is not None else {}
    problems = []
    ref_stream = encode(pixels, quality)
    nat_stream = native.encode(pixels, quality)
    if ref_stream != nat_stream:
        off = first_difference(ref_stream, nat_stream)
        problems.append(
            f"stream differs at byte {off} (lengths ref {len(ref_stream)}, native {len(nat_stream)})"
        )
    # Decode the native stream with both decoders, then damaged copies of it:
    # missing payload bytes read as zero, appended bytes are ignored.
    payload = len(nat_stream) - 14
    streams = [
        ("stream", nat_stream),
        ("truncated-half", nat_stream[: 14 + payload // 2]),
        ("truncated-random", nat_stream[: 14 + int(rng.integers(0, payload + 1))]),
        ("extended", nat_stream + bytes(rng.integers(0, 256, int(rng.integers(1, 40))).tolist())),
    ]
    # Any payload decodes to something: flipped bits give other coefficients.
    corrupted = bytearray(nat_stream)
    for _ in range(int(rng.integers(1, 4))):
        if payload > 1:
            corrupted[14 + int(rng.integers(1, payload))] ^= 1 << int(rng.integers(0, 8))
    streams.append(("corrupted", bytes(corrupted)))
    for name, s in streams:
        tally[name] = tally.get(name, 0) + 1
        tops: list = []
        try:
            ref_px, defined = decode_checked(s, tops)
        except Undetermined:
            tally["open: top bit plane above 30"] = tally.get("open: top bit plane above 30", 0) + 1
            continue
        nat_px, err = _native_decode(native, s)
        if err is not None:
            note = " (top bit plane 30 decoded)" if 30 in tops else ""
            problems.append(f"decode of {name}: native raised {err}{note}")
            continue
        if not defined:
            # Rounding then clamping still gives one answer; count where the native one differs.
            tally["open: sample beyond int32"] = tally.get("open: sample beyond int32", 0) + 1
            if not np.array_equal(nat_px, ref_px):
                tally["open: sample beyond int32, pixels differ"] = (
                    tally.get("open: sample beyond int32, pixels differ", 0) + 1)
            continue
        if nat_px.shape != ref_px.shape:
            problems.append(f"decode of {name}: shape native {nat_px.shape} ref {ref_px.shape}")
        elif not np.array_equal(nat_px, ref_px):
            off = first_difference(ref_px.tobytes(), nat_px.tobytes())
            problems.append(f"decode of {name}: pixels differ at sample {off}")
    return problems


def shrink(native, pixels, quality, mangle_seed):
    """Smallest crop of the image (top-left or bottom-right) that still fails."""
    best = pixels
    improved = True
    while improved:
        improved = False
        h, w = best.shape[:2]
        sizes = {(h // 2, w), (h, w // 2), (h - 1, w), (h, w - 1)}
        for nh, nw in sorted(sizes, key=lambda s: s[0] * s[1]):
            if nh < 1 or nw < 1:
                continue
            for cand in (best[:nh, :nw], best[h - nh :, w - nw :]):
                cand = np.ascontiguousarray(cand)
                if check_case(native, cand, quality, mangle_seed):
                    best, improved = cand, True
                    break
            if improved:
                break
    return best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--max-side", type=int, default=48)
    ap.add_argument("--photos", action="store_true",
                    help="crops of scikit-image's photographs instead of made-up pictures")
    args = ap.parse_args(argv)
    from wup import _native

    start = time.time()
    failures = 0
    tally: dict = {}
    for i in range(args.count):
        case_seed = args.seed * 1_000_003 + i
        pixels, quality = case_from_seed(case_seed, args.max_side, args.photos)
        problems = check_case(_native, pixels, quality, case_seed, tally)
        if problems:
            failures += 1
            small = shrink(_native, pixels, quality, case_seed)
            small_problems = check_case(_native, small, quality, case_seed)
            print(
                f"MISMATCH case_seed={case_seed} (max side {args.max_side}, photos {args.photos}) "
                f"shape={pixels.shape} quality={quality}: " + "; ".join(problems),
                flush=True,
            )
            print(
                f"  smallest crop shape={small.shape} quality={quality}: " + "; ".join(small_problems)
                + f"\n  pixels={small.tolist() if small.size <= 48 else '(large)'}",
                flush=True,
            )
    took = time.time() - start
    print(
        f"summary: {args.count} cases, {failures} with mismatches, seed {args.seed}, "
        f"max side {args.max_side}{', photos' if args.photos else ''}, {took:.1f} s; "
        f"decodes {tally}"
    )
    return 1 if failures else 0


def case_from_seed(case_seed, max_side, photos=False):
    """The (pixels, quality) of one sweep case, to reproduce a reported mismatch."""
    rng = np.random.default_rng(case_seed)
    if photos:
        return photo_crop(rng, max_side), random_quality(rng)
    h, w = random_shape(rng, max_side)
    colour = bool(rng.integers(0, 2))
    return random_image(rng, h, w, colour), random_quality(rng)


# Photographs bundled with scikit-image (needs it installed): their statistics, unlike those of
# the made-up pictures, give the deep trees and long runs of near-random bits of real images.
PHOTOS = ("astronaut", "camera", "coffee", "chelsea", "rocket", "hubble_deep_field",
          "immunohistochemistry", "moon", "page", "text", "coins", "horse", "brick", "grass",
          "gravel", "retina", "cat", "colorwheel", "logo")


def photo_crop(rng, max_side):
    """A photograph resampled by 0.3 to 3 and cropped to at most max_side a side: a grey one a
    fifth of the time, and the crop the whole picture half of the time."""
    import skimage.data
    from PIL import Image

    img = np.asarray(getattr(skimage.data, PHOTOS[int(rng.integers(0, len(PHOTOS)))])())
    if img.dtype != np.uint8:  # boolean or wider samples: spread over 0..255
        img = (img.astype(np.float64) * (255.0 / max(1, img.max()))).astype(np.uint8)
    if img.ndim == 3:
        img = img[:, :, 1] if rng.random() < 0.2 else img[:, :, :3]
    scale = rng.uniform(0.3, 3.0)
    h, w = max(1, int(img.shape[0] * scale)), max(1, int(img.shape[1] * scale))
    img = np.asarray(Image.fromarray(np.ascontiguousarray(img)).resize((w, h), Image.BICUBIC))
    ch, cw = min(max_side, h), min(max_side, w)
    if rng.random() < 0.5:
        ch, cw = int(rng.integers(1, ch + 1)), int(rng.integers(1, cw + 1))
    y0, x0 = int(rng.integers(0, h - ch + 1)), int(rng.integers(0, w - cw + 1))
    return np.ascontiguousarray(img[y0 : y0 + ch, x0 : x0 + cw])


if __name__ == "__main__":
    sys.exit(main())
