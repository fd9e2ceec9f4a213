#!/usr/bin/python3
"""Demonstration: relay + talker + listener on virtual sound cards, with a report.

Usage: demo.py BUILD_DIR OUT_DIR [--out-rate 16000|44100|48000] [--buffer-ms MS]

The talker runs on the client's built-in defaults (no init.ini, no phonebook:
format WAV_8000_G711, relay at 127.0.0.1:16000, channel 9); the listener differs
only by its receive port. The talker's virtual microphone plays a sentence that
espeak-ng speaks; the listener's virtual loudspeaker records to heard.wav.
With /usr/bin/chromium the relay also serves its status page, and the page
during the talk is written to status-page.png; a headless chromium on the talk
page joins as a third member, its playout is measured as the listener's (and kept
in page-heard.wav), and its page during the talk is written to talk-page.png.
"""
import argparse
import base64
import json
import os
import re
import select
import shutil
import subprocess
import sys
import threading
import time
import wave

import numpy as np

import speech_metrics

RATE = 16000
SENTENCE = ("This is a push to talk demonstration. The first client speaks into its "
            "microphone, the relay carries the voice, and the second client plays it.")


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def read_wav(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
        return data.reshape(-1, w.getnchannels())[:, 0]


def alsa_config(plugin, capture, playback):
    lines = ['pcm_type.vsound { lib "%s" }' % plugin,
             'vsound_hw."1_0" {', "  type vsound", '  id "hw:1,0"', "  verbose true"]
    if capture:
        lines.append('  capture_file "%s"' % capture)
    if playback:
        lines.append('  playback_file "%s"' % playback)
    lines += ["}", "pcm.hw {", "  @args [ CARD DEV SUBDEV ]", "  @args.CARD { type string }",
              "  @args.DEV { type integer default 0 }", "  @args.SUBDEV { type integer default -1 }",
              "  type empty",
              '  slave.pcm { @func refer name { @func concat strings [ "vsound_hw." $CARD "_" $DEV ] } }',
              "}"]
    return "\n".join(lines) + "\n"


class Process:
    """A child whose standard output and error are collected line by line."""

    def __init__(self, name, cmd, cwd, env=None):
        self.name, self.lines, self.errors = name, [], []
        self.p = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        for stream, store in ((self.p.stdout, self.lines), (self.p.stderr, self.errors)):
            threading.Thread(target=self._collect, args=(stream, store), daemon=True).start()

    @staticmethod
    def _collect(stream, store):
        for line in stream:
            store.append(line.rstrip("\n"))

    def wait_for(self, pattern, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            for line in self.lines:
                if re.search(pattern, line):
                    return line
            time.sleep(0.02)
        raise RuntimeError("%s did not print %r; it printed:\n%s" % (self.name, pattern, "\n".join(self.lines)))

    def send(self, text):
        self.p.stdin.write(text)
        self.p.stdin.flush()

    def stop(self, text=None):
        if text is not None:
            self.send(text)
        else:
            self.p.terminate()
        self.p.wait(timeout=10)


CHROMIUM = "/usr/bin/chromium"


class DevTools:
    """Headless chromium driven over its DevTools pipe (descriptors 3 and 4, messages ended
    by a zero byte); it opens no port, and no name but 127.0.0.1 resolves for it."""

    def __init__(self, profile, extra=()):
        commands, self.answers = os.pipe(), os.pipe()
        # The browser's descriptors 3 and 4 are copies made in the child.
        self.p = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--hide-scrollbars",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             "--remote-debugging-pipe", "--user-data-dir=" + profile, *extra, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(3, 4),
            preexec_fn=lambda: (os.dup2(os.dup(commands[0]), 3), os.dup2(os.dup(self.answers[1]), 4)))
        os.close(commands[0])
        os.close(self.answers[1])
        self.out, self.buffer, self.id, self.session = commands[1], b"", 0, None

    def call(self, method, params=None, timeout=30.0):
        self.id += 1
        message = {"id": self.id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        end = time.time() + timeout
        while time.time() < end:
            while b"\0" in self.buffer:
                one, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(one)
                if answer.get("id") == self.id:
                    if "error" in answer:
                        raise RuntimeError("%s: %s" % (method, answer["error"]))
                    return answer["result"]
            if select.select([self.answers[0]], [], [], 0.5)[0]:
                chunk = os.read(self.answers[0], 1 << 20)
                if not chunk:
                    break
                self.buffer += chunk
        raise RuntimeError("the browser did not answer %s" % method)

    def close(self):
        self.p.terminate()
        self.p.wait(timeout=10)
        os.close(self.out)
        os.close(self.answers[0])


def screenshot(url, path, browser=None):
    """The relay's status page once it marks a talker, as a PNG; an error text or None.
    In a browser of its own, or in a new tab of `browser` (whose session it then takes)."""
    profile = os.path.join(os.path.dirname(path), "chromium-profile")
    own = browser is None
    try:
        if own:
            browser = DevTools(profile)
        target = browser.call("Target.createTarget", {"url": url})["targetId"]
        browser.session = browser.call("Target.attachToTarget",
                                       {"targetId": target, "flatten": True})["sessionId"]
        end = time.time() + 30
        while time.time() < end:
            marked = browser.call("Runtime.evaluate", {
                "expression": "document.querySelectorAll('tr.talking').length", "returnByValue": True})
            if marked["result"].get("value"):
                break
            time.sleep(0.1)
        else:
            return "the page marked no talker within 30 s"
        time.sleep(3)  # some seconds of the activity strip
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 760, "height": 230, "deviceScaleFactor": 1, "mobile": False})
        png = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))
        return None
    except (OSError, RuntimeError, ValueError, KeyError, subprocess.SubprocessError) as e:
        return str(e)
    finally:
        if own and browser:
            browser.close()
            shutil.rmtree(profile, ignore_errors=True)


