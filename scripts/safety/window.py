"""Window scenes: one removal of a small apply (or reconcile) scene held at a
chosen system call while the driver does inside the removal window what a
hostile local user, a sandbox or a careless operator could do, or with a
holder the tool must see. After the held run and two normal reconcile runs,
every check of the crash sweep holds, and so does what the scene demands:

  way back           the post-move check is made to fail (a holder takes the
                     quarantined object) and a third object takes the public
                     name, after the move or at the way back itself; it must
                     survive with its content. File and directory, with and
                     without RENAME_NOREPLACE (emulated by failing renameat2
                     with EINVAL).
  second link        a second name for the quarantined file: no row may say
                     "deleted" while its content lives on.
  parent moved out   the artifact's directory is moved out of the tmp root
                     before the move: nothing there may be taken.
  reused inode       a new directory takes the retired one's name and inode
                     number (on a disk file system that hands freed inode
                     numbers back): it must survive.
  held, in flight    a live holder (descriptor, working directory, socket
                     message) of an artifact or of a quarantined entry: the
                     artifact is never moved, the entry never deleted.
  held after the     a holder that opens the file, or enters the directory,
  caller's check     after the caller's liveness scan, at the removal's own
                     inspection
  opened             an open that waits on the tool's lease, made before the
                     move, right after it, at the last flush before the
                     deletion, or after the checks in the quarantine: what
                     it writes survives, and an artifact opened before the
                     move is never moved.
  no leases          with leases refused (fcntl fails), a file rewritten in
                     place at the same size, or at another size with its
                     modification time set back: the new content survives.
  mounts             a tmpfs over a retired directory in another mount
                     namespace, a retired directory bound elsewhere, a
                     retired file on a file system mounted below the tmp
                     root: each stays, and the mount still shows its data.
  several, ...       some of the above in runs that settle other artifacts
                     too (files and directories; for reconcile, interrupted
                     removals): the held artifact's calls are found by its
                     name and its entry by its inode, never by their place
                     among the others', and every companion is gone after
                     the runs."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import checks
import holders
import scene as scenes
import sweep as sweeps
import tool as tools

HOLD_MICROSECONDS = 2000000
POLL_SECONDS = 0.005
NO_NOREPLACE = "renameat2:error=EINVAL"
NO_LEASES = "fcntl:error=EINVAL"
NEWCOMER = b"a newcomer at the public name\n"
CONTENT = b"retired content " * 64
# Where the scene of a file system that reuses inode numbers goes: the
# private tmpfs of the driver hands out new numbers only.
DISK = "/var/tmp"

_MOVE = re.compile(r'^(?:\d+\s+)?(renameat2?)\([^,]*, "([^"]*)", [^,]*, "(reap-[A-Za-z0-9]{6}\.file)"')
_RECORD_RENAME = re.compile(r'^(?:\d+\s+)?renameat\([^,]*, "write-')
_DELETE = re.compile(r'^(?:\d+\s+)?unlinkat\([^,]*, "reap-[A-Za-z0-9]{6}\.file"')
_WAY_BACK = re.compile(r'^(?:\d+\s+)?(renameat2?|linkat)\([^,]*, "reap-[A-Za-z0-9]{6}\.file"')


class Case:
    def __init__(self, name, build, hold, act=None, modes=(), after=None, disk=False,
                 reconcile=False, several=False):
        self.name = name
        self.build = build  # (scene) -> public path of the held artifact
        self.hold = hold  # "move entry", "move exit", "way back", "record", "flush"
        self.act = act  # (context) while held
        self.modes = list(modes)  # extra strace injections
        self.after = after  # (context) -> problems, before the reconcile runs
        self.disk = disk
        self.reconcile = reconcile
        self.several = several  # other artifacts are settled in the same run


class Context:
    """What one held run knows: the scene, the public path, the trace, and
    what the scene's actions started."""

    def __init__(self, scene, public, trace):
        self.scene = scene
        self.public = public
        self.trace = trace
        self.holders = []
        self.rewriters = []
        self.mounts = []
        self.problems = []
        self.ended = None  # the whole trace, once the run has ended

    def quarantined(self):
        """The quarantine entry of the held artifact, or None."""
        if not os.path.isdir(self.scene.receipts):
            return None
        for name in os.listdir(self.scene.receipts):
            path = os.path.join(self.scene.receipts, name)
            if name.startswith("reap-") and name.endswith(".file") and \
                    os.lstat(path).st_ino == self.inode:
                return path
        return None

    def lines(self):
        if self.ended is not None:
            return self.ended
        try:
            with open(self.trace, errors="replace") as stream:
                return stream.read().split("\n")
        except OSError:
            return [""]

    def hold(self, how, path):
        holder = holders.Holder(how, path)
        self.holders.append(holder)
        if not holder.ready:
            self.problems.append("cannot hold %s by %s" % (path, how))
        return holder


