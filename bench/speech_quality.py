#!/usr/bin/python3
"""Speech-quality report: what a listener loses and how steady the delay is.

Usage: bench/speech_quality.py [BUILD_DIR] [OUT_DIR] [SECTIONS]
(a build without sanitizers, default build/release; files in OUT_DIR, default out/speech-quality;
SECTIONS a comma list of words, pause, vox, delay, default all)

Clients run on virtual sound cards (tools/vsound). Where a fixed remote member is
needed, this script stands in for the server on 127.0.0.1 and sends or receives the
datagrams itself; the delay is measured on the relay with two clients, as in the demo.

  word starts   talk spurts of marked 16 kHz frames, each after the listener's slot
                was released; a spurt counts as clipped when any of its frames is
                missing from what the listener played (48 kHz playback)
  pause leak    push-to-talk held while a remote member talks for half a second:
                own blocks that left after reception and before the pause, for
                pauses of 300, 500 and 700 ms
  VOX           a spoken sentence into a VOX client (threshold 500) with hang 0 and
                600 ms: key-ups (PRD lines) and blocks of the spoken span not sent
  mouth-to-ear  the sentence from talker to listener over the relay; the delay of
                every half-second window of speech, at 16, 44.1 and 48 kHz playback
"""
import os
import random
import re
import socket
import struct
import subprocess
import sys
import time
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import demo  # noqa: E402  (relay, clients, virtual cards, sentence)
import speech_metrics  # noqa: E402  (gaps, delay steps, window similarity)

RATE = 16000
BLOCK = 320            # samples of a 16 kHz frame
KANAL = 89             # kanal_PRD of subscriber 1000123
PHONE = "1000123"
VOX_THRESHOLD = 500


