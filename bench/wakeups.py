#!/usr/bin/python3
"""Whole-process CPU and wake-ups of the client on virtual sound cards against the relay.

Usage: wakeups.py BUILD_DIR OUT_DIR [--seconds S] [--hogs N] [--unprivileged]
                  [--buffer-ms MS] [--client PATH] [--case NAME ...] [--pause-listener MS]
                  [--rt-network | --rt-receive]
       wakeups.py --self-test

Cases (the client measured is named first):
  idle16    a 16 kHz mono client alone on its channel
  idle48    a 48 kHz stereo client alone on its channel
  talk16    a 16 kHz mono talker, a 16 kHz listener beside it
  talk48    a 48 kHz stereo talker, a 16 kHz listener beside it
  listen16  a 16 kHz mono listener to a 16 kHz talker
  listen44  a 44.1 kHz stereo listener to a 16 kHz talker
  listen48  a 48 kHz stereo listener to a 16 kHz talker

Over a window of S seconds (after two seconds of settling) it reads from /proc the
measured client's voluntary and involuntary context switches summed over its
threads (wake-ups per second) and utime + stime (per cent of one core), and
counts the overruns of the talker's capture and the underruns of the listener's
playback (of the measured client's devices when idle) as the virtual devices
report them; the xruns of the two devices that only run alongside (the
talker's playback, the listener's capture) are counted apart. Real-time says
whether each client (measured/other) was granted real-time scheduling.
--hogs starts N busy loops at normal priority for the run; --unprivileged runs the clients as user nobody,
which may not have real-time scheduling; --buffer-ms writes the device buffer
fields of init.ini lines 1 and 2.

In the talk and listen cases the talker's microphone loops a 440 Hz tone (4 s, a
whole number of cycles, so the loop has no seam) and the listener's recording
over the same window is searched for gaps (see find_gaps): runs of 10 ms or more
where the tone is missing. The window is cut from the recording by the virtual
card's clock file, so start-up and stop are not in it. --pause-listener stops
the listener (SIGSTOP) for MS milliseconds in the middle of the window, a fault
the analysis must find; --self-test checks the gap finder on synthetic tones.
--rt-network (a diagnosis, as root) puts the relay and the clients' receive
threads at the audio threads' real-time priority too, --rt-receive only the
clients' receive threads.
"""
import argparse
import array
import cmath
import math
import operator
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from demo import Process, alsa_config  # noqa: E402

RATE = 16000
CASES = {
    # name: (measured rate, channels, role)
    "idle16": (16000, 1, "idle"),
    "idle48": (48000, 2, "idle"),
    "talk16": (16000, 1, "talk"),
    "talk48": (48000, 2, "talk"),
    "listen16": (16000, 1, "listen"),
    "listen44": (44100, 2, "listen"),
    "listen48": (48000, 2, "listen"),
}
CLK_TCK = os.sysconf("SC_CLK_TCK")
TONE = 440          # [Hz] the talker's tone
TONE_SECONDS = 4    # 4 s of 440 Hz: 1,760 whole cycles, the looped file has no seam
GAP_MS = 10         # a missing tone this long or longer is a gap


def switches(pid):
    """Context switches per thread id, voluntary and involuntary summed."""
    counts = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        counts[tid] = counts.get(tid, 0) + int(line.split()[1])
        except OSError:
            pass
    return counts


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def tone(rate):
    """TONE_SECONDS of the tone at 0.3 of full scale."""
    return [round(9830 * math.sin(2 * math.pi * TONE * n / rate)) for n in range(rate * TONE_SECONDS)]


def tone_blocks(samples, rate, block):
    """Per block of `block` samples, the tone's in-phase and quadrature sums
    against a reference on the absolute sample index: a steady tone gives the
    same phase in every block, lost or inserted samples shift it."""
    period = rate // math.gcd(rate, TONE)  # samples in a whole number of tone cycles
    w = 2 * math.pi * TONE / rate
    cos = [math.cos(w * n) for n in range(period + block)]
    sin = [math.sin(w * n) for n in range(period + block)]
    out = []
    for start in range(0, len(samples) - block + 1, block):
        x = samples[start:start + block]
        k = start % period
        out.append(complex(sum(map(operator.mul, x, cos[k:k + block])),
                           -sum(map(operator.mul, x, sin[k:k + block]))))
    return out


