#!/usr/bin/env bash
# A stand-in for the bridge firmware upgrade program, for tests and the demo on the simulator:
# it installs bridge firmware 1.6.1 on the simulated bridge (the simulator's A1 F5 command,
# sent with tavrin send) and exits once the bridge is back on the bus. It reaches the device
# TAVRIN_HID names; TAVRIN_BIN names the tavrin command when it is not on the PATH.
set -euo pipefail
tavrin=${TAVRIN_BIN:-tavrin}
"$tavrin" --team send --interface "A1 F5 01 06 01 00" >/dev/null
# The board re-enumerates with its new firmware; wait for it (at most 10 s).
for _ in $(seq 100); do
  sleep 0.1
  if "$tavrin" list 2>/dev/null | grep -q 'PID 0x0003'; then exit 0; fi
done
echo "bridge-upgrade-standin: the bridge did not come back" >&2
exit 1