class Server:
    """A UDP socket on 127.0.0.1 that stands in for the relay of one client."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def phonebook(self):
        return "127.0.0.1:%d:%s=Bench\n" % (self.port - KANAL, PHONE)

    def voice_to(self, port, payload, fmt, sender=5):
        self.sock.sendto(bytes([fmt, KANAL]) + struct.pack("<H", sender) + payload, ("127.0.0.1", port))

    def receive(self, seconds):
        """(arrival time, datagram) of everything that comes within `seconds`."""
        got, end = [], time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                return got
            got.append((time.monotonic(), data))


def card(plugin, capture=None, playback=None, loop=False):
    text = demo.alsa_config(plugin, capture, playback)
    return text.replace("  verbose true\n", "  verbose true\n  loop true\n") if loop else text


def start_client(build, where, name, init, phonebook, asound):
    path = os.path.join(where, name)
    os.makedirs(path)
    for file, text in (("init.ini", init), ("phonebook.txt", phonebook), ("asound.conf", asound)):
        if text is None:
            continue
        with open(os.path.join(path, file), "w") as f:
            f.write(text)
    env = dict(os.environ, ALSA_CONFIG_PATH=os.path.join(path, "asound.conf"))
    client = demo.Process(name, [os.path.join(build, "pttclient")], path, env)
    client.wait_for("START OUT")
    return client, path


def init_ini(port, out_rate=16000, fmt=26, vox="0;500;", pause="0;"):
    return "hw:1,0;16000;1;\nhw:1,0;%d;1;\n%d;\n%d;\n0;\n%s\nf40;\n%s\n" % (out_rate, port, fmt, vox, pause)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def word_starts(build, plugin, out, spurts=20, frames=5, rate=48000):
    """Share of spurts after a slot release that lost a frame."""
    server, port = Server(), free_port()
    heard = os.path.join(out, "spurts.raw")
    client, _ = start_client(build, out, "spurts", init_ini(port, rate, 21), server.phonebook(),
                             card(plugin, None, heard))
    # Released 110 to 120 mixer cycles after the last frame; silence cycles of 160 frames.
    release = 120 * 160.0 / rate + 0.2
    aging = 11 * 160.0 / rate
    rng = random.Random(9)
    levels = []
    for s in range(spurts):
        spurt = []
        for f in range(frames):
            level = 3000 + 50 * (s * frames + f)
            spurt.append(level)
            server.voice_to(port, struct.pack("<h", level) * BLOCK, 21)
            time.sleep(0.02)
        levels.append(spurt)
        time.sleep(release + rng.uniform(0, aging))
    time.sleep(0.3)
    client.stop("exit\n")
    played = set(np.unique(np.fromfile(heard, dtype="<i2")).tolist())
    clipped = sum(1 for spurt in levels if any(level not in played for level in spurt))
    lost = sum(1 for spurt in levels for level in spurt if level not in played)
    print("word starts      %d of %d spurts after a slot release lost frames (%.0f %%), %d frames lost,"
          " %d kHz playback" % (clipped, spurts, 100.0 * clipped / spurts, lost, rate // 1000))


def tone_file(path, seconds=2):
    t = np.arange(int(seconds * RATE))
    (8000 * np.sin(t * 0.2)).astype("<i2").tofile(path)


def pause_leak(build, plugin, out, pause_ms):
    """Own blocks that left between the end of reception and the pause."""
    server, port = Server(), free_port()
    where = os.path.join(out, "pause-%d" % pause_ms)
    os.makedirs(where)
    tone = os.path.join(where, "tone.raw")
    tone_file(tone)
    client, _ = start_client(build, where, "client", init_ini(port, pause="%d;" % pause_ms),
                             server.phonebook(), card(plugin, tone, None, loop=True))
    client.send("\n")  # push to talk, held
    client.wait_for("^PRD$")
    server.receive(0.5)
    for _ in range(25):
        server.voice_to(port, bytes([0x55]) * BLOCK, 22)
        last = time.monotonic()
        time.sleep(0.02)
    arrivals = [t for t, d in server.receive(3.0) if len(d) > 4 and t > last]
    client.stop("exit\n")
    # Own voice resumes for good after the last break of 100 ms or more;
    # whatever came before that break leaked.
    breaks = [i for i in range(1, len(arrivals)) if arrivals[i] - arrivals[i - 1] >= 0.1]
    leaked = breaks[-1] if breaks else 0
    resumed = arrivals[leaked] - last if arrivals else float("nan")
    return leaked, resumed


def speech(out):
    said = os.path.join(out, "speech.wav")
    talk = os.path.join(out, "talk.wav")
    demo.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", said, demo.SENTENCE])
    demo.run(["sox", said, "-r", str(RATE), "-c", "1", "-b", "16", talk, "pad", "1.5", "1"])
    return talk


def vox(build, plugin, out, talk, hang):
    """Key-ups and blocks of the spoken span that were not sent."""
    server, port = Server(), free_port()
    where = os.path.join(out, "vox-%d" % hang)
    os.makedirs(where)
    samples = demo.read_wav(talk).astype("<i2")
    client, _ = start_client(build, where, "client", init_ini(port, fmt=21, vox="1;%d;%d;" % (VOX_THRESHOLD, hang)),
                             server.phonebook(), card(plugin, talk, None))
    got = server.receive(len(samples) / RATE + 1.5)
    client.stop("exit\n")
    # Each datagram carries 320 samples of the sentence unchanged; find where.
    # (A capture overrun on a busy machine shifts the blocks against the file.)
    covered = np.zeros(len(samples), dtype=bool)
    starts = {}
    for i in range(len(samples) - BLOCK + 1):
        starts.setdefault(samples[i:i + 8].tobytes(), []).append(i)
    for _, d in got:
        if len(d) != 4 + 2 * BLOCK or not any(d[4:]):
            continue
        for at in starts.get(d[4:20], ()):
            if samples[at:at + BLOCK].tobytes() == d[4:]:
                covered[at:at + BLOCK] = True
                break
    blocks = range(len(samples) // BLOCK)
    loud = [b for b in blocks if np.abs(samples[b * BLOCK:(b + 1) * BLOCK].astype(int)).max() >= VOX_THRESHOLD]
    span = [b for b in range(loud[0], loud[-1] + 1) if samples[b * BLOCK:(b + 1) * BLOCK].any()]
    missing = sum(1 for b in span if covered[b * BLOCK:(b + 1) * BLOCK].mean() < 0.5)
    keyups = sum(1 for line in client.lines if line == "PRD")
    return keyups, missing, len(span)


def relay_phonebook(relay):
    """The phonebook entry that puts a client on channel KANAL of `relay` (started with --base-port 0)."""
    base = int(re.search(r"ports (\d+)-", relay.wait_for("pttrelay ready")).group(1))
    return "127.0.0.1:%d:%s=Relay\n" % (base, PHONE)


def talk_over_relay(build, plugin, where, talk, out_rate, fmt=26, relay_args=(), listener_lines=(),
                    playback_fields=""):
    """The sentence `talk` from a talker (format `fmt`: init.ini line 4 without its last ';',
    e.g. 26 or "28;16") over pttrelay (with `relay_args`) to a
    listener playing at `out_rate`; `listener_lines` are extra init.ini lines 5 on of the
    listener, `playback_fields` extra fields at the end of its line 2. Returns (what the listener played at 16 kHz, the talker's time 0 in it [samples],
    relay, talker, listener), the processes stopped."""
    heard = os.path.join(where, "heard.wav")
    relay = demo.Process("pttrelay", [os.path.join(build, "relay", "pttrelay"), "--base-port", "0",
                                      "--channels", str(KANAL + 1)] + list(relay_args), where)
    phonebook = relay_phonebook(relay)
    listener_init = "\nhw:1,0;%d;1;%s\n%d;\n%s;\n" % (out_rate, playback_fields, free_port(), fmt) + \
        "".join(listener_lines)
    listener, _ = start_client(build, where, "listener", listener_init, phonebook,
                               demo.alsa_config(plugin, None, heard))
    talker, _ = start_client(build, where, "talker", "\n\n%d;\n%s;\n" % (free_port(), fmt), phonebook,
                             demo.alsa_config(plugin, talk, None))
    listener.wait_for("Count 2")
    talker.send("\n")
    talker.wait_for("^PRD$")
    time.sleep(len(demo.read_wav(talk)) / RATE)
    talker.send("\n")
    time.sleep(0.5)
    talker.stop("exit\n")
    listener.stop("exit\n")
    relay.stop()
    start_in, start_out = demo.device_start(talker, "capture"), demo.device_start(listener, "playback")
    with wave.open(heard, "rb") as f:
        got = np.frombuffer(f.readframes(f.getnframes()), dtype="<i2").astype(float)
    offset = int(round((start_in - start_out) * RATE))
    return speech_metrics.resample(got, out_rate), offset, relay, talker, listener


def mouth_to_ear(build, plugin, out, talk, out_rate):
    """Window delays [ms] from microphone to loudspeaker over the relay."""
    where = os.path.join(out, "delay-%d" % out_rate)
    os.makedirs(where)
    got, offset, _, talker, listener = talk_over_relay(build, plugin, where, talk, out_rate)
    said = demo.read_wav(talk)
    heard_speech = speech_metrics.analyse(speech_metrics.band_limit(said, 3800), got, offset + int(0.1 * RATE))
    windows = [(start / RATE, (d - offset) * 1000.0 / RATE, sim) for start, d, sim in heard_speech.windows]
    with open(os.path.join(where, "delays.txt"), "w") as f:
        f.write("".join("%.2f s  %.2f ms  similarity %.3f\n" % window for window in windows))
        f.write("".join("%s: %s\n" % (p.name, line) for p in (talker, listener) for line in p.errors))
    return [delay for _, delay, _ in windows], heard_speech


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release"))
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "out", "speech-quality"))
    plugin = os.path.join(build, "tools", "vsound", "libasound_module_pcm_vsound.so")
    subprocess.run(["rm", "-rf", out], check=True)
    os.makedirs(out)
    sections = sys.argv[3].split(",") if len(sys.argv) > 3 else ["words", "pause", "vox", "delay"]
    print("speech quality of %s (files in %s)" % (os.path.join(build, "pttclient"), out))

    if "words" in sections:
        word_starts(build, plugin, out)
    for pause in (300, 500, 700) if "pause" in sections else ():
        leaked, resumed = pause_leak(build, plugin, out, pause)
        print("pause leak       pause %d ms: %d own blocks left before the pause; own voice for good"
              " %.0f ms after the last received packet" % (pause, leaked, resumed * 1000))
    talk = speech(out)
    for hang in (0, 600) if "vox" in sections else ():
        keyups, missing, spoken = vox(build, plugin, out, talk, hang)
        print("VOX              hang %d ms: %d key-ups, %d of %d blocks of the spoken span not sent"
              % (hang, keyups, missing, spoken))
    for rate in (16000, 44100, 48000) if "delay" in sections else ():
        delays, heard_speech = mouth_to_ear(build, plugin, out, talk, rate)
        if delays:
            print("mouth-to-ear     %.1f kHz playback: min %.1f, median %.1f, max %.1f ms over %d windows"
                  " (max - min %.1f ms)" % (rate / 1000.0, min(delays), float(np.median(delays)), max(delays),
                                            len(delays), max(delays) - min(delays)))
        else:
            print("mouth-to-ear     %.1f kHz playback: not measured" % (rate / 1000.0))
        print("heard speech     %.1f kHz playback: %s" % (rate / 1000.0, speech_metrics.summary(heard_speech)))


if __name__ == "__main__":
    main()