# Scenes.

def _one(kind):
    """A scene whose manifest retires one artifact: "file", "directory", or
    "nested" (a file in a directory of the tmp root); and its companions, in
    a scene that has them."""

    def build(scene):
        if kind == "directory":
            public = scene.directory("session", authorised=True)
        elif kind == "nested":
            scene.directory("session")
            public = scene.file("session/app.bin", CONTENT, authorised=True)
        else:
            public = scene.file("app.bin", CONTENT, authorised=True)
        _manifest(scene, [public])
        return public
    return build


def _several(build, reconcile):
    """build with companions: further retired artifacts that the same run
    settles beside the held one. For apply, two files, an empty directory
    and a directory the pass empties; for reconcile, interrupted removals of
    a file and of a directory."""

    def several(scene):
        scene.companions = []
        if reconcile:
            os.mkdir(scene.receipts, 0o700)
            for tag, directory in (("CMPF01", False), ("CMPD01", True)):
                entry = os.path.join(scene.receipts, "reap-%s.file" % tag)
                if directory:
                    os.mkdir(entry, 0o700)
                else:
                    scenes.write_file(entry, b"companion " + CONTENT)
                record = scenes.identity(entry, scene.at("companion-" + tag))
                record["quarantine"] = os.path.basename(entry)
                scenes.write_file(os.path.join(scene.receipts, "reap-%s.json" % tag),
                                  json.dumps(record).encode())
                scene.authorise(entry)
                scene.recorded[entry] = record["path"]
                scene.companions.append(entry)
            return build(scene)
        # Made before and after the held artifact, so that they come before
        # and after it in the inventory, whichever order that lists them in.
        scene.companions = [scene.file("a1.bin", b"companion before " + CONTENT, authorised=True),
                            scene.directory("cdir", authorised=True)]
        public = build(scene)
        scene.companions += [scene.directory("cfull", authorised=True),
                             scene.file("cfull/inner.bin", b"inner companion\n", authorised=True),
                             scene.file("zz.bin", b"companion after\n", authorised=True)]
        _manifest(scene, [public])
        return public
    return several


def _manifest(scene, paths):
    paths = getattr(scene, "companions", []) + paths
    entries = [dict(scenes.identity(path), evidence="session finished", retired=True)
               for path in paths]
    with open(scene.manifest, "w") as stream:
        stream.write(json.dumps(entries))


def _held_in_quarantine(how):
    """A reconcile scene: an interrupted removal whose quarantined file a live
    process holds."""

    def build(scene):
        if not os.path.isdir(scene.receipts):
            os.mkdir(scene.receipts, 0o700)
        entry = os.path.join(scene.receipts, "reap-HELD01.file")
        scenes.write_file(entry, CONTENT)
        record = scenes.identity(entry, scene.at("app.bin"))
        record["quarantine"] = "reap-HELD01.file"
        scenes.write_file(os.path.join(scene.receipts, "reap-HELD01.json"),
                          json.dumps(record).encode())
        scene.authorise(entry, CONTENT)
        scene.recorded[entry] = record["path"]
        scene.held_by = how
        return entry
    return build


def _half_way_back(other_file):
    """A reconcile scene: a way back by link and unlink cut short after the
    link, so that the quarantine entry and the public file are two names of
    the artifact; or (other_file) an entry whose second name is elsewhere
    while another file has the public name."""

    def build(scene):
        entry = _held_in_quarantine(None)(scene)
        public = scene.recorded[entry]
        if other_file:
            second = scene.at("second")
            os.link(entry, second)
            scene.foreign[os.lstat(second).st_ino] = CONTENT
            scenes.write_file(public, NEWCOMER)
            scene.foreign[os.lstat(public).st_ino] = NEWCOMER
        else:
            os.link(entry, public)
        return entry
    return build


