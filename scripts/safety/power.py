"""Power loss at a crash point, emulated from the trace of the killed run.

A killed process loses nothing that it handed to the kernel: the page cache
survives. A power cut does not. The model here is the one the tool's own
flushes are written against: a change to a directory entry (create, mkdir,
rename) is durable only once every directory it touched has been flushed
after it, and a file's data only once the file has been flushed after its
last write. Any change that is not durable may be lost on its own, and takes
with it every later change that builds on it (a rename of a lost temporary, a
create inside a lost directory).

variants() lists, for one trace, each change that a power cut could lose;
lose() undoes it, and everything that builds on it, in the scene. Lost
unlinks cannot be emulated (the data is gone) and are not tried; a lost
unlink only brings an entry back, which the next pass settles.

What a lost unlink would break is checked on the trace instead, by the same
model: flush_order() demands that an object leaves the quarantine only once
its move there is durable, that its reap record goes only once that deletion
is durable, and that the report comes only once the record's removal is."""

import os
import re
import shutil
from collections import Counter

_LINE = re.compile(r"^(?:\d+\s+)?([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+)")
_FD = re.compile(r"^-?\d+<([^>]*)>$")
_STRING = re.compile(r'^"((?:[^"\\]|\\.)*)"$')
_DESCRIPTOR = re.compile(r"^(\d+)<([^>]*)>$")
_ENTRY = re.compile(r"^reap-[A-Za-z0-9]{6}\.file$")
_RECORD = re.compile(r"^reap-[A-Za-z0-9]{6}\.json$")
_TEMPORARY = re.compile(r"^write-[A-Za-z0-9]{6}$")


def _arguments(text):
    """Splits the argument list of a traced call at top-level commas."""
    parts, depth, quoted, current = [], 0, False, ""
    previous = ""
    for char in text:
        if char == '"' and previous != "\\":
            quoted = not quoted
        if not quoted:
            if char in "<[{(":
                depth += 1
            elif char in ">]})":
                depth -= 1
            elif char == "," and depth == 0:
                parts.append(current.strip())
                current, previous = "", char
                continue
        current += char
        previous = char
    if current.strip():
        parts.append(current.strip())
    return parts


def _fd_path(argument):
    match = _FD.match(argument)
    return match.group(1) if match else None


def _name(argument):
    match = _STRING.match(argument)
    return match.group(1) if match else None


class Change:
    def __init__(self, kind, directories, before=None, after=None):
        self.kind = kind  # "create", "mkdir", "rename", "data"
        self.directories = set(directories)  # directories (or the file) to flush
        self.before = before  # path the change took away (rename source)
        self.after = after  # path the change made
        self.flushed = set()

    def durable(self):
        return self.flushed >= self.directories


def changes(trace):
    """The directory-entry changes and file writes of a trace, in order, each
    marked durable or not at the trace's end."""
    result = []
    for line in trace:
        match = _LINE.match(line)
        if not match or int(match.group(3)) < 0:
            continue
        call, arguments = match.group(1), _arguments(match.group(2))
        if call == "openat" and "O_CREAT" in match.group(2) and "O_EXCL" in match.group(2):
            directory, name = _fd_path(arguments[0]), _name(arguments[1])
            if directory and name:
                result.append(Change("create", [directory], after=os.path.join(directory, name)))
        elif call == "mkdirat":
            directory, name = _fd_path(arguments[0]), _name(arguments[1])
            if directory and name:
                result.append(Change("mkdir", [directory], after=os.path.join(directory, name)))
        elif call in ("renameat", "renameat2"):
            source_dir, source = _fd_path(arguments[0]), _name(arguments[1])
            target_dir, target = _fd_path(arguments[2]), _name(arguments[3])
            if source_dir and source and target_dir and target:
                result.append(Change("rename", [source_dir, target_dir],
                                     before=os.path.join(source_dir, source),
                                     after=os.path.join(target_dir, target)))
        elif call == "write":
            path = _fd_path(arguments[0])
            if path and path.startswith("/") and not path.startswith("/dev/"):
                result = [c for c in result if not (c.kind == "data" and c.after == path)]
                result.append(Change("data", [path], after=path))
        elif call == "fsync":
            path = _fd_path(arguments[0])
            for change in result:
                if path in change.directories:
                    change.flushed.add(path)
    return result


