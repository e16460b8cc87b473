# The figures of the benchmark programs, as the runners read them: lines
# "fig KEY min A median B max C" in $work/$mib-core.out (one core) and
# $work/$mib-pool.out (all cores). Sourced by the runners.

get() {  # file key field
  awk -v k="fig $2" -v f="$3" 'index($0, k " min ") == 1 {
    n = split(substr($0, length(k) + 2), w, " "); for (i = 1; i < n; i += 2) if (w[i] == f) print w[i + 1] }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The ratio of two figures' medians, one core and all cores, beside its target.
check() {  # label numerator denominator target
  local c p
  c=$(ratio "$(get "$work/$mib-core.out" "$2" median)" "$(get "$work/$mib-core.out" "$3" median)")
  p=$(ratio "$(get "$work/$mib-pool.out" "$2" median)" "$(get "$work/$mib-pool.out" "$3" median)")
  printf '%-64s %9s %9s %8s\n' "$1" "$c" "$p" "$4"
}

# The benchmark program run on one core (pinned with taskset to core $cpu)
# and on all cores, its figures into those two files.
run_both() {  # program and arguments; each run's work folder comes last
  local variant pin
  for variant in core pool; do
    if [ "$variant" = core ]; then pin=(taskset -c "$cpu"); else pin=(); fi
    "${pin[@]}" "$@" "$work/$mib-$variant" > "$work/$mib-$variant.out" 2> "$work/err" ||
      { tail -50 "$work/err" >&2; exit 1; }
    rm -rf "$work/$mib-$variant"
  done
}

# The load around both runs.
loads() {
  local variant
  for variant in core pool; do
    echo "   $variant: $(grep '^load' "$work/$mib-$variant.out") ($(nproc) cores$([ $variant = core ] && echo ", pinned to core $cpu"))"
  done
}

# A figure's min/median/max, one core and all cores.
row() {  # key
  local line variant f
  line=$(printf '%-50s' "$1")
  for variant in core pool; do
    f="$work/$mib-$variant.out"
    line+=$(printf ' %-24s' "$(get "$f" "$1" min)/$(get "$f" "$1" median)/$(get "$f" "$1" max)")
  done
  echo "$line"
}
