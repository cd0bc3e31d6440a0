"""Every relative link of the documentation resolves: README.md, the pages
under docs/ and bench/PERFORMANCE.md link to files that exist and to headings
those files have (anchors as the Markdown renderer makes them: lower case,
punctuation dropped, spaces turned into hyphens, a repeated heading numbered)."""
import glob
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = sorted(["README.md", os.path.join("bench", "PERFORMANCE.md")] +
               [os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md"))])

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"(?<!!)\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
CODE_SPAN = re.compile(r"(`+).*?\1")


def prose_lines(text):
    """The lines outside fenced and indented code blocks."""
    fenced, previous_blank = False, True
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        indented = previous_blank and line.startswith("    ") and not line.lstrip().startswith("-")
        if not fenced and not (indented and line.strip()):
            yield line
        previous_blank = not line.strip() or (indented and previous_blank)


def slug(heading):
    """The anchor the renderer gives a heading's text."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text only
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(path):
    seen, result = {}, set()
    with open(path, encoding="utf-8") as f:
        for line in prose_lines(f.read()):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            result.add(base if n == 0 else f"{base}-{n}")
    return result


def links(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(prose_lines(f.read()), 1):
            for m in LINK.finditer(CODE_SPAN.sub("", line)):
                target = m.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, mailto: ...
                    continue
                yield target


def test_the_pages_exist():
    assert "README.md" in PAGES and any(p.startswith("docs") for p in PAGES), PAGES


@pytest.mark.parametrize("page", PAGES)
def test_every_relative_link_and_anchor_resolves(page):
    source = os.path.join(ROOT, page)
    broken = []
    for target in links(source):
        file_part, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(source), file_part)) if file_part \
            else source
        if not os.path.exists(path):
            broken.append(f"{target}: no file {os.path.relpath(path, ROOT)}")
        elif anchor and not path.endswith(".md"):
            broken.append(f"{target}: an anchor into a file that is not Markdown")
        elif anchor and anchor not in anchors(path):
            broken.append(f"{target}: {os.path.relpath(path, ROOT)} has no heading #{anchor}")
    assert not broken, "\n".join(broken)


@pytest.mark.parametrize("heading, anchor", [
    ("### `norvane_jit_engine_mixed.train_mixed`", "norvane_jit_engine_mixedtrain_mixed"),
    ("### Contract: the routine error record", "contract-the-routine-error-record"),
    ("## The main example at scale (`make demo`)", "the-main-example-at-scale-make-demo"),
    ("#### `predict_multi_output` and `predict_multi_output_mixed`",
     "predict_multi_output-and-predict_multi_output_mixed"),
])
def test_anchors_are_made_as_the_renderer_makes_them(heading, anchor):
    assert slug(HEADING.match(heading).group(2)) == anchor
