#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it with dpkg,
# checks the installed files, units and manual pages, runs the installed
# pttclient as user pttclient from /etc/pttclient (as pttclient.service would,
# without systemd) against the installed pttrelay and the installed vsound
# plugin, sees it join and pass audio to a second client, releases the radio
# outputs with --release-outputs after a SIGKILL, then removes and
# purges the package. Needs root (dpkg); leaves the machine as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."
# The test command's mark goes along, so that its check for processes left behind sees ours.
if [ "$(id -u)" -ne 0 ]; then exec sudo ${PTT_TEST_RUN:+PTT_TEST_RUN="$PTT_TEST_RUN"} "$0" "$@"; fi
started=$(date +%s)
build=build/package
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
plugin=/usr/lib/$triplet/alsa-lib/libasound_module_pcm_vsound.so
units=(pttclient.service pttclient@.service pttrelay.service)

fail() { echo "package-check: $*" >&2; exit 1; }
step() { echo "== $*"; }

# --- build the package with all of Debian's hardening flags ---------------------
step "build"
flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
# Given on every configure: CMake takes CFLAGS and LDFLAGS from the environment only once.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPTT_BUILD_TESTS=OFF -DPTT_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$(flag CFLAGS) $(flag CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flag CXXFLAGS) $(flag CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flag LDFLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(flag LDFLAGS)" \
  >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/pttclient_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/pttclient_*.deb)
echo "$deb: $(stat -c %s "$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

step "lintian"
if command -v lintian >/dev/null; then
  # Errors fail the check; warnings are printed for the reader.
  status=0; findings=$(lintian --fail-on error "$deb" 2>&1) || status=$?
  grep -v "running with root privileges" <<<"$findings" || true
  [ "$status" = 0 ] || fail "lintian found errors"
else
  echo "lintian not installed: skipped"
fi

# --- install ------------------------------------------------------------------
had_user=0
getent passwd pttclient >/dev/null && had_user=1
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  dpkg-query -W pttclient >/dev/null 2>&1 && dpkg --purge pttclient >/dev/null 2>&1 || true
  if [ "$had_user" = 0 ] && getent passwd pttclient >/dev/null; then
    deluser --quiet --system pttclient >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "dpkg -i"
dpkg -i "$deb" >/dev/null
getent passwd pttclient >/dev/null || fail "no user pttclient"
[ "$(id -gn pttclient)" = audio ] || fail "user pttclient not in group audio"
for f in /usr/bin/pttclient /usr/bin/pttrelay "$plugin" /etc/pttclient/init.ini \
         /etc/pttclient/phonebook.txt /usr/share/doc/pttclient/examples/init.ini \
         /usr/share/doc/pttclient/examples/phonebook.txt /usr/share/doc/pttclient/copyright \
         /usr/share/man/man1/pttclient.1.gz /usr/share/man/man5/pttclient.5.gz \
         /usr/share/man/man1/pttrelay.1.gz; do
  [ -e "$f" ] || fail "missing $f"
done
for u in "${units[@]}"; do [ -e "/lib/systemd/system/$u" ] || fail "missing unit $u"; done
[ "$(dpkg-query -W -f='${Conffiles}' pttclient | awk '{print $1}' | sort | tr '\n' ' ')" = \
  "/etc/pttclient/init.ini /etc/pttclient/phonebook.txt " ] || fail "conffiles"

step "command lines"
/usr/bin/pttclient --version | grep -q '^pttclient [0-9]' || fail "pttclient --version"
/usr/bin/pttclient --help | grep -q '^Usage: pttclient' || fail "pttclient --help"
/usr/bin/pttrelay --version | grep -q '^pttrelay [0-9]' || fail "pttrelay --version"
status=0; /usr/bin/pttclient --frobnicate 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "pttclient --frobnicate exited $status, not 2"

step "manual pages"
for page in /usr/share/man/man1/pttclient.1.gz /usr/share/man/man5/pttclient.5.gz \
            /usr/share/man/man1/pttrelay.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
             man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

step "systemd units"
# An unknown or misspelt setting is only a warning: any message fails the check.
findings=$(systemd-analyze verify "${units[@]/#//lib/systemd/system/}" 2>&1) \
  || fail "systemd-analyze verify: $findings"
