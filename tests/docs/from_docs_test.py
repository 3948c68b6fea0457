"""A manifest and receipts written from the documentation alone are accepted
by the tool.

Nothing here reads the tool's code: the receipts are written by the
reference writer exactly as docs/receipts.md prints it (the code block that
starts with "# receipt_writer.py"), the manifest by the shell commands of
README.md exactly as printed there (the block that pipes inspect into jq),
and the report is read by the README's jq and Python examples. Each must
then be accepted and settled by the real tool as the documents say. The
README's receipt-writer and by-hand examples run as printed too, and its
table of reasons must agree with the manual page's and name only texts that
the code gives.

Run as root, in a private PID namespace (unshare --pid --fork --mount-proc),
by /usr/bin/python3 with Debian's python3-jsonschema:
    from_docs_test.py TARNWICK_BINARY TARNWICK_RECEIPT_BINARY
"""

import importlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scene  # noqa: E402
from scene import Tree, one_json_line, problems  # noqa: E402

TOOL = None
RECEIPT_TOOL = None
RECEIPT = scene.schema("receipt")
REPORT = scene.schema("report")


def code_blocks(document, language):
    with open(os.path.join(scene.REPOSITORY, document), encoding="utf-8") as file:
        text = file.read()
    return re.findall(r"^```%s\n(.*?)^```$" % language, text, re.S | re.M)


def writer_source():
    blocks = [block for block in code_blocks("docs/receipts.md", "python")
              if block.startswith("# receipt_writer.py")]
    assert len(blocks) == 1, "docs/receipts.md must hold one receipt_writer.py block"
    return blocks[0]


def readme_block(*words):
    blocks = [block for block in code_blocks("README.md", "sh") if all(w in block for w in words)]
    assert len(blocks) == 1, "README.md must hold one sh block with %r" % (words,)
    return blocks[0]


def readme_python():
    blocks = code_blocks("README.md", "python")
    assert len(blocks) == 1, "README.md must hold one python block"
    return blocks[0]


class FromDocsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.modules = tempfile.mkdtemp(prefix="tarnwick-writer-")
        with open(os.path.join(cls.modules, "receipt_writer.py"), "w", encoding="utf-8") as file:
            file.write(writer_source())
        sys.path.insert(0, cls.modules)
        cls.writer = importlib.import_module("receipt_writer")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.modules], check=True)

    def setUp(self):
        self.tree = Tree(TOOL)
        # The tool under the name the documents use, always on this tree.
        self.bin = os.path.join(self.tree.path, "bin")
        os.mkdir(self.bin)
        for name, binary in (("tarnwick", TOOL), ("tarnwick-receipt", RECEIPT_TOOL)):
            wrapper = os.path.join(self.bin, name)
            with open(wrapper, "w") as file:
                file.write('#!/bin/sh\nexec %s "$@" --tmp-root %s --receipt-root %s\n'
                           % (binary, self.tree.tmp, self.tree.receipts))
            os.chmod(wrapper, 0o755)

    def tearDown(self):
        self.tree.close()

    def owner(self):
        """A running owner; end it with self.end(owner)."""
        return subprocess.Popen(["sleep", "600"])

    def end(self, owner):
        owner.kill()
        owner.wait()

    def reconcile(self, status):
        result = self.tree.tarnwick("reconcile")
        self.assertEqual(result.status, status, result.err)
        report = one_json_line(self, result.out)
        self.assertEqual(problems(REPORT, report), [])
        return report

    def record(self, name):
        with open(os.path.join(self.tree.receipts, name), "rb") as file:
            record = json.loads(file.read().decode("utf-8", "surrogateescape"))
        self.assertEqual(os.stat(os.path.join(self.tree.receipts, name)).st_mode & 0o7777, 0o600)
        self.assertEqual(problems(RECEIPT, record), [])
        return record

    def rows(self, report):
        return [(row["path"], row["disposition"], row["reason"]) for row in report["items"]]

    def test_receipt_for_an_existing_artifact(self):
        path = self.tree.file("session-5/app.apk", b"pushed package\n", 0o644)
        owner = self.owner()
        name = self.writer.record_artifact(self.tree.receipts, path, owner.pid)
        self.end(owner)
        self.assertRegex(name, r"^lease-[A-Za-z0-9]{6}\.json$")
        self.assertEqual(self.record(name)["phase"], "ready")
        report = self.reconcile(0)
        self.assertEqual(self.rows(report), [(path, "deleted", "orphan operation reconciled")])
        self.assertFalse(os.path.exists(path))
        self.assertEqual(self.tree.receipt_root_names(), [])

    def test_created_artifact_lives_as_long_as_its_owner(self):
        path = os.path.join(self.tree.tmp, "session-4", "app.apk")
        os.mkdir(os.path.dirname(path))
        owner = subprocess.Popen(["sleep", "600"])
        try:
            name = self.writer.create_artifact(self.tree.receipts, path, owner.pid,
                                               [b"package ", b"bytes\n"])
            self.assertEqual(self.tree.receipt_root_names(), [name])
            self.assertEqual(self.record(name)["phase"], "ready")
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o644)
            report = self.reconcile(0)
            self.assertEqual(self.rows(report),
                             [(path, "active-required", "matching live operation owner")])
        finally:
            owner.kill()
            owner.wait()
        with open(path, "rb") as file:
            self.assertEqual(file.read(), b"package bytes\n")
        report = self.reconcile(0)
        self.assertEqual(self.rows(report), [(path, "deleted", "orphan operation reconciled")])
        self.assertEqual(self.tree.receipt_root_names(), [])

    def test_owner_dying_mid_write_leaves_nothing_published(self):
        path = os.path.join(self.tree.tmp, "session-6", "app.apk")
        os.mkdir(os.path.dirname(path))
        # The writer is its own owner and streams its standard input; it is
        # killed after the first bytes have reached the public file.
        program = ("import os, sys; sys.path.insert(0, %r); import receipt_writer\n"
                   "chunks = iter(lambda: os.read(0, 4), b'')\n"
                   "receipt_writer.create_artifact(%r, %r, os.getpid(), chunks)\n"
                   % (self.modules, self.tree.receipts, path))
        writer = subprocess.Popen([sys.executable, "-c", program], stdin=subprocess.PIPE)
        writer.stdin.write(b"part")
        writer.stdin.flush()
        deadline = time.monotonic() + 30
        while not (os.path.exists(path) and os.path.getsize(path) > 0):
            self.assertLess(time.monotonic(), deadline, "the writer published nothing")
            time.sleep(0.01)
        os.kill(writer.pid, signal.SIGKILL)
        writer.wait()
        writer.stdin.close()
        names = self.tree.receipt_root_names()
        self.assertTrue(any(name.startswith("create-") for name in names), names)
        lease = [name for name in names if name.startswith("lease-")]
        self.assertEqual(len(lease), 1, names)
        self.assertEqual(self.record(lease[0])["phase"], "writing")
        report = self.reconcile(0)
        self.assertEqual(self.rows(report), [(path, "deleted", "orphan operation reconciled")])
        self.assertFalse(os.path.exists(path))
        self.assertEqual(self.tree.receipt_root_names(), [])

    def test_package_manager_phases(self):
        path = self.tree.file("session-7/app.apk", b"installed package\n")
        owner = self.owner()
        name = self.writer.record_artifact(self.tree.receipts, path, owner.pid)
        self.end(owner)
        self.writer.set_phase(self.tree.receipts, name, "pm_active")
        self.assertEqual(self.record(name)["phase"], "pm_active")
        report = self.reconcile(2)
        self.assertEqual(self.rows(report), [(path, "recovery-pending",
                         "interrupted PackageManager input needs reboot or operation reconciliation")])
        self.writer.set_phase(self.tree.receipts, name, "pm_finished")
        report = self.reconcile(0)
        self.assertEqual(self.rows(report), [(path, "deleted", "orphan operation reconciled")])

    def test_writing_receipt_of_a_replaced_file_keeps_it(self):
        path = self.tree.file("session-8/app.apk", b"first\n")
        owner = self.owner()
        name = self.writer.record_artifact(self.tree.receipts, path, owner.pid, phase="writing")
        self.end(owner)
        # Made while the first still exists, the newcomer has another inode.
        os.rename(self.tree.file("session-8/new.apk", b"another file\n"), path)
        report = self.reconcile(2)
        self.assertEqual([(row["disposition"], row["reason"]) for row in report["items"]],
                         [("recovery-pending", "file identity changed")])
        self.assertTrue(os.path.exists(path))
        self.writer.drop(self.tree.receipts, name)
        self.assertEqual(self.tree.receipt_root_names(), [])

    def test_path_that_is_not_utf8(self):
        raw = os.fsencode(self.tree.tmp) + b"/caf\xe9.apk"
        with open(raw, "wb") as file:
            file.write(b"package\n")
        owner = self.owner()
        name = self.writer.record_artifact(self.tree.receipts, os.fsdecode(raw), owner.pid)
        self.end(owner)
        with open(os.path.join(self.tree.receipts, name), "rb") as file:
            self.assertIn(b"/caf\xe9.apk\"", file.read())
        result = self.tree.tarnwick("reconcile")
        self.assertEqual(result.status, 0, result.err)
        report = json.loads(result.out.decode("utf-8", "surrogateescape"))
        self.assertEqual([(os.fsencode(row["path"]), row["disposition"]) for row in report["items"]],
                         [(raw, "deleted")])
        self.assertFalse(os.path.exists(raw))

    def shell(self, script, *options):
        environment = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"])
        return subprocess.run(["sh", *options, "-c", script], cwd=self.tree.path, env=environment,
                              capture_output=True)

    def test_manifest_from_the_readme(self):
        path = self.tree.file("session-1/app.apk", b"package bytes\n", 0o644)
        script = readme_block("jq '.[0]", "tarnwick apply").replace("/data/local/tmp", self.tree.tmp)
        # The manifest names the file, not its directory, which apply then
        # reports as unknown and keeps: status 2.
        result = self.shell(script)
        self.assertEqual(result.returncode, 2, result.stderr)
        with open(os.path.join(self.tree.path, "manifest.json")) as file:
            self.assertEqual(problems(scene.schema("manifest"), json.load(file)), [])
        apply_report = json.loads(result.stdout.decode().splitlines()[-1])
        self.assertEqual([(row["path"], row["disposition"], row["reason"])
                          for row in apply_report["items"]],
                         [(path, "deleted", "session 1 finished"),
                          (os.path.dirname(path), "unknown",
                           "no authenticated historical ownership evidence")])
        self.assertFalse(os.path.exists(path))

    def test_report_reading_examples_of_the_readme(self):
        self.tree.private("stray.txt", "x")
        jq = self.shell(readme_block("tarnwick reconcile", "| jq"), "-e")
        self.assertEqual(jq.returncode, 0, jq.stderr)
        self.assertIn(b"unrecognized private receipt entry", jq.stdout)
        python = subprocess.run([sys.executable, "-c", readme_python()], cwd=self.tree.path,
                                env=dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"]),
                                capture_output=True)
        self.assertEqual(python.returncode, 0, python.stderr)
        self.assertIn(b"unrecognized private receipt entry", python.stdout)


    def reap_orphans(self):
        """This process is PID 1 of its namespace: the owner that an example
        ended is its child now, and must not linger as a zombie that looks
        like a running owner."""
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                return

    def test_upload_example_of_the_readme(self):
        # The package manager of the example, on this host: it reads the
        # file it is given, as an installation would.
        with open(os.path.join(self.bin, "pm"), "w") as file:
            file.write('#!/bin/sh\n[ "$1" = install ] && cat "$2" >/dev/null\n')
        os.chmod(os.path.join(self.bin, "pm"), 0o755)
        with open(os.path.join(self.tree.path, "app.apk"), "wb") as file:
            file.write(b"uploaded package\n")
        script = readme_block("pm install").replace("/data/local/tmp", self.tree.tmp)
        result = self.shell(script)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.reap_orphans()
        path = os.path.join(self.tree.tmp, "s7", "app.apk")
        [lease] = [name for name in self.tree.receipt_root_names() if name.startswith("lease-")]
        self.assertEqual(self.record(lease)["phase"], "pm_finished")
        report = self.reconcile(0)
        self.assertEqual(self.rows(report), [(path, "deleted", "orphan operation reconciled")])
        self.assertEqual(self.tree.receipt_root_names(), [])

    def test_upload_example_stops_at_the_first_failure(self):
        # Without the upload's directory create fails, and set -e ends the
        # script there: no phase command runs with an empty lease name.
        with open(os.path.join(self.tree.path, "app.apk"), "wb") as file:
            file.write(b"uploaded package\n")
        script = readme_block("pm install").replace("/data/local/tmp", self.tree.tmp)
        script = script.replace("mkdir -p", "true")
        result = self.shell(script)
        self.reap_orphans()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        self.assertEqual(self.tree.receipt_root_names(), [])

    def test_trying_by_hand_as_the_readme_shows(self):
        # The block runs from the top of a source tree whose build/default
        # holds the two programs, as after scripts/test.sh.
        top = os.path.join(self.tree.path, "source")
        os.makedirs(os.path.join(top, "build", "default"))
        for name, binary in (("tarnwick", TOOL), ("tarnwick-receipt", RECEIPT_TOOL)):
            os.symlink(binary, os.path.join(top, "build", "default", name))
        result = subprocess.run(["sh", "-c", readme_block("PATH=$PWD/build/default")], cwd=top,
                                capture_output=True)
        # The shell may announce the owner's end.
        self.assertIn(result.stderr, (b"", b"Terminated\n"))
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[-1], "reconcile exit status: 0")
        record, kept, deleted = (json.loads(line) for line in lines[:-1])
        self.assertEqual(record["phase"], "ready")
        self.assertEqual([(row["disposition"], row["reason"]) for row in kept["items"]],
                         [("active-required", "matching live operation owner")])
        self.assertEqual([(row["disposition"], row["reason"]) for row in deleted["items"]],
                         [("deleted", "orphan operation reconciled")])
        self.assertFalse(os.path.exists(record["path"]))


