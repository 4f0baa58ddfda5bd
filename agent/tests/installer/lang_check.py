#!/usr/bin/env python3
"""Checks the language sources as the agent will see them: each section in the
ANSI code page of the users who get it, the notices as the agent builds them.

usage: lang_check.py LANG_DIR [BIN_DIR]
With BIN_DIR, the generated UTF-16LE files there must hold the same text."""
import configparser
import pathlib
import sys

# section -> (file, code page of a system set up for that language)
SECTIONS = {
    "English": ("Shelvar.ini", "ascii"),  # also the fallback for every other code page
    "Chinese_Traditional": ("Shelvar.ini", "cp950"),
    "Chinese_Simplified": ("Shelvar.ini", "cp936"),
    "Japanese": ("Shelvar.ini", "cp932"),
    "Dutch": ("Shelvar.ini", "cp1252"),
    "French": ("Shelvar.ini", "cp1252"),
    "German": ("Shelvar.ini", "cp1252"),
    "Italian": ("Shelvar.ini", "cp1252"),
    "Spanish": ("Shelvar.ini", "cp1252"),
    "Korean": ("Shelvar_Korean.ini", "cp949"),
}
# Menu texts, questions and the tray tip's state lines (13, 14); another
# router's line in the tip and its balloon (18) and the menu's "Trust" (19),
# each with the router's name after it.
# Pairing: the menu command (20), the dialog's title, prompt and buttons
# (21-24), and the balloon after a pairing with the box's name after it (25).
# A box's farewell with its name in place of %s (30), and "Forget" (31).
KEYS = [f"Shelvar_{i}" for i in range(1, 8)] + ["Shelvar_13", "Shelvar_14", "Shelvar_18", "Shelvar_19"] \
    + [f"Shelvar_{i}" for i in range(20, 26)] + ["Shelvar_30", "Shelvar_31"]
MAX_CHARS = 60
# The notices that explain a failure: router not found, then the connect
# failures by cause. Each goes into a balloon with " (share name)" after it,
# within the balloon's 255 bytes.
# The notices of a failed pairing (26-29) share their limit.
NOTICE_KEYS = [f"Shelvar_{i}" for i in range(8, 13)] + [f"Shelvar_{i}" for i in range(15, 18)] \
    + [f"Shelvar_{i}" for i in range(26, 30)]
# The English section reaches users of every ANSI code page; beyond ASCII it
# may hold only characters that all of them have (the "…" of a menu command).
ANSI_CODE_PAGES = ["cp874", "cp932", "cp936", "cp949", "cp950"] + [f"cp{n}" for n in range(1250, 1259)]
MAX_NOTICE_BYTES = 200

failed = 0


def check(ok, what):
    global failed
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failed += 1


def parse(text):
    p = configparser.ConfigParser(interpolation=None, delimiters=("=",))
    p.optionxform = str  # key names are case-sensitive to us
    p.read_string(text)
    return p


lang_dir = pathlib.Path(sys.argv[1])
bin_dir = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else None
files = {name: parse((lang_dir / name).read_text(encoding="utf-8-sig"))
         for name in {f for f, _ in SECTIONS.values()}}

for name, p in files.items():
    expected = sorted(s for s, (f, _) in SECTIONS.items() if f == name)
    check(sorted(p.sections()) == expected, f"{name}: sections {expected}, no others")

for section, (name, codepage) in SECTIONS.items():
    p = files[name]
    if not p.has_section(section):
        continue
    texts = dict(p.items(section))
    problems = []
    if sorted(texts) != sorted(KEYS + NOTICE_KEYS) or not all(texts.values()):
        problems.append(f"keys {sorted(texts)}, empty ones included")
    raw = {}
    for key in KEYS + NOTICE_KEYS:
        text = texts.get(key, "")
        try:
            if section == "English":
                for page in ANSI_CODE_PAGES:
                    text.encode(page)
                raw[key] = text.replace("\u2026", "...").encode(codepage)
            else:
                raw[key] = text.encode(codepage)
        except UnicodeEncodeError as e:
            problems.append(f"{key}: {e.object[e.start:e.end]!r} not in {e.encoding}")
            raw[key] = b""
        if key in NOTICE_KEYS:
            if len(raw[key]) > MAX_NOTICE_BYTES:
                problems.append(f"{key}: longer than {MAX_NOTICE_BYTES} bytes in {codepage}")
        elif len(text) > MAX_CHARS:
            problems.append(f"{key}: longer than {MAX_CHARS} characters")
    # The agent keeps a notice up (no clearing timer) when its first 10 bytes
    # equal those of Shelvar_5: the connect and removal notices must differ there.
    drive = " (Y:)".encode(codepage)
    warn = raw["Shelvar_5"][:10]
    for key in ["Shelvar_1", "Shelvar_3"] + NOTICE_KEYS:
        if len(warn) < 10 or (raw[key] + drive)[:10] == warn:
            problems.append(f"the {key} notice starts with the 10 bytes of Shelvar_5")
    check(not problems, f"{section}: all texts in {codepage}, short, notices apart from Shelvar_5"
          + "".join(f"\n     {x}" for x in problems))

if bin_dir:
    for name in files:
        data = (bin_dir / name).read_bytes()
        ok = data.startswith(b"\xff\xfe")
        if ok:
            text = data[2:].decode("utf-16-le")
            ok = "\r\n" in text and "\n" not in text.replace("\r\n", "") \
                and parse(text) == files[name]
        check(ok, f"{bin_dir.name}/{name}: UTF-16LE with a BOM, CRLF, same text")

sys.exit(1 if failed else 0)
