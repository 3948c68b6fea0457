"""The JSON Schemas of docs/schemas against the real tool.

Every document the tool prints or leaves behind (inspect output, the reports
of scan, apply and reconcile with rows of every disposition, the report of a
failed pass, the reap record of a removal killed halfway) is valid under its
schema, and so is every receipt record these tests write. Documents that the
tool refuses are refused by the schema too wherever a schema can state the
rule; the rules a schema cannot state (and which its description names) are
shown to be the tool's alone.

Run as root, in a private PID namespace (unshare --pid --fork --mount-proc),
by /usr/bin/python3 with Debian's python3-jsonschema:
    schemas_test.py TARNWICK_BINARY TARNWICK_RECEIPT_BINARY
"""

import copy
import fcntl
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scene  # noqa: E402
from scene import Tree, ended_owner, live_owner, one_json_line, problems, receipt, rows_by_path  # noqa: E402

TOOL = None
RECEIPT_TOOL = None
MANIFEST = scene.schema("manifest")
RECEIPT = scene.schema("receipt")
REAP = scene.schema("reap-record")
REPORT = scene.schema("report")

UNRECOGNIZED = "unrecognized private receipt entry"
INVALID_REAP = "invalid quarantine recovery record"


class SchemaTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(TOOL)

    def tearDown(self):
        self.tree.close()

    def valid(self, validator, document):
        self.assertEqual(problems(validator, document), [], json.dumps(document)[:400])

    def report(self, result, status):
        self.assertEqual(result.status, status, result.err)
        report = one_json_line(self, result.out)
        self.valid(REPORT, report)
        return report

    def dispositions(self, report):
        return {row["disposition"] for row in report["items"]}


