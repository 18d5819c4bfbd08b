#!/usr/bin/env python3
"""Checks a device driver INF against the documented INF rules that a function-driver package
of the smart-card reader class must follow.

What it verifies:
  version     a [Version] section whose Signature is "$Windows NT$" (or "$Chicago$"), with
              Class, ClassGuid, Provider and DriverVer (mm/dd/yyyy,w.x.y.z)
  class       Class and ClassGuid name the same system-defined class (--class NAME=GUID gives
              the expected pair; the default is the smart-card reader class)
  sections    every section that a directive names exists: the models sections of
              [Manufacturer] (with their platform extensions), the install sections of the
              models, the CopyFiles, AddReg and DelFiles sections, the service-install section
              of each AddService, and each install section has its .Services section
  files       every file copied has a [SourceDisksFiles] entry whose disk is listed in
              [SourceDisksNames], and its copy section a destination in [DestinationDirs]
  strings     every %token% outside [Strings] is defined in [Strings]

Every finding is printed as "check-inf: <rule>: <what>"; the exit status is 1 when there is any,
2 when the INF cannot be read.
"""

import argparse
import re
import sys

SMARTCARD_READER_CLASS = ("SmartCardReader", "{50DD5230-BA8A-11D1-BF5D-0000F805F530}")
SIGNATURES = ("$windows nt$", "$chicago$")
# Directives of an install section whose values name further sections.
SECTION_LIST_DIRECTIVES = ("copyfiles", "addreg", "delreg", "delfiles", "renfiles")
DRIVER_VER = re.compile(r"^\d{2}/\d{2}/\d{4}\s*,\s*\d+\.\d+\.\d+\.\d+$")


def strip_comment(line):
    """The line without its comment; a ';' inside double quotes is text."""
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == ";" and not quoted:
            return line[:i]
    return line


def parse(text):
    """Section name (lower case) -> (name as written, [(key or None, value, line number)])."""
    sections = {}
    current = None
    for number, raw in enumerate(text.splitlines(), 1):
        line = strip_comment(raw).strip()
        if not line:
            continue
        match = re.match(r"^\[([^\]]+)\]$", line)
        if match:
            name = match.group(1).strip()
            current = sections.setdefault(name.lower(), (name, []))[1]
            continue
        if current is None:
            raise ValueError(f"line {number}: an entry before the first section")
        if "=" in line:
            key, value = line.split("=", 1)
            current.append((key.strip(), value.strip(), number))
        else:
            current.append((None, line, number))
    return sections


def fields(value):
    return [f.strip().strip('"').strip() for f in value.split(",")]


def entries(sections, name):
    return sections.get(name.lower(), (name, []))[1]


def value_of(sections, section, key):
    for k, v, _ in entries(sections, section):
        if k is not None and k.lower() == key.lower():
            return v
    return None


