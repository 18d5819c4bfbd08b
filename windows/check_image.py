#!/usr/bin/env python3
"""Checks the Windows kernel image of the driver.

What it verifies:
  format      a PE32+ executable for AMD64, not a DLL, relocatable (DYNAMIC_BASE, relocations
              not stripped, only 64-bit base relocations), NX-compatible, marked as a WDM
              driver, page-aligned sections, no section both writable and executable, no TLS
  subsystem   the native subsystem
  entry       the entry point is DriverEntry
  checksum    the header checksum is the one the file's contents give
  ctors       no static constructors or destructors are listed (nothing would run them)
  modules     imports come only from ntoskrnl.exe, hal.dll, usbd.sys and smclib.sys, by name
  smclib      the smclib.sys definitions name exactly the routines smclib.h declares, and the
              image imports from smclib.sys only routines of those definitions
  calls       the platform calls of the host-built driver objects and the image's imports
              match, through windows/platform_calls.txt

Every finding is printed as "check-image: <rule>: <what>"; the exit status is 1 when there is
any, 2 when the inputs cannot be read.
"""

import argparse
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import peimage  # noqa: E402

ALLOWED_MODULES = ("ntoskrnl.exe", "hal.dll", "usbd.sys", "smclib.sys")
SMCLIB_MODULE = "smclib.sys"
MINUS_ONE_64 = 0xFFFFFFFFFFFFFFFF


class Findings:
    def __init__(self):
        self.items = []

    def add(self, rule, text):
        self.items.append((rule, text))


# -- inputs -------------------------------------------------------------------------------------
def read_calls_table(path):
    """Host call -> Windows import name, "-" (inline) or "*" (compiler runtime)."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) != 2:
                raise ValueError(f"{path}:{number}: expected '<host call> <import|-|*>'")
            table[fields[0]] = fields[1]
    return table


def read_def_exports(path):
    exports = []
    in_exports = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if not line:
                continue
            if line.upper() == "EXPORTS":
                in_exports = True
                continue
            if in_exports:
                exports.append(line.split()[0])
    return exports


def read_header_routines(path):
    """Names of the library routines that the smart-card library header declares."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return sorted(set(re.findall(r"^\s*(?:NTSTATUS|VOID|BOOLEAN|ULONG)\s+(Smartcard\w+)\s*\(",
                                 text, flags=re.M)))


def symbol_name(demangled):
    """The routine's name without its parameter list: "KeSetEvent(_KEVENT*, ...)" -> KeSetEvent."""
    return demangled.split("(", 1)[0].strip()