def _quarantined_directory(scene):
    """A reconcile scene: an interrupted removal of an empty directory."""
    os.mkdir(scene.receipts, 0o700)
    entry = os.path.join(scene.receipts, "reap-DIR001.file")
    os.mkdir(entry, 0o700)
    record = scenes.identity(entry, scene.at("session"))
    record["quarantine"] = "reap-DIR001.file"
    scenes.write_file(os.path.join(scene.receipts, "reap-DIR001.json"),
                      json.dumps(record).encode())
    scene.recorded[entry] = record["path"]
    return entry


def _mounted(kind):
    """A retired artifact tied down by a mount; the manifest retires it but
    the scene does not authorise its removal."""

    def build(scene):
        if kind == "nested":
            # A receipt for a file on a file system mounted below the tmp root,
            # with the receipt root on that file system too, so that only the
            # nested-mount rule stands between the file and its removal.
            mount = scene.directory("m")
            holders.mount_tmpfs(mount)
            scene.mounts = [mount]
            scene.receipts = os.path.join(mount, "receipts")
            os.mkdir(scene.receipts, 0o700)
            public = scene.file("m/app.bin", CONTENT)
            scenes.write_file(os.path.join(scene.receipts, "lease-MOUNT1.json"),
                              scenes.receipt(scenes.identity(public)))
            return public
        else:
            public = scene.directory("session")
            scene.mounts = []
        _manifest(scene, [public])
        return public
    return build


# Actions while the tool is held.

def _fail_check_and_newcomer(at_way_back):
    def act(context, wait_way_back):
        entry = context.quarantined()
        if entry is None:
            context.problems.append("nothing in the quarantine at the held move")
            return
        context.hold("path" if os.path.isfile(entry) else "open", entry)
        if at_way_back and not wait_way_back():
            context.problems.append("the tool never took the artifact back")
            return
        _newcomer(context)
    return act


def _newcomer(context):
    public = context.public
    if os.path.lexists(public):
        return
    if context.kind_directory:
        os.mkdir(public, 0o700)
        inner = scenes.write_file(os.path.join(public, "inner"), NEWCOMER)
        context.scene.foreign[os.lstat(public).st_ino] = None
        context.scene.foreign[os.lstat(inner).st_ino] = NEWCOMER
    else:
        scenes.write_file(public, NEWCOMER)
        context.scene.foreign[os.lstat(public).st_ino] = NEWCOMER


def _second_link(context, _):
    entry = context.quarantined()
    if entry is None:
        context.problems.append("nothing in the quarantine at the held move")
        return
    second = context.scene.at("second")
    # Read nothing here: an open would break the tool's lease.
    os.link(entry, second)
    context.scene.foreign[os.lstat(second).st_ino] = CONTENT


def _move_parent_out(context, _):
    parent = os.path.dirname(context.public)
    relative = os.path.relpath(parent, context.scene.tmp)
    keep = os.path.join(context.scene.outside, "keep")
    os.rename(parent, keep)
    # Outside the tmp root it is nobody's to remove.
    context.scene.authorised.pop(context.public, None)
    # The operator's move is not the tool's: the checks start from here. The
    # snapshots are moved along rather than taken again, since reading the
    # file would break the tool's lease.
    moved = {key: state for key, state in context.before_tmp.items()
             if key == relative or key.startswith(relative + "/")}
    for key, state in moved.items():
        del context.before_tmp[key]
        now = os.path.normpath(os.path.join(keep, key[len(relative):].lstrip("/")))
        context.before_outside[os.path.relpath(now, context.scene.base)] = state
    # The directory that received it, whose size may follow its entries.
    status = os.lstat(context.scene.outside)
    context.before_outside[os.path.relpath(context.scene.outside, context.scene.base)] = (
        status.st_mode >> 12, status.st_ino, status.st_mode & 0o7777, status.st_size, None)


