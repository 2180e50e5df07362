#!/usr/bin/env bash
# One shell window (bench_shell_window) against a bare WebKitGTK window
# (bench_bare_webkit) showing the same page: time from process start to the
# first page loaded, and the PSS summed over the program and every process
# under it (WebKitWebProcess, WebKitNetworkProcess), side by side.
#
#   bench/run_shell_bench.sh [build-dir]      (default: build)
#   ROUNDS=5 SETTLE=2 bench/run_shell_bench.sh build-benchgtk
#
# ROUNDS: measured rounds (default 5), each runs both programs, the order
# alternating; one unmeasured warm-up round of each goes first.
# SETTLE: seconds to wait after the page loaded before reading memory (default 2).
# Runs itself inside one `dbus-run-session -- xvfb-run -a` session, so the
# display and bus start-up are in neither program's time.
set -euo pipefail

ROUNDS=${ROUNDS:-5}
SETTLE=${SETTLE:-2}
GOAL=1.15

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[[ $build = /* ]] || build="$here/../$build"
shell_bin="$build/bench/bench_shell_window"
bare_bin="$build/bench/bench_bare_webkit"
for b in "$shell_bin" "$bare_bin"; do
  [[ -x $b ]] || { echo "missing $b (build the bench_shell_window and bench_bare_webkit targets)" >&2; exit 2; }
done

if [[ -z ${SHELL_BENCH_IN_SESSION:-} ]]; then
  export SHELL_BENCH_IN_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Memory in kB of `pid` and all its descendants, as
# "pss_total pss_ui pss_web pss_net pss_other uss_total". PSS splits each
# shared page among every process on the machine that maps it, so it also
# moves with whatever else runs; USS (private pages only) does not.
tree_pss() {
  local root=$1
  ps -e -o pid=,ppid= | awk -v root="$root" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      in_tree[root] = 1; changed = 1
      while (changed) {
        changed = 0
        for (i in pids) { p = pids[i]; if (!(p in in_tree) && (parent[p] in in_tree)) { in_tree[p] = 1; changed = 1 } }
      }
      for (p in in_tree) print p
    }' | while read -r p; do
    local kb comm
    kb=$(awk '/^Pss:/ { pss = $2 } /^Private_(Clean|Dirty):/ { uss += $2 } END { if (pss != "") print pss, uss }' \
      "/proc/$p/smaps_rollup" 2>/dev/null || true)
    comm=$(cat "/proc/$p/comm" 2>/dev/null || true)
    [[ -n $kb ]] && echo "$p $comm $kb"
  done | awk -v root="$root" '
    { total += $3; uss += $4
      if ($1 == root) ui += $3
      else if ($2 ~ /WebProc/) web += $3
      else if ($2 ~ /NetworkPr/) net += $3
      else other += $3 }
    END { printf "%d %d %d %d %d %d\n", total, ui, web, net, other, uss }'
}

# Runs one program until its page loaded, reads its memory, ends it.
# Prints "loaded_ms ui_cpu_ms" and the memory line of tree_pss.
run_one() {
  local bin=$1 out="$work/out" err="$work/err"
  : >"$out"
  { export BENCH_START_US=${EPOCHREALTIME/./}; exec "$bin" --seconds 120 >"$out" 2>"$err"; } &
  local pid=$! line="" i
  for ((i = 0; i < 1200; i++)); do
    line=$(awk '$1 == "loaded_ms" { print $2, $4; exit }' "$out")
    [[ -n $line ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z $line ]]; then
    echo "$(basename "$bin") never reported a loaded page; its stderr:" >&2
    cat "$err" >&2
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep "$SETTLE"
  # The shell's page answers through the command channel; say so if it did not.
  if [[ $bin = "$shell_bin" ]] && ! grep -q '^channel_ms ' "$out"; then
    echo "warning: the shell page's command round trip did not come back" >&2
  fi
  local mem
  mem=$(tree_pss "$pid")
  kill -TERM "$pid"
  for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$line $mem"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "warm-up (not counted)"
run_one "$shell_bin" >/dev/null
run_one "$bare_bin" >/dev/null

printf '%-6s %-6s %10s %10s %10s %9s %9s %9s %7s %10s\n' round prog load_ms ui_cpu_ms pss_kB ui_kB web_kB net_kB other uss_kB
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then order="shell bare"; else order="bare shell"; fi
  for prog in $order; do
    if [[ $prog = shell ]]; then bin=$shell_bin; else bin=$bare_bin; fi
    read -r ms cpu total ui web net other uss < <(run_one "$bin")
    printf '%-6s %-6s %10s %10s %10s %9s %9s %9s %7s %10s\n' "$r" "$prog" "$ms" "$cpu" "$total" "$ui" "$web" "$net" "$other" "$uss"
    echo "$uss" >>"$work/$prog.uss"
    echo "$ms" >>"$work/$prog.ms"
    echo "$cpu" >>"$work/$prog.cpu"
    echo "$total" >>"$work/$prog.pss"
    echo "$ui $web $net" >>"$work/$prog.parts"
  done
done

shell_ms=$(median <"$work/shell.ms"); bare_ms=$(median <"$work/bare.ms")
shell_pss=$(median <"$work/shell.pss"); bare_pss=$(median <"$work/bare.pss")
part() { cut -d' ' -f"$2" "$work/$1.parts" | median; }
echo
echo "medians over $ROUNDS rounds (memory read ${SETTLE} s after the page loaded)"
printf '%-24s %12s %12s %8s %6s %s\n' "" shell bare ratio goal verdict
verdict() { awk -v a="$1" -v b="$2" -v g="$GOAL" 'BEGIN { r = a / b; printf "%8.3f %6s %s\n", r, g, (r <= g ? "within" : "over") }'; }
printf '%-24s %12s %12s %s\n' "start to page loaded ms" "$shell_ms" "$bare_ms" "$(verdict "$shell_ms" "$bare_ms")"
printf '%-24s %12s %12s %8.3f  (no goal: CPU of the UI process up to the load)\n' "UI process CPU ms" \
  "$(median <"$work/shell.cpu")" "$(median <"$work/bare.cpu")" \
  "$(awk -v a="$(median <"$work/shell.cpu")" -v b="$(median <"$work/bare.cpu")" 'BEGIN { print a / b }')"
printf '%-24s %12s %12s %s\n' "PSS sum kB" "$shell_pss" "$bare_pss" "$(verdict "$shell_pss" "$bare_pss")"
printf '%-24s %12s %12s %8.3f  (no goal: private pages only, steady under outside load)\n' "USS sum kB" \
  "$(median <"$work/shell.uss")" "$(median <"$work/bare.uss")" \
  "$(awk -v a="$(median <"$work/shell.uss")" -v b="$(median <"$work/bare.uss")" 'BEGIN { print a / b }')"
printf '%-24s %12s %12s\n' "  UI process PSS kB" "$(part shell 1)" "$(part bare 1)"
printf '%-24s %12s %12s\n' "  WebProcess PSS kB" "$(part shell 2)" "$(part bare 2)"
printf '%-24s %12s %12s\n' "  NetworkProcess PSS kB" "$(part shell 3)" "$(part bare 3)"