def host_platform_calls(objects, nm):
    """Routines the objects call that none of them defines."""
    defined, undefined = set(), set()
    for path in objects:
        out = subprocess.run([nm, "-C", path], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            match = re.match(r"^([0-9a-fA-F]+)?\s+([A-Za-z])\s+(.+)$", line)
            if not match:
                continue
            address, kind, name = match.group(1), match.group(2), symbol_name(match.group(3))
            # "U", and a weak symbol without an address, are references; the rest definitions.
            if kind == "U" or (kind in "wv" and address is None):
                undefined.add(name)
            else:
                defined.add(name)
    return undefined - defined


# -- rules --------------------------------------------------------------------------------------
def check_format(image, findings):
    if image.machine != peimage.IMAGE_FILE_MACHINE_AMD64:
        findings.add("format", f"machine {image.machine:#06x}, not AMD64 (0x8664)")
    if image.magic != peimage.PE32PLUS_MAGIC:
        findings.add("format", f"optional header magic {image.magic:#05x}, not PE32+ (0x20b)")
        return False
    c = image.characteristics
    if not c & peimage.IMAGE_FILE_EXECUTABLE_IMAGE:
        findings.add("format", "not marked as an executable image")
    if c & peimage.IMAGE_FILE_DLL:
        findings.add("format", "marked as a DLL")
    if c & 0x0001:
        findings.add("format", "relocations stripped: the kernel cannot load it at another base")
    d = image.dll_characteristics
    for flag, name in (
        (peimage.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, "DYNAMIC_BASE"),
        (peimage.IMAGE_DLLCHARACTERISTICS_NX_COMPAT, "NX_COMPAT"),
        (peimage.IMAGE_DLLCHARACTERISTICS_WDM_DRIVER, "WDM_DRIVER"),
    ):
        if not d & flag:
            findings.add("format", f"DllCharacteristics lacks {name}")
    if image.section_alignment != 0x1000 or image.file_alignment != 0x200:
        findings.add("format", f"section/file alignment {image.section_alignment:#x}/"
                               f"{image.file_alignment:#x}, not 0x1000/0x200")
    for s in image.sections:
        if s.flags & peimage.IMAGE_SCN_MEM_WRITE and s.flags & peimage.IMAGE_SCN_MEM_EXECUTE:
            findings.add("format", f"section {s.name} is both writable and executable")
    if image.directory(peimage.DIR_TLS)[1] != 0:
        findings.add("format", "the image has thread-local storage, which drivers cannot have")
    for kind, count in sorted(image.relocation_types().items()):
        if kind not in (peimage.IMAGE_REL_BASED_ABSOLUTE, peimage.IMAGE_REL_BASED_DIR64):
            findings.add("format", f"{count} base relocation(s) of type {kind}: only 64-bit "
                                   "addresses can be relocated to a kernel address")
    return True


def check_subsystem_entry_checksum(image, findings):
    if image.subsystem != peimage.IMAGE_SUBSYSTEM_NATIVE:
        findings.add("subsystem", f"subsystem {image.subsystem}, not native (1)")
    entry = image.symbol_rva("DriverEntry")
    if entry is None:
        findings.add("entry", "the image has no external symbol DriverEntry")
    elif image.entry_point != entry:
        findings.add("entry", f"entry point RVA {image.entry_point:#x}, DriverEntry is at "
                              f"{entry:#x}")
    expected = peimage.compute_checksum(image.data, image.checksum_offset)
    if image.checksum != expected:
        findings.add("checksum", f"header checksum {image.checksum:#x}, contents give "
                                 f"{expected:#x}")


def check_constructor_lists(image, findings):
    # The linker gathers static constructors and destructors into two lists, each opened by -1
    # and closed by 0. A kernel image has no start-up code that would walk them.
    for symbol, what in (("__CTOR_LIST__", "constructor"), ("__DTOR_LIST__", "destructor")):
        rva = image.symbol_rva(symbol)
        if rva is None:
            continue
        offset = image.rva_to_offset(rva)
        (first,) = image._unpack("<Q", offset)
        if first != MINUS_ONE_64:
            findings.add("ctors", f"{symbol} does not start with the -1 marker")
            continue
        entries = 0
        for slot in range(1, 4096):
            (value,) = image._unpack("<Q", offset + 8 * slot)
            if value == 0:
                break
            entries += 1
        if entries:
            findings.add("ctors", f"{entries} static {what}(s) listed in {symbol}; nothing "
                                  "runs them in a kernel image")


def check_imports(image, imports, findings):
    for imp in imports:
        if imp.module.lower() not in ALLOWED_MODULES:
            findings.add("modules", f"imports {imp.name or '#' + str(imp.ordinal)} from "
                                    f"{imp.module}")
        if imp.name is None:
            findings.add("modules", f"imports ordinal {imp.ordinal} from {imp.module}: "
                                    "every import must be by name")


def check_smclib(imports, def_exports, header_routines, findings):
    for name in sorted(set(header_routines) - set(def_exports)):
        findings.add("smclib", f"smclib.h declares {name}, smclib.def does not export it")
    for name in sorted(set(def_exports) - set(header_routines)):
        findings.add("smclib", f"smclib.def exports {name}, smclib.h does not declare it")
    for imp in imports:
        if imp.module.lower() == SMCLIB_MODULE and imp.name not in def_exports:
            findings.add("smclib", f"imports {imp.name} from smclib.sys, which smclib.def "
                                   "does not export")
        if imp.name in header_routines and imp.module.lower() != SMCLIB_MODULE:
            findings.add("smclib", f"imports {imp.name} from {imp.module}, not smclib.sys")


def check_calls(host_calls, imports, table, findings):
    imported = {imp.name for imp in imports if imp.name}
    accounted = set()
    for call in sorted(host_calls):
        treatment = table.get(call, call)
        if treatment == "*":
            accounted.add(call)
            continue
        if treatment == "-":
            if call in imported:
                findings.add("calls", f"{call} is listed as inline on Windows, yet the image "
                                      "imports it")
            continue
        if treatment not in imported:
            via = "" if treatment == call else f" (as {treatment})"
            findings.add("calls", f"the driver calls {call} on the host, but the image does not "
                                  f"import it{via}: a routine only the emulation offers, or a "
                                  "call the Windows headers make differently (platform_calls.txt)")
        accounted.add(treatment)
    runtime = {name for name, treatment in table.items() if treatment == "*"}
    for name in sorted(imported - accounted - runtime):
        findings.add("calls", f"the image imports {name}, which no host-built driver object calls")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--host-objects-list", required=True,
                        help="file naming the host-built objects of src/, one a line")
    parser.add_argument("--nm", default="nm", help="nm that reads the host objects")
    parser.add_argument("--calls", required=True, help="windows/platform_calls.txt")
    parser.add_argument("--smclib-def", required=True)
    parser.add_argument("--smclib-header", required=True)
    args = parser.parse_args(argv[1:])

    try:
        with open(args.image, "rb") as f:
            image = peimage.PeImage(f.read())
        with open(args.host_objects_list, encoding="utf-8") as f:
            objects = [line.strip() for line in f if line.strip()]
        if not objects:
            raise ValueError(f"{args.host_objects_list} names no objects")
        host_calls = host_platform_calls(objects, args.nm)
        table = read_calls_table(args.calls)
        def_exports = read_def_exports(args.smclib_def)
        header_routines = read_header_routines(args.smclib_header)
    except (OSError, ValueError, subprocess.CalledProcessError, peimage.PeError) as error:
        print(f"check-image: cannot read the inputs: {error}", file=sys.stderr)
        return 2

    findings = Findings()
    try:
        if check_format(image, findings):
            check_subsystem_entry_checksum(image, findings)
            check_constructor_lists(image, findings)
            imports = image.imports()
            check_imports(image, imports, findings)
            check_smclib(imports, def_exports, header_routines, findings)
            check_calls(host_calls, imports, table, findings)
    except peimage.PeError as error:
        findings.add("format", f"malformed image: {error}")

    for rule, text in findings.items:
        print(f"check-image: {rule}: {text}")
    if findings.items:
        print(f"check-image: {args.image}: {len(findings.items)} finding(s)")
        return 1
    print(f"check-image: {args.image}: ok ({len(imports)} imports, {len(host_calls)} host "
          f"platform calls, {len(objects)} host objects)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
