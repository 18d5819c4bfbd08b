#!/usr/bin/env python3
"""Reads the log of the Wine stage (Wine's own messages: its kernel's and Plug and Play
manager's traces, its fixme and err messages, and the kernel debugger output) and checks what
the driver did and met, in order, for the reader's own device:

  load       Wine's kernel loads brisvel.sys, resolves its import of smclib.sys, and DriverEntry
             prints the load message
  add        AddDevice returns 0, creates an unnamed FILE_DEVICE_SMARTCARD device object,
             attaches it to the reader's physical device object and registers the smart-card
             reader interface
  start      the start enables the reader interface
  removal    the reader's unplug disables it, and the driver deletes its device object
  unload     the driver is unloaded, and Wine refuses no unload
  stubs      no routine that Wine does not implement is reached, and no stub of Wine's kernel
             beyond the known ones (--known-stub)
  library    the smart-card library reports no breach

Prints "PASS <check>" or "FAIL <check>: <why>" for each; exit status 1 when one fails.
"""

import argparse
import re
import sys

FILE_DEVICE_SMARTCARD = 0x31
READER_INTERFACE = "{50dd5230-ba8a-11d1-bf5d-0000f805f530}"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log")
    parser.add_argument("--known-stub", action="append", default=[])
    args = parser.parse_args(argv)
    with open(args.log, encoding="utf-8", errors="replace") as f:
        lines = [re.sub(r"^[0-9a-f]{4}:", "", line.rstrip("\n")) for line in f]

    results = []

    def check(name, ok, why=""):
        results.append(ok)
        print(f"PASS {name}" if ok else f"FAIL {name}: {why}")

    def first(pattern, start=0):
        """Index and match of the first line at or after `start` that matches."""
        regex = re.compile(pattern)
        for i in range(start, len(lines)):
            match = regex.search(lines[i])
            if match:
                return i, match
        return None, None

    at, _ = first(r'load_driver loading driver L"C:\\\\windows\\\\system32\\\\drivers\\\\brisvel\.sys"')
    check("Wine's kernel loads brisvel.sys", at is not None, "no load_driver message")
    check("the import of smclib.sys resolves", first(r'loading L"smclib\.sys"')[0] is not None,
          "smclib.sys was never loaded")
    check("DriverEntry prints the load message",
          first(r"Loaded Brisvel USB Driver")[0] is not None, "no load message")

    # The driver object and the device object AddDevice creates.
    created, match = first(r"IoCreateDevice \(([0-9A-F]+), \d+, <null>, (\d+),")
    while created is not None and int(match.group(2)) != FILE_DEVICE_SMARTCARD:
        created, match = first(r"IoCreateDevice \(([0-9A-F]+), \d+, <null>, (\d+),", created + 1)
    check("AddDevice creates an unnamed FILE_DEVICE_SMARTCARD device object", created is not None,
          "no such IoCreateDevice")
    if created is None:
        return 1
    attached, match = first(r"IoAttachDeviceToDeviceStack ([0-9A-F]+), ([0-9A-F]+)", created)
    check("AddDevice attaches it to the reader's device", attached is not None, "no attachment")
    if attached is None:
        return 1
    fdo, pdo = match.group(1), match.group(2)
    added, _ = first(r"AddDevice routine [0-9A-F]+ returned 0\.", attached)
    check("AddDevice returns 0", added is not None, "AddDevice returned no success")
    check("AddDevice registers the smart-card reader interface",
          first(re.escape(f"#{READER_INTERFACE}") + r'"', created)[0] is not None,
          "no reader interface registered")

    enabled = first(r"IoSetDeviceInterfaceState .*" + re.escape(READER_INTERFACE) + r'", enable 1', added or 0)[0]
    check("the start enables the reader interface", enabled is not None, "never enabled")
    disabled = first(r"IoSetDeviceInterfaceState .*" + re.escape(READER_INTERFACE) + r'", enable 0', enabled or 0)[0]
    check("the unplug disables it", disabled is not None, "never disabled after it was enabled")
    deleted = first(rf"IoDeleteDevice {fdo}$", disabled or 0)[0]
    check("the driver deletes its device object at removal", deleted is not None,
          f"IoDeleteDevice {fdo} not seen after the interface went")
    unloaded = first(r'unload_driver L"\\\\Driver\\\\brisvel"', deleted or 0)[0]
    check("the driver is unloaded", unloaded is not None, "no unload after the removal")
    refused = first(r"cannot unload driver")[0]
    check("Wine refuses no unload", refused is None, lines[refused] if refused is not None else "")

    unimplemented = [l for l in lines if "unimplemented function" in l]
    check("no routine Wine does not implement is reached", not unimplemented,
          "; ".join(sorted(set(unimplemented))[:5]))
    known = set(args.known_stub)
    stubs = set()
    for line in lines:
        match = re.search(r"fixme:(ntoskrnl|usbd|hal):(\w+)", line)
        if match and match.group(2) not in known:
            stubs.add(f"{match.group(1)}.{match.group(2)}")
    check(f"no stub of Wine's kernel beyond {', '.join(sorted(known)) or 'none'}", not stubs,
          ", ".join(sorted(stubs)))
    breaches = [l for l in lines if "smclib: breach" in l]
    check("the smart-card library reports no breach", not breaches, "; ".join(breaches[:3]))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