def find_gaps(samples, rate):
    """Gaps, dips and phase jumps of a steady 440 Hz tone (mono samples).

    The tone is demodulated in 1 ms blocks; a window of 5 blocks centred on each
    block gives its level and phase. The steady level is the median window
    level. A block whose level is below half of it has lost the tone; a run of
    such blocks of GAP_MS or more is a gap (the half-level crossing of a centred
    window puts the run's length at the silence's length), a shorter run a dip.
    Where the level holds, the phase of windows 5 ms apart must agree; a
    difference of more than 0.5 rad (a 2-sample shift at 16 kHz) is a jump:
    samples lost or inserted without silence (a capture overrun, a dropped
    block). Jumps of a whole number of tone cycles are invisible to it.
    """
    block = rate // 1000
    blocks = tone_blocks(samples, rate, block)
    half = 2
    windows = [sum(blocks[i - half:i + half + 1]) for i in range(half, len(blocks) - half)]
    scale = 2.0 / ((2 * half + 1) * block)
    levels = [abs(c) * scale for c in windows]
    if not levels:
        return {"level": 0.0, "gaps": [], "dips": 0, "jumps": 0}
    steady = sorted(levels)[len(levels) // 2]
    gaps, dips, run = [], 0, 0
    for level in levels + [steady]:
        if level < 0.5 * steady:
            run += 1
            continue
        if run >= GAP_MS:
            gaps.append(run)
        elif run:
            dips += 1
        run = 0
    jumps, jumping = 0, False
    span = 2 * half + 1
    for i in range(len(windows) - span):
        a, b = windows[i], windows[i + span]
        held = levels[i] > 0.8 * steady and levels[i + span] > 0.8 * steady
        jump = held and abs(cmath.phase(b / a)) > 0.5
        if jump and not jumping:
            jumps += 1
        jumping = jump
    return {"level": steady, "gaps": gaps, "dips": dips, "jumps": jumps}


def read_clock(path):
    """The recording's runs: (CLOCK_MONOTONIC ns, first frame) per start of the stream."""
    with open(path) as f:
        return [tuple(int(v) for v in line.split()) for line in f if line.strip()]


def frame_at(runs, ns, rate):
    """The recording's frame played at `ns`."""
    start_ns, frame = runs[0]
    for r in runs:
        if r[0] <= ns:
            start_ns, frame = r
    return frame + (ns - start_ns) * rate // 1_000_000_000


def heard_window(path, clock, rate, channels, t0_ns, t1_ns):
    """The first channel of the recording between two CLOCK_MONOTONIC times."""
    runs = read_clock(clock)
    first, last = frame_at(runs, t0_ns, rate), frame_at(runs, t1_ns, rate)
    data = array.array("h")
    with open(path, "rb") as f:
        f.seek(first * channels * 2)
        data.frombytes(f.read((last - first) * channels * 2))
    return data[::channels], len(data) / channels / rate


def self_test():
    """The gap finder on synthetic 16 kHz tones: clean, looped, cut and shifted."""
    rate = 16000
    looped = tone(rate) * 3
    cut = looped[:]
    cut[60000:60000 + 480] = [0] * 480          # 30 ms of silence
    shifted = looped[:70000] + looped[70000 + 7 * 16:]   # 7 ms lost without silence
    cases = [("clean, looped 3 times", looped, 0, 0),
             ("one 30 ms cut", cut, 1, None),
             ("7 ms lost", shifted, 0, 1)]
    ok = True
    for name, samples, want_gaps, want_jumps in cases:
        r = find_gaps(array.array("h", samples), rate)
        good = len(r["gaps"]) == want_gaps and (want_jumps is None or r["jumps"] == want_jumps)
        if name == "one 30 ms cut":
            good = good and abs(r["gaps"][0] - 30) <= 2
        print("%-24s gaps %s dips %d jumps %d  %s" % (name, r["gaps"], r["dips"], r["jumps"],
                                                    "ok" if good else "WRONG"))
        ok = ok and good
    return ok


def write_client(directory, plugin, rate, channels, port, capture, playback, buffer_ms):
    os.makedirs(directory)
    os.chmod(directory, 0o777)
    with open(os.path.join(directory, "asound.conf"), "w") as f:
        f.write(alsa_config(plugin, capture, playback))
    tail = "%d;" % buffer_ms if buffer_ms else ""
    with open(os.path.join(directory, "init.ini"), "w") as f:
        f.write("hw:1,0;%d;%d;%s\nhw:1,0;%d;%d;0;0;%s\n%d;\n" %
                (rate, channels, tail, rate, channels, tail, port))


def start_client(name, client, directory, unprivileged):
    env = dict(os.environ, ALSA_CONFIG_PATH=os.path.join(directory, "asound.conf"))
    cmd = [client]
    if unprivileged:
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] + cmd
    return Process(name, cmd, directory, env)