def variants(trace, roots):
    """Indexes of the changes a power cut could lose, among those that touch
    one of roots (the scene's own directories)."""
    found = changes(trace)
    return [i for i, change in enumerate(found) if not change.durable()
            and any(d == root or d.startswith(root + "/") for d in change.directories
                    for root in roots)]


def lose(trace, index):
    """Undoes change index of the trace and every later change that builds on
    it, newest first. Returns a description of what was lost."""
    found = changes(trace)
    if found[index].kind == "data":
        return _lose_data(found, index)
    lost = [found[index]]
    touched = {found[index].after}
    for change in found[index + 1:]:
        sources = {change.before, os.path.dirname(change.after or "")} | (
            {change.after} if change.kind == "data" else set())
        if sources & touched or any(s and s.startswith(t + "/") for s in sources for t in touched
                                    if t):
            lost.append(change)
            touched.add(change.after)
    for change in reversed(lost):
        _undo(change)
    return "; ".join("%s %s" % (change.kind, change.after) for change in lost)


def _lose_data(found, index):
    """Data that was never flushed reads back empty, under whatever name the
    file has now."""
    path = found[index].after
    for change in found[index + 1:]:
        if change.kind == "rename" and change.before == path:
            path = change.after
    if os.path.isfile(path) and not os.path.islink(path):
        os.truncate(path, 0)
    return "data of " + path


def _undo(change):
    if change.kind == "create":
        if os.path.isfile(change.after) and not os.path.islink(change.after):
            os.unlink(change.after)
    elif change.kind == "mkdir":
        if os.path.isdir(change.after) and not os.path.islink(change.after):
            shutil.rmtree(change.after)
    elif change.kind == "rename":
        if os.path.lexists(change.after) and not os.path.lexists(change.before):
            os.rename(change.after, change.before)


class _Descriptors:
    """The descriptors of one traced process, which all its threads share."""

    def __init__(self):
        self.closes = Counter()  # descriptor -> how often it has been closed

    def close(self, argument):
        number = re.match(r"^(\d+)", argument)
        if number:
            self.closes[int(number.group(1))] += 1

    def opened(self, argument):
        """The open directory that argument names, as a key that outlives no
        close of its descriptor, and its path."""
        match = _DESCRIPTOR.match(argument)
        if not match:
            return None, None
        number = int(match.group(1))
        return (number, self.closes[number]), match.group(2)