[ -z "$findings" ] || fail "systemd-analyze verify: $findings"
for u in pttclient.service pttclient@.service; do
  grep -qx 'ExecStopPost=/usr/bin/pttclient --release-outputs' "/lib/systemd/system/$u" ||
    fail "$u does not release the radio outputs after the client"
done
for u in pttclient.service pttrelay.service; do
  score=$(systemd-analyze security --offline=yes "/lib/systemd/system/$u" 2>/dev/null |
          sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "$u: exposure ${score:-not available}"
done

# --- run: relay, the talker as the service would run it, a listener ------------
step "run"
python3 - "$work/tone.wav" <<'EOF'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 16000)))
                           for i in range(16000)))
EOF
# `type vsound` without pcm_type: libasound finds the installed plugin itself.
cat >"$work/alsa.conf" <<EOF
pcm.talkmic { type vsound capture_file "$work/tone.wav" loop true rates 16000 channels 1 }
pcm.talkspk { type vsound rates 16000 channels 1 }
pcm.listenmic { type vsound rates 16000 channels 1 }
pcm.listenspk { type vsound playback_file "$work/heard.wav" rates 16000 channels 1 }
EOF
free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The first line after the first `skip` of `file` that matches `pattern` (an awk
# regular expression); fails when there is none.
line_after() {  # file pattern skip
  awk -v skip="$3" -v pattern="$2" 'NR > skip && $0 ~ pattern { print; found = 1; exit }
                                    END { exit !found }' "$1" 2>/dev/null
}
wait_for() {  # file pattern seconds [skip]
  for _ in $(seq $(($3 * 10))); do line_after "$1" "$2" "${4:-0}" >/dev/null && return 0; sleep 0.1; done
  return 1
}
# Runs a command as the unit runs the client: user pttclient, in
# /etc/pttclient. It replaces the calling shell, so `as_service … &` makes the
# command itself the job ($! its PID); in the foreground, call it in ( ).
as_service() {
  cd /etc/pttclient && ALSA_CONFIG_PATH="$work/alsa.conf" \
    exec setpriv --reuid=pttclient --regid=audio --init-groups --inh-caps=-all "$@"
}

/usr/bin/pttrelay --base-port 0 --channels 16 </dev/null >"$work/relay.log" 2>&1 &
pids+=($!); relay=$!
wait_for "$work/relay.log" "pttrelay ready" 10 || fail "relay not ready: $(cat "$work/relay.log")"
base=$(sed -n 's/.* ports \([0-9]*\)-.*/\1/p' "$work/relay.log")

# The talker: the installed configuration directory, VOX on, user pttclient.
printf 'talkmic;16000;1;\ntalkspk;16000;1;\n%s;\n26;\n0;\n1;500;\nf40;\n' "$(free_port)" \
  >/etc/pttclient/init.ini
printf '127.0.0.1:%s:1000001=Talker\n' "$base" >/etc/pttclient/phonebook.txt
as_service /usr/bin/pttclient </dev/null >"$work/talker.log" 2>&1 &
pids+=($!); talker=$!

mkdir "$work/listener"
printf 'listenmic;16000;1;\nlistenspk;16000;1;\n%s;\n26;\n' "$(free_port)" >"$work/listener/init.ini"
printf '127.0.0.1:%s:1000001=Listener\n' "$base" >"$work/listener/phonebook.txt"
(cd "$work/listener" && ALSA_CONFIG_PATH="$work/alsa.conf" exec /usr/bin/pttclient \
  </dev/null >"$work/listener.log" 2>&1) &
pids+=($!); listener=$!

wait_for "$work/relay.log" "members 2" 20 || fail "no two members: $(cat "$work/relay.log")"
wait_for "$work/talker.log" "^Count 2" 20 || fail "talker saw no Count 2: $(cat "$work/talker.log")"
wait_for "$work/talker.log" "^PRD" 20 || fail "talker never transmitted: $(cat "$work/talker.log")"
[ "$(ps -o user= -p "$talker")" = pttclient ] || fail "the talker does not run as pttclient"
[ "$(readlink "/proc/$talker/cwd")" = /etc/pttclient ] || fail "the talker runs elsewhere"
sleep 2  # two seconds of the tone at the listener
kill -TERM "$talker" "$listener"
for pid in "$talker" "$listener"; do
  status=0; wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "a client exited $status: $(cat "$work/talker.log" "$work/listener.log")"
done
kill -TERM "$relay"; wait "$relay" || true
pids=()
grep -q '^START IN  talkmic' "$work/talker.log" || fail "talker: $(cat "$work/talker.log")"
relayed=$(sed -n 's/.* relayed \([0-9]*\) .*/\1/p' "$work/relay.log")
peak=$(python3 - "$work/heard.wav" <<'EOF'
import array, sys, wave
with wave.open(sys.argv[1]) as w:
    samples = array.array("h", w.readframes(w.getnframes()))
print(max((abs(s) for s in samples), default=0))
EOF
)
echo "relayed $relayed voice datagrams; the listener played a peak of $peak"
[ "${relayed:-0}" -ge 50 ] || fail "too few datagrams relayed: $(cat "$work/relay.log")"
[ "$peak" -ge 2000 ] || fail "the listener played silence"

# --- the radio released after SIGKILL ----------------------------------------------
# A FIFO stands in for a CM108 device: line 9's lamp (GPIO 1) lights while the
# client's VOX sends, line 10 keys GPIO 3. The client is killed with SIGKILL,
# which no handler sees; then the unit's ExecStopPost= command runs as the unit
# would run it (user pttclient, /etc/pttclient). There is no service manager
# here to run the unit itself: the time printed is from the SIGKILL to the
# released report through that command run directly.
step "release after SIGKILL"
mkfifo -m 0666 "$work/hidraw"
/usr/bin/python3 - "$work/hidraw" "$work/reports" <<'EOF' &
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)  # no end of file while the clients come and go
pending = b""
with open(sys.argv[2], "w", buffering=1) as out:
    while True:
        pending += os.read(fd, 256)
        while len(pending) >= 5:
            out.write(f"{time.time_ns()} {pending[:5].hex()}\n")
            pending = pending[5:]
