"""Shared helpers of the documentation tests: a private tree with a tmp root
and a receipt root, the built tool, receipt texts written by hand, owners
that run or have ended, and the JSON Schemas of docs/schemas."""

import json
import os
import shutil
import subprocess
import tempfile

from jsonschema import Draft202012Validator

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(REPOSITORY, "docs")


def schema(name):
    """The validator of docs/schemas/NAME.schema.json, itself checked first."""
    with open(os.path.join(DOCS, "schemas", name + ".schema.json"), encoding="utf-8") as file:
        document = json.load(file)
    Draft202012Validator.check_schema(document)
    return Draft202012Validator(document)


def problems(validator, document):
    return [error.message for error in validator.iter_errors(document)]


class Result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr


def run(command, **kwargs):
    return Result(subprocess.run(command, capture_output=True, **kwargs))


def one_json_line(testcase, out):
    """Standard output as the tool prints it: valid UTF-8, one JSON text, one
    newline."""
    text = out.decode("utf-8")  # raises on anything that is not UTF-8
    testcase.assertTrue(text.endswith("\n") and not text.endswith("\n\n"), repr(text))
    testcase.assertNotIn("\n", text[:-1])
    return json.loads(text)


def boot_id():
    with open("/proc/sys/kernel/random/boot_id") as file:
        return file.read().strip()


def start_time(pid):
    with open("/proc/%d/stat" % pid, "rb") as file:
        stat = file.read()
    # The command name in parentheses may hold ")" and blanks: count the
    # fields after the last ")"; field 22 is the 20th of them.
    return int(stat[stat.rindex(b")") + 2:].split()[19])


def ended_owner():
    """The pid and start time of a process that has ended."""
    child = subprocess.Popen(["sleep", "60"])
    start = start_time(child.pid)
    child.kill()
    child.wait()
    return child.pid, start


def live_owner(tree):
    """The pid and start time of a process that runs until the tree is
    closed."""
    child = subprocess.Popen(["sleep", "600"])
    tree.helpers.append(child)
    return child.pid, start_time(child.pid)


class Tree:
    """A private directory holding "tmp" (the tmp root) and "receipts" (the
    receipt root, mode 0700) on one file system."""

    def __init__(self, tool):
        self.tool = tool
        self.path = tempfile.mkdtemp(prefix="tarnwick-docs-")
        self.tmp = os.path.join(self.path, "tmp")
        self.receipts = os.path.join(self.path, "receipts")
        os.mkdir(self.tmp)
        os.mkdir(self.receipts)
        os.chmod(self.receipts, 0o700)
        self.helpers = []

    def close(self):
        for helper in self.helpers:
            helper.kill()
            helper.wait()
        shutil.rmtree(self.path)

    def roots(self):
        return ["--tmp-root", self.tmp, "--receipt-root", self.receipts]

    def file(self, relative, content=b"content\n", mode=0o600):
        path = os.path.join(self.tmp, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)
        os.chmod(path, mode)
        return path

    def tarnwick(self, *args):
        return run([self.tool, *args, *self.roots()])

    def inspect(self, path):
        result = run([self.tool, "inspect", path])
        if result.status != 0:
            raise RuntimeError("inspect %s: %s" % (path, result.err))
        return json.loads(result.out)[0]

    def identity(self, path):
        entry = self.inspect(path)
        return {key: entry[key] for key in ("path", "device", "inode", "bytes", "sha256", "directory")}

    def private(self, name, text, mode=0o600, directory=None):
        """Writes a private file of the receipt root (or directory) with the
        exact bytes of text."""
        path = os.path.join(directory or self.receipts, name)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.write(descriptor, text if isinstance(text, bytes) else text.encode("utf-8"))
            os.fchmod(descriptor, mode)
        finally:
            os.close(descriptor)
        return path

    def manifest(self, text, name="manifest.json"):
        path = os.path.join(self.path, name)
        if os.path.exists(path):
            os.unlink(path)
        return self.private(name, text, 0o600, self.path)

    def receipt_root_names(self):
        return sorted(name for name in os.listdir(self.receipts) if name != ".reclaim.lock")


def receipt(identity, phase="ready", boot=None, reference="", pid=2147483647, start=0, kind=0):
    record = {"schema": 1, **identity, "phase": phase, "boot": boot_id() if boot is None else boot,
              "reference": reference, "pid": pid, "start": start, "kind": kind}
    return record


def rows_by_path(report):
    rows = {}
    for row in report["items"]:
        rows.setdefault(row["path"], []).append(row)
    return rows
