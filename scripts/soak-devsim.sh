#!/usr/bin/env bash
# Soak of tavrin-devsim: N connections (default 40000) that each list the devices, then a client
# that opens a streaming handle and never reads for a while. Prints the simulator's threads and
# memory before and after. Not a CI step.
#   scripts/soak-devsim.sh [connections]
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-40000}
"$top/scripts/build.sh" "$top/build" >/dev/null
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
sock=$dir/devsim.sock
"$top/build/bin/tavrin-devsim" --scenario bridge --socket "$sock" >"$dir/devsim.log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
usage() { awk '/^Threads|^VmRSS/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$pid/status"; echo; }
echo "start:            $(usage)"
python3 - "$sock" "$n" <<'PY'
import socket, struct, sys
path, n = sys.argv[1], int(sys.argv[2])
def frame(kind, payload=b""):
    return struct.pack("<I", len(payload) + 1) + bytes([kind]) + payload
for i in range(n):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(frame(1))  # enumerate
    head = s.recv(4)
    if len(head) < 4:
        sys.exit(f"connection {i}: no answer")
    s.close()
PY
sleep 0.5
echo "after $n lists: $(usage)"
# A client that opens the bridge for reading and never reads, while the bridge is asked for its
# version 2000 times through another connection: the server must not grow without bound.
python3 - "$sock" <<'PY'
import socket, struct, sys, time
path = sys.argv[1]
def frame(kind, payload=b""):
    return struct.pack("<I", len(payload) + 1) + bytes([kind]) + payload
def open_handle(access):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    name = b"sim-hid-0"
    s.sendall(frame(3, bytes([access]) + struct.pack("<I", len(name)) + name))
    n = struct.unpack("<I", s.recv(4))[0]
    body = b""
    while len(body) < n:
        body += s.recv(n - len(body))
    assert body[1] == 1, "open refused"
    return s
idle = open_handle(0)  # read access, never read
idle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
w = open_handle(1)
report = bytes([3, 0xA2, 0x02] + [0] * 62)
for i in range(2000):
    w.sendall(frame(5, struct.pack("<I", i + 1) + struct.pack("<I", len(report)) + report))
    n = struct.unpack("<I", w.recv(4))[0]
    w.recv(n)
time.sleep(0.2)
PY
echo "after a client that never reads: $(usage)"
