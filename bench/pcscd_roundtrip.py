#!/usr/bin/python3
"""Round trip of one short APDU through pcscd, timed from a PC/SC client (pyscard).

    pcscd_roundtrip.py --reader PREFIX --label NAME [--iterations N] [--warmup N] [--json FILE]
    pcscd_roundtrip.py --table DIR

Connects to the first reader whose name starts with PREFIX and holds a card (waiting up to 10 s for it and its
card), sends SELECT MF (00 A4 00 0C 02 3F 00) --warmup times untimed and --iterations times
timed, and prints the median, the 90th and 99th percentiles, the mean and the extremes in
microseconds. Every answer must end in 90 00: a failed exchange exits with 1, so a figure is
never taken from failing exchanges; --json writes the figures and every sample. Run with
Debian's python3 and PCSCLITE_CSOCK_NAME set to the pcscd to measure.

--table DIR merges the files DIR/rounds/LABEL.ROUND.json of the rounds that
bench/pcscd_roundtrip.sh runs and prints one table: the figures per label over all its samples,
and each label's ratio to the peer's (vpcd_quickack); DIR/summary.json keeps the figures.
"""
import argparse
import json
import os
import statistics
import sys
import time

from smartcard.System import readers

SELECT_MF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00]
OK = (0x90, 0x00)


def percentile(sorted_values, fraction):
    """The nearest-rank percentile of an ascending list."""
    rank = max(1, min(len(sorted_values), round(fraction * len(sorted_values) + 0.5)))
    return sorted_values[rank - 1]


def connect(prefix, wait_s=10.0):
    deadline = time.monotonic() + wait_s
    last = "no reader"
    while time.monotonic() < deadline:
        try:
            found = [r for r in readers() if str(r).startswith(prefix)]
            last = f"readers: {[str(r) for r in readers()]}"
            for reader in found:  # a reader with more than one slot lists one name per slot
                try:
                    connection = reader.createConnection()
                    connection.connect()
                    return connection
                except Exception as e:  # noqa: BLE001 - no card in this slot (yet)
                    last = f"{reader}: {str(e).splitlines()[0] if str(e) else type(e).__name__}"
        except Exception as e:  # noqa: BLE001 - pcscd still starting
            last = str(e).splitlines()[0] if str(e) else type(e).__name__
        time.sleep(0.2)
    sys.exit(f"pcscd_roundtrip: no card in a reader named {prefix!r}: {last}")


PEER = "vpcd_quickack"
ROWS = [("brisvel_sim", "Brisvel reader, simulated card"),
        ("brisvel_vicc", "Brisvel reader, vicc's card (remote)"),
        ("vpcd_shipped", "vpcd + vicc, as shipped"),
        (PEER, "vpcd + vicc, quick acknowledgements")]


def figures(samples):
    ordered = sorted(samples)
    return {
        "iterations": len(ordered),
        "medianUs": statistics.median(ordered),
        "p90Us": percentile(ordered, 0.90),
        "p99Us": percentile(ordered, 0.99),
        "meanUs": statistics.fmean(ordered),
        "minUs": ordered[0],
        "maxUs": ordered[-1],
    }


def table(folder):
    merged = {}
    rounds = os.path.join(folder, "rounds")
    for name in sorted(os.listdir(rounds)):
        if name.endswith(".json"):
            with open(os.path.join(rounds, name)) as f:
                run = json.load(f)
            merged.setdefault(run["label"], []).extend(run["samples"])
    rows = [(key, title, figures(merged[key])) for key, title in ROWS if key in merged]
    peer = figures(merged[PEER]) if PEER in merged else None
    head = ["reader", "APDUs", "median us", "p90 us", "p99 us", "median/peer", "p99/peer"]
    lines = []
    for _, title, f in rows:
        lines.append([title, str(f["iterations"]), f"{f['medianUs']:.1f}", f"{f['p90Us']:.1f}",
                      f"{f['p99Us']:.1f}",
                      f"{f['medianUs'] / peer['medianUs']:.2f}" if peer else "-",
                      f"{f['p99Us'] / peer['p99Us']:.2f}" if peer else "-"])
    widths = [max(len(r[i]) for r in lines + [head]) for i in range(len(head))]
    print("pcscd round trip of SELECT MF (00 A4 00 0C 02 3F 00 -> 90 00), from pyscard")
    for r in [head] + lines:
        print("  ".join(v.rjust(w) if i else v.ljust(w) for i, (v, w) in enumerate(zip(r, widths))))
    print("peer: vpcd + vicc with quick acknowledgements; the rows other than the shipped one ran "
          "side by side in alternating rounds. The Brisvel reader runs with the wire model off.")
    with open(os.path.join(folder, "summary.json"), "w") as out:
        json.dump({key: f for key, _, f in rows}, out, indent=1)
        out.write("\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table")
    parser.add_argument("--reader")
    parser.add_argument("--label")
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--json")
    args = parser.parse_args()
    if args.table:
        table(args.table)
        return
    if not args.reader or not args.label:
        sys.exit("pcscd_roundtrip: --reader and --label are needed (or --table DIR)")
    if args.iterations < 1:
        sys.exit("pcscd_roundtrip: --iterations must be at least 1")

    connection = connect(args.reader)
    for _ in range(args.warmup):
        connection.transmit(SELECT_MF)
    samples = []
    for i in range(args.iterations):
        start = time.perf_counter_ns()
        data, sw1, sw2 = connection.transmit(SELECT_MF)
        samples.append((time.perf_counter_ns() - start) / 1000.0)
        if (sw1, sw2) != OK or data:
            sys.exit(f"pcscd_roundtrip: {args.label}: exchange {i} answered "
                     f"{bytes(data + [sw1, sw2]).hex(' ')}, not 90 00")
    connection.disconnect()

    result = {"label": args.label, "reader": args.reader, **figures(samples)}
    print(f"{args.label}: {args.iterations} x SELECT MF, median {result['medianUs']:.1f} us, "
          f"p99 {result['p99Us']:.1f} us, mean {result['meanUs']:.1f} us")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({**result, "samples": samples}, out)
            out.write("\n")


if __name__ == "__main__":
    main()
