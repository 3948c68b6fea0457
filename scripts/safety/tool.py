"""Running the tool: plainly, under strace for a baseline trace, and under
strace with one injected fault (a SIGKILL, an error, or a delay)."""

import json
import os
import re
import subprocess
from collections import Counter

# Every name under which the C library or the tool reaches a rename.
RENAME_CALLS = ("rename", "renameat", "renameat2")

_CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?([a-z_0-9]+)\(")


class Run:
    def __init__(self, status, out, err, trace=None):
        self.status = status  # exit status, or -signal
        self.out = out
        self.err = err
        self.trace = trace or []  # strace lines, when traced

    def killed(self):
        return self.status < 0

    def report(self):
        """The printed report, or None when standard output is not exactly one
        JSON object and a newline."""
        if not self.out.endswith(b"\n") or self.out.count(b"\n") != 1:
            return None
        try:
            report = json.loads(self.out.decode("utf-8", "strict"))
        except ValueError:
            return None
        keys = ("complete", "items", "deleted", "active_required", "recovery_pending", "unknown")
        if not isinstance(report, dict) or any(key not in report for key in keys):
            return None
        return report


class Tool:
    def __init__(self, binary, timeout=60):
        self.binary = binary
        self.timeout = timeout

    def _run(self, prefix, args, trace_path=None):
        process = subprocess.run(prefix + [self.binary] + args, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=self.timeout)
        trace = read_trace(trace_path) if trace_path is not None else []
        status = process.returncode
        if trace and trace[-1].startswith("+++ killed by SIG"):
            status = -9
        return Run(status, process.stdout, process.stderr, trace)

    def run(self, args):
        return self._run([], args)

    def traced(self, args, trace_path, inject=None):
        """Runs under strace -f, writing the trace to trace_path; inject is one
        -e inject= expression or None. Standard error is the tool's own: the
        trace goes to its file."""
        prefix = ["strace", "-f", "-qq", "-y", "-s", "0", "-o", trace_path]
        if inject:
            prefix += ["-e", "inject=" + inject]
        return self._run(prefix + ["--"], args, trace_path)


def read_trace(path):
    """The lines of the trace at path, which is then removed."""
    with open(path, errors="replace") as stream:
        trace = stream.read().splitlines()
    os.unlink(path)
    return trace


def calls(trace):
    """The system calls of a trace in order, each as (name, occurrence), the
    occurrence counted per name from 1: what when= of an injection counts."""
    seen = Counter()
    result = []
    for line in trace:
        match = _CALL.match(line)
        if not match or "resumed>" in line:
            continue
        name = match.group(1)
        seen[name] += 1
        result.append((name, seen[name], line))
    return result
