#!/usr/bin/env bash
# The program's start with a 100 000-record queue.json against a start with
# no queue file: wall time from the spawn to the end of the set-up step (the
# run log's "setup 完成" line, after the queue was recovered and the start
# record persisted), and the set-up step's own figure. Alternating runs, each
# in a fresh data folder. Run under an X server, e.g.
#   dbus-run-session -- xvfb-run -a bench/run_queue_start.sh build/marovia [rounds]
set -euo pipefail
program=$(realpath "$1")
rounds=${2:-9}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The queue file, written once and copied into each run's folder.
python3 - "$scratch/queue.json" <<'EOF'
import sys
with open(sys.argv[1], "w") as out:
    out.write('{"version":1,"events":[')
    for i in range(100000):
        if i:
            out.write(",")
        out.write('{"id":"zmr-1765870000000-%d","payload":{"type":1,"code":"pc_white_screen_detected",'
                  '"msg":"trigger=tab_switch|tab=home|whiteRatio=0.98"},"created_at_ms":1765870000000,'
                  '"retry_count":0,"next_retry_at_ms":1765870000000,"last_error":null}' % (3000000000 + i))
    out.write("]}")
EOF

one_start() {  # <case> -> "<wall ms> <setup ms>"
  local home=$scratch/home
  rm -rf "$home"
  mkdir -p "$home/run" "$home/data/com.qelt.tollvane/zmr"
  [ "$1" = full ] && cp "$scratch/queue.json" "$home/data/com.qelt.tollvane/zmr/queue.json"
  local start end
  start=$(date +%s%N)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
    "$program" >"$home/out" 2>"$home/err" &
  local pid=$!
  until grep -q "setup 完成" "$home/out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "the program ended early" >&2; exit 1; fi
    sleep 0.002
  done
  end=$(date +%s%N)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  local setup
  setup=$(grep -o "setup 完成 耗时=[0-9.]*ms" "$home/out" | grep -o "[0-9.]*")
  echo "$(( (end - start) / 1000000 )) $setup"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$scratch/empty" ; : >"$scratch/full"
for ((i = 0; i < rounds; ++i)); do
  for c in empty full; do one_start "$c" >>"$scratch/$c"; done
done
for c in empty full; do
  echo "$c: wall $(cut -d' ' -f1 "$scratch/$c" | median) ms, set-up $(cut -d' ' -f2 "$scratch/$c" | median) ms" \
    "(medians of $rounds)"
done
