#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ from the real iperf3
reports in tests/fixtures/ and the command lines in fuzz/command_lines.txt. Run it again after
changing either; the seeds it writes are kept in the repository."""
import pathlib
import struct

FUZZ = pathlib.Path(__file__).resolve().parent
ROOT = FUZZ.parent
CORPUS = FUZZ / "corpus"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def report_reader():
    # Each report is followed by the 8 bytes that seed how the target cuts it into pieces.
    reports = sorted((ROOT / "tests/fixtures/iperf3").iterdir())
    reports += sorted((ROOT / "tests/fixtures/reports").iterdir())
    for number, path in enumerate(reports, start=1):
        write("report_reader", path.name, path.read_bytes() + struct.pack("<Q", number * 7919))


def command_line():
    lines = (FUZZ / "command_lines.txt").read_text().splitlines()
    words = [line.split("\t") for line in lines if line and not line.startswith("#")]
    for number, vector in enumerate(words, start=1):
        write("command_line", f"{number:02}", b"".join(w.encode() + b"\0" for w in vector))


def output():
    # Numbers at the edges of the writer's two notations and of a double's range, as text.
    numbers = ["1e21", "999999999999999900000", "1e-6", "9.99999e-7", "5e-324",
               "1.7976931348623157e308", "18844838239.894215", "-0", "0.1", "2.5e-10"]
    for number, text in enumerate(numbers, start=1):
        write("output", f"number-{number:02}", text.encode())
    # Every kind of byte the string writer treats specially.
    write("output", "string-escapes",
          b'<a href="x">&amp;</a> \\ \t\n\r\b\f \x00\x1f\x7f \xe2\x80\xa8\xe2\x80\xa9 '
          b"\xc3\xa9 \xf0\x9f\x98\x80 \xff \xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82")
    # Bandwidth samples as raw doubles, as a real test's report gives them.
    samples = [19947362483.91483, 18844838239.894215, 19312873112.5, 41.0, 1e300, 1e300]
    write("output", "samples", b"".join(struct.pack("<d", s) for s in samples))


report_reader()
command_line()
output()
