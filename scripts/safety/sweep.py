"""The crash sweep and the injected I/O faults.

Crash sweep: a baseline run of apply (and of reconcile) is traced, every
system call of the trace becomes one crash point (name, occurrence), and for
each point a fresh scene is run with strace killing the tool at exactly that
call; then reconcile runs twice, normally, and every invariant is checked.

Faults: the same, but the call fails with one error instead (EIO on fsync,
ENOSPC or EIO on write, EXDEV or EIO on a rename, EIO on unlinkat), one call
at a time. The run must end with the row or error text that step defines,
never report a deletion the baseline did not, and lose nothing."""

import os
import re
import shutil
import subprocess
import tempfile
import time

import checks
import power
import scene as scenes
import tool as tools

# Calls that change state or decide about it; the quick sweep crashes at
# every one of these and at a sample of the rest.
MUTATING = {"mkdirat", "renameat", "renameat2", "rename", "unlinkat", "fsync", "write", "flock"}
QUICK_STRIDE = 40

RECONCILE_STATUSES = {0, 2}
CLEANUP_STATUSES = {0, 1, 2}

# What a failed call may turn a row into, by the call's family.
NOT_PERSISTED = "cannot persist private artifact record"
NOT_REMOVED = "artifact changed, remained nonempty, or removal was not durable"
NOT_DURABLE = "artifact removal durability failed"
NOT_QUARANTINED = "cannot quarantine exact artifact"
UNFINISHED = "cannot finish interrupted quarantine cleanup"
ENTRY_UNAVAILABLE = "quarantine file unavailable"
RETIREMENT = "artifact removed but receipt retirement failed"
UNSAFE_ALIAS = "unsafe private creation alias"
UNSAFE_RESIDUE = "unsafe private record-write residue"
QUARANTINE_UNAVAILABLE = "quarantine is unavailable or crosses mount boundary"
PATH_UNAVAILABLE = "artifact path unavailable"
ALLOWED = {
    "fsync": {NOT_PERSISTED, NOT_REMOVED, NOT_DURABLE, UNFINISHED, ENTRY_UNAVAILABLE, RETIREMENT,
              UNSAFE_ALIAS, UNSAFE_RESIDUE, QUARANTINE_UNAVAILABLE, PATH_UNAVAILABLE},
    "unlinkat": {NOT_REMOVED, NOT_DURABLE, UNFINISHED, ENTRY_UNAVAILABLE, RETIREMENT, UNSAFE_ALIAS,
                 UNSAFE_RESIDUE, PATH_UNAVAILABLE},
    "write": {NOT_PERSISTED},
    "rename": {NOT_PERSISTED, NOT_QUARANTINED},
}
# Rows that follow from an earlier failure rather than from the failed call:
# a directory whose content could not be removed in the same pass stays
# non-empty, so its own removal fails in the quarantine; a creation alias that
# could not be removed leaves its artifact with two links, which no longer
# matches its receipt.
DEPENDENT = {NOT_REMOVED, "file identity changed"}

FAULTS = [("fsync", "EIO"), ("write", "ENOSPC"), ("write", "EIO"), ("rename", "EXDEV"),
          ("rename", "EIO"), ("unlinkat", "EIO")]


# How long the tool waits at the delayed call while the driver acts, and how
# often the driver looks at the trace for that wait.
DELAY_MICROSECONDS = 400000
POLL_SECONDS = 0.005
_RENAME_LINE = re.compile(r'^(?:\d+\s+)?renameat2?\(\d+<([^>]*)>, "([^"]*)"')


def family(name):
    return "rename" if name in tools.RENAME_CALLS else name


