#!/usr/bin/env python3
"""The INF checker passes the shipped driver package and refuses each broken variant of it
with the rule that the variant breaks."""

import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True

# Each case: a name, the text to replace in brisvel.inf, its replacement, the rule expected.
CASES = [
    ("no_version", "[Version]", "[Versions]", "version"),
    ("old_signature", '"$Windows NT$"', '"$Windows 95$"', "version"),
    ("no_class_guid", "ClassGuid   = {50DD5230-BA8A-11D1-BF5D-0000F805F530}\n", "", "version"),
    ("wrong_class_guid", "{50DD5230-BA8A-11D1-BF5D-0000F805F530}",
     "{4D36E96D-E325-11CE-BFC1-08002BE10318}", "class"),
    ("wrong_class", "Class       = SmartCardReader", "Class       = Modem", "class"),
    ("bad_driver_ver", "DriverVer   = 01/03/2027,1.0.0.0", "DriverVer   = 2027-01-03", "version"),
    ("models_missing", "[Kalvo.NTamd64]", "[Kalvo.NTx86]", "sections"),
    ("install_missing", "[Brisvel_Install.NT]", "[Brisvel_Setup.NT]", "sections"),
    ("copy_section_missing", "[Brisvel_CopyFiles]\n", "[Brisvel_Files]\n", "sections"),
    ("services_missing", "[Brisvel_Install.NT.Services]", "[Brisvel_Install.NT.Service]",
     "sections"),
    ("service_install_missing", "[Brisvel_Service]", "[Brisvel_Svc]", "sections"),
    ("no_hardware_id", "Brisvel_Install, USB\\VID_2F5A&PID_0110", "Brisvel_Install", "sections"),
    ("file_without_source", "brisvel.sys = 1\n", "", "files"),
    ("source_disk_missing", "brisvel.sys = 1\n", "brisvel.sys = 2\n", "files"),
    ("no_destination", "DefaultDestDir     = 12\nBrisvel_CopyFiles  = 12\n", "", "files"),
    ("string_undefined", 'ReaderName       = "Ralvio Keypad Reader"\n', "", "strings"),
]


def run(checker, path):
    done = subprocess.run([sys.executable, checker, path], capture_output=True, text=True)
    return done.returncode, done.stdout


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    package = os.path.join(here, "..", "..", "windows", "package")
    checker = os.path.join(package, "check_inf.py")
    inf = os.path.join(package, "brisvel.inf")
    with open(inf, encoding="utf-8") as f:
        shipped = f.read()
    failures = 0
    code, out = run(checker, inf)
    if code != 0:
        print(f"FAIL shipped: the package's INF is refused:\n{out}")
        failures += 1
    with tempfile.TemporaryDirectory() as folder:
        for name, old, new, rule in CASES:
            if old not in shipped:
                print(f"FAIL {name}: the case no longer applies ({old!r} not in the INF)")
                failures += 1
                continue
            path = os.path.join(folder, f"{name}.inf")
            with open(path, "w", encoding="utf-8") as f:
                f.write(shipped.replace(old, new, 1))
            code, out = run(checker, path)
            if code != 1 or f"check-inf: {rule}:" not in out:
                print(f"FAIL {name}: expected a '{rule}' finding, got exit {code}:\n{out}")
                failures += 1
    passed = len(CASES) + 1 - failures
    print(f"{passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
