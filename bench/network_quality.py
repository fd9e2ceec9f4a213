#!/usr/bin/python3
"""Speech over a bad network: one sentence from talker to listener through an impairing pttrelay.

Usage: bench/network_quality.py [--build DIR] [--out DIR] [--formats 26,22,28,28;16] [--conditions N,...]
                                [--features off] [--seed N]

For every format and condition the relay (`--loss`, `--burst`, `--jitter`, `--spike`, a fixed
seed) carries the sentence from a talker to a listener on virtual sound cards (tools/vsound), as
bench/speech_quality.py does for its delay, and one table row reports:

  lost          voice datagrams the relay lost to the listener, of those it relayed
  gaps          share of the spoken passage played as gaps: 20 ms frames more than 20 dB below
                the sent speech for that frame (scripts/speech_metrics.py), in ms of gap per ms
                of speech
  level error   mean of sent minus played level [dB] over the 20 ms frames (every millisecond)
                within the gaps, the played level floored at 1 (one step of 16 bits): the gap
                frames stand for the frames whose datagram was lost, as the relay counts its
                losses but does not say which (with concealment on, a concealed frame is no gap:
                this column then needs the lost datagrams' places, e.g. from a features-off run
                with the same seed, which loses the same datagrams)
  delay         mouth-to-ear delay of the 0.25 s windows of speech that matched (similarity
                0.5 or more): median and 95th percentile [ms]
  drift         delay of the last such window minus that of the first [ms]: the sentence is one
                talk spurt, so this is how far the delay wandered within it
  steps         changes of the delay between neighbouring windows
  spectral      median log-spectral distance [dB] of the windows of speech, in third-octave
                bands 0.1-7.9 kHz (scripts/speech_metrics.py)

A format is init.ini line 4 without its last ';': "28;16" is Opus at 16 kbit/s.

`--features` names the listener's receive features: FEATURES maps each name to extra fields of
the listener's init.ini line 2 and extra lines 5 on: "off" (today's client), "conceal" (loss
concealment, line 2 field 4), "adapt" (the jitter buffer that adapts, line 2 field 5) and "both";
a run per name gives the columns to compare.
"""
import argparse
import os
import re
import shutil
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_quality  # noqa: E402  (relay, talker and listener on the rig)
from speech_quality import demo, speech_metrics  # noqa: E402

RATE = speech_metrics.RATE
SEED = 7
# init.ini line 4 (without its last ';'): name, band limit [Hz]
FORMATS = {"26": ("WAV_8000_G711", 3800), "22": ("WAV_16000_G711", None),
           "28": ("OPUS_16000, 24 kbit/s", None), "28;16": ("OPUS_16000, 16 kbit/s", None),
           "28;32": ("OPUS_16000, 32 kbit/s", None)}
CONDITIONS = [
    ("clean", []),
    ("loss 1 %", ["--loss", "1"]),
    ("loss 5 %", ["--loss", "5"]),
    ("loss 10 %", ["--loss", "10"]),
    ("loss 5 %, bursts of 3", ["--loss", "5", "--burst", "3"]),
    ("jitter ±20 ms", ["--jitter", "40"]),
    ("jitter ±40 ms", ["--jitter", "80"]),
    ("2 % delayed 150 ms", ["--spike", "2:150-150"]),
]
# name: (extra fields of the listener's init.ini line 2, device;rate;channels;conceal;adapt;,
# its extra lines 5 on)
FEATURES = {"off": ("", []), "conceal": ("1;", []), "adapt": ("0;1;", []), "both": ("1;1;", [])}


def relay_counts(relay, impaired):
    """(voice datagrams relayed to the listener, of them lost) from the relay's last lines."""
    relay.wait_for("pttrelay counters")
    if impaired:  # the line after it, which the reader may not have taken yet
        relay.wait_for("pttrelay impairment")
    counters = next(line for line in relay.lines if line.startswith("pttrelay counters"))
    relayed = int(re.search(r"relayed (\d+)", counters).group(1))
    impaired = [line for line in relay.lines if line.startswith("pttrelay impairment:")]
    lost = int(re.search(r"lost (\d+)", impaired[0]).group(1)) if impaired else 0
    return relayed + lost, lost


