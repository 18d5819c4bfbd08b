#!/usr/bin/env python3
"""Shows that each rule of windows/check_sources.py and windows/check_image.py fails when it
should and only then: every case breaks one thing in a copy of the real input (the driver's
sources, a host-built object, the built image) and expects exactly the findings of that rule.
Benign look-alikes (text in comments and strings, deleted functions) must pass."""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

failures = []
# Which share of the cases this run takes (--shard I/K): the n-th case, counted in the order the
# cases are written, belongs to share n mod K, so that K runs side by side cover every case once.
shard = (0, 1)
seen = 0


def wanted():
    global seen
    mine = seen % shard[1] == shard[0]
    seen += 1
    return mine


def run(script, args):
    proc = subprocess.run([sys.executable, script] + args, capture_output=True, text=True)
    rules = set(re.findall(r"^check-\w+: ([\w-]+): ", proc.stdout, flags=re.M))
    return proc.returncode, rules, proc.stdout + proc.stderr


def expect(case, result, rules, mention=None):
    code, found, output = result
    ok = (code == (1 if rules else 0)) and found == set(rules)
    if ok and mention and mention not in output:
        ok = False
    print(f"{'ok  ' if ok else 'FAIL'} {case}: exit {code}, rules {sorted(found) or '-'}")
    if not ok:
        failures.append(case)
        print(f"     expected exit {1 if rules else 0}, rules {sorted(rules) or '-'}"
              + (f", mentioning {mention!r}" if mention else ""))
        print("     " + output.strip().replace("\n", "\n     "))


# -- source rules -------------------------------------------------------------------------------
TEXT_CASES = (
    ("angle include", "#include <string.h>\n", {"include"}),
    ("include of an emulation header", '#include "../../platform/kernel/include/emu/kernel.hpp"\n',
     {"include"}),
    ("include of a missing own header", '#include "nowhere.h"\n', {"include"}),
    ("build test outside the seam", "#if defined(_WIN32)\nint a;\n#endif\n", {"build"}),
    ("throw", "void f() { throw 1; }\n", {"exceptions"}),
    ("typeid", "const void* f() { return &typeid(int); }\n", {"rtti"}),
    ("std name", "void f() { std::size_t n = 0; (void)n; }\n", {"stl"}),
    ("new expression", "int* f() { return new int; }\n", {"new-delete"}),
    ("delete expression", "void f(int* p) { delete p; }\n", {"new-delete"}),
    ("floating point", "double f() { return 1.5; }\n", {"float"}),
    ("compiler builtin outside the seam",
     "inline int f(int* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }\n", {"builtins"}),
    ("compiler intrinsic outside the seam", "inline void f() { _ReadWriteBarrier(); }\n",
     {"builtins"}),
    ("look-alikes in comments, strings and deleted functions",
     '// throw, try, std::, new, double, __atomic_load_n, #include <x>\n'
     '/* typeid(int) dynamic_cast */\n'
     'const char* s = "throw new std::vector<double>";\n'
     "struct G { G(const G&) = delete; G& operator=(const G&) = delete; };\n",
     set()),
)

# Each fixture is compiled with the flags that let it build; the kernel flags would refuse most.
NO_EH = ["-fno-exceptions"]
OBJECT_CASES = (
    ("static constructor", "int f(); struct S { S(); int v; }; S::S() : v(f()) {} S s;\n",
     NO_EH, {"static-init"}),
    ("guarded local static", "int f(); int g() { static int v = f(); return v; }\n", NO_EH,
     {"static-init"}),
    # A thrown object carries the type information of its type.
    ("exception runtime", "void f() { throw 1; }\n", [], {"exceptions", "rtti"}),
    ("type information", "#include <typeinfo>\nconst void* f() { return &typeid(long); }\n",
     NO_EH, {"rtti"}),
    ("operator new", "int* f() { return new int(1); }\n", NO_EH, {"new-delete"}),
    ("std symbol", "namespace std { void probe(); }\nvoid f() { std::probe(); }\n", NO_EH,
     {"stl"}),
)


def source_cases(args, work):
    script = os.path.join(args.windows_dir, "check_sources.py")
    for case, text, rules in TEXT_CASES:
        if not wanted():
            continue
        tree = os.path.join(work, "src-" + re.sub(r"\W+", "-", case))
        shutil.copytree(args.src, tree)
        with open(os.path.join(tree, "link", "injected.cpp"), "w", encoding="utf-8") as f:
            f.write(text)
        expect(f"sources: {case}", run(script, ["--src", tree]), rules, mention="injected.cpp"
               if rules else None)

    for case, text, flags, rules in OBJECT_CASES:
        if not wanted():
            continue
        name = re.sub(r"\W+", "-", case)
        source = os.path.join(work, name + ".cpp")
        obj = os.path.join(work, name + ".o")
        with open(source, "w", encoding="utf-8") as f:
            f.write(text)
        subprocess.run([args.host_cxx, "-std=c++20", "-O2"] + flags + ["-c", source, "-o", obj],
                       check=True)
        listing = os.path.join(work, name + ".txt")
        with open(listing, "w", encoding="utf-8") as f:
            f.write(obj + "\n")
        expect(f"objects: {case}",
               run(script, ["--src", args.src, "--objects-list", listing, "--nm", args.nm,
                            "--readelf", args.readelf]),
               rules, mention=obj)


