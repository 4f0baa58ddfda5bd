#!/usr/bin/env python3
"""Every relative link and picture in the given Markdown files leads to a file
of the tree, and every #anchor to a heading of the file it names.

  links.py ROOT FILE.md...     prints one line per link that leads nowhere,
                               then "N passed, M failed"
"""
import os
import re
import sys

LINK = re.compile(r'!?\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^()\s]+)(?:\s+"[^"]*")?\)')


def prose(text):
    """The text outside fenced blocks and inline code, line by line."""
    fenced = False
    for number, line in enumerate(text.split('\n'), 1):
        if line.lstrip().startswith('```'):
            fenced = not fenced
            continue
        if not fenced:
            yield number, re.sub(r'`[^`]*`', '', line)


def anchors(path):
    """The anchors a Markdown renderer such as GitHub's gives the headings."""
    seen, out = {}, set()
    for _, line in prose(open(path, encoding='utf-8').read()):
        m = re.match(r'#{1,6}\s+(.*?)\s*#*\s*$', line)
        if not m:
            continue
        slug = re.sub(r'[^\w\- ]', '', m.group(1).lower()).replace(' ', '-')
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f'{slug}-{n}')
    return out


def main():
    root, files = os.path.realpath(sys.argv[1]), sys.argv[2:]
    passed = failed = 0
    for doc in files:
        path = os.path.join(root, doc)
        for number, line in prose(open(path, encoding='utf-8').read()):
            for target in LINK.findall(line):
                if re.match(r'[a-z][a-z0-9+.-]*:', target):
                    continue  # a web address: not this tree's business
                file_part, _, anchor = target.partition('#')
                dest = os.path.realpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                why = None
                if not dest.startswith(root + os.sep) and dest != root:
                    why = 'leads out of the tree'
                elif not os.path.exists(dest):
                    why = 'no such file'
                elif anchor and not dest.endswith('.md'):
                    why = 'an anchor into a file that is not Markdown'
                elif anchor and anchor not in anchors(dest):
                    why = f'no heading "{anchor}" in {os.path.relpath(dest, root)}'
                if why:
                    failed += 1
                    print(f'FAIL: {doc}:{number}: {target}: {why}')
                else:
                    passed += 1
    print(f'links: {passed} passed, {failed} failed')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