def flush_order(trace):
    """Where a traced run broke the order its removals must keep, per
    quarantine entry and whatever the order of entries among each other:
    every entry moved into the quarantine is deleted from it only after a
    successful flush, since the move, of both the directory it came from and
    the receipt root; an entry is moved there only once its reap record's
    data was flushed before that record took its name; its reap record is
    removed only after a flush of the root since the deletion; and the report (the first write to standard
    output) follows a flush of the root since every such record removal,
    unless that flush failed (the report then says so). An entry taken back
    by link and unlink is not deleted, and one that an earlier run moved is
    checked from its deletion on. A flush counts for a directory when it
    names the same descriptor (whose path an operator may change meanwhile)
    or the same path (which another descriptor of it may flush)."""
    descriptors = _Descriptors()
    opened = descriptors.opened
    moved = {}  # entry path -> [(directory, path)] not yet flushed since its move
    linked = set()  # entries linked back to a public name
    deleted = {}  # record path -> root, while the entry's deletion is unflushed
    finished = set()  # records whose entry was deleted in this run
    removed = {}  # record path -> root, while the record's removal is unflushed
    written = {}  # "write-" temporary path -> whether its data was flushed since
    recorded = {}  # record path -> whether its data was flushed as it took its name
    problems = []
    for line in trace:
        match = _LINE.match(line)
        if not match:
            continue
        call, arguments = match.group(1), _arguments(match.group(2))
        failed = int(match.group(3)) < 0
        if call == "close" and arguments:
            descriptors.close(arguments[0])
        elif call == "fsync" and arguments:
            flushed = opened(arguments[0])
            if not failed and flushed[1] in written:
                written[flushed[1]] = True
            same = lambda directory: directory[0] == flushed[0] or directory[1] == flushed[1]
            if not failed:
                for directories in moved.values():
                    directories[:] = [d for d in directories if not same(d)]
            for pending in (removed,) if failed else (deleted, removed):
                for record in [r for r, root in pending.items() if same(root)]:
                    del pending[record]
        elif failed:
            continue
        elif call in ("renameat", "renameat2", "linkat") and len(arguments) >= 4:
            source_key, source_dir = opened(arguments[0])
            target_key, target_dir = opened(arguments[2])
            source, target = _name(arguments[1]), _name(arguments[3])
            if not (source_key and source and target_key and target):
                continue
            if _TEMPORARY.match(source) and _RECORD.match(target):
                recorded[os.path.join(target_dir, target)] = written.pop(
                    os.path.join(source_dir, source), False)
            elif _ENTRY.match(target) and call != "linkat":
                entry = os.path.join(target_dir, target)
                if recorded.get(entry[:-len(".file")] + ".json") is False:
                    problems.append("%s moved in before its record's data was flushed" % target)
                moved[entry] = [(source_key, source_dir), (target_key, target_dir)]
            elif _ENTRY.match(source):
                entry = os.path.join(source_dir, source)
                if call == "linkat":
                    linked.add(entry)
                else:
                    moved.pop(entry, None)
        elif call == "unlinkat" and len(arguments) >= 2:
            key, directory = opened(arguments[0])
            name = _name(arguments[1])
            if not (key and name):
                continue
            path = os.path.join(directory, name)
            if _ENTRY.match(name):
                if path in linked:
                    linked.discard(path)
                    continue
                if moved.get(path):
                    problems.append("%s deleted from the quarantine before its move was flushed "
                                    "(%s)" % (name, ", ".join(sorted(d[1] for d in moved[path]))))
                moved.pop(path, None)
                record = path[:-len(".file")] + ".json"
                deleted[record] = (key, directory)
                finished.add(record)
            elif _RECORD.match(name) and path in finished:
                if path in deleted:
                    problems.append("%s removed before the deletion of its entry was flushed" % name)
                    del deleted[path]
                removed[path] = (key, directory)
        elif call == "write" and arguments and _DESCRIPTOR.match(arguments[0]) and \
                _TEMPORARY.match(os.path.basename(_DESCRIPTOR.match(arguments[0]).group(2))):
            written[_DESCRIPTOR.match(arguments[0]).group(2)] = False
        elif call == "write" and arguments and re.match(r"^1(<|$)", arguments[0]):
            for record in sorted(removed):
                problems.append("the report came before the removal of %s was flushed" %
                                os.path.basename(record))
            removed.clear()
    return problems


def write_order(trace):
    """Where a traced run of the receipt writer reported a record written
    before it was durable: a "write-" temporary must be flushed before it
    takes a record's name, and the directory flushed after that rename
    before the first write to standard output and before a successful
    exit."""
    descriptors = _Descriptors()
    opened = descriptors.opened
    written = {}  # "write-" temporary path -> whether its data was flushed since
    placed = {}  # record path -> (directory key, directory path), until flushed
    problems = []

    def unflushed(when):
        for record in sorted(placed):
            problems.append("%s before the entry of %s was flushed" %
                            (when, os.path.basename(record)))
        placed.clear()

    for line in trace:
        match = _LINE.match(line)
        if not match:
            continue
        call, arguments = match.group(1), _arguments(match.group(2))
        if int(match.group(3)) < 0:
            continue
        if call == "close" and arguments:
            descriptors.close(arguments[0])
        elif call == "fsync" and arguments:
            key, path = opened(arguments[0])
            if path in written:
                written[path] = True
            for record in [r for r, d in placed.items() if d[0] == key or d[1] == path]:
                del placed[record]
        elif call in ("renameat", "renameat2") and len(arguments) >= 4:
            _, source_dir = opened(arguments[0])
            target_key, target_dir = opened(arguments[2])
            source, target = _name(arguments[1]), _name(arguments[3])
            if source_dir and source and target_key and target and _TEMPORARY.match(source):
                if not written.pop(os.path.join(source_dir, source), False):
                    problems.append("%s took its name before its data was flushed" % target)
                placed[os.path.join(target_dir, target)] = (target_key, target_dir)
        elif call == "write" and arguments and _DESCRIPTOR.match(arguments[0]) and \
                _TEMPORARY.match(os.path.basename(_DESCRIPTOR.match(arguments[0]).group(2))):
            written[_DESCRIPTOR.match(arguments[0]).group(2)] = False
        elif call == "write" and arguments and re.match(r"^1(<|$)", arguments[0]):
            unflushed("the writer reported")
    unflushed("the writer ended")
    return problems