class TalkPage:
    """The relay's talk page on channel 9 in a phone-sized headless chromium: a browser member
    that listens (its microphone is silence) and records what its playout worklet plays, with
    the wall-clock time each 128-sample block left the worklet."""

    READY = ("ptt.open && ptt.encoder !== null && ptt.encoder.state === 'configured' && "
             "ptt.capture !== null && ptt.playout !== null")
    RECORD = ("(ptt.heard = [], window.blockTimes = [], ptt.playout.port.addEventListener('message', "
              "() => blockTimes.push(performance.timeOrigin + performance.now())), "
              "ptt.playout.port.postMessage('record'), 1)")
    HEARD = ("(() => { const n = ptt.heard.reduce((a, b) => a + b.length, 0); "
             "const pcm = new Int16Array(n); let k = 0; "
             "for (const b of ptt.heard) for (const x of b) "
             "pcm[k++] = Math.max(-32768, Math.min(32767, Math.round(x * 32768))); "
             "const u = new Uint8Array(pcm.buffer); let s = ''; "
             "for (let i = 0; i < u.length; i += 8192) s += String.fromCharCode(...u.subarray(i, i + 8192)); "
             "return btoa(s); })()")

    def __init__(self, url, out):
        self.profile = os.path.join(out, "chromium-talk-profile")
        silence = os.path.join(out, "silence.wav")
        with wave.open(silence, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(bytes(2 * RATE * 60))
        self.browser = DevTools(self.profile, [
            "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
            "--use-file-for-fake-audio-capture=%s%%noloop" % silence,
            "--autoplay-policy=no-user-gesture-required", "--window-size=390,844"])
        try:
            target = self.browser.call("Target.createTarget", {"url": url})["targetId"]
            self.browser.session = self.browser.call("Target.attachToTarget",
                                                     {"targetId": target, "flatten": True})["sessionId"]
            if not self.wait(self.READY):
                raise RuntimeError("the talk page did not get ready within 30 s")
        except Exception:
            self.close()
            raise

    def evaluate(self, expression):
        return self.browser.call("Runtime.evaluate", {"expression": expression,
                                                      "returnByValue": True})["result"].get("value")

    def wait(self, expression, timeout=30.0):
        end = time.time() + timeout
        while time.time() < end:
            if self.evaluate(expression):
                return True
            time.sleep(0.1)
        return False

    def record(self):
        self.evaluate(self.RECORD)

    def screenshot(self, path):
        """The page once it shows a talker, as a PNG; an error text or None."""
        if not self.wait("document.getElementById('state').className === 'receiving'"):
            return "the talk page showed no talker within 30 s"
        self.browser.call("Emulation.setDeviceMetricsOverride",
                          {"width": 390, "height": 700, "deviceScaleFactor": 1, "mobile": True})
        time.sleep(1)  # the layout and the state settled
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.browser.call("Page.captureScreenshot", {"format": "png"})["data"]))
        return None

    def heard(self):
        """What the page played since record(), 16 kHz, and the wall-clock time [s] of its first sample."""
        pcm = np.frombuffer(base64.b64decode(self.evaluate(self.HEARD)), dtype="<i2").astype(float)
        times = np.asarray(self.evaluate("blockTimes") or [0.0]) / 1000.0
        # A block leaves the worklet when rendered; the earliest is the least delayed.
        return pcm, float(np.min(times - np.arange(len(times)) * 128.0 / RATE))

    def close(self):
        self.browser.close()
        shutil.rmtree(self.profile, ignore_errors=True)


