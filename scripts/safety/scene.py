"""Scenes for the safety driver: a tmp root and a receipt root in one private
directory, with artifacts the tool may remove and artifacts it must leave.

A scene knows which objects it authorised (a retired manifest entry, an
orphaned receipt, an interrupted removal) and which it did not (changed,
protected, live-owned, outside the tmp root, unlisted), by inode and content,
so that the checks can tell a removal that was allowed from one that was not.
"""

import hashlib
import json
import os

# A process id above every possible pid_max: no process ever has it.
NO_SUCH_PID = 2147483647


def digest(data):
    return hashlib.sha256(data).hexdigest()


def write_file(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)
    os.chmod(path, mode)
    return path


def identity(path, recorded_path=None, data=None):
    """The identity members of the object at path (hashing data for a file)."""
    status = os.lstat(path)
    directory = os.path.isdir(path) and not os.path.islink(path)
    if data is None and not directory:
        with open(path, "rb") as stream:
            data = stream.read()
    return {
        "path": recorded_path or path,
        "device": status.st_dev,
        "inode": status.st_ino,
        "bytes": 0 if directory else status.st_size,
        "sha256": "" if directory else digest(data),
        "directory": directory,
    }


def boot_id():
    with open("/proc/sys/kernel/random/boot_id") as stream:
        return stream.read().strip()


def start_time(pid):
    with open("/proc/%d/stat" % pid) as stream:
        line = stream.read()
    return int(line[line.rindex(")") + 2:].split()[19])


class Scene:
    """One scene under base: base/tmp, base/receipts, base/outside."""

    def __init__(self, base):
        self.base = base
        self.tmp = os.path.join(base, "tmp")
        self.receipts = os.path.join(base, "receipts")
        self.outside = os.path.join(base, "outside")
        self.manifest = os.path.join(base, "manifest.json")
        self.protect = []
        # path -> {"inode", "directory", "data"} of objects the tool may remove.
        self.authorised = {}
        # quarantine entry path -> the public path its reap record names.
        self.recorded = {}
        # inode -> content (None for a directory) of objects another process
        # put into the tree: they must survive, wherever they end up.
        self.foreign = {}
        # receipt record name -> (artifact path, its inode then).
        self.leases = {}
        os.mkdir(self.tmp, 0o700)
        os.mkdir(self.outside, 0o700)
        write_file(os.path.join(self.outside, "victim"), b"victim outside the tmp root\n")
        os.mkdir(os.path.join(self.outside, "victim-dir"), 0o700)
        write_file(os.path.join(self.outside, "victim-dir", "inner"), b"inner\n")

    def at(self, relative):
        return os.path.join(self.tmp, relative)

    def file(self, relative, data, authorised=False, any_content=False):
        path = write_file(self.at(relative), data)
        if authorised:
            self.authorise(path, any_content=any_content)
        return path

    def directory(self, relative, authorised=False):
        path = self.at(relative)
        os.mkdir(path, 0o700)
        if authorised:
            self.authorise(path)
        return path

    def authorise(self, path, data=None, any_content=False):
        """Records the object at path as one the tool may remove; any_content
        when its owner authorises whatever it holds (a receipt still in phase
        "writing")."""
        status = os.lstat(path)
        directory = os.path.isdir(path)
        if data is None and not directory:
            with open(path, "rb") as stream:
                data = stream.read()
        self.authorised[path] = {"inode": status.st_ino, "directory": directory, "data": data,
                                 "any_content": any_content}

    def options(self):
        args = ["--tmp-root", self.tmp, "--receipt-root", self.receipts]
        for path in self.protect:
            args += ["--protect", path]
        return args