class OutputTest(SchemaTest):
    def test_inspect_output_is_a_one_entry_manifest(self):
        for path in (self.tree.file("session/app.apk", b"package\n"), os.path.dirname(
                self.tree.file("session/app.apk", b"package\n"))):
            result = scene.run([TOOL, "inspect", path])
            self.assertEqual(result.status, 0, result.err)
            document = one_json_line(self, result.out)
            self.valid(MANIFEST, document)
            self.assertEqual(len(document), 1)
            self.assertEqual((document[0]["evidence"], document[0]["retired"]), ("", False))

    def test_a_name_that_is_not_utf8_keeps_the_report_valid(self):
        odd = self.tree.file("odd-\udcff-name")  # the bytes b"odd-\xff-name"
        report = self.report(self.tree.tarnwick("scan"), 0)
        paths = [row["path"] for row in report["items"]]
        self.assertIn(odd, paths)
        self.assertIn(b"/odd-\xff-name", os.fsencode(odd))

    def test_scan_reports(self):
        tree = self.tree
        kept = tree.file("kept.bin")
        unlisted = tree.file("unlisted.bin")
        listed = tree.file("listed.bin")
        not_retired = tree.file("not-retired.bin")
        # Without a manifest: nothing is proven ours; a protected path is kept.
        report = self.report(tree.tarnwick("scan", "--protect", kept), 0)
        self.assertEqual(self.dispositions(report), {"unknown", "active-required"})

        entries = [dict(tree.inspect(listed), evidence="listed by the test", retired=True),
                   dict(tree.inspect(not_retired), evidence="", retired=False)]
        manifest = tree.manifest(json.dumps(entries))
        self.valid(MANIFEST, entries)
        report = self.report(tree.tarnwick("scan", manifest, "--protect", kept), 0)
        self.assertEqual(self.dispositions(report),
                         {"unknown", "active-required", "recovery-pending"})
        rows = rows_by_path(report)
        self.assertEqual(rows[listed][0]["reason"], "verified retired artifact; deletion not requested")
        self.assertEqual(rows[unlisted][0]["disposition"], "unknown")

    def test_apply_report_with_every_disposition(self):
        tree = self.tree
        retired = tree.file("retired/app.apk", b"retired package\n")
        directory = os.path.dirname(retired)
        kept = tree.file("kept.bin")
        tree.file("unlisted.bin")
        not_retired = tree.file("not-retired.bin")
        entries = [dict(tree.inspect(retired), evidence="session finished", retired=True),
                   dict(tree.inspect(directory), evidence="session finished", retired=True),
                   dict(tree.inspect(not_retired), evidence="still needed", retired=False)]
        manifest = tree.manifest(json.dumps(entries))
        self.valid(MANIFEST, entries)
        report = self.report(tree.tarnwick("apply", manifest, "--protect", kept), 2)
        self.assertEqual(self.dispositions(report),
                         {"deleted", "active-required", "recovery-pending", "unknown"})
        self.assertEqual(report["deleted"], 2)
        self.assertFalse(os.path.exists(directory))

    def test_reconcile_report_with_every_disposition(self):
        tree = self.tree
        orphan = tree.file("orphan.bin", b"orphaned\n")
        owned = tree.file("owned.bin", b"owned\n")
        held = tree.file("held.bin", b"held\n")
        pid, start = ended_owner()
        live_pid, live_start = live_owner(tree)
        records = {
            "lease-orphan.json": receipt(tree.identity(orphan), pid=pid, start=start),
            "lease-owned1.json": receipt(tree.identity(owned), pid=live_pid, start=live_start),
            "lease-held01.json": receipt(tree.identity(held), reference="ticket 7", pid=pid,
                                         start=start),
        }
        for name, record in records.items():
            self.valid(RECEIPT, record)
            tree.private(name, json.dumps(record))
        tree.private("stray.txt", "left by hand")
        report = self.report(tree.tarnwick("reconcile"), 2)
        self.assertEqual(self.dispositions(report),
                         {"deleted", "active-required", "recovery-pending", "unknown"})
        rows = rows_by_path(report)
        self.assertEqual(rows[orphan][0]["reason"], "orphan operation reconciled")
        self.assertEqual(rows[owned][0]["reason"], "matching live operation owner")
        self.assertEqual(rows[held][0]["reason"], "explicit recovery reference")
        stray = rows[os.path.join(tree.receipts, "stray.txt")][0]
        self.assertEqual((stray["inode"], stray["sha256"], stray["reason"]), (0, "", UNRECOGNIZED))

    def test_reports_of_failed_passes(self):
        tree = self.tree
        # Another run holds the lock: the pass fails with an empty report.
        lock = os.open(os.path.join(tree.receipts, ".reclaim.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            report = self.report(tree.tarnwick("reconcile"), 1)
            self.assertEqual(report["items"], [])
        finally:
            os.close(lock)
        # More entries than the limit: nothing is settled, complete is false.
        tree.private("stray-1", "x")
        tree.private("stray-2", "x")
        report = self.report(tree.tarnwick("reconcile", "--max-entries", "1"), 1)
        self.assertEqual((report["complete"], report["items"]), (False, []))
        # The tmp inventory limit fails scan the same way.
        tree.file("a.bin")
        tree.file("b.bin")
        report = self.report(tree.tarnwick("scan", "--max-entries", "1"), 1)
        self.assertFalse(report["complete"])

    def test_interrupted_removal_leaves_a_valid_reap_record(self):
        tree = self.tree
        artifact = tree.file("session/app.apk", b"half removed\n")
        manifest = tree.manifest(json.dumps([dict(tree.inspect(artifact), evidence="done",
                                                  retired=True)]))
        # The first unlinkat of a removal deletes the quarantine entry: kill
        # the tool there, with the reap record and the entry both durable.
        killed = scene.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat",
                            "-e", "inject=unlinkat:error=EIO:signal=KILL:when=1", TOOL, "apply",
                            manifest, *tree.roots()])
        self.assertNotEqual(killed.status, 0)
        names = tree.receipt_root_names()
        self.assertEqual(len(names), 2, names)
        record_name, entry_name = sorted(names, key=lambda name: not name.endswith(".json"))
        with open(os.path.join(tree.receipts, record_name), "rb") as file:
            text = file.read()
        self.assertEqual(os.stat(os.path.join(tree.receipts, record_name)).st_mode & 0o7777, 0o600)
        record = json.loads(text.decode("utf-8"))
        self.valid(REAP, record)
        self.assertEqual(record["quarantine"], entry_name)
        self.assertEqual(record_name[:-5], entry_name[:-5])
        self.assertEqual(list(record), ["path", "device", "inode", "bytes", "sha256", "directory",
                                        "quarantine"])

        report = self.report(tree.tarnwick("reconcile"), 0)
        self.assertEqual([(row["path"], row["disposition"], row["reason"]) for row in report["items"]],
                         [(artifact, "deleted", "interrupted exact artifact cleanup resumed")])
        self.assertEqual(tree.receipt_root_names(), [])

    def test_every_receipt_the_tests_write_is_valid_and_accepted(self):
        tree = self.tree
        pid, start = ended_owner()
        records = {}
        for number, phase in enumerate(["writing", "ready", "pm_active", "pm_finished", "recovery"]):
            for kind in range(4):
                path = tree.file("r%d%d.bin" % (number, kind))
                # A reference keeps every artifact in place: only validity is
                # looked at here.
                records["lease-%s%d.json" % (phase[:5].ljust(5, "_"), kind)] = receipt(
                    tree.identity(path), phase=phase, kind=kind, reference="kept", pid=pid,
                    start=start)
        directory = os.path.join(tree.tmp, "dir")
        os.mkdir(directory)
        records["lease-dir000.json"] = receipt(tree.identity(directory), reference="kept")
        for name, record in records.items():
            self.valid(RECEIPT, record)
            tree.private(name, json.dumps(record))
        report = self.report(tree.tarnwick("reconcile"), 2)
        self.assertEqual(len(report["items"]), len(records))
        self.assertEqual({row["reason"] for row in report["items"]}, {"explicit recovery reference"})


    def test_records_of_the_receipt_writer_are_valid(self):
        tree = self.tree
        owner, _ = live_owner(tree)
        leases = []
        for phase in ["writing", "ready", "pm_active", "pm_finished", "recovery"]:
            path = tree.file("pushed-%s.bin" % phase)
            result = scene.run([RECEIPT_TOOL, "record", path, "--owner", str(owner), "--phase", phase,
                          "--reference", "kept", *tree.roots()])
            self.assertEqual(result.status, 0, result.err)
            leases.append(one_json_line(self, result.out)["lease"])
        result = scene.run([RECEIPT_TOOL, "create", os.path.join(tree.tmp, "created.bin"), "--owner",
                      str(owner), *tree.roots()], input=b"uploaded\n")
        self.assertEqual(result.status, 0, result.err)
        leases.append(one_json_line(self, result.out)["lease"])
        for lease in leases:
            with open(os.path.join(tree.receipts, lease), "rb") as file:
                self.valid(RECEIPT, json.loads(file.read().decode("utf-8")))


