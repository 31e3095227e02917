"""Reads a zip archive with Python's zipfile and prints what it found.

One line per entry, tab-separated: name (UTF-8 bytes in hex), flag bits, compression type,
uncompressed size, compressed size, local header offset, date and time ("y-m-d h:m:s"),
the extra field in hex, and the content in hex (only for entries up to 4096 bytes, else
"-"). A last line gives the result of testzip(), which reads every entry and checks its
CRC: "testzip ok" or "testzip bad <name>". Any exception ends with status 1.
"""
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as zf:
    for info in zf.infolist():
        content = zf.read(info).hex() if info.file_size <= 4096 else "-"
        y, mo, d, h, mi, s = info.date_time
        print("\t".join([
            info.filename.encode("utf-8").hex(),
            str(info.flag_bits),
            str(info.compress_type),
            str(info.file_size),
            str(info.compress_size),
            str(info.header_offset),
            f"{y}-{mo}-{d} {h}:{mi}:{s}",
            info.extra.hex(),
            content,
        ]))
    bad = zf.testzip()
    print("testzip ok" if bad is None else f"testzip bad {bad}")
