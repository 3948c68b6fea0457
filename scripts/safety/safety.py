"""Safety driver: crash sweep, injected I/O faults, hostile races and planted
faults against one tarnwick binary. Runs as process 1 of a private PID
namespace with its own /proc (scripts/safety.sh starts it that way), so the
tool's liveness scans see only the processes started here.

The last line is "N passed, M failed": one check per crash point, fault case,
race round and planted variant."""

import argparse
import ctypes
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import power  # noqa: E402
import sweep as sweeps  # noqa: E402
import tool as tools  # noqa: E402


class Tally:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.figures = {}

    def record(self, label, problems, verbose=False):
        if problems:
            self.failed += 1
            print("VIOLATION %s" % label)
            for problem in problems:
                print("    " + problem)
        else:
            self.passed += 1
            if verbose:
                print("ok %s" % label)
        sys.stdout.flush()

    def count(self, key, amount=1):
        self.figures[key] = self.figures.get(key, 0) + amount


def private_tmpfs(path):
    """A tmpfs over path in this mount namespace: it vanishes with the
    namespace, whatever the driver leaves behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"tarnwick-safety", path.encode(), b"tmpfs", 0, b"mode=0700") != 0:
        return False
    # The mount must not leak out of the private namespace that unshare made.
    libc.mount(None, path.encode(), None, 1 << 18, None)  # MS_PRIVATE
    return True


def _ranges(numbers):
    """1,2,3,5 -> "1-3,5"."""
    parts, start = [], None
    for index, number in enumerate(numbers):
        if start is None:
            start = number
        if index + 1 == len(numbers) or numbers[index + 1] != number + 1:
            parts.append(str(start) if start == number else "%d-%d" % (start, number))
            start = None
    return ",".join(parts)


_worker = None


def _crash(task):
    return _worker.crash(*task)


def _map(sweeper, tasks, jobs):
    """The crash points of tasks, each on its own scene, in jobs forked
    workers; results in the order of tasks."""
    global _worker
    _worker = sweeper
    if jobs <= 1:
        return map(_crash, tasks)
    pool = multiprocessing.get_context("fork").Pool(jobs)
    try:
        return pool.map(_crash, tasks, chunksize=4)
    finally:
        pool.close()
        pool.join()


def run_sweep(sweeper, tally, quick, jobs):
    tally.record("flush order of the receipt writer", sweeper.receipt_writes())
    for kind in ("apply", "reconcile"):
        baseline, points = sweeper.baseline(kind)
        tally.record("flush order of the %s baseline" % kind, power.flush_order(baseline.trace))
        chosen = sweeps.select(points, quick)
        print("crash sweep %s: %d system calls in the baseline trace, %d crash points" %
              (kind, len(points), len(chosen)))
        names = {}
        for name, occurrence in chosen:
            names.setdefault(name, []).append(occurrence)
        print("  tried: " + ", ".join("%s#%s" % (name, _ranges(occurrences))
                                      for name, occurrences in sorted(names.items())))
        changing = sweeps.after_change(points)
        # A power cut can only lose something new right after a change.
        tasks = [(kind, name, occurrence, (name, occurrence) in changing)
                 for name, occurrence in chosen]
        for (_, name, occurrence, _), (reached, lossy, problems) in zip(
                tasks, _map(sweeper, tasks, jobs)):
            tally.count("crash points")
            tally.count("power-loss variants", lossy)
            tally.count("crash points not reached", 0 if reached else 1)
            tally.record("crash %s at %s#%d" % (kind, name, occurrence), problems)


def run_interleavings(sweeper, tally):
    for kind in ("apply", "reconcile"):
        baseline, points = sweeper.baseline(kind)
        interleave(sweeper, tally, kind, baseline, points)


def interleave(sweeper, tally, kind, baseline, points):
    """Every move into the quarantine, held while the artifact is replaced or
    changed in place."""
    moves = [(name, occurrence, line) for name, occurrence, line in points
             if name == "renameat2" and "reap-" in line]
    print("interleavings %s: %d moves into the quarantine" % (kind, len(moves)))
    for name, occurrence, line in moves:
        for change in sorted(sweeps.CHANGES):
            reached, problems = sweeper.interleave(kind, name, occurrence, line, baseline.base,
                                                   change)
            tally.count("interleavings")
            if not reached:
                problems = problems + ["the move was never held"]
            tally.record("interleave %s %s at %s#%d" % (change, kind, name, occurrence), problems)


def run_faults(sweeper, tally):
    for kind in ("apply", "reconcile"):
        baseline, points = sweeper.baseline(kind)
        for call_family, error in sweeps.FAULTS:
            cases = [(name, occurrence) for name, occurrence, _ in points
                     if sweeps.family(name) == call_family]
            print("faults %s: %s on %d %s calls" % (kind, error, len(cases), call_family))
            for name, occurrence in cases:
                reached, problems = sweeper.fault(kind, name, occurrence, error, baseline)
                tally.count("fault cases")
                if not reached:
                    problems = problems + ["%s#%d was never reached" % (name, occurrence)]
                tally.record("fault %s %s=%s#%d" % (kind, name, error, occurrence), problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True, help="the tarnwick binary")
    parser.add_argument("--quick", action="store_true", help="the bounded form CI runs")
    parser.add_argument("--parts", default="sweep,interleave,window,faults,race,planted",
                        help="comma-separated: sweep, interleave, window, faults, race, planted")
    parser.add_argument("--scenes", default=None,
                        help="names of the window scenes to run, separated by semicolons (default all)")
    parser.add_argument("--variants", default=None,
                        help="comma-separated names of the planted variants to run (default all)")
    parser.add_argument("--rounds", type=int, default=None, help="race rounds")
    parser.add_argument("--first-round", type=int, default=0,
                        help="number of the first race round, which seeds its attacker")
    parser.add_argument("--jobs", type=int, default=1,
                        help="crash points run in this many worker processes at once")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--keep", action="store_true",
                        help="work on disk under /tmp, not a private tmpfs, so kept scenes stay")
    options = parser.parse_args()
    if os.getpid() != 1:
        sys.exit("run through scripts/safety.sh: the driver needs a private PID namespace")

    work = tempfile.mkdtemp(prefix="tarnwick-safety-")
    on_tmpfs = not options.keep and private_tmpfs(work)
    print("work directory %s%s" % (work, " (private tmpfs)" if on_tmpfs else ""))
    # The live owner of one receipt: an ordinary process holding nothing.
    owner = subprocess.Popen(["sleep", "86400"])
    tally = Tally()
    started = time.monotonic()
    try:
        sweeper = sweeps.Sweeper(tools.Tool(os.path.abspath(options.tool)), work, owner.pid)
        parts = options.parts.split(",")
        if "sweep" in parts:
            run_sweep(sweeper, tally, options.quick, options.jobs)
        if "interleave" in parts:
            run_interleavings(sweeper, tally)
        if "window" in parts:
            import window
            window.run(sweeper, tally, options.scenes.split(";") if options.scenes else None)
        if "faults" in parts:
            run_faults(sweeper, tally)
        if "race" in parts:
            import race
            rounds = options.rounds or (20 if options.quick else 300)
            race.run(sweeper, tally, rounds, options.first_round)
        if "planted" in parts:
            import planted
            planted.run(work, owner.pid, tally,
                        options.variants.split(",") if options.variants else None)
    finally:
        owner.kill()
        owner.wait()
    figures = ", ".join("%s %d" % item for item in sorted(tally.figures.items()))
    print("figures: %s; %.0f s" % (figures, time.monotonic() - started))
    print("%d passed, %d failed" % (tally.passed, tally.failed))
    return 1 if tally.failed else 0


if __name__ == "__main__":
    sys.exit(main())
