"""What a listener notices in played speech: gaps, delay steps and window similarity.

A sentence that was sent (`said`) is compared with what a loudspeaker played (`got`), both at
16 kHz. The delay is found anew for every window of speech, so a step in the delay costs one
step, not the whole sentence; the similarity is measured per aligned window.

  gaps         20 ms frames of the spoken passage whose output is more than 20 dB below the
               sent speech for that frame; frames start every millisecond (a lost datagram
               leaves a hole wherever it falls), and overlapping gap frames are one gap
  delay steps  changes of the per-window best alignment between neighbouring windows
  similarity   correlation of each window with the output at its alignment (where the delay
               steps inside a window, each 20 ms frame at the nearer window's delay)
  spectral     log-spectral distance [dB] of each window against the output at its alignment,
               in third-octave bands from 0.1 to 7.9 kHz: fair to a codec that keeps the
               spectrum but not the waveform (the similarity is not)
"""
from collections import namedtuple

import numpy as np

RATE = 16000
FRAME = 320            # samples: 20 ms
WINDOW = 4000          # samples: 0.25 s
REACH = 2400           # samples: the search around the expected delay, +-150 ms
GAP_RATIO = 0.1        # output level against the sent frame's level: 20 dB
SPOKEN_RATIO = 0.01    # a frame of the spoken passage is within 40 dB of the loudest one
WINDOW_RATIO = 0.03    # a window is searched when its level is within 30 dB of the loudest frame
TRUSTED = 0.5          # windows this similar or better give the delay track
STEP = 16              # samples: 1 ms, the smallest change counted as a step
HOP = 16               # samples: 1 ms between the starts of the frames searched for gaps

# windows: (start [samples of said], delay [samples], similarity); gaps: (start, length) [samples];
# steps: [samples], signed, later minus earlier; spoken: length of the spoken passage [samples].
Analysis = namedtuple("Analysis", "windows gaps steps spoken")


def band_limit(x, cutoff, rate=RATE):
    """`x` without what lies above `cutoff` [Hz] (an 8 kHz format carries 0-4 kHz)."""
    spectrum = np.fft.rfft(x)
    spectrum[np.fft.rfftfreq(len(x), 1.0 / rate) > cutoff] = 0
    return np.fft.irfft(spectrum, len(x))


def resample(x, from_rate, to_rate=RATE):
    """`x` at `to_rate`, by linear interpolation."""
    if from_rate == to_rate:
        return np.asarray(x, dtype=float)
    t = np.arange(len(x)) / float(from_rate)
    return np.interp(np.arange(int(len(x) * to_rate / from_rate)) / float(to_rate), t, x)


def coarse_lag(said, got):
    """The one alignment [samples] of the whole of `said` that best matches `got`."""
    n = 1 << int(np.ceil(np.log2(len(said) + len(got))))
    xc = np.fft.irfft(np.fft.rfft(got, n) * np.conj(np.fft.rfft(said, n)), n)
    return int(np.argmax(xc[:len(got)]))


def frame_levels(x):
    """RMS of every whole 20 ms frame of `x`."""
    n = len(x) // FRAME
    return np.sqrt(np.mean(np.reshape(x[:n * FRAME], (n, FRAME)) ** 2, axis=1))


def _piece(got, start, length):
    """got[start:start + length], zero where it lies outside `got` (nothing was played there)."""
    out = np.zeros(length)
    lo, hi = max(start, 0), min(start + length, len(got))
    if hi > lo:
        out[lo - start:hi - start] = got[lo:hi]
    return out


def _best_delay(said, got, start, lag0):
    """(delay, similarity) of the window at `start`, searched within REACH of lag0."""
    a = said[start:start + WINDOW]
    lo = start + lag0 - REACH
    seg = _piece(got, lo, WINDOW + 2 * REACH)
    n = 1 << int(np.ceil(np.log2(len(seg))))
    corr = np.fft.irfft(np.fft.rfft(seg, n) * np.conj(np.fft.rfft(a, n)), n)[:2 * REACH + 1]
    running = _running_energy(seg)
    energy = np.sqrt((running[WINDOW:] - running[:-WINDOW]).clip(0) * np.dot(a, a)) + 1e-9
    best = int(np.argmax(corr / energy))
    return lo + best - start, float(corr[best] / energy[best])