def peak_memory_kib(process):
    """Peak resident memory of a running child [KiB], from /proc."""
    try:
        with open("/proc/%d/status" % process.p.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def device_start(process, stream):
    """CLOCK_MONOTONIC time [s] at which the virtual device started `stream`, if it says."""
    for line in process.errors:
        m = re.search(r"%s origin at monotonic ([0-9.]+) s" % stream, line)
        if m:
            return float(m.group(1))
    return None


def describe_member(said, page_heard, capture_start, picture):
    """The report's line for the talk page: gaps, similarity and mouth-to-ear (the talker's
    microphone to the page's playout worklet, on the wall clock), and its screenshot."""
    got, first = page_heard
    # The page began recording after the talker's microphone: its delay is found from 0 up.
    got, first = np.concatenate((np.zeros(5 * RATE), got)), first - 5.0
    with wave.open(os.path.join(os.path.dirname(picture), "page-heard.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(got.astype("<i2").tobytes())
    a = speech_metrics.analyse(said, got)
    delay = speech_metrics.median_delay(a)
    if None in (delay, capture_start):
        m2e = "not measured"
    else:
        m2e = "%.0f ms" % (1000 * (first + delay / RATE - (capture_start + time.time() - time.monotonic())))
    return "gaps %s; similarity %s; mouth-to-ear %s (talk page, headless chromium; %s)" % (
        speech_metrics.describe_gaps(a), speech_metrics.describe_similarity(a), m2e,
        os.path.basename(picture))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("out")
    parser.add_argument("--out-rate", type=int, default=RATE, choices=(16000, 44100, 48000),
                        help="the listener's playback rate")
    parser.add_argument("--buffer-ms", type=int, default=0,
                        help="the device buffer fields of init.ini (talker's capture, listener's playback)")
    args = parser.parse_args()
    build, out = os.path.abspath(args.build), os.path.abspath(args.out)
    client = os.path.join(build, "pttclient")
    relay_bin = os.path.join(build, "relay", "pttrelay")
    plugin = os.path.join(build, "tools", "vsound", "libasound_module_pcm_vsound.so")
    shutil.rmtree(out, ignore_errors=True)
    talker_dir, listener_dir = os.path.join(out, "talker"), os.path.join(out, "listener")
    os.makedirs(talker_dir)
    os.makedirs(listener_dir)

    speech = os.path.join(out, "speech.wav")
    talk = os.path.join(out, "talk.wav")
    heard = os.path.join(out, "heard.wav")
    run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", speech, SENTENCE])
    run(["sox", speech, "-r", str(RATE), "-c", "1", "-b", "16", talk, "pad", "1.5", "1"])
    talk_seconds = len(read_wav(talk)) / RATE

    with open(os.path.join(talker_dir, "asound.conf"), "w") as f:
        f.write(alsa_config(plugin, talk, None))
    with open(os.path.join(listener_dir, "asound.conf"), "w") as f:
        f.write(alsa_config(plugin, None, heard))
    buffer = "0;0;%d;" % args.buffer_ms if args.buffer_ms else ""
    with open(os.path.join(listener_dir, "init.ini"), "w") as f:
        # Everything else on the defaults; the talker has port 6927.
        f.write("\nhw:1,0;%d;1;%s\n6928;\n" % (args.out_rate, buffer))
    if args.buffer_ms:
        with open(os.path.join(talker_dir, "init.ini"), "w") as f:
            f.write("hw:1,0;16000;1;%d;\n" % args.buffer_ms)

    print("demo: relay on 127.0.0.1:16000, talker and listener on channel 9, files in %s" % out)
    browser = os.access(CHROMIUM, os.X_OK)
    relay = Process("pttrelay", [relay_bin] + (["--http", "127.0.0.1:0"] if browser else []), out)
    relay.wait_for("pttrelay ready")
    page = relay.wait_for("pttrelay http: ").split()[-1] if browser else None
    if not browser:
        print("demo: no %s, so no screenshot of the status page (apt-get install chromium for one)"
              % CHROMIUM)
    env = dict(os.environ)
    listener = Process("listener", [client], listener_dir,
                       dict(env, ALSA_CONFIG_PATH=os.path.join(listener_dir, "asound.conf")))
    member, member_error = None, None
    if page:  # a browser member on the talk page, ready before the talker's sentence begins
        try:
            member = TalkPage(page + "talk?channel=9", out)
        except (OSError, RuntimeError, ValueError, KeyError, subprocess.SubprocessError) as e:
            member_error = str(e)
    talker = Process("talker", [client], talker_dir,
                     dict(env, ALSA_CONFIG_PATH=os.path.join(talker_dir, "asound.conf")))
    talker.wait_for("START IN")
    listener.wait_for("Count 2")
    if member and not member_error:
        if member.wait("document.getElementById('members').textContent === 'members: 3'"):
            member.record()
        else:
            member_error = "the talk page did not count 3 members"
    talker.send("\n")  # push to talk
    talker.wait_for("^PRD$")
    talk_began = time.time()
    picture, shot = os.path.join(out, "status-page.png"), {}
    talk_picture = os.path.join(out, "talk-page.png")
    camera = None
    if member and not member_error:  # both pages in the member's browser, one after the other
        member_error = member.screenshot(talk_picture)
        session = member.browser.session
        shot.update(error=screenshot(page, picture, member.browser))
        member.browser.session = session
    elif page:  # the status page while the talker talks
        camera = threading.Thread(target=lambda: shot.update(error=screenshot(page, picture)))
        camera.start()
    time.sleep(max(0.0, talk_began + talk_seconds - time.time()))
    if camera:
        camera.join()
    talker.send("\n")
    time.sleep(0.5)
    page_heard = None
    if member:
        try:
            if not member_error:
                page_heard = member.heard()
        except (OSError, RuntimeError, ValueError, KeyError) as e:
            member_error = str(e)
        member.close()
    memory = (peak_memory_kib(talker), peak_memory_kib(listener))
    talker.stop("exit\n")
    listener.stop("exit\n")
    relay.stop()

    fmt = talker.lines[0] if talker.lines else "?"
    counters = next((l for l in relay.lines if l.startswith("pttrelay counters")), "")
    voice = re.search(r"voice (\d+)", counters)
    relayed = re.search(r"relayed (\d+)", counters)

    # The 8 kHz formats carry 0-4 kHz: compare with the sentence band-limited the same way.
    said = speech_metrics.band_limit(read_wav(talk), 3800)
    got = speech_metrics.resample(read_wav(heard), args.out_rate)
    heard_speech = speech_metrics.analyse(said, got)
    delay_samples = speech_metrics.median_delay(heard_speech)

    print("")
    print("format           %s" % fmt)
    print("packets          %s sent by the talker, %s relayed to the listener%s"
          % (voice.group(1) if voice else "?", relayed.group(1) if relayed else "?",
             " and the browser member (to it in G.711 and in Opus)" if member else ""))
    start_in, start_out = device_start(talker, "capture"), device_start(listener, "playback")
    if None not in (start_in, start_out, delay_samples):
        delay = (start_out + delay_samples / RATE) - start_in
        print("mouth-to-ear     %.0f ms at %d Hz playback (microphone to loudspeaker, on the devices' clocks,"
              " median over the windows)" % (delay * 1000, args.out_rate))
    else:
        print("mouth-to-ear     not measured (no start time from the virtual devices, or no window of speech)")
    print("gaps             %s" % speech_metrics.describe_gaps(heard_speech))
    print("delay steps      %s" % speech_metrics.describe_steps(heard_speech))
    print("similarity       %s (sentence band-limited to 3.8 kHz)"
          % speech_metrics.describe_similarity(heard_speech))
    print("spectral dist.   %s" % speech_metrics.describe_spectral(said, got, heard_speech))
    if None not in memory:
        print("peak memory      %d KiB talker, %d KiB listener (resident)" % memory)
    print("listen to        %s" % heard)
    if page:
        print("status page      %s" % (picture if shot.get("error") is None
                                        else "no screenshot: %s" % shot["error"]))
    if page:
        print("browser member   %s" % (describe_member(said, page_heard, start_in, talk_picture)
                                        if member_error is None else "not measured: %s" % member_error))


if __name__ == "__main__":
    main()
