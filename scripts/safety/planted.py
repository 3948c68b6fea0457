"""Planted faults: the driver must catch a tool with one safety step taken
out. Each patch under planted/ removes one step from a copy of the source
tree in the work directory (the production code carries no seam for it); the
copy is built, and the crash sweep and the interleavings run against it until
the first violation. A variant that passes every check is itself a failure
of the driver."""

import glob
import os
import shutil
import subprocess

import power
import sweep as sweeps
import tool as tools
import window

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BUILD_JOBS = "2"


def _quiet(command, **options):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
    if result.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), result.stdout.decode()[-2000:]))


def _copy(work):
    copy = os.path.join(work, "planted-source")
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("build", ".git", "fuzz"))
    # A planted fault may leave a helper unused; that warning must not stop
    # the build.
    _quiet(["cmake", "-S", copy, "-B", os.path.join(copy, "build"),
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTARNWICK_TESTS=OFF", "-DTARNWICK_WERROR=OFF"])
    return copy


def _build(copy):
    _quiet(["cmake", "--build", os.path.join(copy, "build"), "-j", BUILD_JOBS, "--target",
            "tarnwick", "tarnwick-receipt"])
    return os.path.join(copy, "build", "tarnwick")


def first_violation(sweeper):
    """Checks the flush order of the receipt writer and of both commands'
    baseline runs, then runs the window scenes, the interleavings and the
    quick crash sweep of both, and returns the first violation found, or
    None."""
    problems = sweeper.receipt_writes()
    if problems:
        return "flush order of the receipt writer: %s" % problems[0]
    baselines = {}
    for kind in ("apply", "reconcile"):
        baselines[kind] = sweeper.baseline(kind)
        problems = power.flush_order(baselines[kind][0].trace)
        if problems:
            return "flush order of the %s baseline: %s" % (kind, problems[0])
    found = window.first_violation(sweeper)
    if found:
        return found
    for kind in ("apply", "reconcile"):
        baseline, points = baselines[kind]
        for name, occurrence, line in points:
            if name == "renameat2" and "reap-" in line:
                _, problems = sweeper.interleave(kind, name, occurrence, line, baseline.base,
                                                 "replace")
                if problems:
                    return "interleave %s at %s#%d: %s" % (kind, name, occurrence, problems[0])
        changing = sweeps.after_change(points)
        for name, occurrence in sweeps.select(points, True):
            _, _, problems = sweeper.crash(kind, name, occurrence, (name, occurrence) in changing)
            if problems:
                return "crash %s at %s#%d: %s" % (kind, name, occurrence, problems[0])
    return None


def run(work, live_pid, tally, only=None):
    patches = sorted(glob.glob(os.path.join(HERE, "planted", "*.patch")))
    if only:
        patches = [patch for patch in patches if os.path.basename(patch)[:-len(".patch")] in only]
    copy = _copy(work)
    for patch in patches:
        label = os.path.basename(patch)[:-len(".patch")]
        with open(patch, "rb") as stream:
            _quiet(["patch", "-p1", "-s", "-d", copy], input=stream.read())
        try:
            binary = _build(copy)
            sweeper = sweeps.Sweeper(tools.Tool(binary), work, live_pid)
            sweeper.kept = 5  # nothing of a planted run is kept
            found = first_violation(sweeper)
        finally:
            with open(patch, "rb") as stream:
                _quiet(["patch", "-p1", "-R", "-s", "-d", copy], input=stream.read())
        tally.count("planted variants")
        if found:
            print("planted %s: caught: %s" % (label, found))
            tally.record("planted " + label, [])
        else:
            tally.record("planted " + label, ["the sweep passed a tool without this step"])
    shutil.rmtree(copy, ignore_errors=True)