def _window_similarity(said, got, start, delays):
    """Correlation over the window, each frame at whichever of `delays` matches it best."""
    dot = said_energy = got_energy = 0.0
    for f in range(start, start + WINDOW, FRAME):
        a = said[f:f + FRAME]
        pieces = [_piece(got, f + d, FRAME) for d in delays]
        b = max(pieces, key=lambda p: np.dot(a, p) / (np.sqrt(np.dot(p, p)) + 1e-9))
        dot, said_energy, got_energy = dot + np.dot(a, b), said_energy + np.dot(a, a), got_energy + np.dot(b, b)
    return dot / (np.sqrt(said_energy * got_energy) + 1e-9)


def _nearest_delays(track, centre, count):
    """Delays of the `count` windows of the track nearest to `centre` [samples]."""
    nearest = sorted(track, key=lambda w: abs(w[0] + WINDOW // 2 - centre))[:count]
    return sorted({d for _, d in nearest})


def _track(said, got, found):
    """(start, delay) of the windows that give the delay track. A window whose delay stands apart
    from both neighbours while their two delays match it better frame by frame straddles a step:
    its own best alignment is a chance match and is left out."""
    track = []
    for i, (s, d, sim) in enumerate(found):
        if 0 < i < len(found) - 1:
            around = {found[i - 1][1], found[i + 1][1]}
            if min(abs(d - e) for e in around) >= STEP and _window_similarity(said, got, s, around) > sim:
                continue
        track.append((s, d))
    return track


def _frame_rms(energy, first, count):
    """RMS of the 20 ms frames starting at first, first + HOP, ... of the signal whose running
    energy (cumulative sum of squares, from 0) is `energy`; zero outside the signal."""
    n = len(energy) - 1
    starts = first + HOP * np.arange(count)
    lo, hi = np.clip(starts, 0, n), np.clip(starts + FRAME, 0, n)
    return np.sqrt(np.maximum(energy[hi] - energy[lo], 0.0) / FRAME)


def _running_energy(x):
    return np.concatenate(([0.0], np.cumsum(x ** 2)))


def _gaps(said, got, track, lag0):
    """(start, length) [samples] of the stretches of the spoken passage covered by 20 ms frames,
    at any start, that were played 20 dB or more below the sentence's level for that frame;
    and the length [samples] of the spoken passage."""
    count = (len(said) - FRAME) // HOP + 1
    if count <= 0:
        return [], 0
    level = _frame_rms(_running_energy(said), 0, count)
    spoken = level >= SPOKEN_RATIO * level.max() if level.max() > 0 else np.zeros(count, dtype=bool)
    centres = HOP * np.arange(count) + FRAME // 2
    track = track or [(-WINDOW, lag0)]
    nearest = np.argsort(np.abs(centres[:, None] - np.array([t + WINDOW // 2 for t, _ in track])[None, :]),
                         axis=1)[:, :3]
    played, out = _running_energy(got), np.zeros(count)
    for i, (_, d) in enumerate(track):
        uses = (nearest == i).any(axis=1)
        if uses.any():
            out = np.where(uses, np.maximum(out, _frame_rms(played, d, count)), out)
    edges = np.zeros(len(said) + 1, dtype=int)
    for k in np.flatnonzero(spoken & (out < GAP_RATIO * level)):
        edges[k * HOP] += 1
        edges[k * HOP + FRAME] -= 1
    covered = np.concatenate(([0], (np.cumsum(edges[:-1]) > 0).astype(int), [0]))
    bounds = np.flatnonzero(np.diff(covered))
    return [(int(lo), int(hi - lo)) for lo, hi in zip(bounds[::2], bounds[1::2])], int(spoken.sum()) * HOP


def analyse(said, got, lag0=None):
    """Gaps, delay steps and window similarities of `got` against `said` (16 kHz, band-limited
    alike), with the delay searched within 150 ms of lag0 (default: the whole-sentence alignment)."""
    said, got = np.asarray(said, dtype=float), np.asarray(got, dtype=float)
    if lag0 is None:
        lag0 = coarse_lag(said, got)
    levels = frame_levels(said)
    loudest = levels.max() if len(levels) else 0.0
    searched = [s for s in range(0, len(said) - WINDOW + 1, WINDOW)
                if np.sqrt(np.mean(said[s:s + WINDOW] ** 2)) >= WINDOW_RATIO * loudest > 0]
    found = [(s,) + _best_delay(said, got, s, lag0) for s in searched]
    track = _track(said, got, [w for w in found if w[2] >= TRUSTED] or found)
    steps = [b[1] - a[1] for a, b in zip(track, track[1:]) if abs(b[1] - a[1]) >= STEP]
    windows = [(s, d, _window_similarity(said, got, s, set(_nearest_delays(track, s + WINDOW // 2, 3)) | {d}))
               for s, d, _ in found]
    gaps, spoken = _gaps(said, got, track, lag0)
    return Analysis(windows, gaps, steps, spoken)


BAND_LOW, BAND_HIGH = 100.0, 7900.0  # Hz: the bands of the spectral distance
BAND_FLOOR = 1e-3                     # band power floor, against the loudest band of the window


def third_octave_bands(low=BAND_LOW, high=BAND_HIGH):
    """(lower, upper) edges [Hz] of the third-octave bands around 1 kHz · 2^(k/3), cut to
    low..high, bands lying wholly outside left out."""
    bands = []
    for k in range(-20, 15):
        centre = 1000.0 * 2.0 ** (k / 3.0)
        lo, hi = centre * 2.0 ** (-1 / 6.0), centre * 2.0 ** (1 / 6.0)
        if hi > low and lo < high:
            bands.append((max(lo, low), min(hi, high)))
    return bands


def band_powers(x, bands, rate=RATE):
    """Power of the Hann-windowed `x` in each band."""
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    freqs = np.fft.rfftfreq(len(x), 1.0 / rate)
    return np.array([spectrum[(freqs >= lo) & (freqs < hi)].sum() for lo, hi in bands])


def spectral_distances(said, got, a, bands=None):
    """Log-spectral distance [dB] per analysed window: the RMS over the third-octave bands of the
    level difference between the sent window and the output at the window's delay. Bands far
    below the window's loudest (BAND_FLOOR) count at that floor on both sides."""
    said, got = np.asarray(said, dtype=float), np.asarray(got, dtype=float)
    bands = bands or third_octave_bands()
    out = []
    for start, delay, _ in a.windows:
        p = band_powers(said[start:start + WINDOW], bands)
        q = band_powers(_piece(got, start + delay, WINDOW), bands)
        floor = BAND_FLOOR * max(p.max(), 1e-9)
        diff = 10.0 * np.log10(np.maximum(p, floor) / np.maximum(q, floor))
        out.append(float(np.sqrt(np.mean(diff ** 2))))
    return out


def describe_spectral(said, got, a):
    d = spectral_distances(said, got, a)
    if not d:
        return "not measured (no window of speech)"
    return "median %.2f dB, worst %.2f dB over %d windows (third-octave bands %.1f-%.1f kHz)" % (
        float(np.median(d)), max(d), len(d), BAND_LOW / 1000, BAND_HIGH / 1000)


def _ms(samples):
    return samples * 1000.0 / RATE


def median_delay(a):
    """Median of the window delays [samples], or None when no window was measured."""
    return float(np.median([d for _, d, _ in a.windows])) if a.windows else None


def describe_gaps(a):
    speech = "%.1f s of speech" % (a.spoken / float(RATE))
    if not a.gaps:
        return "none in " + speech
    return "%d, %.0f ms in all, in %s" % (len(a.gaps), _ms(sum(n for _, n in a.gaps)), speech)


def describe_steps(a):
    if not a.steps:
        return "none"
    return "%d: %s ms" % (len(a.steps), ", ".join("%+.1f" % _ms(s) for s in a.steps[:6])
                          + (", ..." if len(a.steps) > 6 else ""))


def describe_similarity(a):
    if not a.windows:
        return "not measured (no window of speech)"
    sims = [sim for _, _, sim in a.windows]
    return "median %.3f, worst %.3f over %d aligned windows of %.2f s" % (
        float(np.median(sims)), min(sims), len(sims), WINDOW / float(RATE))


def summary(a):
    """One line for a report: gaps, delay steps, window similarity."""
    return "gaps %s; delay steps %s; similarity %s" % (describe_gaps(a), describe_steps(a),
                                                       describe_similarity(a))
