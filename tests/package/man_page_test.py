#!/usr/bin/env python3
"""Holds the manual page to the program it describes.

Usage: man_page_test.py matches-help PROGRAM PAGE
       man_page_test.py formats-cleanly PAGE

matches-help walks the command tree that PROGRAM's --help lists and checks that the page has a
subsection of COMMANDS for every command that runs something, opening with that command's short
help text; that it lists exactly that command's flags, each with the help text --help prints;
that every command's help offers the -h, --help the page promises; and that SYNOPSIS names each
command with flags it has. A root command with flags of its own (orvo-mesh) has them under
OPTIONS, each with its help text, and a SYNOPSIS line of its own that names only them.
formats-cleanly formats the page as man does and fails on any warning of groff's (as lintian
does) and on a NAME line that man-db's index cannot read. The program is named by the page's
file name (orvo-benchmark.1 describes orvo-benchmark).
"""

import os
import re
import shutil
import subprocess
import sys

HELP_TAG = "-h, --help"
SKIP = 77


# --- what --help prints -------------------------------------------------------------------------


def help_blocks(text):
    """The indented lines under each "Heading:" line of a help text, by heading."""
    blocks, heading = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Za-z ]*:", line):
            heading = line[:-1]
            blocks[heading] = []
        elif heading and line.startswith("  "):
            blocks[heading].append(line.strip())
        else:
            heading = None
    return blocks


def two_columns(lines):
    """Entries of the form "LEFT   RIGHT", split at the first run of two or more spaces."""
    pairs = {}
    for line in lines:
        left, *right = re.split(r" {2,}", line, maxsplit=1)
        pairs[left] = right[0] if right else ""
    return pairs


def command_tree(program):
    """Every command path below the root, mapped to (short text, subcommand names, flags)."""
    tree = {}

    def visit(path, short):
        text = subprocess.run([program, *path, "--help"], capture_output=True, text=True,
                              check=True).stdout
        blocks = help_blocks(text)
        commands = two_columns(blocks.get("Available Commands", []))
        tree[path] = (short, sorted(commands), two_columns(blocks.get("Flags", [])))
        for name, child_short in commands.items():
            visit(path + (name,), child_short)

    visit((), None)
    return tree


# --- what the page says -------------------------------------------------------------------------

ESCAPES = [(r"\-", "-"), (r"\(dq", '"'), (r"\(aq", "'"), (r"\&", ""), (r"\ ", " "), (r"\e", "\\")]
# Macros that alternate two fonts and join their arguments without spaces.
ALTERNATING = {"BR", "RB", "BI", "IB", "IR", "RI"}


def unescape(text):
    plain = re.sub(r"\\f[BIRP]", "", text)
    for escape, character in ESCAPES:
        plain = plain.replace(escape, character)
    if "\\" in plain.replace(r"\\", ""):
        raise ValueError(f"an escape this test does not know in {text!r}")
    return plain


def text_of(line):
    """The text that one line of the page shows: a text line, or a font macro's arguments."""
    if not line.startswith("."):
        return unescape(line)
    name, _, rest = line[1:].partition(" ")
    words = [quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest)]
    return unescape(("" if name in ALTERNATING else " ").join(words))


def read_page(path):
    """SYNOPSIS lines; the OPTIONS entries; each COMMANDS subsection's first line and flags."""
    with open(path, encoding="utf-8") as file:
        lines = [line.rstrip("\n") for line in file if not line.startswith('.\\"')]
    synopsis, options, commands = [""], {}, {}
    section = subsection = None
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            section, subsection = text_of(".B " + line[4:]), None
        elif section == "COMMANDS" and line.startswith(".SS "):
            subsection = text_of(".B " + line[4:])
            commands[subsection] = {"short": text_of(lines[i + 1]), "flags": {}}
        elif section == "SYNOPSIS":
            if line == ".br":
                synopsis.append("")
            else:
                synopsis[-1] = (synopsis[-1] + " " + text_of(line)).strip()
        elif line == ".TP" and lines[i + 1].startswith("\\fB\\-"):
            tag, first = text_of(lines[i + 1]), text_of(lines[i + 2])
            if section == "OPTIONS":
                options[tag] = first
            elif subsection:
                commands[subsection]["flags"][tag] = first
    return synopsis, options, commands


def covered_paths(title):
    """The command paths a subsection title names: "completion bash|zsh" names two."""
    *parents, last = title.split()
    return [tuple(parents) + (name,) for name in last.split("|")]


# --- the checks ---------------------------------------------------------------------------------


def says(page_text, help_text):
    """Whether a line of the page gives a help text: word for word, a full stop allowed after it."""
    return page_text in (help_text, help_text + ".")


