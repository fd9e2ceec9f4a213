#!/usr/bin/python3
"""Mouth-to-ear delay between the talk page and a pttclient, both ways, through the relay.

The source is a train of tone bursts (1 kHz, 150 ms, one every 1.2 s after 3 s of
silence); each burst's onset is timed where it enters and where it leaves, on the
wall clock both the browser and this script read:
- browser -> client: headless chromium's fake microphone plays the bursts while the
  page holds the button; the onset is timed as the page's capture worklet hands the
  frame to the page (less the samples after the onset in that frame); a pttclient on
  the virtual sound card plays what it hears, and the onset in its playback file is
  timed on the device's clock (its origin, printed by the card, plus the position);
- client -> browser: a pttclient on the virtual card captures the bursts (its
  capture file, timed the same way) and talks; the onset is timed as the page's
  playout worklet hands the rendered block to the page. The browser's own output
  latency beyond the worklet (AudioContext outputLatency) is printed, not added.
Each burst that arrives gives one figure; median, quartiles and extremes over RUNS
runs of each direction. Usage: bench/web_mouth_to_ear.py [BUILD_DIR [RUNS]]
(a build without sanitizers with pttclient, pttrelay and the vsound plugin;
default build/release, which scripts/demo.sh makes).
"""
import os
import shutil
import sys
import tempfile
import time
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from demo import CHROMIUM, DevTools, Process, alsa_config, device_start  # noqa: E402

RATE = 16000
LEAD, EVERY, BURST, COUNT = 3.0, 1.2, 0.15, 6
THRESHOLD = 0.1  # of full scale: an onset
QUIET = 0.3      # [s] of silence before an onset
CHANNEL = 9

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
client_bin = os.path.join(build, "pttclient")
relay_bin = os.path.join(build, "relay", "pttrelay")
plugin = os.path.join(build, "tools", "vsound", "libasound_module_pcm_vsound.so")


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())


def bursts():
    x = np.zeros(int((LEAD + COUNT * EVERY + 1.0) * RATE))
    t = np.arange(int(BURST * RATE)) / RATE
    ramp = np.minimum(1.0, np.minimum(t, BURST - t) / 0.005)
    for k in range(COUNT):
        at = int((LEAD + k * EVERY) * RATE)
        x[at:at + len(t)] = 0.5 * np.sin(2 * np.pi * 1000 * t) * ramp
    return x


def onsets(samples, threshold):
    """Sample positions where the signal exceeds `threshold` after QUIET seconds below it."""
    loud = np.flatnonzero(np.abs(samples) > threshold)
    found, last = [], -10 * RATE
    for i in loud:
        if i - last > QUIET * RATE:
            found.append(int(i))
        last = i
    return found


def read_wav(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float) / 32768
        return data.reshape(-1, w.getnchannels())[:, 0], w.getframerate()


def wall_offset():
    """Wall clock minus CLOCK_MONOTONIC [s]."""
    return time.time() - time.monotonic()


# In the page: times [ms, wall clock] of onsets in what a worklet hands over.
WATCH = """(() => { const node = ptt.%s; const times = []; let quiet = 1e9;
node.port.addEventListener('message', e => {
  const now = performance.timeOrigin + performance.now(); const f = e.data;
  if (!(f instanceof Float32Array)) return;
  for (let i = 0; i < f.length; i++) {
    if (Math.abs(f[i]) > %f) { if (quiet > %d) times.push(now + %s); quiet = 0; } else quiet++;
  }
}); window.%s = times; return 'watching'; })()"""


def evaluate(browser, expression):
    answer = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                               "awaitPromise": True})
    return answer["result"].get("value")


def wait_page(browser, expression, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        if evaluate(browser, expression):
            return True
        time.sleep(0.1)
    return False


def open_page(profile, microphone, url):
    browser = DevTools(profile, ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                                 "--use-file-for-fake-audio-capture=%s%%noloop" % microphone,
                                 "--autoplay-policy=no-user-gesture-required", "--window-size=390,844"])
    target = browser.call("Target.createTarget", {"url": url})["targetId"]
    browser.session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    ready = ("ptt.open && ptt.encoder !== null && ptt.encoder.state === 'configured' && "
             "ptt.capture !== null && ptt.playout !== null")
    if not wait_page(browser, ready):
        raise RuntimeError("the talk page did not get ready")
    return browser


def client(directory, base, capture, playback, fmt):
    os.makedirs(directory)
    with open(os.path.join(directory, "asound.conf"), "w") as f:
        f.write(alsa_config(plugin, capture, playback))
    with open(os.path.join(directory, "init.ini"), "w") as f:
        f.write("hw:1,0;%d;1;\nhw:1,0;%d;1;\n0;\n%d;\n" % (RATE, RATE, fmt))
    with open(os.path.join(directory, "phonebook.txt"), "w") as f:
        f.write("127.0.0.1:%d:1000001=relay\n" % base)
    return Process(os.path.basename(directory), [client_bin], directory,
                   dict(os.environ, ALSA_CONFIG_PATH=os.path.join(directory, "asound.conf")))