def xruns(process, stream):
    return sum(1 for line in process.errors if re.search(r" %s xrun at " % stream, line))


def write_tone(path, rate, channels):
    """The talker's looped capture file, the same tone on every channel."""
    with open(path, "wb") as f:
        array.array("h", [v for v in tone(rate) for _ in range(channels)]).tofile(f)


def run_case(args, name, out):
    rate, channels, role = CASES[name]
    build = os.path.abspath(args.build)
    client = os.path.abspath(args.client) if args.client else os.path.join(build, "pttclient")
    relay_bin = os.path.join(build, "relay", "pttrelay")
    plugin = os.path.join(build, "tools", "vsound", "libasound_module_pcm_vsound.so")
    case_dir = os.path.join(out, name)
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    os.chmod(case_dir, 0o777)  # the recording, for clients run as nobody
    speech = os.path.join(case_dir, "speech.raw")
    # The talker's rate and channels: the measured client's when it talks, else 16 kHz mono.
    write_tone(speech, *((rate, channels) if role == "talk" else (RATE, 1)))
    heard = os.path.join(case_dir, "heard.raw")
    measured_dir = os.path.join(case_dir, "measured")
    other_dir = os.path.join(case_dir, "other")
    if role == "talk":
        write_client(measured_dir, plugin, rate, channels, 6927, speech, None, args.buffer_ms)
        write_client(other_dir, plugin, RATE, 1, 6928, None, heard, args.buffer_ms)
    elif role == "listen":
        write_client(measured_dir, plugin, rate, channels, 6928, None, heard, args.buffer_ms)
        write_client(other_dir, plugin, RATE, 1, 6927, speech, None, args.buffer_ms)
    else:
        write_client(measured_dir, plugin, rate, channels, 6927, None, None, args.buffer_ms)
    # The capture file loops: the talk lasts the whole window. The listener's
    # card tells when each run of its recording began.
    for d in (measured_dir, other_dir):
        conf = os.path.join(d, "asound.conf")
        if os.path.exists(conf):
            with open(conf) as f:
                text = f.read()
            extra = "  loop true"
            if heard in text:
                extra += '\n  clock_file "%s"' % os.path.join(case_dir, "heard.clock")
            text = text.replace("  verbose true", "  verbose true\n" + extra)
            with open(conf, "w") as f:
                f.write(text)

    started = []
    try:
        return measure(args, role, relay_bin, client, case_dir, measured_dir, other_dir, started)
    finally:
        for p in started:
            if p.p.poll() is None:
                p.p.kill()
                p.p.wait()


def network_real_time(relay, clients):
    """The network half of the audio path at the audio threads' priority: every
    thread of the relay (unless None) and each client's receive thread (its
    first thread after the main one)."""
    fifo = os.sched_param(10)
    for tid in os.listdir("/proc/%d/task" % relay.p.pid) if relay is not None else []:
        os.sched_setscheduler(int(tid), os.SCHED_FIFO, fifo)
    for p in clients:
        tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % p.p.pid))
        os.sched_setscheduler(tids[1], os.SCHED_FIFO, fifo)