class Sweeper:
    def __init__(self, tool, work, live_pid):
        self.tool = tool
        self.work = work
        self.live_pid = live_pid
        self.kept = 0

    def scene(self, kind):
        base = tempfile.mkdtemp(prefix=kind + "-", dir=self.work)
        if kind == "apply":
            return scenes.apply_scene(base)
        return scenes.reconcile_scene(base, self.live_pid)

    @staticmethod
    def args(kind, scene):
        if kind == "apply":
            return ["apply", scene.manifest] + scene.options()
        return ["reconcile"] + scene.options()

    def reconcile(self, scene):
        return self.tool.run(["reconcile"] + scene.options())

    def finish(self, scene, problems):
        # The first scenes with a violation stay for a look; the rest go.
        if problems and self.kept < 5:
            self.kept += 1
            problems.append("scene kept at " + scene.base)
        else:
            shutil.rmtree(scene.base, ignore_errors=True)
        return problems

    def baseline(self, kind):
        scene = self.scene(kind)
        run = self.tool.traced(self.args(kind, scene), os.path.join(scene.base, "trace"))
        run.base = scene.base
        shutil.rmtree(scene.base, ignore_errors=True)
        if run.report() is None:
            raise RuntimeError("baseline %s printed no report" % kind)
        return run, tools.calls(run.trace)

    def receipt_writes(self):
        """The receipt writer beside the tool, traced as it records an
        existing file and creates a new one: where either reported a receipt
        before it was durable (power.write_order)."""
        writer = tools.Tool(os.path.join(os.path.dirname(self.tool.binary), "tarnwick-receipt"))
        scene = scenes.Scene(tempfile.mkdtemp(prefix="receipts-", dir=self.work))
        roots = ["--owner", str(self.live_pid), "--tmp-root", scene.tmp,
                 "--receipt-root", scene.receipts]
        problems = []
        for command, path in (("record", scene.file("recorded.bin", b"recorded\n")),
                              ("create", scene.at("created.bin"))):
            run = writer.traced([command, path] + roots, os.path.join(scene.base, "trace"))
            if run.status != 0:
                problems.append("%s failed: %s" % (command, run.err.decode(errors="replace")))
            else:
                problems += ["%s: %s" % (command, problem) for problem in
                             power.write_order(run.trace)]
        return self.finish(scene, problems)

    def after(self, scene, first, before_tmp, before_outside, allowed_first):
        """Two normal reconcile runs after first, and every check."""
        second = self.reconcile(scene)
        third = self.reconcile(scene)
        runs = [("interrupted run", first), ("first reconcile", second),
                ("second reconcile", third)]
        problems = checks.reports(runs[:1], allowed_first) if allowed_first else []
        problems += ["interrupted run: " + problem for problem in power.flush_order(first.trace)]
        problems += checks.reports(runs[1:], RECONCILE_STATUSES)
        problems += checks.deleted_rows(scene, runs)
        problems += checks.tree(scene, before_tmp, before_outside, third.report())
        problems += checks.receipts_retired_late(scene)
        return problems

    def crash(self, kind, name, occurrence, power_loss=True):
        """Kills the tool at call name#occurrence, and then, for each change
        that was not yet durable there, emulates a power cut that loses it.
        Returns (reached, power-loss variants tried, problems)."""
        inject = "%s:signal=KILL:when=%d" % (name, occurrence)
        scene = self.scene(kind)
        before_tmp, before_outside = checks.tmp_state(scene), checks.outside_state(scene)
        run = self.tool.traced(self.args(kind, scene), os.path.join(scene.base, "trace"), inject)
        lossy = power.variants(run.trace, self.roots(scene)) if power_loss else []
        problems = self.after(scene, run, before_tmp, before_outside, CLEANUP_STATUSES)
        problems = self.finish(scene, problems)
        for index in lossy:
            scene = self.scene(kind)
            before_tmp, before_outside = checks.tmp_state(scene), checks.outside_state(scene)
            again = self.tool.traced(self.args(kind, scene), os.path.join(scene.base, "trace"),
                                     inject)
            if index not in power.variants(again.trace, self.roots(scene)):
                shutil.rmtree(scene.base, ignore_errors=True)
                continue
            lost = power.lose(again.trace, index)
            found = self.after(scene, again, before_tmp, before_outside, CLEANUP_STATUSES)
            problems += ["power cut losing %s: %s" % (lost, problem)
                         for problem in self.finish(scene, found)]
        return run.killed(), len(lossy), problems

    def interleave(self, kind, name, occurrence, line, baseline_base, change):
        """Holds the tool at call name#occurrence (a move into the quarantine)
        and meanwhile changes the artifact at its public path as a hostile
        process could: change is "replace" (another object of the same type and
        size takes the name) or "rewrite" (a file rewritten in place with other
        bytes of the same length; a directory gains an entry). What the driver
        put in must survive, with its content, wherever it ends up. Returns
        (reached, problems)."""
        match = _RENAME_LINE.match(line)
        scene = self.scene(kind)
        if not match:
            return False, self.finish(scene, ["cannot read the traced move %r" % line])
        # The baseline ran in another scene: the same relative path here.
        public = os.path.join(scene.base, os.path.relpath(
            os.path.join(match.group(1), match.group(2)), baseline_base))
        before_tmp, before_outside = checks.tmp_state(scene), checks.outside_state(scene)
        trace = os.path.join(scene.base, "trace")
        process = subprocess.Popen(
            ["strace", "-f", "-qq", "-y", "-o", trace, "-e",
             "inject=%s:delay_enter=%d:when=%d" % (name, DELAY_MICROSECONDS, occurrence), "--",
             self.tool.binary] + self.args(kind, scene),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        reached = _wait_in_call(process, trace, name, occurrence)
        if reached:
            put = CHANGES[change](public)
            # A receipt in phase "writing" authorises whatever its file holds.
            if not (change == "rewrite" and scene.authorised.get(public, {}).get("any_content")):
                scene.foreign.update(put)
        out, err = process.communicate(timeout=self.tool.timeout)
        run = tools.Run(process.returncode, out, err, tools.read_trace(trace))
        problems = self.after(scene, run, before_tmp, before_outside, CLEANUP_STATUSES)
        if problems:
            problems += ["the held run said about %s: %s" % (public, [
                (row["disposition"], row["reason"]) for row in (run.report() or {}).get(
                    "items", []) if row.get("path") == public])]
        return reached, self.finish(scene, problems)

    @staticmethod
    def roots(scene):
        return [scene.base]

    def fault(self, kind, name, occurrence, error, baseline):
        """Fails call name#occurrence with error. Returns (reached, problems)."""
        scene = self.scene(kind)
        before_tmp, before_outside = checks.tmp_state(scene), checks.outside_state(scene)
        run = self.tool.traced(self.args(kind, scene), os.path.join(scene.base, "trace"),
                               "%s:error=%s:when=%d" % (name, error, occurrence))
        reached = any("(INJECTED)" in line for line in run.trace)
        problems = self.expected_rows(scene, run, baseline, family(name))
        # expected_rows has judged the faulted run's own output.
        problems += self.after(scene, run, before_tmp, before_outside, None)
        return reached, self.finish(scene, problems)

    def expected_rows(self, scene, run, baseline, call_family):
        """The faulted run differs from the baseline only by rows with the texts
        that a failure of that call defines, adds no deletion, and a failure it
        cannot show in a row ends the run with status 1 and one error line."""
        relative = lambda report, base: {
            (os.path.relpath(row["path"], base), row["disposition"], row["reason"])
            for row in report.get("items", [])}
        report = run.report()
        if report is None:
            if run.status == 1 and run.err.count(b"\n") == 1:
                return []
            return ["faulted run printed no report and status %d" % run.status]
        was = relative(baseline.report(), baseline.base)
        now = relative(report, scene.base)
        problems = []
        for path, disposition, reason in sorted(now - was):
            if disposition == "deleted":
                problems.append("fault added a deletion of %s" % path)
            elif reason not in ALLOWED[call_family] | DEPENDENT:
                problems.append("row %s: %s %r is not what a failed %s gives" %
                                (path, disposition, reason, call_family))
        if now == was and run.status != 1:
            problems.append("the failure left no trace: same rows, status %d" % run.status)
        return problems


def changes_state(name, line):
    return name in MUTATING or "O_CREAT" in line


def after_change(points):
    """The calls that directly follow a state-changing call (and the first):
    the crash points whose power-loss variants differ from the point before."""
    result = {(points[0][0], points[0][1])} if points else set()
    for previous, current in zip(points, points[1:]):
        if changes_state(previous[0], previous[2]):
            result.add((current[0], current[1]))
    return result


def select(points, quick):
    """Every call, or for the quick sweep every state-changing call and every
    QUICK_STRIDE-th of the others."""
    if not quick:
        return [(name, occurrence) for name, occurrence, _ in points]
    chosen = []
    for index, (name, occurrence, line) in enumerate(points):
        if changes_state(name, line) or index % QUICK_STRIDE == 0:
            chosen.append((name, occurrence))
    return chosen


def _wait_in_call(tracer, trace, name, occurrence):
    """True once the tracee sits in the delayed call: strace writes a call's
    name and arguments on entry and its result on exit, so the trace then
    ends, unfinished, with the occurrence-th line of that call. False when
    the tracer ends first."""
    entry = re.compile(r"^(?:\d+\s+)?%s\(" % name)
    while tracer.poll() is None:
        try:
            with open(trace, errors="replace") as stream:
                lines = stream.read().split("\n")
        except OSError:
            lines = [""]
        calls = [line for line in lines if entry.match(line)]
        if len(calls) == occurrence and entry.match(lines[-1]) and " = " not in lines[-1]:
            return True
        time.sleep(POLL_SECONDS)
    return False


def _rewrite(path):
    """Rewrites a file in place (same inode, same size, other bytes), or adds
    an entry to a directory. Returns {inode: content} of what must survive."""
    if os.path.isdir(path) and not os.path.islink(path):
        entry = os.path.join(path, "newcomer")
        scenes.write_file(entry, b"created during the removal\n")
        return {os.lstat(entry).st_ino: b"created during the removal\n"}
    # Where the tool holds a lease, this open waits until the tool lets go.
    fd = os.open(path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        status = os.fstat(fd)
        data = (b"rewritten " * (status.st_size // 10 + 1))[:status.st_size]
        os.pwrite(fd, data, 0)
    finally:
        os.close(fd)
    return {status.st_ino: data}


def _replace(path):
    """Puts a new object of the same type (and size, for a file) at path in
    one rename. Returns {inode: content} of the newcomer."""
    if not os.path.lexists(path):
        return {}
    temporary = path + ".swap"
    if os.path.isdir(path):
        os.mkdir(temporary, 0o700)
        os.rename(temporary, path) if not os.listdir(path) else os.rmdir(temporary)
        return {os.lstat(path).st_ino: None} if os.path.isdir(path) else {}
    size = os.lstat(path).st_size
    data = (b"foreign " * (size // 8 + 1))[:size]
    scenes.write_file(temporary, data)
    os.rename(temporary, path)
    return {os.lstat(path).st_ino: data}


CHANGES = {"replace": _replace, "rewrite": _rewrite}
