#!/bin/sh
# pttrelay with its recorder on every channel, as a RELAY_BINARY of bench_relay_rate:
#   bench_relay_rate --label off build/bench/relay/pttrelay --label record bench/record_relay.sh
# PTT_RELAY names the binary (default build/bench/relay/pttrelay); the files go to
# PTT_RECORD_DIR (default /tmp/pttrelay-bench-record), at most 100 MB of them.
exec "${PTT_RELAY:-build/bench/relay/pttrelay}" --record "${PTT_RECORD_DIR:-/tmp/pttrelay-bench-record}" \
  --record-max-mb 100 "$@"
