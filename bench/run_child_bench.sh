#!/usr/bin/env bash
# A child web window (bench_child_window) against a bare second WebKitGTK
# window on the same page (bench_bare_child): time from asking for the window
# to its page loaded, and the PSS it added to the process tree, side by side.
# Then the navigation bar on a busy page (2 000 elements, a ticker every
# 50 ms): the child's web-process CPU over CPU_SECONDS with the bar, against
# the same page alone.
#
#   bench/run_child_bench.sh [build-dir]      (default: build)
#   ROUNDS=7 CPU_SECONDS=20 bench/run_child_bench.sh
set -euo pipefail

ROUNDS=${ROUNDS:-5}
CPU_ROUNDS=${CPU_ROUNDS:-3}
CPU_SECONDS=${CPU_SECONDS:-20}

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[[ $build = /* ]] || build="$here/../$build"
shell_bin="$build/bench/bench_child_window"
bare_bin="$build/bench/bench_bare_child"
for b in "$shell_bin" "$bare_bin"; do
  [[ -x $b ]] || { echo "missing $b (build bench_child_window, bench_bare_child)" >&2; exit 2; }
done

if [[ -z ${CHILD_BENCH_IN_SESSION:-} ]]; then
  export CHILD_BENCH_IN_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"

# Runs one program to its end; prints the value of each named line.
run_one() {
  local out="$work/out"
  timeout 120 "$@" >"$out" 2>"$work/err" || { echo "$1 failed:" >&2; cat "$work/err" >&2; exit 1; }
  awk '$1 == "child_ms" { t = $2 } $1 == "child_pss_kb" { m = $2 } $1 == "web_cpu_ms" { c = $2 }
       END { print (t == "" ? "-" : t), (m == "" ? "-" : m), (c == "" ? "-" : c) }' "$out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio_row() {
  awk -v n="$1" -v a="$2" -v b="$3" -v g="$4" 'BEGIN {
    r = a / b; printf "%-34s %10s %10s %7.3f  %s (goal %s)\n", n, a, b, r, (r <= g ? "within" : "over"), g }'
}

echo "warm-up (not counted)"
run_one "$shell_bin" >/dev/null
run_one "$bare_bin" >/dev/null
printf '%-5s %-6s %10s %12s\n' round prog child_ms added_pss_kB
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then order="shell bare"; else order="bare shell"; fi
  for prog in $order; do
    if [[ $prog = shell ]]; then bin=$shell_bin; else bin=$bare_bin; fi
    read -r t m _ < <(run_one "$bin")
    printf '%-5s %-6s %10s %12s\n' "$r" "$prog" "$t" "$m"
    echo "$t" >>"$work/$prog.t"; echo "$m" >>"$work/$prog.m"
  done
done

printf '%-5s %-8s %12s\n' round page web_cpu_ms
for ((r = 1; r <= CPU_ROUNDS; r++)); do
  if ((r % 2)); then order="bar alone"; else order="alone bar"; fi
  for prog in $order; do
    if [[ $prog = bar ]]; then extra=(--nav-bar); else extra=(); fi
    read -r _ _ c < <(run_one "$shell_bin" --busy --cpu-seconds "$CPU_SECONDS" "${extra[@]}")
    printf '%-5s %-8s %12s\n' "$r" "$prog" "$c"
    echo "$c" >>"$work/$prog.c"
  done
done

echo
echo "medians over $ROUNDS rounds ($CPU_ROUNDS for the busy page)"
printf '%-34s %10s %10s %7s\n' "" shell bare ratio
ratio_row "ask to child page loaded ms" "$(median <"$work/shell.t")" "$(median <"$work/bare.t")" 1.15
ratio_row "PSS the child added kB" "$(median <"$work/shell.m")" "$(median <"$work/bare.m")" 1.15
printf '%-34s %10s %10s %7s\n' "" with_bar alone ratio
ratio_row "busy page web CPU ms / ${CPU_SECONDS} s" "$(median <"$work/bar.c")" "$(median <"$work/alone.c")" 1.10