def program_of(page):
    """The program a page describes, by its file name: orvo-mesh.1 describes orvo-mesh."""
    return os.path.basename(page).split(".")[0]


def root_faults(root, tree, synopsis, options):
    """A root that runs with flags of its own: each under OPTIONS, and a SYNOPSIS line of them."""
    flags = {tag: text for tag, text in tree[()][2].items() if tag != HELP_TAG}
    if not flags:
        return []
    faults = []
    page_flags = {tag: text for tag, text in options.items() if tag != HELP_TAG}
    for tag in sorted(flags.keys() | page_flags.keys()):
        help_text, page_text = flags.get(tag), page_flags.get(tag)
        if help_text is None or page_text is None or not says(page_text, help_text):
            faults.append(f'{root}: flag "{tag}": OPTIONS says {page_text!r}, '
                          f'--help says {help_text!r}')
    line = next((line for line in synopsis if line.startswith(f"{root} [-")), None)
    if line is None:
        return faults + [f"SYNOPSIS has no line for {root} with its flags"]
    long_names = {re.search(r"--[a-z-]+", tag).group() for tag in flags}
    named = set(re.findall(r"--[a-z-]+", line))
    for flag in sorted(named ^ long_names):
        faults.append(f"SYNOPSIS of {root}: {flag} is " +
                      ("named, and the command does not have it" if flag in named
                       else "not named"))
    return faults


def matches_help(program, page):
    root = program_of(page)
    tree = command_tree(program)
    synopsis, options, commands = read_page(page)
    faults = root_faults(root, tree, synopsis, options)

    if HELP_TAG not in options:
        faults.append(f"OPTIONS does not list {HELP_TAG}")
    for path, (_, _, flags) in tree.items():
        if HELP_TAG not in flags:
            faults.append(f"{' '.join((root,) + path)} --help lists no {HELP_TAG}")

    documented = set()
    for title, entry in commands.items():
        paths = covered_paths(title)
        documented.update(paths)
        unknown = [path for path in paths if path not in tree]
        if unknown:
            faults.append(f'COMMANDS "{title}": no such command {" ".join(unknown[0])}')
            continue
        # One subsection for several subcommands opens with the short text of their parent.
        described = paths[0] if len(paths) == 1 else paths[0][:-1]
        short = tree[described][0]
        if not says(entry["short"], short):
            faults.append(f'COMMANDS "{title}" opens with "{entry["short"]}", '
                          f'its help says "{short}"')
        for path in paths:
            flags = {tag: text for tag, text in tree[path][2].items() if tag != HELP_TAG}
            page_flags = entry["flags"]
            for tag in sorted(flags.keys() | page_flags.keys()):
                help_text, page_text = flags.get(tag), page_flags.get(tag)
                if help_text is None or page_text is None or not says(page_text, help_text):
                    faults.append(f'{" ".join(path)}: flag "{tag}": the page says '
                                  f'{page_text!r}, --help says {help_text!r}')
        synopsis_line = next(
            (line for line in synopsis if line.startswith(f"{root} {title}")), None)
        if synopsis_line is None:
            faults.append(f'SYNOPSIS has no line for "{title}"')
            continue
        long_names = {re.search(r"--[a-z-]+", tag).group() for path in paths
                      for tag in tree[path][2]}
        for flag in re.findall(r"--[a-z-]+", synopsis_line):
            if flag not in long_names:
                faults.append(f'SYNOPSIS "{title}" names {flag}, which the command does not have')

    runnable = {path for path, (_, subcommands, _) in tree.items() if path and not subcommands}
    for path in sorted(runnable - documented):
        faults.append(f"COMMANDS has no subsection for {' '.join(path)}")

    for fault in faults:
        print(f"FAIL: {fault}", file=sys.stderr)
    if not faults:
        print(f"{page}: {len(documented)} commands and their flags match --help")
    return 1 if faults else 0


def formats_cleanly(page):
    root = program_of(page)
    if not shutil.which("man") or not shutil.which("lexgrog"):
        print("SKIP: man-db is not installed (scripts/bootstrap.sh installs it)")
        return SKIP
    environment = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    formatted = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                               capture_output=True, text=True, env=environment)
    faults = []
    if formatted.returncode != 0 or formatted.stderr:
        faults.append(f"man --warnings: status {formatted.returncode}\n{formatted.stderr}")
    whatis = subprocess.run(["lexgrog", page], capture_output=True, text=True).stdout
    if f'"{root} - ' not in whatis:
        faults.append(f"lexgrog reads no NAME line: {whatis.strip()}")
    for fault in faults:
        print(f"FAIL: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "matches-help":
        sys.exit(matches_help(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "formats-cleanly":
        sys.exit(formats_cleanly(sys.argv[2]))
    sys.exit(__doc__)
