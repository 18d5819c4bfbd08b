#!/usr/bin/env python3
"""Checks that the driver under src/ is kernel C++ that sees its platform only through the seam.

Text rules, on every file under src/ (comments and string literals are ignored):
  include      a file other than seam.h includes only the driver's own headers, by a quoted
               path relative to itself that stays inside src/
  build        no file other than seam.h tests which build it is in (_WIN32, __linux__, ...)
  exceptions   no throw, try or catch
  rtti         no typeid or dynamic_cast
  stl          no std:: names
  new-delete   no new or delete expressions (deleted functions, "= delete", are fine)
  float        no float or double
  builtins     a file other than seam.h uses no compiler builtin or intrinsic (__atomic_*,
               __sync_*, __builtin_*, _Interlocked*, barriers, _mm_*): what differs by
               compiler goes through the seam's helpers

Object rules, on the host-built objects of src/ (given with --objects-list):
  static-init  no static constructors or destructors (.init_array, .ctors, .fini_array, .dtors)
               and no run-time guarded statics or exit-time destructors (__cxa_guard_*,
               __cxa_atexit)
  exceptions   no exception runtime (__cxa_throw, __gxx_personality_v0, _Unwind_*, ...)
  rtti         no type information (typeinfo, __dynamic_cast)
  stl          no std:: symbols
  new-delete   no operator new or delete

Every finding is printed as "check-sources: <rule>: <where>: <what>"; the exit status is 1 when
there is any, 2 when the inputs cannot be read.
"""

import argparse
import os
import re
import subprocess
import sys

SEAM = "seam.h"
SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".inc", ".c", ".cc", ".cpp", ".cxx")
BUILD_MACROS = ("_WIN32", "_WIN64", "__MINGW32__", "__MINGW64__", "__linux__", "__linux",
                "__unix__", "__unix", "__APPLE__", "_MSC_VER", "__ELF__", "__CYGWIN__")

TEXT_RULES = (
    ("exceptions", re.compile(r"\b(throw|try|catch)\b"), "uses {0}: kernel C++ has no exceptions"),
    ("rtti", re.compile(r"\b(typeid|dynamic_cast)\b"), "uses {0}: kernel C++ has no RTTI"),
    ("stl", re.compile(r"\bstd\s*::"), "uses std::: kernel C++ has no C++ library"),
    ("new-delete", re.compile(r"\b(new|delete)\b"), "uses {0}: memory comes from the pool calls"),
    ("float", re.compile(r"\b(float|double)\b"), "uses {0}: kernel C++ has no floating point"),
)


BUILTIN_RULE = ("builtins",
                re.compile(r"\b(__atomic_\w+|__sync_\w+|__builtin_\w+|_Interlocked\w+|"
                           r"_ReadWriteBarrier|_ReadBarrier|_WriteBarrier|__faststorefence|"
                           r"_mm_\w+)\b"),
                "uses {0}: compiler builtins are reached only through the seam's helpers")


