#!/usr/bin/env python3
"""Runs brisvel as a user does and checks what the user would see: the exit code, the lines
that matter on stdout and stderr, and that the output holds no heap address, so two runs can
be compared. With --twice the program runs twice and both runs must print the same.

usage: run_tool.py [--exit N] [--stdout RE]... [--stderr RE]... [--not-stdout RE]...
                   [--stdin FILE] [--interrupt-after S] [--twice] [--or-not-built]
                   [--capture FILE]
                   [--capture-comment RE]... [--not-capture-comment RE]... -- PROGRAM ARG...

--or-not-built also accepts exit code 1 when stderr says plainly which part of the driver is
not built yet ("... yet") and no expectation failed: shipped scenarios run while the driver
grows, and fail for any other reason.

--capture-comment and --not-capture-comment look for a pattern among the packet comments of
the capture (one a line, as tshark prints them), which carry each transfer's times.
"""
import argparse
import re
import signal
import subprocess
import sys

ADDRESS = re.compile(r"0x[0-9a-fA-F]{9,16}")
NOT_BUILT = re.compile(r"^brisvel: .*\byet\b", re.M)


def run(command, stdin, interrupt_after=None):
    data = open(stdin, "rb").read() if stdin else b""
    if interrupt_after is None:
        done = subprocess.run(command, input=data, capture_output=True, timeout=240)
        return done.returncode, done.stdout.decode(), done.stderr.decode()
    # As a person presses Ctrl-C: SIGINT after the given seconds of wall time.
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(data, timeout=interrupt_after)
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    return process.returncode, out.decode(), err.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exit", type=int, default=0)
    parser.add_argument("--stdout", action="append", default=[])
    parser.add_argument("--stderr", action="append", default=[])
    parser.add_argument("--not-stdout", action="append", default=[])
    parser.add_argument("--stdin")
    parser.add_argument("--interrupt-after", type=float,
                        help="send SIGINT after this many seconds, as Ctrl-C does")
    parser.add_argument("--twice", action="store_true")
    parser.add_argument("--or-not-built", action="store_true")
    parser.add_argument("--capture", help="a capture file the run writes, which tshark must read")
    parser.add_argument("--capture-comment", action="append", default=[])
    parser.add_argument("--not-capture-comment", action="append", default=[])
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    code, out, err = run(args.command, args.stdin, args.interrupt_after)
    failures = []
    not_built = (args.or_not_built and code == 1 and NOT_BUILT.search(err)
                 and "expectation failed" not in out + err)
    if code != args.exit and not not_built:
        failures.append(f"exit code {code}, expected {args.exit}")
    if not not_built:
        for pattern in args.stdout:
            if not re.search(pattern, out, re.M):
                failures.append(f"stdout lacks /{pattern}/")
        for pattern in args.stderr:
            if not re.search(pattern, err, re.M):
                failures.append(f"stderr lacks /{pattern}/")
    for pattern in args.not_stdout:
        if re.search(pattern, out, re.M):
            failures.append(f"stdout holds /{pattern}/")
    for name, text in (("stdout", out), ("stderr", err)):
        if ADDRESS.search(text):
            failures.append(f"{name} holds a heap address: {ADDRESS.search(text).group(0)}")
    if args.capture:
        read = subprocess.run(["tshark", "-r", args.capture], capture_output=True, timeout=120)
        packets = [line for line in read.stdout.decode().splitlines() if " USB" in line]
        if read.returncode != 0 or not packets:
            failures.append(f"tshark cannot read {args.capture}: {read.stderr.decode().strip()}")
    if args.capture_comment or args.not_capture_comment:
        fields = subprocess.run(["tshark", "-r", args.capture, "-T", "fields", "-e", "frame.comment"],
                                capture_output=True, timeout=120)
        comments = fields.stdout.decode()
        for pattern in args.capture_comment:
            if not re.search(pattern, comments, re.M):
                failures.append(f"no capture comment matches /{pattern}/")
        for pattern in args.not_capture_comment:
            if re.search(pattern, comments, re.M):
                failures.append(f"a capture comment matches /{pattern}/")
    if args.twice:
        again = run(args.command, args.stdin)
        if again != (code, out, err):
            failures.append("a second run printed something else")
    if failures:
        print("command:", " ".join(args.command))
        print("--- stdout\n" + out + "--- stderr\n" + err + "---")
        for f in failures:
            print("FAILED:", f)
        return 1
    print(f"ok: exit {code}" + (" (a part is not built yet)" if not_built else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