def level_error(said, got, a, trusted):
    """Mean sent minus played level [dB] over the gap frames: the 20 ms frames, every
    millisecond, that lie within a gap, each played at the delay of the nearest matched window."""
    if not a.gaps or not trusted:
        return None
    frame, errors = speech_metrics.FRAME, []
    for start, length in a.gaps:
        _, d, _ = min(trusted, key=lambda w: abs(w[0] + speech_metrics.WINDOW // 2 - start))
        for f in range(start, start + max(length - frame, 0) + 1, speech_metrics.HOP):
            sent = np.sqrt(np.mean(said[f:f + frame] ** 2))
            played = np.sqrt(np.mean(speech_metrics._piece(got, f + d, frame) ** 2))
            errors.append(20 * np.log10(max(sent, 1.0) / max(played, 1.0)))
    return float(np.mean(errors))


def measure(build, plugin, where, talk, fmt, relay_args, features):
    """One row of the table: a dict of the figures above."""
    os.makedirs(where)
    got, offset, relay, talker, listener = speech_quality.talk_over_relay(
        build, plugin, where, talk, 16000, fmt, relay_args, FEATURES[features][1], FEATURES[features][0])
    said = demo.read_wav(talk)
    if FORMATS[fmt][1]:
        said = speech_metrics.band_limit(said, FORMATS[fmt][1])
    a = speech_metrics.analyse(said, got, offset + int(0.1 * RATE))
    trusted = [w for w in a.windows if w[2] >= speech_metrics.TRUSTED]
    delays = [(d - offset) * 1000.0 / RATE for _, d, _ in trusted]
    sent, lost = relay_counts(relay, bool(relay_args))
    with open(os.path.join(where, "report.txt"), "w") as f:
        f.write("relay %s\n%s\n" % (" ".join(relay_args), speech_metrics.summary(a)))
        f.write("".join("%.2f s  %.2f ms  similarity %.3f\n" % (s / RATE, (d - offset) * 1000.0 / RATE, sim)
                        for s, d, sim in a.windows))
        f.write("".join("%s: %s\n" % (p.name, line) for p in (relay, talker, listener) for line in p.errors))
    return {
        "lost": (lost, sent),
        "gaps": 100.0 * sum(n for _, n in a.gaps) / a.spoken if a.spoken else float("nan"),
        "level": level_error(said, got, a, trusted),
        "median": float(np.median(delays)) if delays else None,
        "p95": float(np.percentile(delays, 95)) if delays else None,
        "drift": delays[-1] - delays[0] if delays else None,
        "steps": len(a.steps),
        "spectral": float(np.median(speech_metrics.spectral_distances(said, got, a))) if a.windows else None,
    }


def cell(value, form):
    return "–" if value is None else form % (round(value) or 0.0)  # no "-0"


def row(name, r):
    spectral = "–" if r["spectral"] is None else "%.1f dB" % r["spectral"]
    return "| %s | %d of %d | %.2f %% | %s | %s | %s | %s | %d | %s |" % (
        name, r["lost"][0], r["lost"][1], r["gaps"], cell(r["level"], "%.0f dB"), cell(r["median"], "%.0f ms"),
        cell(r["p95"], "%.0f ms"), cell(r["drift"], "%+.0f ms"), r["steps"], spectral)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser = argparse.ArgumentParser(description="Speech over an impaired relay, per condition.")
    parser.add_argument("--build", default=os.path.join(root, "build", "release"),
                        help="a build without sanitizers (default build/release)")
    parser.add_argument("--out", default=os.path.join(root, "out", "network-quality"))
    parser.add_argument("--formats", default="26,22", help="comma list of " + ", ".join(sorted(FORMATS)))
    parser.add_argument("--conditions", help="comma list of condition numbers from 1 (default all)")
    parser.add_argument("--features", default="off", choices=sorted(FEATURES))
    parser.add_argument("--seed", type=int, default=SEED, help="the relay's impairment seed")
    args = parser.parse_args()
    build, out = os.path.abspath(args.build), os.path.abspath(args.out)
    plugin = os.path.join(build, "tools", "vsound", "libasound_module_pcm_vsound.so")
    chosen = [CONDITIONS[int(n) - 1] for n in args.conditions.split(",")] if args.conditions else CONDITIONS
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    talk = speech_quality.speech(out)
    print("speech over an impaired relay, features %s, seed %d (files in %s)" % (args.features, args.seed, out))
    for fmt in args.formats.split(","):
        print("")
        print("%s (%s), 16 kHz playback, features %s:" % (FORMATS[fmt][0], fmt, args.features))
        print("")
        print("| Condition | Lost | Gaps | Level error (gaps) | Delay median | Delay 95 % | Drift | Steps | Spectral |")
        print("|---|---|---|---|---|---|---|---|---|")
        for i, (name, relay_args) in enumerate(chosen):
            impair = relay_args + ["--seed", str(args.seed)] if relay_args else []
            where = os.path.join(out, "%s-%d" % (fmt.replace(";", "-"), i + 1))
            print(row(name, measure(build, plugin, where, talk, fmt, impair, args.features)), flush=True)


if __name__ == "__main__":
    main()
