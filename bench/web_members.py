#!/usr/bin/python3
"""Figures of web members: the talk page's size and the relay's memory per web member.

Starts build/relay/pttrelay with --http, reads /talk, then opens N WebSockets (from
127.0.0.2, 127.0.0.3 ... so the HTTP server's 16 connections per address allow them),
each joining channel 9 with one keep-alive, and compares the relay's resident memory
before and after. Usage: bench/web_members.py [BUILD_DIR] [N]
"""
import base64
import gzip
import os
import re
import socket
import subprocess
import sys
import time
import urllib.request

build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 48


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def join(port, index):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + index // 12}", 0))
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws?channel=9 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    assert b" 101 " in s.recv(1024)
    mask = os.urandom(4)
    keepalive = bytes([0, 9, 0, 0])
    s.sendall(bytes([0x82, 0x80 | len(keepalive)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(keepalive)))
    return s


relay = subprocess.Popen([f"{build}/relay/pttrelay", "--base-port", "0", "--channels", "16", "--threads", "1",
                          "--http", "127.0.0.1:0", "--max-per-address", "100"],
                         stdout=subprocess.PIPE, text=True)
http = 0
for line in relay.stdout:
    m = re.match(r"pttrelay http: http://127.0.0.1:(\d+)/", line)
    if m:
        http = int(m.group(1))
        break
page = urllib.request.urlopen(f"http://127.0.0.1:{http}/talk").read()
time.sleep(0.5)
before = rss_kib(relay.pid)
sockets = [join(http, i) for i in range(count)]
time.sleep(1.5)
after = rss_kib(relay.pid)
status = urllib.request.urlopen(f"http://127.0.0.1:{http}/api/status").read().decode()
members = re.search(r'"members":(\d+)', status).group(1)
print(f"talk page: {len(page)} bytes, {len(gzip.compress(page))} gzipped")
print(f"relay memory: {before} KiB resident, {after} KiB with {count} web members "
      f"(status page: {members} members): {(after - before) / count:.1f} KiB per web member")
for s in sockets:
    s.close()
relay.terminate()
relay.wait()