def strip_comments_and_strings(text):
    """Blanks comments and string and character literals, keeping line breaks and preprocessor
    lines intact, so that later matches report the right line."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            # A raw string literal R"delim( ... )delim".
            if c == '"' and i > 0 and text[i - 1] == "R":
                match = re.match(r'"([^()\\\s]{0,16})\(', text[i:])
                if match:
                    close = ")" + match.group(1) + '"'
                    end = text.find(close, i)
                    end = n if end < 0 else end + len(close)
                    out.append('"' + re.sub(r"[^\n]", " ", text[i + 1 : end - 1]) + '"')
                    i = end
                    continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n and text[j] == c else ""))
            i = j + 1 if j < n and text[j] == c else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def driver_files(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(root, name)


def check_text(src, findings):
    src = os.path.realpath(src)
    count = 0
    for path in driver_files(src):
        count += 1
        rel = os.path.relpath(path, src)
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read()
        code = strip_comments_and_strings(raw)
        raw_lines, code_lines = raw.split("\n"), code.split("\n")
        is_seam = rel == SEAM
        for number, (line, raw_line) in enumerate(zip(code_lines, raw_lines), 1):
            where = f"src/{rel}:{number}"
            directive = re.match(r"^\s*#\s*(\w+)(.*)$", line)
            if directive and directive.group(1) == "include":
                if not is_seam:
                    check_include(src, path, raw_line, where, findings)
                continue
            if directive and directive.group(1) in ("if", "ifdef", "ifndef", "elif", "elifdef",
                                                    "elifndef"):
                for macro in BUILD_MACROS:
                    if not is_seam and re.search(rf"\b{macro}\b", directive.group(2)):
                        findings.append(("build", where, f"tests {macro}: only seam.h may know "
                                                         "which build it is in"))
            rules = TEXT_RULES if is_seam else TEXT_RULES + (BUILTIN_RULE,)
            for rule, pattern, message in rules:
                for match in pattern.finditer(line):
                    # "= delete" deletes a function; it allocates nothing.
                    if match.group(0) == "delete" and re.search(r"=\s*$", line[: match.start()]):
                        continue
                    findings.append((rule, where, message.format(match.group(0))))
    return count


def check_include(src, path, raw_line, where, findings):
    match = re.match(r'^\s*#\s*include\s*"([^"]+)"', raw_line)
    if not match:
        target = re.sub(r"^\s*#\s*include\s*", "", raw_line).strip()
        findings.append(("include", where, f"includes {target}: the driver includes only the "
                                           "seam header and its own headers, by quoted path"))
        return
    target = os.path.realpath(os.path.join(os.path.dirname(path), match.group(1)))
    if os.path.commonpath([target, src]) != src:
        findings.append(("include", where, f'includes "{match.group(1)}", which is outside '
                                           "src/: the platform comes only through seam.h"))
    elif not os.path.isfile(target):
        findings.append(("include", where, f'includes "{match.group(1)}", which is no file '
                                           "of src/ (includes are relative to the including "
                                           "file)"))


# -- objects ------------------------------------------------------------------------------------
STATIC_INIT_SECTIONS = re.compile(r"^\.(init_array|ctors|preinit_array|fini_array|dtors)(\.|$)")
SYMBOL_RULES = (
    ("static-init", re.compile(r"^(__cxa_guard_(acquire|release|abort)|__cxa_atexit|atexit)$"),
     "run-time initialised or exit-time destroyed static"),
    ("exceptions", re.compile(r"^(__cxa_(throw|rethrow|begin_catch|end_catch|allocate_exception|"
                              r"free_exception|call_unexpected)|__gxx_personality_\w+|_Unwind_\w+)$"),
     "exception runtime"),
    ("rtti", re.compile(r"^(_ZTI|_ZTS)|^(__dynamic_cast|__cxa_bad_cast|__cxa_bad_typeid)$"),
     "type information"),
    ("new-delete", re.compile(r"^_Z(nw|na|dl|da)"), "operator new or delete"),
)


def symbol_names(nm, args):
    out = subprocess.run([nm] + args, check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        match = re.match(r"^(?:[0-9a-fA-F]+)?\s+[A-Za-z]\s+(.+)$", line)
        if match:
            names.append(match.group(1))
    return names


def check_objects(objects, nm, readelf, findings):
    for path in objects:
        sections = subprocess.run([readelf, "-S", "-W", path], check=True, capture_output=True,
                                  text=True).stdout
        for match in re.finditer(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+"
                                 r"([0-9a-f]+)", sections, flags=re.M):
            name, size = match.group(1), int(match.group(2), 16)
            if STATIC_INIT_SECTIONS.match(name) and size:
                findings.append(("static-init", path, f"section {name}: a static object is "
                                                      "constructed or destroyed at run time"))
        mangled = symbol_names(nm, [path])
        demangled = symbol_names(nm, ["-C", path])
        if len(mangled) != len(demangled):
            raise ValueError(f"{nm} lists {path} differently with and without -C")
        for symbol, pretty in zip(mangled, demangled):
            if re.search(r"\bstd::", pretty):
                findings.append(("stl", path, f"symbol {pretty}"))
                continue
            for rule, pattern, what in SYMBOL_RULES:
                if pattern.search(symbol):
                    findings.append((rule, path, f"{what}: {pretty}"))
                    break


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--src", required=True, help="the driver's source folder")
    parser.add_argument("--objects-list", help="file naming the host-built objects of src/")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--readelf", default="readelf")
    args = parser.parse_args(argv[1:])

    findings = []
    try:
        if not os.path.isfile(os.path.join(args.src, SEAM)):
            raise ValueError(f"{args.src} has no {SEAM}")
        files = check_text(args.src, findings)
        if files == 0:
            raise ValueError(f"{args.src} holds no driver source files")
        objects = []
        if args.objects_list:
            with open(args.objects_list, encoding="utf-8") as f:
                objects = [line.strip() for line in f if line.strip()]
            if not objects:
                raise ValueError(f"{args.objects_list} names no objects")
            check_objects(objects, args.nm, args.readelf, findings)
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        print(f"check-sources: cannot read the inputs: {error}", file=sys.stderr)
        return 2

    for rule, where, text in findings:
        print(f"check-sources: {rule}: {where}: {text}")
    if findings:
        print(f"check-sources: {len(findings)} finding(s)")
        return 1
    print(f"check-sources: ok ({files} files, {len(objects)} objects)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
