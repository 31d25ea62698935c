"""One result per line of the test matrix, from nox's report and pytest's JUnit files.

    python tools/matrix_summary.py build/matrix

Reads FOLDER/report.json (nox --report; and FOLDER/report-forky.json, that of the lines run
in the Debian testing root, where there is one) and FOLDER/LINE.xml (pytest --junitxml, written by
each tests session), prints one line per version with pytest's counts and then the totals,
and exits 0 when every line that ran passed, 5 when pytest collected nothing anywhere that
failed (pytest's own "no tests ran" stays itself), else 1.
"""
import json
import os
import sys
import xml.etree.ElementTree as ElementTree

COUNTS = ("passed", "failed", "errors", "skipped")


def counts_of(path):
    """pytest's counts and time from its JUnit file, or None if it wrote none."""
    if not os.path.exists(path):
        return None
    root = ElementTree.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else list(root.iter("testsuite"))
    total = dict.fromkeys(COUNTS, 0)
    seconds = 0.0
    for suite in suites:
        tests = int(suite.get("tests", 0))
        failed, errors = int(suite.get("failures", 0)), int(suite.get("errors", 0))
        skipped = int(suite.get("skipped", 0))
        total["passed"] += tests - failed - errors - skipped
        total["failed"] += failed
        total["errors"] += errors
        total["skipped"] += skipped
        seconds += float(suite.get("time", 0))
    return total, seconds


def text_of(counts):
    return ", ".join("%d %s" % (counts[name], name) for name in COUNTS
                     if counts[name] or name == "passed")


def line_of(session):
    name = session["signatures"][0] if session["signatures"] else session["name"]
    return name.partition("(")[2].rstrip(")") or name


def version_order(line):
    """3.8, ..., 3.13, then each version's -system line, then each -dbg line."""
    version, _, flavour = line.partition("-")
    numbers = tuple(int(part) for part in version.split(".") if part.isdigit())
    return ({"": 0, "system": 1, "dbg": 2}.get(flavour, 3), numbers, line)


def main(folder):
    with open(os.path.join(folder, "report.json"), encoding="utf-8") as file:
        report = json.load(file)
    forky = os.path.join(folder, "report-forky.json")
    if os.path.exists(forky):
        with open(forky, encoding="utf-8") as file:
            report["sessions"] += json.load(file)["sessions"]
    totals = dict.fromkeys(COUNTS, 0)
    failed = empty_failures = 0
    print("======== matrix: one result per version ========")
    sessions = sorted(report["sessions"], key=lambda session: version_order(line_of(session)))
    for session in sessions:
        line = line_of(session)
        if session["result"] == "skipped":
            print("Python %s: not tested (%s)" % (line, session.get("reason") or "skipped"))
            continue
        found = counts_of(os.path.join(folder, line + ".xml"))
        if found:
            counts, seconds = found
            for key in COUNTS:
                totals[key] += counts[key]
        if session["result"] == "success":
            print("Python %s: passed in %d s: %s" % (line, session["duration"], text_of(counts)))
            continue
        failed += 1
        if found is None:
            print("Python %s: FAILED before pytest reported (output above)" % line)
        elif sum(counts.values()) == 0:
            empty_failures += 1
            print("Python %s: no tests ran (output above)" % line)
        else:
            print("Python %s: FAILED (output above): %s in %d s"
                  % (line, text_of(counts), seconds))
    print("matrix: %d passed, %d failed, %d skipped"
          % (totals["passed"], totals["failed"] + totals["errors"], totals["skipped"]))
    if failed and failed == empty_failures:
        return 5
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
