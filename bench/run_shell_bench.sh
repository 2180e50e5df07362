#!/usr/bin/env bash
# One shell window (bench_shell_window) against a bare WebKitGTK window
# (bench_bare_webkit) showing the same page: time from process start to the
# first page loaded, and the memory of the program and every process under it
# (WebKitWebProcess, WebKitNetworkProcess), side by side.
#
#   bench/run_shell_bench.sh [build-dir]      (default: build)
#   ROUNDS=9 SETTLE=2 bench/run_shell_bench.sh build-benchgtk
#
# ROUNDS: measured rounds (default 5), each runs both programs, the order
# alternating; one unmeasured warm-up run of each goes first.
# SETTLE: seconds to wait after the page loaded before reading memory (default 2).
# Runs itself inside one `dbus-run-session -- xvfb-run -a` session, so the
# display and bus start-up are in neither program's time.
#
#   SURFACES=1 ROUNDS=3 bench/run_shell_bench.sh build
# instead: every surface open (bench_local_pages on the stand-in portal of
# tests/fixtures/portal, started here with node), the shell in its four
# process layouts and the bare views with a process each and related, and
# main alone in both; ROUNDS rounds, the order rotating; the medians of the
# tree's PSS and of its pages counted once.
set -euo pipefail

ROUNDS=${ROUNDS:-5}
SETTLE=${SETTLE:-2}
GOAL=1.10

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[[ $build = /* ]] || build="$here/../$build"
surfaces_bin="$build/bench/bench_local_pages"
shell_bin="$build/bench/bench_shell_window"
bare_bin="$build/bench/bench_bare_webkit"
pages_bin="$build/bench/bench_tree_pages"
for b in "$pages_bin" $([[ -n ${SURFACES:-} ]] || echo "$shell_bin" "$bare_bin"); do
  [[ -x $b ]] || { echo "missing $b (build bench_shell_window, bench_bare_webkit, bench_tree_pages)" >&2; exit 2; }
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [[ -z ${SHELL_BENCH_IN_SESSION:-} ]]; then
  export SHELL_BENCH_IN_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ -n ${SURFACES:-} ]]; then
  [[ -x $surfaces_bin ]] || { echo "missing $surfaces_bin (build bench_local_pages)" >&2; exit 2; }
  export NO_AT_BRIDGE=1
  port=${PORTAL_PORT:-5191}
  node "$here/../tests/fixtures/portal/server.js" "$port" >"$work/portal.log" 2>&1 &
  portal_pid=$!
  trap 'kill "$portal_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  for ((i = 0; i < 100; i++)); do curl -sf -o /dev/null "http://localhost:$port/release/keltwin/" && break; sleep 0.1; done
  # name: arguments of bench_local_pages
  runs=("shell-own:shell 0" "shell-local:shell 2" "shell-now:shell 1" "shell-portal:shell 3" "bare-own:bare 0"
    "bare-related:bare 1" "main-shell:shell 1 - 1" "main-bare:bare 0 - 1")
  for ((r = 1; r <= ROUNDS; r++)); do
    for ((k = 0; k < ${#runs[@]}; k++)); do
      entry=${runs[$(((k + r) % ${#runs[@]}))]}
      name=${entry%%:*}
      read -r -a a <<<"${entry#*:}"
      out=$(timeout 300 "$surfaces_bin" "${a[0]}" "${a[1]}" "http://localhost:$port/" "${a[3]:-}" 2>/dev/null | grep ' pss_kB ')
      echo "$out" | sed "s/^/$r $name: /"
      echo "$out" | awk '$2 == "total" { print $4, $8 }' >>"$work/$name"
    done
  done
  echo
  echo "medians over $ROUNDS rounds (load average now: $(cut -d' ' -f1-3 /proc/loadavg)), kB"
  printf '%-14s %10s %10s\n' run pss_total once
  for entry in "${runs[@]}"; do
    name=${entry%%:*}
    printf '%-14s %10s %10s\n' "$name" "$(cut -d' ' -f1 "$work/$name" | median)" "$(cut -d' ' -f2 "$work/$name" | median)"
  done
  exit 0
fi

# `pid` and all its descendants, one a line.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      in_tree[root] = 1; changed = 1
      while (changed) {
        changed = 0
        for (i in pids) { p = pids[i]; if (!(p in in_tree) && (parent[p] in in_tree)) { in_tree[p] = 1; changed = 1 } }
      }
      for (p in in_tree) print p
    }'
}

# Memory of the tree under `pid` in kB:
# "pss_total pss_ui pss_web pss_net dirty_total once_total".
# PSS splits each shared page among every process on the machine that maps
# it, so it moves with whatever else maps the same libraries (other WebKit
# programs on a shared machine). "once" counts each resident page of the tree
# once: the PSS sum the tree would have with nothing else mapping its pages.
# "dirty" is the private dirty pages (heaps, written data).
tree_memory() {
  local root=$1 pids
  pids=$(tree_pids "$root")
  local once
  once=$("$pages_bin" $pids)
  for p in $pids; do
    local kb comm
    kb=$(awk '/^Pss:/ { pss = $2 } /^Private_Dirty:/ { dirty = $2 } END { if (pss != "") print pss, dirty }' \
      "/proc/$p/smaps_rollup" 2>/dev/null || true)
    comm=$(cat "/proc/$p/comm" 2>/dev/null || true)
    [[ -n $kb ]] && echo "$p $comm $kb"
  done | awk -v root="$root" -v once="$once" '
    { total += $3; dirty += $4
      if ($1 == root) ui += $3
      else if ($2 ~ /WebProc/) web += $3
      else if ($2 ~ /NetworkPr/) net += $3 }
    END { printf "%d %d %d %d %d %d\n", total, ui, web, net, dirty, once }'
}

# Runs one program until its page loaded, reads its memory, ends it.
# Prints "loaded_ms ui_cpu_ms", the line of tree_memory, then the moments
# main() ran and the window (with its first load) was set going.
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
  mem=$(tree_memory "$pid")
  kill -TERM "$pid"
  for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local stages
  stages=$(awk '$1 == "stage_ms" { v[$2] = $3 } END { print (v["main"] == "" ? 0 : v["main"]), (v["window"] == "" ? 0 : v["window"]) }' "$out")
  echo "$line $mem $stages"
}

col() { median <"$work/$1.$2"; }

echo "warm-up (not counted)"
run_one "$shell_bin" >/dev/null
run_one "$bare_bin" >/dev/null

fields=(load cpu pss ui web net dirty once main window)
printf '%-5s %-5s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' round prog load_ms ui_cpu_ms pss_kB ui_pss web_pss net_pss \
  dirty_kB once_kB main_ms window_ms
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then order="shell bare"; else order="bare shell"; fi
  for prog in $order; do
    if [[ $prog = shell ]]; then bin=$shell_bin; else bin=$bare_bin; fi
    read -r -a vals < <(run_one "$bin")
    printf '%-5s %-5s' "$r" "$prog"; printf ' %9s' "${vals[@]}"; echo
    for i in "${!fields[@]}"; do echo "${vals[$i]}" >>"$work/$prog.${fields[$i]}"; done
  done
done

# name, field, note: medians of both, their ratio, and against the goal unless a note is given.
row() {
  local a b
  a=$(col shell "$2"); b=$(col bare "$2")
  awk -v n="$1" -v a="$a" -v b="$b" -v g="$GOAL" -v note="$3" 'BEGIN {
    r = a / b
    if (note == "") printf "%-28s %10s %10s %7.3f  %s (goal %s)\n", n, a, b, r, (r <= g ? "within" : "over"), g
    else printf "%-28s %10s %10s %7.3f  %s\n", n, a, b, r, note }'
}
echo
echo "medians over $ROUNDS rounds (memory read ${SETTLE} s after the page loaded)"
printf '%-28s %10s %10s %7s\n' "" shell bare ratio
row "start to page loaded ms" load ""
row "PSS sum kB" pss ""
row "resident, each page once kB" once ""
row "private dirty kB" dirty "(no goal)"
row "UI process CPU to load ms" cpu "(no goal)"
row "  start to main() ms" main "(no goal)"
row "  start to window made ms" window "(no goal)"
row "  UI process PSS kB" ui "(no goal)"
row "  WebProcess PSS kB" web "(no goal)"
row "  NetworkProcess PSS kB" net "(no goal)"