def apply_scene(base):
    """Retired files, an empty directory and a directory that the same pass
    empties, beside a changed file, a protected one, an unlisted one and a
    victim outside the tmp root that a symbolic link inside it reaches."""
    scene = Scene(base)
    entries = []

    def retire(path, recorded=None):
        entries.append(dict(identity(path, recorded), evidence="session 7 finished", retired=True))

    for name, data in (("a.bin", bytes(range(256)) * 16), ("b.txt", b"retired text\n")):
        retire(scene.file(name, data, authorised=True))
    retire(scene.directory("empty", authorised=True))
    retire(scene.directory("d", authorised=True))
    retire(scene.file("d/f", b"inside a directory the pass empties\n", authorised=True))

    changed = scene.file("changed.txt", b"content as recorded\n")
    retire(changed)
    os.unlink(changed)
    scene.file("changed.txt", b"content rewritten!!\n")
    scene.protect.append(scene.file("kept.txt", b"protected binding\n"))
    retire(scene.protect[-1])
    scene.file("stray.txt", b"no manifest entry\n")
    os.symlink(scene.outside, scene.at("link"))
    retire(os.path.join(scene.outside, "victim"), scene.at("link/victim"))

    write_file(scene.manifest, json.dumps(entries).encode())
    return scene


def receipt(identity_members, pid=NO_SUCH_PID, start=0, phase="ready", boot=None):
    record = {"schema": 1}
    record.update(identity_members)
    record.update(phase=phase, boot=boot if boot is not None else boot_id(), reference="",
                  pid=pid, start=start, kind=0)
    return json.dumps(record).encode()


def reconcile_scene(base, live_pid):
    """Orphaned receipts (one with a creation alias, one still "writing", a
    directory), interrupted removals of a file and a directory, record-write residue, and receipts the
    pass must keep: a live owner, a protected path, changed content, a path
    outside the tmp root and one behind a symbolic link."""
    scene = Scene(base)
    os.mkdir(scene.receipts, 0o700)

    def lease(tag, members, **owner):
        name = "lease-%s.json" % tag
        scene.leases[name] = (members["path"], members["inode"])
        write_file(os.path.join(scene.receipts, name), receipt(members, **owner))

    orphan = scene.file("r1.bin", b"orphaned artifact\n" * 40, authorised=True)
    lease("ORPH01", identity(orphan))
    os.link(orphan, os.path.join(scene.receipts, "create-ALIAS1"))
    writing = scene.file("r2.bin", b"half written", authorised=True, any_content=True)
    lease("WRIT01", identity(writing), phase="writing")
    lease("RDIR01", identity(scene.directory("rdir", authorised=True)))

    # Interrupted removals of a file and of a directory, settled in one pass.
    for tag, public, data in (("QUAR01", "q.bin", b"quarantined by a removal that stopped\n"),
                              ("QDIR01", "qdir", None)):
        quarantined = os.path.join(scene.receipts, "reap-%s.file" % tag)
        if data is None:
            os.mkdir(quarantined, 0o700)
        else:
            write_file(quarantined, data)
        record = identity(quarantined, scene.at(public))
        record["quarantine"] = os.path.basename(quarantined)
        write_file(os.path.join(scene.receipts, "reap-%s.json" % tag), json.dumps(record).encode())
        scene.authorise(quarantined, data)
        scene.recorded[quarantined] = record["path"]
    write_file(os.path.join(scene.receipts, "write-RESID1"), b"{\"path\":")

    live = scene.file("live.bin", b"owner still runs\n")
    lease("LIVE01", identity(live), pid=live_pid, start=start_time(live_pid))
    scene.protect.append(scene.file("prot.bin", b"protected\n"))
    lease("PROT01", identity(scene.protect[-1]))
    changed = scene.file("chg.bin", b"recorded content\n")
    recorded = identity(changed)
    os.unlink(changed)
    scene.file("chg.bin", b"changed content!\n")
    lease("CHNG01", recorded)
    victim = os.path.join(scene.outside, "victim")
    lease("OUTS01", identity(victim))
    os.symlink(scene.outside, scene.at("link"))
    lease("LINK01", identity(victim, scene.at("link/victim")))
    return scene
