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