# -- image rules --------------------------------------------------------------------------------
def image_cases(args, work):
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.path.insert(0, args.windows_dir)
    import peimage

    script = os.path.join(args.windows_dir, "check_image.py")
    with open(args.image, "rb") as f:
        original = f.read()
    image = peimage.PeImage(original)
    optional = image.optional_offset

    def check(data, objects_list=args.objects_list, smclib_def=None):
        path = os.path.join(work, "mutated.sys")
        with open(path, "wb") as f:
            f.write(data)
        return run(script, [
            "--image", path, "--host-objects-list", objects_list, "--nm", args.nm,
            "--calls", os.path.join(args.windows_dir, "platform_calls.txt"),
            "--smclib-def", smclib_def or os.path.join(args.windows_dir, "smclib.def"),
            "--smclib-header", os.path.join(args.src, "..", "platform", "smclib", "include",
                                            "smclib.h")])

    def mutate(edit, fix_checksum=True):
        data = bytearray(original)
        edit(data)
        if fix_checksum:
            struct.pack_into("<I", data, image.checksum_offset,
                             peimage.compute_checksum(data, image.checksum_offset))
        return bytes(data)

    idata = image.section(".idata")
    idata_start, idata_end = idata.raw_pointer, idata.raw_pointer + idata.raw_size

    def replace_in_imports(data, old, new):
        at = data.find(old, idata_start, idata_end)
        assert at >= 0 and data.find(old, at + 1, idata_end) < 0, f"{old!r} is not unique"
        data[at : at + len(old)] = new

    def set_u16(offset, value):
        return lambda data: struct.pack_into("<H", data, offset, value)

    def set_u32(offset, value):
        return lambda data: struct.pack_into("<I", data, offset, value)

    # A case runs (its image is mutated and checked) only in its own share.
    def case(name, make, rules, mention=None):
        if wanted():
            expect(name, make(), rules, mention)

    case("image: the built image", lambda: check(original), set())
    case("image: GUI subsystem", lambda: check(mutate(set_u16(optional + 68, 2))), {"subsystem"})
    case("image: PE32 magic", lambda: check(mutate(set_u16(optional, 0x10B))), {"format"})
    case("image: DLL flag",
         lambda: check(mutate(set_u16(image.pe_offset + 4 + 18,
                                      image.characteristics | peimage.IMAGE_FILE_DLL))),
         {"format"})
    case("image: entry point off DriverEntry",
         lambda: check(mutate(set_u32(optional + 16, image.entry_point + 0x10))), {"entry"})
    case("image: stale checksum",
         lambda: check(mutate(set_u32(image.checksum_offset, image.checksum ^ 1), fix_checksum=False)),
         {"checksum"})

    data_section = image.section(".data")
    index = image.sections.index(data_section)
    flags_at = image.section_table + 40 * index + 36
    case("image: writable and executable section",
         lambda: check(mutate(set_u32(flags_at, data_section.flags | peimage.IMAGE_SCN_MEM_EXECUTE))),
         {"format"})

    ctor_list = image.symbol_rva("__CTOR_LIST__")
    if ctor_list is not None:
        at = image.rva_to_offset(ctor_list) + 8
        case("image: a listed static constructor",
             lambda: check(mutate(lambda data: struct.pack_into("<Q", data, at,
                                                                image.image_base + 0x1000))),
             {"ctors"})

    case("image: a user-mode module",
         lambda: check(mutate(lambda data: replace_in_imports(data, b"ntoskrnl.exe\0", b"kernel32.dll\0"))),
         {"modules"})
    case("image: an import no source calls, a call not imported",
         lambda: check(mutate(lambda data: replace_in_imports(data, b"DbgPrint\0", b"DbgPrinx\0"))),
         {"calls"}, mention="DbgPrinx")

    # A driver object that calls a routine only the emulation has.
    def with_emulation_only():
        source = os.path.join(work, "emulation_only.cpp")
        obj = os.path.join(work, "emulation_only.o")
        with open(source, "w", encoding="utf-8") as f:
            f.write("void EmuInjectFault(int); void Probe() { EmuInjectFault(1); }\n")
        subprocess.run([args.host_cxx, "-std=c++20", "-O2", "-c", source, "-o", obj], check=True)
        listing = os.path.join(work, "with_emulation_only.txt")
        with open(args.objects_list, encoding="utf-8") as f, \
                open(listing, "w", encoding="utf-8") as out:
            out.write(f.read().rstrip("\n") + "\n" + obj + "\n")
        return check(original, listing)

    case("image: host objects call an emulation-only routine", with_emulation_only, {"calls"},
         mention="EmuInjectFault")

    def without_smartcard_exit():
        smclib_def = os.path.join(work, "smclib.def")
        with open(os.path.join(args.windows_dir, "smclib.def"), encoding="utf-8") as f:
            text = f.read()
        with open(smclib_def, "w", encoding="utf-8") as f:
            f.write(text.replace("    SmartcardExit\n", ""))
        return check(original, smclib_def=smclib_def)

    case("image: definitions miss a library routine", without_smartcard_exit, {"smclib"},
         mention="SmartcardExit")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--windows-dir", required=True)
    parser.add_argument("--src", required=True)
    parser.add_argument("--objects-list", required=True)
    parser.add_argument("--host-cxx", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--image", help="the built brisvel.sys; image cases run only with it")
    parser.add_argument("--shard", default="0/1",
                        help="I/K: run only the cases of share I of K (default: all)")
    args = parser.parse_args(argv[1:])
    global shard
    index, _, count = args.shard.partition("/")
    shard = (int(index), int(count or 1))
    if not 0 <= shard[0] < shard[1]:
        parser.error("--shard needs I/K with 0 <= I < K")

    with tempfile.TemporaryDirectory(prefix="brisvel-checks-") as work:
        source_cases(args, work)
        if args.image:
            image_cases(args, work)
    if failures:
        print(f"{len(failures)} case(s) did not behave: " + "; ".join(failures))
        return 1
    print(f"share {shard[0]}/{shard[1]}: every case behaved")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
