#!/usr/bin/env bash
# Instructions per reader packet of a benchmark case, through the whole stack and in the driver
# alone, counted by callgrind (these machines have no hardware counters). The case runs twice,
# with two operation counts; the difference of the two counts divided by the difference of the
# packets they moved leaves out everything that a run does once (boot, plug, driver start,
# removal).
#
#   bench/callgrind.sh [--case NAME] [--low N] [--high N] [--build DIR] [--json]
#
# Without --low and --high the counts are chosen so that the runs move about 1500 and 4500
# packets.
# Needs valgrind (Debian package valgrind; CI does not run this script). "driver" counts the
# instructions of functions whose source is under src/ (the driver's own code, including what
# it inlines from the seam).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/default
case_name=get_version
low=
high=
json=0
while [ $# -gt 0 ]; do
  case "$1" in
    --case) case_name=$2; shift 2 ;;
    --low) low=$2; shift 2 ;;
    --high) high=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --json) json=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "callgrind.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
bench=$build/bench/brisvel_bench
[ -x "$bench" ] || { echo "callgrind.sh: $bench is not built" >&2; exit 2; }
command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null ||
  { echo "callgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

packets=$("$bench" --case "$case_name" --iterations 1 --no-scaling --no-wire --json - 2>/dev/null |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["cases"][0]["packetsPerOp"]["total"])')
[ -n "$low" ] || low=$(( 1500 / packets > 2 ? 1500 / packets : 2 ))
[ -n "$high" ] || high=$(( 3 * low ))
[ "$high" -gt "$low" ] || { echo "callgrind.sh: --high must exceed --low" >&2; exit 2; }

# Prints "total driver" for a run of $1 operations.
count() {
  local n=$1 out=$tmp/callgrind.$1
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$bench" --case "$case_name" --iterations "$n" --no-scaling --no-wire >/dev/null 2>"$tmp/log.$n" ||
    { cat "$tmp/log.$n" >&2; exit 1; }
  local total driver
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$out")
  # From the top folder, which callgrind_annotate would strip from the source paths.
  driver=$(cd / && callgrind_annotate --auto=no --inclusive=no --threshold=100 "$out" 2>/dev/null |
    awk -v src="$root/src/" '
      { gsub(",", "", $1) }
      $1 ~ /^[0-9]+$/ { for (i = 2; i <= NF; i++) if (index($i, src) == 1) { sum += $1; break } }
      END { printf "%d\n", sum }')
  echo "$total $driver"
}

read -r low_total low_driver < <(count "$low")
read -r high_total high_driver < <(count "$high")
python3 - "$case_name" "$packets" "$low" "$high" "$low_total" "$low_driver" "$high_total" \
  "$high_driver" "$json" <<'EOF'
import json, sys
name, packets, low, high, lt, ld, ht, hd, as_json = sys.argv[1:]
packets, low, high = int(packets), int(low), int(high)
lt, ld, ht, hd = int(lt), int(ld), int(ht), int(hd)
moved = packets * (high - low)
whole = (ht - lt) / moved
driver = (hd - ld) / moved
if as_json == "1":
    print(json.dumps({"case": name, "packetsPerOp": packets, "low": low, "high": high,
                      "instructionsPerPacket": whole, "driverInstructionsPerPacket": driver}))
else:
    print(f"{name}: {packets} packets an operation; {low} and {high} operations")
    print(f"  instructions  {lt:>14,} {ht:>14,}  per packet {whole:>10,.0f}")
    print(f"  driver alone  {ld:>14,} {hd:>14,}  per packet {driver:>10,.0f}"
          f" ({100 * driver / whole if whole else 0:.1f} %)")
EOF
