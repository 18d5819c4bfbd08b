#!/usr/bin/env bash
# Runs every benchmark in one run and prints one table: per case the packets an operation moves,
# wall time per packet and packets per second with one reader, instructions per packet through
# the whole stack and in the driver alone (callgrind, when valgrind is installed), the N-reader
# ratios, and the wire-model figures; then a short APDU's round trip through pcscd with the
# Brisvel reader against vpcd with vicc (bench/pcscd_roundtrip.sh; skipped, with the reason,
# when pcscd or the packages are missing). The benchmark program's own tables and JSON are kept
# in the output folder.
#
#   scripts/bench.sh [--out DIR] [--no-callgrind] [--no-pcscd] [--pcscd-iterations N]
#                    [-- brisvel_bench options]
#
# Builds the benchmark program with the default preset first (only what changed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=
callgrind=1
pcscd=1
pcscd_iterations=2000
bench_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --no-callgrind) callgrind=0; shift ;;
    --no-pcscd) pcscd=0; shift ;;
    --pcscd-iterations) pcscd_iterations=$2; shift 2 ;;
    --) shift; bench_args=("$@"); break ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] || out=$(mktemp -d)
mkdir -p "$out"

if [ ! -f build/default/build.ninja ]; then cmake --preset default >/dev/null; fi
cmake --build --preset default --target brisvel_bench >/dev/null
bench=build/default/bench/brisvel_bench

echo "running brisvel_bench ${bench_args[*]:-} (tables in $out/tables.txt)" >&2
"$bench" --json "$out/bench.json" "${bench_args[@]}" >"$out/tables.txt"

: >"$out/callgrind.jsonl"
if [ "$callgrind" = 1 ]; then
  if command -v valgrind >/dev/null; then
    for case_name in $(python3 -c 'import json, sys; print(" ".join(c["name"] for c in json.load(open(sys.argv[1]))["cases"]))' "$out/bench.json"); do
      echo "callgrind: $case_name" >&2
      bash bench/callgrind.sh --case "$case_name" --json >>"$out/callgrind.jsonl"
    done
  else
    echo "valgrind is not installed: no instruction counts (apt-get install valgrind)" >&2
  fi
fi

python3 - "$out/bench.json" "$out/callgrind.jsonl" <<'EOF'
import json, sys
bench = json.load(open(sys.argv[1]))
counts = {}
for line in open(sys.argv[2]):
    if line.strip():
        c = json.loads(line)
        counts[c["case"]] = c
readers = sorted({s["readers"] for c in bench["cases"] for s in c["scaling"]})
head = ["case", "pkts/op", "us/pkt", "pkts/s", "instr/pkt", "driver/pkt"]
head += [f"N={n}" for n in readers]
head += ["virt ms/op", "least ms", "virt/least", "wall/virt"]
rows = []
for c in bench["cases"]:
    s = c["single"]
    cg = counts.get(c["name"])
    row = [c["name"], str(c["packetsPerOp"]["total"]), f"{s['wallUsPerPacket']:.2f}",
           f"{s['packetsPerSecond']:.0f}",
           f"{cg['instructionsPerPacket']:.0f}" if cg else "-",
           f"{cg['driverInstructionsPerPacket']:.0f}" if cg else "-"]
    ratios = {x["readers"]: x["ratioToNTimesOne"] for x in c["scaling"]}
    row += [f"{ratios[n]:.2f}" if n in ratios else "-" for n in readers]
    w = c.get("wire")
    if w:
        least = w["leastWireMsPerOp"]
        row += [f"{w['virtualMsPerOp']:.1f}", f"{least:.1f}",
                f"{w['virtualMsPerOp'] / least:.3f}" if least else "-",
                f"{100 * w['wallUsPerOp'] / 1000 / w['virtualMsPerOp']:.3f}%"
                if w["virtualMsPerOp"] else "-"]
    else:
        row += [f"{s['virtualMsPerOp']:.1f}", "-", "-", "-"]
    rows.append(row)
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
for r in [head] + rows:
    print("  ".join(v.rjust(w) if i else v.ljust(w) for i, (v, w) in enumerate(zip(r, widths))))
print("\nN=k: packets/s of k readers in one machine over k x one reader's. virt: virtual time per "
      "operation with the wire model and card time on (the time-out case: its limit, wire off); "
      "least: the least wire time its packets allow; wall/virt: wall time over virtual time.")
EOF

if [ "$pcscd" = 1 ]; then
  echo
  # The IFD handler is built only where libpcsclite-dev is; without it the round trip says so.
  cmake --build --preset default --target ifd_brisvel >/dev/null 2>&1 || true
  bash bench/pcscd_roundtrip.sh --out "$out/pcscd" --iterations "$pcscd_iterations" ||
    echo "pcscd round trip: failed (logs in $out/pcscd)"
fi