EOF
pids+=($!)
printf 'talkmic;16000;1;\ntalkspk;16000;1;\n%s;\n26;\n0;\n1;500;\nf40;\n0;0;\n1;0;0;%s;\n3;0;0;%s;\n' \
  "$(free_port)" "$work/hidraw" "$work/hidraw" >/etc/pttclient/init.ini
as_service /usr/bin/pttclient </dev/null >"$work/keyed.log" 2>&1 &
pids+=($!); keyed=$!
wait_for "$work/reports" " 0000010500$" 20 || fail "the lamp never lit: $(cat "$work/keyed.log" "$work/reports")"
[ "$(ps -o comm= -o user= -p "$keyed" | tr -s ' ')" = "pttclient pttclient" ] ||
  fail "job $keyed is not the client: $(ps -o pid,comm,user -p "$keyed")"
killed=$(date +%s%N)
kill -KILL "$keyed"
status=0; wait "$keyed" || status=$?
[ "$status" = 137 ] || fail "the client exited $status after SIGKILL"
if left=$(pgrep -u pttclient -x -a pttclient); then fail "a client still runs after SIGKILL: $left"; fi
[ "$(tail -n 1 "$work/reports" | cut -d' ' -f2)" = 0000010500 ] || fail "released without the command"
# The client wrote every output inactive when it opened the device: only a
# report after this line counts as released.
seen=$(wc -l <"$work/reports")
status=0; (as_service /usr/bin/pttclient --release-outputs) </dev/null >"$work/release.log" 2>&1 || status=$?
[ "$status" = 0 ] || fail "pttclient --release-outputs exited $status: $(cat "$work/release.log")"
grep -qx "RADIO $work/hidraw outputs released" "$work/release.log" || fail "release: $(cat "$work/release.log")"
wait_for "$work/reports" " 0000000500$" 10 "$seen" || fail "no released report: $(cat "$work/reports")"
released=$(line_after "$work/reports" " 0000000500$" "$seen" | cut -d' ' -f1)
echo "SIGKILL to released output (pttclient --release-outputs as user pttclient): $(((released - killed) / 1000000)) ms"

# --- remove, then purge ----------------------------------------------------------
step "dpkg -r, dpkg --purge"
dpkg -r pttclient >/dev/null
[ ! -e /usr/bin/pttclient ] && [ ! -e "$plugin" ] || fail "files left after remove"
[ -e /etc/pttclient/init.ini ] || fail "remove took the configuration"
dpkg --purge pttclient >/dev/null
[ ! -e /etc/pttclient ] || fail "purge left /etc/pttclient"
dpkg-query -W pttclient >/dev/null 2>&1 && fail "package still known to dpkg"

echo "package-check: passed in $(($(date +%s) - started)) s"
