#!/usr/bin/python3
"""Relay instructions per web member and per transcoded talker per 20 ms frame (callgrind).

Runs build/relay/pttrelay under valgrind --tool=callgrind (every thread counted)
while a UDP member talks FRAMES frames of G.711 on channel 9 to one UDP listener
and to W web members (WebSockets that read everything), with W = 0, 1 and WEB.
(I(WEB) - I(1)) / ((WEB - 1) * FRAMES) is one web member's cost for one frame: the
loop's send to its socket, its thread's receive and the WebSocket frame to the
browser. (I(1) - I(0)) / FRAMES less that is the talker's transcoding into Opus,
which the first web member on the channel starts.
Usage: bench/callgrind_web.py [BUILD_DIR] [WEB] [FRAMES]
"""
import base64
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
web = int(sys.argv[2]) if len(sys.argv) > 2 else 8
frames = int(sys.argv[3]) if len(sys.argv) > 3 else 250


def frame(payload):
    mask = os.urandom(4)
    return bytes([0x82, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def member(http, stop):
    s = socket.socket()
    s.connect(("127.0.0.1", http))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws?channel=9 HTTP/1.1\r\nHost: 127.0.0.1:{http}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    s.recv(1024)
    s.sendall(frame(bytes([0, 9, 0, 0])))
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            s.recv(65536)
        except socket.timeout:
            pass
    s.close()


def count(members):
    out = tempfile.mktemp(prefix="callgrind.web.")
    relay = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                              f"{build}/relay/pttrelay", "--base-port", "0", "--channels", "16",
                              "--threads", "1", "--http", "127.0.0.1:0"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    http = base = 0
    for line in relay.stdout:
        m = re.match(r"pttrelay ready: address \S+ ports (\d+)", line)
        base = int(m.group(1)) if m else base
        m = re.match(r"pttrelay http: http://127.0.0.1:(\d+)/", line)
        if m:
            http = int(m.group(1))
            break
    stop = threading.Event()
    readers = [threading.Thread(target=member, args=(http, stop)) for _ in range(members)]
    for r in readers:
        r.start()
    talker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 0))
    for s in (talker, listener):
        s.sendto(bytes([0, 9, 0, 0]), ("127.0.0.1", base + 9))
    time.sleep(2)
    for k in range(frames):
        talker.sendto(bytes([26, 9, 0, 0]) + bytes([k & 255]) * 160, ("127.0.0.1", base + 9))
        time.sleep(0.02)
    time.sleep(1)
    stop.set()
    for r in readers:
        r.join()
    relay.terminate()
    relay.wait()
    with open(out) as f:
        total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    for name in os.listdir(os.path.dirname(out)):
        if name.startswith(os.path.basename(out)):
            os.remove(os.path.join(os.path.dirname(out), name))
    return total


none, one, many = count(0), count(1), count(web)
member = (many - one) / ((web - 1) * frames)
print(f"relay instructions over {frames} frames: {none} with no web member, {one} with one, "
      f"{many} with {web}")
print(f"per web member per frame: {member:.0f}; per transcoded talker per frame: "
      f"{(one - none) / frames - member:.0f}")