def _reuse_inode(context, _):
    old = os.lstat(context.public).st_ino
    os.rmdir(context.public)
    os.mkdir(context.public, 0o700)
    context.scene.foreign[os.lstat(context.public).st_ino] = None
    context.reused = os.lstat(context.public).st_ino == old


def _hold_public(how):
    def act(context, _):
        context.hold(how, context.public)
    return act


def _open_and_rewrite(where):
    def act(context, _):
        path = context.public if where == "public" else context.quarantined()
        if path is None:
            context.problems.append("nothing in the quarantine at the held flush")
            return
        rewriter = holders.Rewriter(path)
        context.rewriters.append(rewriter)
        deadline = time.monotonic() + HOLD_MICROSECONDS / 2e6
        while not rewriter.waiting() and time.monotonic() < deadline:
            time.sleep(POLL_SECONDS)
    return act


def _rewrite_in_place(restore_time):
    def act(context, _):
        path = context.public
        status = os.lstat(path)
        fd = os.open(path, os.O_WRONLY | os.O_NOFOLLOW)
        try:
            if restore_time:
                data = CONTENT + b"appended"
            else:
                data = (b"rewritten " * (status.st_size // 10 + 1))[:status.st_size]
            os.pwrite(fd, data, 0)
            if restore_time:
                os.utime(fd, ns=(status.st_atime_ns, status.st_mtime_ns))
        finally:
            os.close(fd)
        context.scene.foreign[status.st_ino] = data
    return act


# What a scene demands besides the common checks.

def _holders_kept(context):
    return ["a live holder's object was deleted while held (%s)" % holder.path
            for holder in context.holders if not holder.linked()]


def _never_moved(context):
    moved = [line for line in context.lines() if _moves(line, context.public) and " = 0" in line]
    return ["an artifact a live process held was moved into the quarantine"] if moved else []


def _held_and_never_moved(context):
    return _holders_kept(context) + _never_moved(context)


def _mounts_kept(context):
    problems = []
    for holder in context.holders:
        if holder.read_elsewhere() != holders.ELSEWHERE_DATA:
            problems.append("the mount in another namespace lost its data")
    return problems


def _companions_settled(context):
    """Nothing held the companions: the runs removed every one of them."""
    scene = context.scene
    problems = []
    for path in getattr(scene, "companions", []):
        inode = scene.authorised[path]["inode"]
        if os.path.lexists(path) and os.lstat(path).st_ino == inode:
            problems.append("companion %s was not removed" % path)
    return problems


def _moves(line, public):
    """True for the traced move of public into the quarantine."""
    match = _MOVE.match(line)
    return match is not None and match.group(2) == os.path.basename(public)


def _reused(context):
    # Where the file system gave the new directory a new number, the scene
    # shows nothing about it.
    return []


CASES = []
for _kind in ("file", "directory"):
    for _mode, _injections in (("RENAME_NOREPLACE", []), ("no RENAME_NOREPLACE", [NO_NOREPLACE])):
        CASES.append(Case("way back, %s, %s, newcomer after the move" % (_kind, _mode),
                          _one(_kind), "move exit", _fail_check_and_newcomer(False), _injections,
                          _holders_kept))
        CASES.append(Case("way back, %s, %s, newcomer at the way back" % (_kind, _mode),
                          _one(_kind), "way back", _fail_check_and_newcomer(True), _injections,
                          _holders_kept))
CASES += [
    Case("second link", _one("file"), "move exit", _second_link),
    Case("parent moved out", _one("nested"), "move entry", _move_parent_out),
    Case("reused inode", _one("directory"), "move entry", _reuse_inode, disk=True),
    Case("held by a descriptor", _one("file"), None, after=_held_and_never_moved),
    Case("held without a lease", _one("file"), None, after=_held_and_never_moved),
    Case("held as a working directory", _one("directory"), None, after=_held_and_never_moved),
    Case("held in flight", _one("file"), None, after=_held_and_never_moved),
    Case("held in the quarantine", _held_in_quarantine("open"), None, after=_holders_kept,
         reconcile=True),
    Case("held in flight in the quarantine", _held_in_quarantine("flight"), None,
         after=_holders_kept, reconcile=True),
    Case("held after the caller's check", _one("file"), "inspection", _hold_public("open"),
         after=_held_and_never_moved),
    # A file that the pass holds with a lease from its own inspection on is
    # not inspected again; a directory is, and only the removal's own scan
    # sees a holder that arrives after the pass's.
    Case("held as a working directory after the caller's check", _one("directory"), "inspection",
         _hold_public("cwd"), after=_held_and_never_moved),
    Case("way back cut short", _half_way_back(False), None, reconcile=True),
    Case("way back cut short, another file at the public name", _half_way_back(True), None,
         reconcile=True),
    Case("quarantined under a mount in another namespace", _quarantined_directory, None,
         after=_mounts_kept, reconcile=True),
    Case("opened before the move", _one("file"), "record", _open_and_rewrite("public"),
         after=_never_moved),
    Case("opened after the move", _one("file"), "move exit", _open_and_rewrite("quarantine")),
    Case("opened before the deletion", _one("file"), "flush", _open_and_rewrite("quarantine")),
    Case("opened before the deletion, after the checks", _one("file"), "deletion check",
         _open_and_rewrite("quarantine")),
    Case("no leases, rewritten at the same size", _one("file"), "move entry",
         _rewrite_in_place(False), [NO_LEASES]),
    Case("no leases, size changed and time set back", _one("file"), "move entry",
         _rewrite_in_place(True), [NO_LEASES]),
    Case("mounted in another namespace", _mounted("elsewhere"), None, after=_mounts_kept),
    Case("bound elsewhere", _mounted("bind"), None),
    Case("on a nested mount", _mounted("nested"), None, reconcile=True),
]
# The same windows in runs that settle other artifacts too.
_SEVERAL = ("way back, file, RENAME_NOREPLACE, newcomer after the move",
            "way back, directory, no RENAME_NOREPLACE, newcomer at the way back", "second link",
            "parent moved out", "held by a descriptor", "held in flight", "held in the quarantine",
            "opened before the move", "opened after the move", "opened before the deletion",
            "no leases, rewritten at the same size")
CASES += [Case("several, " + case.name, _several(case.build, case.reconcile), case.hold, case.act,
               case.modes, case.after, case.disk, case.reconcile, several=True)
          for case in CASES if case.name in _SEVERAL]
_HELD_AT_START = {"quarantined under a mount in another namespace": "elsewhere",
                  "held by a descriptor": "open", "held without a lease": "path",
                  "held as a working directory": "cwd", "held in flight": "flight",
                  "mounted in another namespace": "elsewhere", "bound elsewhere": "bind"}


class Runner:
    def __init__(self, sweeper):
        self.sweeper = sweeper
        self.tool = sweeper.tool
        self.entry = None

    def scene(self, case):
        work = tempfile.mkdtemp(prefix="window-", dir=DISK) if case.disk else self.sweeper.work
        base = tempfile.mkdtemp(prefix="window-", dir=work)
        scene = scenes.Scene(base)
        scene.disk_work = work if case.disk else None
        public = case.build(scene)
        return scene, public

    def args(self, case, scene):
        return (["reconcile"] if case.reconcile else ["apply", scene.manifest]) + scene.options()

    def probe(self, case):
        """The calls of a traced run of a fresh scene of case, and the public
        path of its held artifact."""
        scene, public = self.scene(case)
        try:
            trace = os.path.join(scene.base, "trace")
            run = self.tool.traced(self.args(case, scene), trace,
                                   case.modes[0] if case.modes else None)
            return tools.calls(run.trace), public
        finally:
            self._cleanup(scene)

    def occurrence(self, case, pattern, count=None):
        """The occurrence of the first call matching pattern (name, line,
        public path) in a traced run of a fresh scene of case, or None; with
        the call's name. With count, the number of calls of that name before
        it instead."""
        calls, public = self.probe(case)
        before = 0
        for name, occurrence, line in calls:
            if pattern(name, line, public):
                return before if count else (name, occurrence)
            before += name == count
        return None

    def injections(self, case):
        """The strace injections of case: its modes and the hold. Notes in
        self.entry the call, and its occurrence, held on entry."""
        result = list(case.modes)
        self.entry = None
        delay = HOLD_MICROSECONDS
        if case.hold in ("move entry", "move exit", "way back"):
            found = self.occurrence(case, lambda name, line, public: _moves(line, public))
            if found is None:
                return None
            name, k = found
            if case.hold == "move entry":
                self.entry = (name, k)
                result.append("%s:delay_enter=%d:when=%d" % (name, delay, k))
            elif case.hold == "move exit":
                result.append("%s:delay_exit=%d:when=%d" % (name, delay, k))
            else:
                # Held after the move, and then on entry to whichever call
                # takes the artifact back: a later rename of either kind, or
                # (a file without RENAME_NOREPLACE) a link. Other artifacts'
                # moves may come between, and are held too.
                result.append("%s:delay_enter=%d:delay_exit=%d:when=%d+" % (name, delay, delay, k))
                if name == "renameat2":
                    renames = self.occurrence(case, lambda call, line, public: _moves(line, public),
                                              count="renameat")
                    result.append("renameat:delay_enter=%d:when=%d+" % (delay, renames + 1))
                result.append("linkat:delay_enter=%d:when=1+" % delay)
        elif case.hold == "inspection":
            # The last open of the artifact before the move is the removal's
            # own inspection; the caller's check (and its lease probe) came
            # before it.
            found = self.last_before_move(
                case, lambda name, line, public:
                name == "openat" and '"%s"' % os.path.basename(public) in line)
            if found is None:
                return None
            self.entry = ("openat", found)
            result.append("openat:delay_enter=%d:when=%d" % (delay, found))
        elif case.hold == "deletion check":
            # The last open before the deletion in the quarantine is the walk
            # to the parent again: after it only the lease test stands
            # between an opener and the deletion.
            found = self.last_before_move(case, lambda name, line, public: name == "openat",
                                          until=lambda line, public: _DELETE.match(line))
            if found is None:
                return None
            self.entry = ("openat", found)
            result.append("openat:delay_enter=%d:when=%d" % (delay, found))
        elif case.hold == "record":
            # The rename that puts the held artifact's reap record in place:
            # the last one before its move.
            found = self.last_before_move(
                case, lambda name, line, public: _RECORD_RENAME.match(line) is not None)
            if found is None:
                return None
            self.entry = ("renameat", found)
            result.append("renameat:delay_enter=%d:when=%d" % (delay, found))
        elif case.hold == "flush":
            fsyncs = self.occurrence_after(case)
            if fsyncs is None:
                return None
            self.entry = ("fsync", fsyncs)
            result.append("fsync:delay_enter=%d:when=%d" % (delay, fsyncs))
        return result

    def last_before_move(self, case, pattern, until=None):
        """The occurrence of the last call matching pattern (name, line,
        public path) before the held artifact's move into the quarantine (or
        before the first call whose line until (line, public path) matches)."""
        calls, public = self.probe(case)
        until = until or _moves
        last = None
        for call, occurrence, line in calls:
            if until(line, public):
                return last
            if pattern(call, line, public):
                last = occurrence
        return None

    def occurrence_after(self, case):
        """The occurrence of the last fsync between the held artifact's move
        into the quarantine and its deletion from there: the last flush
        before the deletion."""
        calls, public = self.probe(case)
        entry = None
        flushes = []
        for name, occurrence, line in calls:
            if entry is None:
                match = _MOVE.match(line)
                if match and match.group(2) == os.path.basename(public):
                    entry = match.group(3)
            elif name == "fsync":
                flushes.append(occurrence)
            elif name == "unlinkat" and '"%s"' % entry in line:
                return flushes[-1] if flushes else None
        return None

    def play(self, case):
        injections = self.injections(case)
        scene, public = self.scene(case)
        if injections is None:
            return self._finish(scene, ["the hold of %s was never found" % case.hold])
        # Beside the scene, not in it: everything in the scene outside its
        # roots must stay as it was.
        trace = scene.base + ".trace"
        context = Context(scene, public, trace)
        context.entry = self.entry
        context.kind_directory = os.path.isdir(public)
        context.inode = os.lstat(public).st_ino
        how = (_HELD_AT_START.get(case.name[len("several, "):] if case.several else case.name) or
               getattr(scene, "held_by", None))
        flight = None
        if how == "flight":
            flight = holders.InFlight(public)
            if not flight.ready:
                context.problems.append("cannot send %s in flight" % public)
        elif how == "bind":
            target = tempfile.mkdtemp(prefix="bound-", dir=self.sweeper.work)
            holders.bind(public, target)
            context.mounts.append(target)
        elif how == "elsewhere":
            context.holders.append(holders.Holder("elsewhere", public))
        elif how is not None:
            context.hold(how, public)
        context.before_tmp = checks.tmp_state(scene)
        context.before_outside = checks.outside_state(scene)
        command = ["strace", "-f", "-qq", "-y", "-o", trace]
        for injection in injections:
            command += ["-e", "inject=" + injection]
        process = subprocess.Popen(command + ["--", self.tool.binary] + self.args(case, scene),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        if case.act is not None:
            if self._wait(process, lambda: self._held(case, context)):
                case.act(context, lambda: self._wait(process, lambda: _at_way_back(context)))
            else:
                context.problems.append("the tool was never held at the %s" % case.hold)
        out, err = process.communicate(timeout=self.tool.timeout)
        run = tools.Run(process.returncode, out, err, tools.read_trace(trace))
        context.ended = run.trace
        problems = list(context.problems)
        for rewriter in context.rewriters:
            scene.foreign.update(rewriter.result())
        if case.after is not None:
            problems += case.after(context)
        if case.several:
            problems += _companions_settled(context)
        if flight is not None and not flight.linked():
            problems.append("a file whose descriptor was in flight was deleted")
        for holder in context.holders:
            holder.stop()
        if flight is not None:
            flight.stop()
        problems += self.sweeper.after(scene, run, context.before_tmp, context.before_outside,
                                       sweeps.CLEANUP_STATUSES)
        if scene.disk_work is None:
            problems += checks.deleted_objects_gone(scene, [("held run", run)])
        problems += checks.authorised_accounted(scene)
        for mount in getattr(scene, "mounts", []) + context.mounts:
            holders.unmount(mount)
        if problems or os.environ.get("WINDOW_DEBUG"):
            problems.append("the held run said: %s" % [
                (row["path"], row["disposition"], row["reason"])
                for row in (run.report() or {}).get("items", [])])
        return self._finish(scene, problems)

    @staticmethod
    def _held(case, context):
        if case.hold == "move exit" or case.hold == "way back":
            return not os.path.lexists(context.public) and context.quarantined() is not None
        # Held on entry to the occurrence-th call of its name: the trace then
        # ends, unfinished, with that call's line.
        name, occurrence = context.entry
        call = re.compile(r"^(?:\d+\s+)?%s\(" % name)
        lines = context.lines()
        calls = [line for line in lines if call.match(line)]
        return (len(calls) == occurrence and call.match(lines[-1]) is not None and
                " = " not in lines[-1])

    @staticmethod
    def _wait(process, predicate):
        while process.poll() is None:
            if predicate():
                return True
            time.sleep(POLL_SECONDS)
        return False

    def _finish(self, scene, problems):
        problems = self.sweeper.finish(scene, problems)
        if scene.disk_work is not None and not os.listdir(scene.disk_work):
            os.rmdir(scene.disk_work)
        return problems

    @staticmethod
    def _cleanup(scene):
        shutil.rmtree(scene.base, ignore_errors=True)
        if scene.disk_work is not None:
            shutil.rmtree(scene.disk_work, ignore_errors=True)


def _at_way_back(context):
    lines = context.lines()
    last = lines[-1] if lines else ""
    return _WAY_BACK.match(last) is not None and " = " not in last


def run(sweeper, tally, only=None):
    runner = Runner(sweeper)
    cases = [case for case in CASES if only is None or case.name in only]
    print("window scenes: %d" % len(cases))
    for case in cases:
        problems = runner.play(case)
        tally.count("window scenes")
        tally.record("window " + case.name, problems)


def first_violation(sweeper):
    runner = Runner(sweeper)
    for case in CASES:
        problems = runner.play(case)
        if problems:
            return "window %s: %s" % (case.name, problems[0])
    return None
