"""The user's documentation as the tests read it: README.md and the guide
beside it in docs/. A recipe or a claim a test holds to may stand in any of
them; the checks say where it was looked for."""

import glob
import os

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
NAMES = "README.md or docs/*.md"


def paths(readme=None):
    """README (by default the tree's) and the docs/*.md beside it."""
    readme = readme or os.path.join(ROOT, "README.md")
    guide = sorted(glob.glob(os.path.join(os.path.dirname(readme), "docs", "*.md")))
    return [readme] + guide


def text(readme=None):
    """The documents, one after another."""
    parts = []
    for path in paths(readme):
        with open(path, encoding="utf-8") as f:
            parts.append(f.read())
    return "\n".join(parts)


def text_of(name):
    """One document of the tree's, by its path from the top."""
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()
