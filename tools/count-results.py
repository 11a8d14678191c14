#!/usr/bin/env python3
"""Clears a stage's reports before it runs, and prints 'N passed, M failed'
from the reports of the stages of this run.

  count-results.py --clear BUILD_DIR LOG   before a stage
  count-results.py BUILD_DIR:LOG ...       after all of them

LOG is meson test's log name: 'testlog', or 'testlog-SETUP' for a setup.
meson test writes LOG.junit.xml and LOG.json; for a GoogleTest program it
merges into LOG.junit.xml the NAME.xml the program writes in the build
directory, and takes any NAME.xml that is there: a program killed by the
timeout writes none, and an earlier stage's (the native stage and the
valgrind stage share build/) would be counted in its place. --clear removes
all of them.

GoogleTest programs count one per case, other tests one each. A failure is
also counted for a stage without its reports, a stage that ran no case, and
a program that meson test found failed (an exit status, a timeout) where its
cases show no failure. A stage that was skipped has, instead of its
reports, the file BUILD_DIR/skipped, whose one line says why: the closing
line names it, with that line, after the count ('; stages skipped: S (WHY),
...'). Exits 1 unless some case passed and none failed."""
import json
import os
import sys
import xml.etree.ElementTree as ET

FAILED_RESULTS = {"FAIL", "TIMEOUT", "ERROR", "INTERRUPT", "UNEXPECTEDPASS"}


def clear(build_dir, log):
    paths = [os.path.join(build_dir, "meson-logs", log + suffix)
             for suffix in (".junit.xml", ".json", ".txt")]
    try:
        with open(os.path.join(build_dir, "meson-info", "intro-tests.json")) as f:
            tests = json.load(f)
    except OSError:
        tests = []
    for test in tests:
        if test["protocol"] == "gtest":
            paths.append(os.path.join(test["workdir"] or build_dir, test["name"] + ".xml"))
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def skipped_stage(build_dir):
    """Why the stage of BUILD_DIR was skipped, or None if it was not."""
    try:
        with open(os.path.join(build_dir, "skipped")) as f:
            return f.read().strip() or "no reason given"
    except FileNotFoundError:
        return None


def count(build_dir, log):
    """(passed, failed, skipped) of one stage."""
    junit = os.path.join(build_dir, "meson-logs", log + ".junit.xml")
    results = os.path.join(build_dir, "meson-logs", log + ".json")
    try:
        root = ET.parse(junit).getroot()
        with open(results) as f:
            programs = [json.loads(line) for line in f if line.strip()]
    except (OSError, ET.ParseError, ValueError) as error:
        print(f"count-results: {build_dir}: no report of this stage: {error}", file=sys.stderr)
        return 0, 1, 0

    result_of = {program["name"]: program["result"] for program in programs}
    passed = failed = skipped = 0
    failed_in = set()  # the programs with a failed case
    for suite in root.iter("testsuite"):
        # "PROJECT.NAME.SUITE" holds a GoogleTest program's cases. Otherwise
        # the case is meson's own for a whole program, and its result is the
        # program's: meson's junit shows a timeout as a pass.
        parts = suite.get("name", "").split(".")
        for case in suite.iter("testcase"):
            if len(parts) > 2:
                program = parts[1]
                if case.find("failure") is not None or case.find("error") is not None:
                    result = "FAIL"
                elif case.find("skipped") is not None:
                    result = "SKIP"
                else:
                    result = "OK"
            else:
                program = case.get("name")
                result = result_of.get(program, "ERROR")
            if result in FAILED_RESULTS:
                failed += 1
                failed_in.add(program)
            elif result == "SKIP":
                skipped += 1
            else:
                passed += 1

    for program in programs:
        if program["result"] in FAILED_RESULTS and program["name"] not in failed_in:
            print(f"count-results: {build_dir}: {program['name']}: {program['result']} "
                  f"(status {program.get('returncode')}) with no failed case", file=sys.stderr)
            failed += 1
    if passed + failed + skipped == 0:
        print(f"count-results: {build_dir}: the stage ran no case", file=sys.stderr)
        failed += 1
    return passed, failed, skipped


def main(args):
    if args[:1] == ["--clear"]:
        if len(args) != 3:
            sys.exit("usage: count-results.py --clear BUILD_DIR LOG")
        clear(args[1], args[2])
        return 0

    passed = failed = skipped = 0
    stages_skipped = []
    for stage in args:
        build_dir, _, log = stage.rpartition(":")
        why = skipped_stage(build_dir)
        if why is not None:
            stages_skipped.append(f"{os.path.basename(build_dir)} ({why})")
            continue
        p, f, s = count(build_dir, log)
        passed, failed, skipped = passed + p, failed + f, skipped + s
    if passed + failed == 0:
        print("count-results: no stage ran", file=sys.stderr)
        failed += 1

    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else "")
          + ("; stages skipped: " + ", ".join(stages_skipped) if stages_skipped else ""))
    return 0 if failed == 0 else 1


sys.exit(main(sys.argv[1:]))
