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
unlink only brings an entry back, which the next pass settles."""

import os
import re
import shutil

_LINE = re.compile(r"^(?:\d+\s+)?([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+)")
_FD = re.compile(r"^-?\d+<([^>]*)>$")
_STRING = re.compile(r'^"((?:[^"\\]|\\.)*)"$')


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
