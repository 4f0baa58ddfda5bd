#!/usr/bin/env python3
"""Writes a UTF-8 language source as UTF-16LE with a BOM, CRLF line ends:
the form in which the ANSI profile reader gives each user the text in the
code page of their own system."""
import sys

src, dst = sys.argv[1], sys.argv[2]
# utf-8-sig: an editor that saved the source with a BOM must not leave a
# stray U+FEFF in front of the first section name.
with open(src, encoding="utf-8-sig") as f:
    text = f.read()
text = text.replace("\r\n", "\n").replace("\n", "\r\n")
with open(dst, "wb") as f:
    f.write(b"\xff\xfe" + text.encode("utf-16-le"))
