#!/usr/bin/env bash
# Soak run of the plug-in: scripts/soak.sh MINUTES [N] [extra soak options...]
#
# Runs build/release/bin/soak (build it with `cmake --preset release && cmake --build --preset release`)
# for MINUTES minutes with N simulated image streams (default 1), prints its report lines and ends
# with the verdict. Exit status: 0 when every pass rule held, 1 when one failed, 2 when the run
# could not be set up. Pin it to cores with taskset, e.g. `taskset -c 0,1 scripts/soak.sh 10 4 --arena-max 4`.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ]; then
  echo "usage: $0 MINUTES [N] [soak options...]" >&2
  exit 2
fi
minutes="$1"
streams="${2:-1}"
shift $(( $# >= 2 ? 2 : 1 ))
binary="${SOAK_BINARY:-$here/build/release/bin/soak}"
if [ ! -x "$binary" ]; then
  echo "soak.sh: $binary not found; build the release preset first" >&2
  exit 2
fi
# A line about every 10 s for short runs, every 30 s for long ones.
every=$(awk -v m="$minutes" 'BEGIN { print (m > 10 ? 30 : 10) }')
echo "soak.sh: $(date -u '+%F %T') UTC, $minutes min, $streams image streams, cores $(taskset -pc $$ 2>/dev/null | sed 's/.*: //')"
"$binary" --minutes "$minutes" --image-streams "$streams" --report-every "$every" "$@"
status=$?
case $status in
  0) echo "soak.sh: VERDICT PASS ($minutes min, N = $streams)" ;;
  1) echo "soak.sh: VERDICT FAIL ($minutes min, N = $streams): see the FAIL lines above" ;;
  *) echo "soak.sh: VERDICT FAIL ($minutes min, N = $streams): the run did not complete (status $status)" ;;
esac
exit $status