def check(text, expected_class):
    findings = []
    try:
        sections = parse(text)
    except ValueError as error:
        return [("syntax", str(error))]

    # -- version and class --------------------------------------------------------------------
    if "version" not in sections:
        findings.append(("version", "no [Version] section"))
    else:
        signature = (value_of(sections, "Version", "Signature") or "").strip('"').lower()
        if signature not in SIGNATURES:
            findings.append(("version", f"Signature {signature!r} is not \"$Windows NT$\""))
        for key in ("Class", "ClassGuid", "Provider", "DriverVer"):
            if value_of(sections, "Version", key) is None:
                findings.append(("version", f"[Version] has no {key}"))
        driver_ver = value_of(sections, "Version", "DriverVer")
        if driver_ver is not None and not DRIVER_VER.match(driver_ver):
            findings.append(("version", f"DriverVer {driver_ver!r} is not mm/dd/yyyy,w.x.y.z"))
        inf_class = value_of(sections, "Version", "Class")
        inf_guid = value_of(sections, "Version", "ClassGuid")
        if inf_class is not None and inf_class.lower() != expected_class[0].lower():
            findings.append(("class", f"Class {inf_class} is not {expected_class[0]}"))
        if inf_guid is not None and inf_guid.upper() != expected_class[1].upper():
            findings.append(("class", f"ClassGuid {inf_guid} is not the GUID of "
                                      f"{expected_class[0]} {expected_class[1]}"))

    def need_section(name, why):
        if name.lower() not in sections:
            findings.append(("sections", f"[{name}] is named by {why} but missing"))
            return False
        return True

    def install_section(name):
        """The section Windows runs for a model's install section: the most specific of
        name.NTamd64, name.NT and name that exists (x64 systems)."""
        for candidate in (f"{name}.NTamd64", f"{name}.NT", name):
            if candidate.lower() in sections:
                return candidate
        return name

    # -- models and install sections ----------------------------------------------------------
    install_sections = []
    if need_section("Manufacturer", "the package (a device INF lists its manufacturers)"):
        for key, value, number in entries(sections, "Manufacturer"):
            parts = fields(value)
            models, decorations = parts[0], parts[1:]
            names = [f"{models}.{d}" for d in decorations if d] or [models]
            for name in names:
                if not need_section(name, f"[Manufacturer] line {number}"):
                    continue
                for _, model_value, model_number in entries(sections, name):
                    model_fields = fields(model_value)
                    if len(model_fields) < 2 or not model_fields[1]:
                        findings.append(("sections", f"[{name}] line {model_number}: no hardware ID"))
                    install = install_section(model_fields[0])
                    if need_section(install, f"[{name}] line {model_number}"):
                        install_sections.append(install)

    copy_sections = []
    for install in dict.fromkeys(install_sections):
        for key, value, number in entries(sections, install):
            if key is None or key.lower() not in SECTION_LIST_DIRECTIVES:
                continue
            for name in fields(value):
                if key.lower() == "copyfiles" and name.startswith("@"):
                    copy_sections.append((None, name[1:], f"[{install}] line {number}"))
                elif name and need_section(name, f"{key} in [{install}] line {number}"):
                    if key.lower() == "copyfiles":
                        copy_sections.append((name, None, None))
        services = f"{install}.Services"
        if need_section(services, f"the install section [{install}] (a function driver's "
                                  "service is added there)"):
            added = False
            for key, value, number in entries(sections, services):
                if key is not None and key.lower() == "addservice":
                    added = True
                    parts = fields(value)
                    if len(parts) < 3 or not parts[2]:
                        findings.append(("sections", f"[{services}] line {number}: AddService "
                                                     "names no service-install section"))
                    else:
                        need_section(parts[2], f"AddService in [{services}] line {number}")
            if not added:
                findings.append(("sections", f"[{services}] adds no service"))

    # -- files --------------------------------------------------------------------------------
    disks = {k.strip() for k, _, _ in entries(sections, "SourceDisksNames") if k is not None}
    sources = {}
    for key, value, _ in entries(sections, "SourceDisksFiles"):
        if key is not None:
            sources[key.lower()] = fields(value)[0]
    destinations = {k.lower() for k, _, _ in entries(sections, "DestinationDirs") if k}

    def check_file(name, where):
        disk = sources.get(name.lower())
        if disk is None:
            findings.append(("files", f"{name} ({where}) has no [SourceDisksFiles] entry"))
        elif disk not in disks:
            findings.append(("files", f"{name}: disk {disk} is not in [SourceDisksNames]"))

    for section, single, where in copy_sections:
        if single is not None:
            check_file(single, where)
            continue
        for key, value, number in entries(sections, section):
            name = fields(key if key is not None else value)[0]
            check_file(name, f"[{section}] line {number}")
        if section.lower() not in destinations and "defaultdestdir" not in destinations:
            findings.append(("files", f"[{section}] has no destination in [DestinationDirs]"))

    # -- strings ------------------------------------------------------------------------------
    defined = {k.lower() for k, _, _ in entries(sections, "Strings") if k is not None}
    for lower, (name, items) in sections.items():
        if lower == "strings":
            continue
        for key, value, number in items:
            for token in re.findall(r"%([^%\s]+)%", f"{key or ''}={value}"):
                if token.isdigit():
                    continue  # a directory ID such as %12%
                if token.lower() not in defined:
                    findings.append(("strings", f"%{token}% in [{name}] line {number} is not "
                                                "defined in [Strings]"))
    return findings


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inf")
    parser.add_argument("--class", dest="inf_class", metavar="NAME=GUID",
                        help="the class the INF must name (default: the smart-card reader class)")
    args = parser.parse_args(argv)
    expected = SMARTCARD_READER_CLASS
    if args.inf_class:
        name, _, guid = args.inf_class.partition("=")
        expected = (name, guid)
    try:
        with open(args.inf, encoding="utf-8-sig") as f:
            text = f.read()
    except OSError as error:
        print(f"check-inf: cannot read {args.inf}: {error}", file=sys.stderr)
        return 2
    findings = check(text, expected)
    for rule, what in findings:
        print(f"check-inf: {rule}: {what}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
