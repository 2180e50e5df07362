#!/usr/bin/env bash
# Second start of marovia (the instance check and the hand-off of an
# activation request to the running instance) against a bare curl of the same
# activation address, side by side: wall time from exec to exit.
#
#   bench/run_second_start.sh [build-dir]      (default: build)
#   ROUNDS=21 bench/run_second_start.sh build
#
# Runs itself in a network namespace of its own (only its loopback, so the
# activation port 3000 meets nothing else on the machine) and one
# `dbus-run-session -- xvfb-run -a` session for the first instance. Each round
# runs both, the order alternating; two unmeasured warm-up rounds go first.
set -euo pipefail

ROUNDS=${ROUNDS:-15}
GOAL=3

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[[ $build = /* ]] || build="$here/../$build"
marovia="$build/marovia"
[[ -x $marovia ]] || { echo "missing $marovia (build the marovia target)" >&2; exit 2; }

if [[ -z ${SECOND_START_IN_SESSION:-} ]]; then
  export SECOND_START_IN_SESSION=1
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' second-start \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build"
fi

work=$(mktemp -d)
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$marovia" > "$work/first.out" 2> "$work/first.err" &
first=$!
trap 'kill $first 2>/dev/null; wait $first 2>/dev/null; rm -rf "$work"' EXIT

url="http://127.0.0.1:3000/?action=activate"
for _ in $(seq 600); do
  curl -s --noproxy '*' -o /dev/null "$url" && break
  sleep 0.05
done
curl -s --noproxy '*' -o /dev/null "$url" || { echo "the first instance does not answer on 3000" >&2; exit 1; }

# Milliseconds one run of "$@" takes, from exec to exit.
time_ms() {
  local t0=$EPOCHREALTIME
  "$@" > /dev/null 2>&1
  local t1=$EPOCHREALTIME
  echo "scale=1; (${t1/./} - ${t0/./}) / 1000" | bc
}
second() { time_ms "$marovia"; }
bare() { time_ms curl -s --noproxy '*' "$url"; }

"$marovia" > "$work/second.out" 2>&1 || true
grep -q "单例激活：成功通知已运行实例激活主窗口" "$work/second.out" ||
  { echo "the second start did not hand off:" >&2; cat "$work/second.out" >&2; exit 1; }
second > /dev/null; bare > /dev/null; second > /dev/null; bare > /dev/null
s=(); b=()
for i in $(seq "$ROUNDS"); do
  if (( i % 2 )); then s+=("$(second)"); b+=("$(bare)"); else b+=("$(bare)"); s+=("$(second)"); fi
  echo "round $i: second start ${s[-1]} ms, curl ${b[-1]} ms"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms=$(median "${s[@]}")
mb=$(median "${b[@]}")
ratio=$(echo "scale=2; $ms / $mb" | bc)
verdict=$(echo "$ratio <= $GOAL" | bc)
echo "median: second start $ms ms, curl $mb ms, ratio $ratio (goal <= $GOAL): $([[ $verdict = 1 ]] && echo within || echo OVER)"
