#!/usr/bin/env python3
"""Checks the --json document of every subcommand, on success and on failure, against the
documented schema (tools/brisvel/output.schema.json), and that the exit code in the document is
the program's.

usage: json_schema.py SCHEMA BRISVEL BRISVEL_FAULTY TEST_SCENARIOS SHIPPED_SCENARIOS
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

import jsonschema


def serve_control_socket(path):
    """A stand-in for the reader's control socket: one answer line for each command line."""
    answers = {"status": "ok status card present", "keys 1": "error no PIN entry is in progress"}
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen()

    def loop():
        while True:
            connection, _ = server.accept()
            with connection:
                line = connection.makefile("r").readline().strip()
                connection.sendall((answers.get(line, "error unknown command") + "\n").encode())

    threading.Thread(target=loop, daemon=True).start()


def main():
    schema_path, brisvel, faulty, here, shipped = sys.argv[1:6]
    schema = json.load(open(schema_path))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    scratch = tempfile.mkdtemp(prefix="brisvel-json-")
    control = os.path.join(scratch, "reader0.ctl")
    serve_control_socket(control)
    runs = [
        (0, [brisvel, "list", "--readers", "2"]),
        (1, [brisvel, "list", "--descriptors", "missing-in-endpoint"]),
        (0, [brisvel, "atr"]),
        (1, [brisvel, "atr", "--card", "none"]),
        (1, [brisvel, "atr", "--card", "mute"]),
        (1, [brisvel, "atr", "--card", "echo:3B8001"]),
        (0, [brisvel, "send", "00A4040C06A00000009901", "00A4000C025001", "00B0000010"]),
        (2, [brisvel, "send", "00A4G0"]),
        (1, [brisvel, "send", "00A4040000", "--card", "none"]),
        (0, [brisvel, "script", os.path.join(shipped, "read_file.script")]),
        (2, [brisvel, "script", os.path.join(here, "bad.script")]),
        (0, [brisvel, "features"]),
        (0, [brisvel, "version", "--pcap", os.path.join(scratch, "version.pcap")]),
        (0, [brisvel, "verify-pin", "--keys", "1234#"]),
        (0, [brisvel, "verify-pin", "--direct", "--keys", "9999#"]),
        (2, [brisvel, "verify-pin", "--keys", "12a4"]),
        (1, [brisvel, "verify-pin", "--keys", "1234#", "--card", "none"]),
        (0, [brisvel, "monitor", "--events", "remove@1000,insert@2500", "--duration", "4000"]),
        (2, [brisvel, "monitor", "--events", "sideways@10"]),
        (0, [brisvel, "run", os.path.join(here, "load_message.yaml")]),
        (1, [brisvel, "run", os.path.join(here, "failing_expectation.yaml")]),
        (2, [brisvel, "run", os.path.join(here, "bad_step.yaml")]),
        (0, [brisvel, "run", os.path.join(shipped, "readers_and_faults.yaml")]),
        (0, [brisvel, "demo", "--pcap", os.path.join(scratch, "demo.pcap")]),
        (3, [faulty, "list"]),
        (0, [brisvel, "actions"]),
        (0, [brisvel, "pcscd", "--socket", control, "status"]),
        (1, [brisvel, "pcscd", "--socket", control, "keys", "1"]),
        (1, [brisvel, "pcscd", "--socket", os.path.join(scratch, "none.ctl"), "status"]),
        (2, [brisvel, "pcscd", "bogus"]),
        # Typed keys: the prompt and the stars go to stderr, the document alone to stdout.
        (0, [brisvel, "verify-pin", "--interactive"], os.path.join(here, "typed_pin.keys")),
    ]
    failures = []
    for want, command, *typed in runs:
        stdin = open(typed[0], "rb").read() if typed else b""
        done = subprocess.run(command + ["--json"], capture_output=True, timeout=240,
                              input=stdin)
        done.stdout, done.stderr = done.stdout.decode(), done.stderr.decode()
        name = " ".join(os.path.basename(c) for c in command)
        try:
            doc = json.loads(done.stdout)
        except json.JSONDecodeError as e:
            failures.append(f"{name}: stdout is not one JSON document ({e}): {done.stdout[:300]}")
            continue
        errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
        for e in errors[:5]:
            failures.append(f"{name}: {'/'.join(map(str, e.absolute_path)) or '(top)'}: "
                            f"{e.message[:300]}")
        if done.returncode != want or doc.get("exit") != want:
            failures.append(f"{name}: exit {done.returncode}, document says {doc.get('exit')}, "
                            f"expected {want}")
        if want != 0 and not doc.get("error"):
            failures.append(f"{name}: a failure without its error")
        print(f"{'ok' if not errors else 'FAILED'}: exit {done.returncode}: {name}")
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
