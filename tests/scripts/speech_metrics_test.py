#!/usr/bin/python3
"""The speech analysis of the demo and the benchmark, on synthetic played copies of a sentence.

Usage: speech_metrics_test.py SCRIPTS_DIR
"""
import sys
import unittest

import numpy as np

sys.path.insert(0, sys.argv.pop(1) if len(sys.argv) > 1 else "scripts")
import speech_metrics as sm  # noqa: E402

RATE = sm.RATE
DELAY = 1600           # samples: 100 ms, five whole frames


def sentence(seconds=6.0, seed=3):
    """Syllables of a gliding harmonic voice with some breath, between short pauses."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    pitch = 120 + 40 * np.sin(np.arange(n) / RATE * 2.1) + 15 * np.sin(np.arange(n) / RATE * 7.3)
    phase = 2 * np.pi * np.cumsum(pitch) / RATE
    voice = sum(np.sin(k * phase) / k for k in range(1, 25)) + 0.3 * rng.standard_normal(n)
    envelope = np.zeros(n)
    at = int(0.5 * RATE)
    while at < n - int(0.5 * RATE):
        length = int(rng.uniform(0.15, 0.3) * RATE)
        envelope[at:at + length] = np.sin(np.linspace(0, np.pi, length)) ** 0.5 * rng.uniform(0.4, 1.0)
        at += length + int(rng.uniform(0.04, 0.12) * RATE)
    return sm.band_limit(6000 * voice / np.abs(voice).max() * envelope, 3800)


def played(said, delay=DELAY, noise=30.0, seed=5):
    """`said` as a loudspeaker plays it: `delay` later, with a little noise, a second longer."""
    got = np.zeros(len(said) + RATE)
    got[delay:delay + len(said)] = said
    return got + noise * np.random.default_rng(seed).standard_normal(len(got))


def whole_sentence_similarity(said, got):
    """The former figure: one correlation over the sentence at its one best alignment."""
    lag = sm.coarse_lag(said, got)
    b = got[lag:lag + len(said)]
    return float(np.dot(said, b) / np.sqrt(np.dot(said, said) * np.dot(b, b)))


class SpeechMetrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.said = sentence()
        cls.levels = sm.frame_levels(cls.said)

    def similarities(self, a):
        sims = [sim for _, _, sim in a.windows]
        return float(np.median(sims)), min(sims)

    def test_an_identical_copy_has_no_gap_no_step_and_full_similarity(self):
        a = sm.analyse(self.said, played(self.said))
        self.assertEqual(a.gaps, [])
        self.assertEqual(a.steps, [])
        median, worst = self.similarities(a)
        self.assertGreater(worst, 0.99)
        self.assertGreater(len(a.windows), 15)
        self.assertEqual(sm.median_delay(a), DELAY)
        self.assertGreater(a.spoken, 150)

    def test_a_delay_step_mid_sentence_is_one_step_and_leaves_the_windows_similar(self):
        step = 192  # samples: 12 ms, the first half played earlier than the rest
        middle = len(self.said) // 2 + 1000
        got = played(self.said)
        got[DELAY + middle + step:] = played(self.said, DELAY + step)[DELAY + middle + step:]
        a = sm.analyse(self.said, got)
        self.assertEqual(len(a.steps), 1, a.steps)
        self.assertLessEqual(abs(a.steps[0] - step), 16)
        self.assertEqual(a.gaps, [])
        median, worst = self.similarities(a)
        self.assertGreater(median, 0.99)
        self.assertGreater(worst, 0.9)
        self.assertLess(whole_sentence_similarity(self.said, got), 0.8)

    def test_holes_of_whole_frames_are_gaps_wherever_they_fall(self):
        # Lost datagrams leave holes on the playback's frame grid, not on the sentence's.
        loud = [k for k in np.argsort(self.levels)[::-1] if 3 < k < len(self.levels) - 4]
        first = loud[0]
        second = next(k for k in loud if abs(k - first) > 10)
        third = next(k for k in loud if abs(k - first) > 10 and abs(k - second) > 10)
        holes = [(first * sm.FRAME, 1), (second * sm.FRAME + 112, 1), (third * sm.FRAME + 208, 3)]
        got = played(self.said)
        for start, frames in holes:
            got[DELAY + start:DELAY + start + frames * sm.FRAME] = 0
        a = sm.analyse(self.said, got)
        self.assertEqual(len(a.gaps), 3, a.gaps)
        for (start, length), (hole, frames) in zip(a.gaps, sorted(holes)):
            self.assertLessEqual(abs(start - hole), 16)
            self.assertLessEqual(abs(length - frames * sm.FRAME), 32)
        self.assertEqual(a.steps, [])

    def test_a_hole_shorter_than_a_frame_is_no_gap(self):
        got = played(self.said)
        k = int(np.argmax(self.levels))
        got[DELAY + k * sm.FRAME + 50:DELAY + k * sm.FRAME + 50 + 240] = 0
        self.assertEqual(sm.analyse(self.said, got).gaps, [])

    def test_a_copy_at_a_quarter_of_the_level_has_no_gap_and_at_a_twentieth_is_all_gap(self):
        for scale, all_gap in ((0.25, False), (0.05, True)):
            a = sm.analyse(self.said, scale * played(self.said, noise=0))
            total = sum(n for _, n in a.gaps)
            if all_gap:
                self.assertGreaterEqual(total, a.spoken)
            else:
                self.assertEqual(total, 0)


class SpectralDistance(unittest.TestCase):
    def test_bands_cover_the_range_in_thirds_of_an_octave(self):
        bands = sm.third_octave_bands()
        self.assertAlmostEqual(bands[0][0], 100.0)
        self.assertAlmostEqual(bands[-1][1], 7900.0)
        for (lo, hi), (next_lo, _) in zip(bands, bands[1:]):
            self.assertAlmostEqual(hi, next_lo, places=6)
        self.assertEqual(len(bands), 20)

    def test_a_copy_is_near_a_level_change_is_its_size_and_noise_is_far(self):
        said = sentence()
        copy = played(said)
        a = sm.analyse(said, copy)
        self.assertLess(np.median(sm.spectral_distances(said, copy, a)), 0.5)
        # 6 dB down in every band the sentence fills (up to 3.8 kHz; the bands above it sit at
        # the floor in both): between the share of those bands and the whole 6 dB.
        quieter = played(said * 0.5)
        level = np.median(sm.spectral_distances(said, quieter, sm.analyse(said, quieter)))
        self.assertGreater(level, 4.0)
        self.assertLess(level, 6.2)
        noise = np.random.default_rng(9).standard_normal(len(copy)) * 2000
        far = sm.spectral_distances(said, noise, a)
        self.assertGreater(np.median(far), 10.0)


if __name__ == "__main__":
    unittest.main()
