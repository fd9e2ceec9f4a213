#!/usr/bin/python3
"""Whole-process CPU and wake-ups of the client on virtual sound cards against the relay.

Usage: wakeups.py BUILD_DIR OUT_DIR [--seconds S] [--hogs N] [--unprivileged]
                  [--buffer-ms MS] [--client PATH] [--case NAME ...]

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
counts the overruns and underruns its virtual devices report. --hogs starts N busy loops at
normal priority for the run; --unprivileged runs the clients as user nobody,
which may not have real-time scheduling; --buffer-ms writes the device buffer
fields of init.ini lines 1 and 2.
"""
import argparse
import os
import re
import shutil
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


def run_case(args, name, out):
    rate, channels, role = CASES[name]
    build = os.path.abspath(args.build)
    client = os.path.abspath(args.client) if args.client else os.path.join(build, "pttclient")
    relay_bin = os.path.join(build, "tools", "relay", "pttrelay")
    plugin = os.path.join(build, "tools", "vsound", "libasound_module_pcm_vsound.so")
    case_dir = os.path.join(out, name)
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    os.chmod(case_dir, 0o777)  # the recording, for clients run as nobody
    speech = os.path.join(case_dir, "speech.raw")
    # A steady tone keeps VOX-free talk going for any window; what is heard is not judged here.
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed", speech,
                    "synth", "4", "sine", "440", "vol", "0.3"], check=True)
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
    # The capture file loops: the talk lasts the whole window.
    for d in (measured_dir, other_dir):
        conf = os.path.join(d, "asound.conf")
        if os.path.exists(conf):
            with open(conf) as f:
                text = f.read().replace("  verbose true", "  verbose true\n  loop true")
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
    talker = measured if role == "talk" else other
    if talker is not None:
        other.wait_for("START OUT", 60)
        measured.wait_for("Count 2", 60)
        talker.send("\n")
        talker.wait_for("^PRD$")
    time.sleep(2.0)
    pid = measured.p.pid
    xruns_before = [xruns(measured, s) for s in ("capture", "playback")]
    s0, c0, t0 = switches(pid), cpu_ticks(pid), time.monotonic()
    time.sleep(args.seconds)
    s1, c1, t1 = switches(pid), cpu_ticks(pid), time.monotonic()
    xrun_count = [xruns(measured, s) - b for s, b in zip(("capture", "playback"), xruns_before)]
    window = t1 - t0
    per_thread = sorted(((s1[t] - s0.get(t, 0)) / window for t in s1), reverse=True)
    rt_lines = [l for l in measured.lines if "real-time" in l]
    for p in (measured, other):
        if p is not None:
            p.stop("exit\n")
    relay.stop()
    return {
        "case": os.path.basename(case_dir),
        "wakeups": sum(per_thread),
        "threads": " ".join("%.0f" % w for w in per_thread),
        "cpu": 100.0 * (c1 - c0) / CLK_TCK / window,
        "overruns": xrun_count[0] * 60.0 / window,
        "underruns": xrun_count[1] * 60.0 / window,
        "rt": "refused" if rt_lines else "-",
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--hogs", type=int, default=0)
    parser.add_argument("--unprivileged", action="store_true")
    parser.add_argument("--buffer-ms", type=int, default=0)
    parser.add_argument("--client", help="the client to measure instead of BUILD_DIR/pttclient")
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    os.chmod(out, 0o755)
    hogs = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(args.hogs)]
    try:
        print("case       wake-ups/s   CPU %%  over/min  under/min  real-time  per thread  (window %.0f s, %d hogs)"
              % (args.seconds, args.hogs))
        for name in args.case or list(CASES):
            r = run_case(args, name, out)
            print("%-10s %10.1f %7.2f %9.1f %10.1f  %-9s  %s" % (
                r["case"], r["wakeups"], r["cpu"], r["overruns"], r["underruns"], r["rt"], r["threads"]),
                  flush=True)
    finally:
        for h in hogs:
            h.kill()
            h.wait()


if __name__ == "__main__":
    main()