class RefusalTest(SchemaTest):
    """Documents the tool refuses, and what the schema says of each."""

    def base_receipt(self):
        path = self.tree.file("artifact.bin")
        pid, start = ended_owner()
        return receipt(self.tree.identity(path), reference="kept", pid=pid, start=start)

    def settle_receipts(self, texts):
        """Writes each text as a receipt record and returns, for each, the
        reason of the row about its entry (a refused record) or else about
        the artifact it names, from one reconcile report."""
        for number, text in enumerate(texts):
            self.tree.private("lease-%06d.json" % number, text)
        rows = rows_by_path(one_json_line(self, self.tree.tarnwick("reconcile").out))
        artifact = os.path.join(self.tree.tmp, "artifact.bin")
        return [self.reason(rows, number, artifact) for number in range(len(texts))]

    def reason(self, rows, number, artifact):
        entry = rows.get(os.path.join(self.tree.receipts, "lease-%06d.json" % number))
        if entry:
            return entry[0]["reason"]
        return rows[artifact][0]["reason"] if artifact in rows else None

    def test_receipts_refused_by_tool_and_schema(self):
        base = self.base_receipt()
        cases = {}
        for key in base:
            cases["without " + key] = {k: v for k, v in base.items() if k != key}
        changes = {
            "schema": [2, 0, -1, "1", True],
            "phase": ["Ready", "pm-active", "done", "", 1],
            "pid": [1, 0, -5, 2147483648, "7", None],
            "kind": [4, -1, "0", False],
            "start": [-1, 18446744073709551616, "1"],
            "inode": [0, -1],
            "device": [-1, 18446744073709551616, "5", 1.5],
            "bytes": [-1, "4"],
            "sha256": ["a" * 63, "a" * 65, "A" * 64, "g" * 64, "a" * 64 + "\n", None],
            "directory": [1, "false", None],
            "path": ["relative/x", self.tree.tmp + "/", self.tree.tmp + "//x", self.tree.tmp + "/./x",
                     self.tree.tmp + "/../x", self.tree.tmp + "/a\nb", self.tree.tmp + "/a\rb", "/",
                     "", 7],
            "boot": [None, 5],
            "reference": [None, []],
        }
        for key, values in changes.items():
            for value in values:
                cases["%s %r" % (key, value)] = dict(base, **{key: value})
        cases["identity nested"] = dict({k: v for k, v in base.items() if k not in
                                         ("path", "device", "inode", "bytes", "sha256", "directory")},
                                        identity={k: base[k] for k in ("path", "device", "inode",
                                                                       "bytes", "sha256", "directory")})
        cases["an array"] = [base]
        cases["a string"] = "receipt"

        labels = list(cases)
        reasons = self.settle_receipts([json.dumps(cases[label]) for label in labels] +
                                       [json.dumps(base)])
        self.assertEqual(reasons[-1], "explicit recovery reference")
        self.valid(RECEIPT, base)
        for label, reason in zip(labels, reasons):
            with self.subTest(label):
                self.assertEqual(reason, UNRECOGNIZED)
                self.assertNotEqual(problems(RECEIPT, cases[label]), [])

    def test_receipt_rules_beyond_the_schema(self):
        tree = self.tree
        base = self.base_receipt()
        text = json.dumps(base)
        long_name = "\u00e9" * 2100  # 2100 characters, 4200 bytes
        too_long = dict(base, path=tree.tmp + "/" + long_name)
        beyond = {
            "schema written 1.0": text.replace('"schema": 1', '"schema": 1.0'),
            "pid with an exponent": text.replace('"pid": %d' % base["pid"], '"pid": %de0' % base["pid"]),
            "kind with a fraction": text.replace('"kind": 0', '"kind": 0.0'),
            "phase twice, the first bad": text.replace('"phase": "ready"',
                                                       '"phase": "bogus", "phase": "ready"'),
            "path over 4095 bytes in fewer characters": json.dumps(too_long, ensure_ascii=False),
            "over 16384 bytes": json.dumps(dict(base, padding="x" * 16400)),
        }
        labels = list(beyond)
        reasons = self.settle_receipts([beyond[label] for label in labels])
        for label, reason in zip(labels, reasons):
            with self.subTest(label):
                self.assertEqual(reason, UNRECOGNIZED)
                self.valid(RECEIPT, json.loads(beyond[label]))
        # File rules: the same valid text, with the wrong mode or a second link.
        self.tree.private("lease-mode64.json", text, mode=0o644)
        self.tree.private("lease-link01.json", text)
        os.link(os.path.join(tree.receipts, "lease-link01.json"), os.path.join(tree.path, "second"))
        rows = rows_by_path(one_json_line(self, tree.tarnwick("reconcile").out))
        for name in ("lease-mode64.json", "lease-link01.json"):
            self.assertEqual(rows[os.path.join(tree.receipts, name)][0]["reason"], UNRECOGNIZED)

    def test_strings_end_at_nul_for_the_tool_only(self):
        # The tool reads "ready\u0000x" as "ready"; the schema, written for
        # writers, admits no NUL at all.
        record = dict(self.base_receipt(), phase="ready\u0000x")
        self.assertEqual(self.settle_receipts([json.dumps(record)]), ["explicit recovery reference"])
        self.assertNotEqual(problems(RECEIPT, record), [])

    def test_manifests_refused_by_tool_and_schema(self):
        tree = self.tree
        artifact = tree.file("artifact.bin")
        entry = dict(tree.inspect(artifact), evidence="proof", retired=True)
        cases = {}
        for key in entry:
            cases["without " + key] = [{k: v for k, v in entry.items() if k != key}]
        for key, values in {"evidence": [None, 5], "retired": [1, "true", None],
                            "inode": [0], "sha256": ["A" * 64, "0" * 63],
                            "device": [-1, "1"], "path": ["x/y", tree.tmp + "/x/", tree.tmp + "/../x"]
                            }.items():
            for value in values:
                cases["%s %r" % (key, value)] = [dict(entry, **{key: value})]
        cases["an object"] = entry
        cases["an element that is a string"] = ["entry"]
        minimal = {"path": "/a", "device": 0, "inode": 1, "bytes": 0, "sha256": "", "directory": False,
                   "evidence": "", "retired": False}
        cases["4097 entries"] = [minimal] * 4097
        self.valid(MANIFEST, [entry])
        self.assertEqual(tree.tarnwick("scan", tree.manifest(json.dumps([entry]))).status, 0)
        for label, document in cases.items():
            with self.subTest(label):
                result = tree.tarnwick("scan", tree.manifest(json.dumps(document)),
                                       "--max-entries", "4096")
                self.assertEqual(result.status, 64, result.out)
                self.assertIn(result.err.decode(), ("invalid historical manifest\n",
                                                    "incomplete historical manifest entry\n"))
                self.assertNotEqual(problems(MANIFEST, document), [])

    def test_manifest_rules_beyond_the_schema(self):
        tree = self.tree
        entry = dict(tree.inspect(tree.file("artifact.bin")), evidence="proof", retired=True)
        text = json.dumps([entry])
        beyond = {
            "inode with a fraction": text.replace('"inode": %d' % entry["inode"],
                                                  '"inode": %d.0' % entry["inode"]),
            "retired twice, the first bad": text.replace('"retired": true',
                                                         '"retired": "yes", "retired": true'),
            "more entries than --max-entries": json.dumps([entry, entry]),
        }
        for label, document in beyond.items():
            with self.subTest(label):
                result = tree.tarnwick("scan", tree.manifest(document), "--max-entries", "1")
                self.assertEqual(result.status, 64)
                self.valid(MANIFEST, json.loads(document))
        # A manifest that group or others may write is refused as a file.
        path = tree.manifest(text)
        os.chmod(path, 0o664)
        self.assertEqual(tree.tarnwick("scan", path).err, b"unsafe or unreadable manifest\n")

    def test_reap_records_refused_by_tool_and_schema(self):
        tree = self.tree
        identity = tree.identity(tree.file("quarantined.bin"))
        cases = {}
        for number, (label, change) in enumerate([
                ("without quarantine", None),
                ("quarantine not a reap name", "reap-ab!def.file"),
                ("quarantine a record name", "reap-000000.json"),
                ("quarantine a number", 5),
                ("inode 0", "inode"),
                ("path with a dot component", "path")]):
            name = "reap-%06d.json" % number
            record = dict(identity, quarantine=name[:-5] + ".file")
            if change is None:
                del record["quarantine"]
            elif change == "inode":
                record["inode"] = 0
            elif change == "path":
                record["path"] = tree.tmp + "/./quarantined.bin"
            else:
                record["quarantine"] = change
            cases[name] = (label, record, True)
        cases["reap-othtag.json"] = ("quarantine naming another tag",
                                     dict(identity, quarantine="reap-000000.file"), False)
        cases["reap-outsid.json"] = ("path outside the tmp root",
                                     dict(identity, path=tree.path + "/elsewhere",
                                          quarantine="reap-outsid.file"), False)
        for name, (label, record, expressible) in cases.items():
            tree.private(name, json.dumps(record))
        rows = rows_by_path(one_json_line(self, tree.tarnwick("reconcile").out))
        for name, (label, record, expressible) in cases.items():
            with self.subTest(label):
                self.assertEqual(rows[os.path.join(tree.receipts, name)][0]["reason"], INVALID_REAP)
                self.assertEqual(problems(REAP, record) != [], expressible)


class ReportSchemaTest(SchemaTest):
    def test_counters_that_disagree_with_the_rows_are_refused(self):
        tree = self.tree
        tree.private("stray.txt", "x")
        report = self.report(tree.tarnwick("reconcile"), 2)
        for label, change in {
                "complete with an unknown row": {"complete": True},
                "no unknown counted": {"unknown": 0},
                "a deleted count without a deleted row": {"deleted": 1},
                "deleted bytes without a deleted row": {"deleted_bytes": 5},
                "another disposition": {"items": [dict(report["items"][0], disposition="Unknown")]},
                "an extra key": {"extra": 1}}.items():
            with self.subTest(label):
                broken = copy.deepcopy(report)
                broken.update(change)
                self.assertNotEqual(problems(REPORT, broken), [])


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv[1])
    RECEIPT_TOOL = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