def readme_reasons():
    """The reasons of the README's table, in order."""
    with open(os.path.join(scene.REPOSITORY, "README.md"), encoding="utf-8") as file:
        text = file.read()
    section = text[text.index("\n## Reasons\n"):text.index("\n## Caveats\n")]
    return re.findall(r'^\| "([^"]+)" \|', section, re.M)


def manual_reasons():
    """The reasons of the manual page's REASONS section, in order, as text."""
    with open(os.path.join(scene.DOCS, "tarnwick.1"), encoding="utf-8") as file:
        text = file.read()
    section = text[text.index("\n.SH REASONS\n"):text.index("\n.SH FILES\n")]
    heads = re.findall(r"^\.TP\n\\\(lq\\fB(.*?)\\fP\\\(rq", section, re.M)
    return [head.replace("\\-", "-").replace("\\|", "") for head in heads]


def source_texts():
    """Every string literal of the library and the primitives."""
    texts = set()
    for folder in ("lifecycle", "workspace"):
        directory = os.path.join(scene.REPOSITORY, folder)
        for name in os.listdir(directory):
            with open(os.path.join(directory, name), encoding="utf-8") as file:
                source = re.sub(r'"\s*\n\s*"', "", file.read())  # adjacent literals
            texts.update(re.findall(r'"((?:[^"\\\n]|\\.)*)"', source))
    return texts


class ReasonTableTest(unittest.TestCase):
    def test_readme_and_manual_list_the_same_reasons(self):
        self.assertGreater(len(readme_reasons()), 40)
        self.assertEqual(readme_reasons(), manual_reasons())

    def test_every_reason_is_one_the_code_gives(self):
        texts = source_texts()
        for reason in readme_reasons():
            self.assertIn(reason[:-len(": ...")] if reason.endswith(": ...") else reason, texts)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv[1])
    RECEIPT_TOOL = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
