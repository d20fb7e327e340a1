"""Writes the README's table of settings from the settings module (korvane_local.base.settings).

    python scripts/settings_table.py          rewrite the table in README.md
    python scripts/settings_table.py --check  exit 1 when README.md's table differs

tests/platform/test_settings.py runs the check: the table cannot drift from the code.
"""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
BEGIN = "<!-- settings table: made by scripts/settings_table.py from korvane_local.base.settings -->"
END = "<!-- end of the settings table -->"


def table():
    sys.path.insert(0, str(ROOT / "platform"))
    from korvane_local.base import settings

    return "\n".join(settings.readme_table())


def with_table(text):
    """``text`` (the README) with the table between its markers made anew."""
    head, found, rest = text.partition(BEGIN)
    _, ended, tail = rest.partition(END)
    if not found or not ended:
        raise SystemExit("README.md has no settings table markers (%s ... %s)" % (BEGIN, END))
    return "%s%s\n%s\n%s%s" % (head, BEGIN, table(), END, tail)


def main(argv):
    text = README.read_text(encoding="utf-8")
    made = with_table(text)
    if "--check" in argv:
        if made != text:
            print("README.md's settings table differs from korvane_local.base.settings; "
                  "run: python scripts/settings_table.py", file=sys.stderr)
            return 1
        return 0
    if made != text:
        README.write_text(made, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
