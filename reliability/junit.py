"""A JUnit XML file for the harnesses that are not pytest runs, so that the project's test
summary counts their cases with the rest."""
from xml.sax.saxutils import escape, quoteattr


def write(path, suite, cases):
    """``cases``: (name, failure message or None) pairs."""
    failures = sum(1 for _, failure in cases if failure)
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             '<testsuite name=%s tests="%d" failures="%d" errors="0" skipped="0">'
             % (quoteattr(suite), len(cases), failures)]
    for name, failure in cases:
        lines.append('  <testcase classname=%s name=%s>' % (quoteattr(suite), quoteattr(name)))
        if failure:
            lines.append('    <failure message=%s>%s</failure>' % (quoteattr(failure), escape(failure)))
        lines.append('  </testcase>')
    lines.append('</testsuite>')
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