def measure(args, role, relay_bin, client, case_dir, measured_dir, other_dir, started):
    relay = Process("pttrelay", [relay_bin], case_dir)
    started.append(relay)
    relay.wait_for("pttrelay ready")
    measured = start_client("measured", client, measured_dir, args.unprivileged)
    started.append(measured)
    other = start_client("other", client, other_dir, args.unprivileged) if role != "idle" else None
    if other is not None:
        started.append(other)
    measured.wait_for("START OUT", 60)
    if args.rt_network or args.rt_receive:
        network_real_time(relay if args.rt_network else None, [p for p in (measured, other) if p is not None])
    talker = measured if role == "talk" else other
    if talker is not None:
        other.wait_for("START OUT", 60)
        measured.wait_for("Count 2", 60)
        talker.send("\n")
        talker.wait_for("^PRD$")
    time.sleep(2.0)
    pid = measured.p.pid
    listener = {"talk": other, "listen": measured}.get(role)
    clients = [p for p in (measured, other) if p is not None]
    # The devices on the audio path (the talker's capture, the listener's
    # playback) and the two that only run alongside (silence in, silence out).
    devices = [(talker or measured, "capture"), (listener or measured, "playback")]
    if talker is not None:
        devices += [(talker, "playback"), (listener, "capture")]
    xruns_before = [xruns(p, s) for p, s in devices]
    s0, c0, t0 = switches(pid), cpu_ticks(pid), time.monotonic_ns()
    if args.pause_listener and listener is not None:
        time.sleep(args.seconds / 2)
        os.kill(listener.p.pid, signal.SIGSTOP)
        time.sleep(args.pause_listener / 1000.0)
        os.kill(listener.p.pid, signal.SIGCONT)
        time.sleep(max(0.0, args.seconds / 2 - args.pause_listener / 1000.0))
    else:
        time.sleep(args.seconds)
    s1, c1, t1 = switches(pid), cpu_ticks(pid), time.monotonic_ns()
    xrun_count = [xruns(p, s) - b for (p, s), b in zip(devices, xruns_before)]
    window = (t1 - t0) / 1e9
    per_thread = sorted(((s1[t] - s0.get(t, 0)) / window for t in s1), reverse=True)
    rt = "/".join("refused" if any("real-time scheduling not granted" in l for l in p.lines) else "granted"
                  for p in clients)
    for p in clients:
        p.stop("exit\n")
    relay.stop()
    for p in started:
        with open(os.path.join(case_dir, p.name + ".log"), "w") as f:
            f.write("\n".join(p.lines + p.errors) + "\n")
    result = {
        "case": os.path.basename(case_dir),
        "wakeups": sum(per_thread),
        "threads": " ".join("%.0f" % w for w in per_thread),
        "cpu": 100.0 * (c1 - c0) / CLK_TCK / window,
        "overruns": xrun_count[0] * 60.0 / window,
        "underruns": xrun_count[1] * 60.0 / window,
        "alongside": sum(xrun_count[2:]),
        "rt": rt,
        "gaps": "-",
    }
    if listener is not None:
        heard_rate, heard_channels = (RATE, 1) if role == "talk" else CASES[result["case"]][:2]
        samples, seconds = heard_window(os.path.join(case_dir, "heard.raw"), os.path.join(case_dir, "heard.clock"),
                                        heard_rate, heard_channels, t0, t1)
        g = find_gaps(samples, heard_rate)
        result["gaps"] = "%d xruns of the devices alongside, %d gaps %d ms (longest %d), %d dips, %d jumps, level %.0f, %.1f s heard" % (
            result["alongside"], len(g["gaps"]), sum(g["gaps"]), max(g["gaps"], default=0), g["dips"], g["jumps"], g["level"], seconds)
    return result


def main():
    parser = argparse.ArgumentParser()
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(0 if self_test() else 1)
    parser.add_argument("build")
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--hogs", type=int, default=0)
    parser.add_argument("--unprivileged", action="store_true")
    parser.add_argument("--buffer-ms", type=int, default=0)
    parser.add_argument("--client", help="the client to measure instead of BUILD_DIR/pttclient")
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    parser.add_argument("--rt-network", action="store_true",
                        help="also run the relay and the clients' receive threads at SCHED_FIFO 10")
    parser.add_argument("--rt-receive", action="store_true",
                        help="also run the clients' receive threads at SCHED_FIFO 10")
    parser.add_argument("--pause-listener", type=float, default=0.0, metavar="MS",
                        help="stop the listener for MS milliseconds in the middle of the window")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    os.chmod(out, 0o755)
    hogs = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(args.hogs)]
    try:
        print("case       wake-ups/s   CPU %%  over/min  under/min  real-time        per thread  (window %.0f s, %d hogs)"
              % (args.seconds, args.hogs))
        for name in args.case or list(CASES):
            r = run_case(args, name, out)
            print("%-10s %10.1f %7.2f %9.1f %10.1f  %-15s  %s" % (
                r["case"], r["wakeups"], r["cpu"], r["overruns"], r["underruns"], r["rt"], r["threads"]),
                  flush=True)
            print("           heard: %s" % r["gaps"], flush=True)
    finally:
        for h in hogs:
            h.kill()
            h.wait()


if __name__ == "__main__":
    main()
