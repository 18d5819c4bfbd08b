#!/usr/bin/env python3
"""Runs every example a user can paste: those of the README (the subcommand table's example
column and the brisvel lines of its code blocks) and those under "Examples:" in the help of
brisvel and of each subcommand, each as written, through bash, in a scratch folder where
`brisvel`, `build/default/tools/brisvel` and `tools/` resolve as they do in the repository.
Each must exit with 0; the examples of `brisvel pcscd` talk to a private pcscd that the suite
does not start, and must exit with 1 saying so. Also checks that the README's listing of
scenario and card fields is what `brisvel actions` prints.

usage: examples.py BRISVEL REPOSITORY
"""
import os
import re
import subprocess
import sys
import tempfile

LISTING_BEGIN = "<!-- brisvel actions: begin -->"
LISTING_END = "<!-- brisvel actions: end -->"


def readme_examples(text):
    examples = []
    for line in text.splitlines():
        # The table of subcommands: | `name` | `brisvel ...` | what it prints |
        row = re.match(r"\|\s*`[a-z-]+`\s*\|\s*`(brisvel [^`]*)`\s*\|", line)
        if row:
            examples.append(row.group(1))
    in_code = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_code = not in_code
            continue
        if not in_code:
            continue
        found = re.search(r"(?:build/default/tools/)?brisvel\s.*", line)
        if found and not line.lstrip().startswith("#"):
            examples.append(re.sub(r"\s+#.*$", "", found.group(0)).strip())
    return examples


def help_examples(brisvel, words):
    done = subprocess.run([brisvel, *words, "--help"], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise SystemExit(f"brisvel {' '.join(words)} --help exited with {done.returncode}")
    lines = done.stdout.splitlines()
    examples = []
    if "Examples:" in lines:
        for line in lines[lines.index("Examples:") + 1:]:
            if not line.startswith("  "):
                break
            examples.append(line.strip())
    return done.stdout, examples


def subcommands(main_help):
    names = []
    lines = main_help.splitlines()
    if "Subcommands:" not in lines:
        raise SystemExit("brisvel --help lists no subcommands")
    for line in lines[lines.index("Subcommands:") + 1:]:
        match = re.match(r"  ([a-z][a-z-]*)\s", line)
        if not match:
            break
        names.append(match.group(1))
    return names


def scratch(brisvel, repository):
    folder = tempfile.mkdtemp(prefix="brisvel-examples-")
    os.makedirs(os.path.join(folder, "bin"))
    os.makedirs(os.path.join(folder, "build", "default", "tools"))
    os.symlink(os.path.abspath(brisvel), os.path.join(folder, "bin", "brisvel"))
    os.symlink(os.path.abspath(brisvel), os.path.join(folder, "build", "default", "tools",
                                                      "brisvel"))
    os.symlink(os.path.join(repository, "tools"), os.path.join(folder, "tools"))
    # The private pcscd's folder: empty, so that `brisvel pcscd` finds no reader there.
    os.makedirs(os.path.join(folder, "pcscd"), mode=0o700)
    return folder


def main():
    brisvel, repository = sys.argv[1], os.path.abspath(sys.argv[2])
    readme = open(os.path.join(repository, "README.md")).read()
    failures = []

    main_help, examples = help_examples(brisvel, [])
    for name in subcommands(main_help):
        examples += help_examples(brisvel, [name])[1]
    examples += readme_examples(readme)
    if len(examples) < 10:
        failures.append(f"only {len(examples)} examples found")

    folder = scratch(brisvel, repository)
    env = dict(os.environ, PATH=os.path.join(folder, "bin") + os.pathsep + os.environ["PATH"],
               BRISVEL_PCSCD_DIR=os.path.join(folder, "pcscd"), TMPDIR=folder)
    seen = set()
    for example in examples:
        if example in seen:
            continue
        seen.add(example)
        needs_pcscd = re.search(r"\bbrisvel pcscd\b", example) is not None
        done = subprocess.run(["bash", "-c", example], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=240)
        want = 1 if needs_pcscd else 0
        ok = done.returncode == want
        if needs_pcscd:
            ok = ok and "is the private pcscd running?" in done.stderr
        print(f"{'ok' if ok else 'FAILED'}: exit {done.returncode}: {example}")
        if not ok:
            failures.append(f"{example}: exit {done.returncode}, expected {want}\n"
                            f"--- stdout\n{done.stdout[-2000:]}--- stderr\n{done.stderr[-2000:]}")

    listing = subprocess.run([brisvel, "actions"], capture_output=True, text=True, timeout=60)
    if LISTING_BEGIN not in readme or LISTING_END not in readme:
        failures.append("the README has no listing of the scenario fields")
    else:
        block = readme.split(LISTING_BEGIN, 1)[1].split(LISTING_END, 1)[0]
        block = re.sub(r"^\s*```text\n|```\s*$", "", block.strip() + "\n", flags=re.M)
        if block.strip() != listing.stdout.strip():
            failures.append("the README's listing of scenario fields differs from "
                            "`brisvel actions`; paste its output between the markers")

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