def relay(directory):
    r = Process("pttrelay", [relay_bin, "--base-port", "0", "--channels", "16", "--http", "127.0.0.1:0"],
                directory)
    ready = r.wait_for("pttrelay ready")
    base = int(ready.split("ports ")[1].split("-")[0])
    return r, base, r.wait_for("pttrelay http: ").split()[-1]


def pair(sources, heard, limit=1.0):
    """Delay [ms] from each source onset to the first heard onset within `limit` seconds."""
    delays = []
    for s in sources:
        later = [h for h in heard if 0 <= h - s < limit * 1000]
        if later:
            delays.append(later[0] - s)
    return delays


def browser_to_client(work, source):
    r, base, page = relay(work)
    listener = client(os.path.join(work, "listener"), base, None, os.path.join(work, "heard.wav"), 28)
    browser = None
    try:
        listener.wait_for("START IN")
        browser = open_page(os.path.join(work, "profile"), source, page + "talk?channel=%d" % CHANNEL)
        listener.wait_for("Count 2")
        evaluate(browser, WATCH % ("capture", THRESHOLD, QUIET * RATE, "-(f.length - i) / 16", "said"))
        evaluate(browser, "(press(true), 1)")
        time.sleep(LEAD + COUNT * EVERY + 0.5)
        evaluate(browser, "(press(false), 1)")
        time.sleep(1.0)
        said = evaluate(browser, "said") or []
    finally:
        if browser:
            browser.close()
        listener.stop("exit\n")
        r.stop()
    start = device_start(listener, "playback")
    heard, rate = read_wav(os.path.join(work, "heard.wav"))
    heard_at = [(start + wall_offset() + i / rate) * 1000 for i in onsets(heard, THRESHOLD)]
    return pair(said, heard_at)


def client_to_browser(work, source, silence, fmt):
    r, base, page = relay(work)
    talker = client(os.path.join(work, "talker"), base, source, None, fmt)
    browser = None
    try:
        talker.wait_for("START IN")
        browser = open_page(os.path.join(work, "profile"), silence, page + "talk?channel=%d" % CHANNEL)
        wait_page(browser, "document.getElementById('members').textContent === 'members: 2'")
        evaluate(browser, "(ptt.heard = null, ptt.playout.port.postMessage('record'), 1)")
        evaluate(browser, WATCH % ("playout", THRESHOLD, QUIET * RATE, "i / 16", "heard"))
        latency = evaluate(browser, "Math.round(1000 * (ptt.ctx.baseLatency + (ptt.ctx.outputLatency || 0)))")
        talker.send("\n")  # push to talk
        start = device_start(talker, "capture")
        while start is None:
            time.sleep(0.05)
            start = device_start(talker, "capture")
        end = start + LEAD + COUNT * EVERY + 1.5
        time.sleep(max(0.0, end - time.monotonic()))
        talker.send("\n")
        heard = evaluate(browser, "heard") or []
    finally:
        if browser:
            browser.close()
        talker.stop("exit\n")
        r.stop()
    said = [(start + wall_offset() + i / RATE) * 1000 for i in onsets(bursts(), THRESHOLD)]
    return pair(said, heard), latency


def describe(delays):
    if not delays:
        return "no burst arrived"
    q = np.percentile(delays, [0, 25, 50, 75, 100])
    return ("median %.0f ms, quartiles %.0f-%.0f ms, range %.0f-%.0f ms (%d bursts)"
            % (q[2], q[1], q[3], q[0], q[4], len(delays)))


def main():
    for program in (client_bin, relay_bin, plugin, CHROMIUM):
        if not os.access(program, os.R_OK):
            sys.exit("no %s (build pttclient, pttrelay and vsound_plugin; apt-get install chromium)" % program)
    work = tempfile.mkdtemp(prefix="web-m2e-")
    try:
        source, silence = os.path.join(work, "bursts.wav"), os.path.join(work, "silence.wav")
        write_wav(source, bursts())
        write_wav(silence, np.zeros(RATE * 30))
        up, latencies = [], []
        down = {28: [], 26: []}
        for run in range(runs):
            d = os.path.join(work, "up%d" % run)
            os.makedirs(d)
            up += browser_to_client(d, source)
            for fmt in down:
                d = os.path.join(work, "down%d-%d" % (fmt, run))
                os.makedirs(d)
                delays, latency = client_to_browser(d, source, silence, fmt)
                down[fmt] += delays
                latencies.append(latency)
        print("browser -> client (Opus, 16 kHz playback): %s" % describe(up))
        print("client (Opus) -> browser:                  %s" % describe(down[28]))
        print("client (G.711, transcoded) -> browser:     %s" % describe(down[26]))
        print("browser's own output latency beyond the worklet (not included): %s ms"
              % sorted(set(latencies)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
