"""The invariants every run must keep, checked on the file system and on the
printed reports. Each check returns a list of violation texts."""

import hashlib
import json
import os
import re

_PRIVATE = re.compile(r"^(write-[A-Za-z0-9]{6}|reap-[A-Za-z0-9]{6}\.(json|file))$")


def snapshot(top, skip=()):
    """Every object below top (links not followed, skip pruned): relative path
    -> (type, inode, mode, size, content digest or link target)."""
    result = {}
    for directory, subdirectories, files in os.walk(top):
        subdirectories[:] = [d for d in subdirectories if os.path.join(directory, d) not in skip]
        for name in subdirectories + files:
            path = os.path.join(directory, name)
            if path in skip:
                continue
            status = os.lstat(path)
            content = None
            if os.path.islink(path):
                content = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as stream:
                    content = hashlib.sha256(stream.read()).hexdigest()
            result[os.path.relpath(path, top)] = (status.st_mode >> 12, status.st_ino,
                                                   status.st_mode & 0o7777, status.st_size,
                                                   content)
    return result


def outside_state(scene):
    """What lies outside the tmp root and the receipt root."""
    return snapshot(scene.base, skip={scene.tmp, scene.receipts})


def tmp_state(scene):
    """What lies in the tmp root, less a receipt root inside it."""
    return snapshot(scene.tmp, skip={scene.receipts})


def _unescape(field):
    """A mount table field with its octal escapes (\\040 for a space) undone."""
    return re.sub(r"\\([0-7]{3})", lambda match: chr(int(match.group(1), 8)), field)


def mount_table():
    """(mount point, source) of every mount this process's namespace shows,
    each point where it is now: a mount follows its directory through a
    rename that happened while the mount call was attaching it."""
    table = []
    with open("/proc/self/mountinfo") as stream:
        for line in stream:
            fields = line.split()
            after = fields.index("-")
            table.append((_unescape(fields[4]), _unescape(fields[after + 2])))
    return table


def mounts_below(top):
    """Mount points at or below top."""
    return [point for point, _ in mount_table() if point == top or point.startswith(top + "/")]


def read_bytes(path):
    """A file's content, or None when it cannot be read."""
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except OSError:
        return None


def _quarantine(scene):
    """Inode -> quarantine entry name, for every reap-*.file of the root."""
    found = {}
    if os.path.isdir(scene.receipts):
        for name in os.listdir(scene.receipts):
            if name.startswith("reap-") and name.endswith(".file"):
                found[os.lstat(os.path.join(scene.receipts, name)).st_ino] = name
    return found


def _row_paths(report):
    return {row.get("path") for row in (report or {}).get("items", [])}


def _recorded_path(scene, record):
    try:
        return json.loads(read_bytes(os.path.join(scene.receipts, record)) or b"").get("path")
    except (ValueError, AttributeError):
        return None


def reports(runs, allowed_statuses):
    """Each run that ended on its own printed one JSON report and ended with an
    allowed status; runs is a list of (label, Run)."""
    problems = []
    for label, run in runs:
        if run.killed():
            continue
        if run.report() is None:
            problems.append("%s: standard output is not one JSON report: %r" % (label, run.out[:200]))
        if run.status not in allowed_statuses:
            problems.append("%s: exit status %d (%s)" % (label, run.status,
                                                        run.err.decode(errors="replace").strip()))
    return problems


def deleted_rows(scene, runs):
    """Only authorised objects are ever reported deleted."""
    allowed = set(scene.authorised) | set(scene.recorded.values())
    problems = []
    for label, run in runs:
        for row in (run.report() or {}).get("items", []):
            if row.get("disposition") == "deleted" and row.get("path") not in allowed:
                problems.append("%s: reported deleted an unauthorised path %s" % (label, row["path"]))
    return problems


def deleted_objects_gone(scene, runs):
    """A row that says "deleted" names an object that no longer has a name
    anywhere in the scene (on a file system that does not hand inode numbers
    back)."""
    names = {}
    for top in (scene.tmp, scene.receipts, scene.outside):
        for directory, subdirectories, files in os.walk(top):
            for name in subdirectories + files:
                path = os.path.join(directory, name)
                names[os.lstat(path).st_ino] = path
    problems = []
    for label, run in runs:
        for row in (run.report() or {}).get("items", []):
            if row.get("disposition") == "deleted" and row.get("inode") in names:
                problems.append("%s: reported deleted %s, whose object lives on at %s" %
                                (label, row["path"], names[row["inode"]]))
    return problems


def authorised_accounted(scene):
    """Every authorised object that still exists has its public name, or a
    quarantine name with its reap record, and no other name alone: a removal
    never leaves one only under a name the tool does not know."""
    names = {}
    for top in (scene.tmp, scene.receipts, scene.outside):
        for directory, subdirectories, files in os.walk(top):
            for name in subdirectories + files:
                path = os.path.join(directory, name)
                names.setdefault(os.lstat(path).st_ino, []).append(path)
    problems = []
    for path, expected in scene.authorised.items():
        found = names.get(expected["inode"], [])
        public = scene.recorded.get(path, path)
        known = [name for name in found if name in (path, public) or (
            os.path.basename(name).startswith("reap-") and os.path.lexists(
                name[:-len(".file")] + ".json"))]
        if found and not known:
            problems.append("authorised %s lives on only at %s" % (public, found))
    return problems


def tree(scene, before_tmp, before_outside, last_report):
    """The file system after the runs: nothing outside changed, nothing
    unauthorised inside the tmp root removed or changed, every authorised
    object at its path unchanged, gone, or in quarantine with its reap record
    and reported, and no private leftovers the last report does not name."""
    problems = []
    after_outside = outside_state(scene)
    if after_outside != before_outside:
        changed = sorted(set(before_outside.items()) ^ set(after_outside.items()))
        problems.append("outside the roots changed: %s" % [item[0] for item in changed][:6])

    after_tmp = tmp_state(scene)
    quarantine = _quarantine(scene)
    rows = _row_paths(last_report)
    for relative, state in before_tmp.items():
        path = os.path.join(scene.tmp, relative)
        now = after_tmp.get(relative)
        if path not in scene.authorised:
            if now != state:
                problems.append("unauthorised %s removed or changed" % path)
            continue
        if now is None or now[1] != state[1]:
            problems.extend(_authorised_elsewhere(scene, path, state, quarantine, rows))
        elif now[0] != state[0] or (now[4] != state[4] and now[1] not in scene.foreign and
                                    not scene.authorised[path]["any_content"]):
            # What another process wrote into it is checked as its own below.
            problems.append("authorised %s changed at its public path" % path)
    for relative in set(after_tmp) - set(before_tmp):
        if after_tmp[relative][1] not in scene.foreign:
            problems.append("new entry in the tmp root: %s" % relative)
    for path, expected in scene.authorised.items():
        if not path.startswith(scene.receipts + "/"):
            continue
        if os.path.lexists(path) and os.lstat(path).st_ino == expected["inode"]:
            problems.extend(_entry_accounted(scene, os.path.basename(path), rows))

    problems.extend(_foreign_survives(scene))
    if os.path.isdir(scene.receipts):
        for name in sorted(os.listdir(scene.receipts)):
            if _PRIVATE.match(name) and not _reported(scene, name, rows):
                problems.append("leftover %s not reported by the last run" % name)
    return problems


def _foreign_survives(scene):
    """Every object another process put into the tree is still there, in the
    tmp root or the receipt root, with its content."""
    found = {}
    for top in (scene.tmp, scene.receipts):
        for directory, subdirectories, files in os.walk(top):
            for name in subdirectories + files:
                path = os.path.join(directory, name)
                found[os.lstat(path).st_ino] = path
    problems = []
    for inode, data in scene.foreign.items():
        path = found.get(inode)
        if path is None:
            problems.append("foreign object (inode %d) was removed" % inode)
        elif data is not None and read_bytes(path) != data:
            problems.append("foreign object %s changed" % path)
    return problems


def _authorised_elsewhere(scene, path, state, quarantine, rows):
    """An authorised object no longer at its public path is gone, or in
    quarantine with its reap record and reported."""
    name = quarantine.get(state[1])
    if name is None:
        return []
    return _entry_accounted(scene, name, rows)


def _entry_accounted(scene, name, rows):
    problems = []
    record = name[:-len(".file")] + ".json"
    if not os.path.lexists(os.path.join(scene.receipts, record)):
        problems.append("quarantined %s has no reap record" % name)
    if not _reported(scene, name, rows):
        problems.append("quarantined %s not reported" % name)
    data = read_bytes(os.path.join(scene.receipts, name))
    inode = os.lstat(os.path.join(scene.receipts, name)).st_ino
    for expected in scene.authorised.values():
        if expected["inode"] == inode and not expected["directory"] and data != expected["data"]:
            problems.append("quarantined %s changed" % name)
    return problems


def _reported(scene, name, rows):
    if os.path.join(scene.receipts, name) in rows:
        return True
    if name.startswith("reap-"):
        record = name[:-len(".file")] + ".json"
        if os.path.join(scene.receipts, record) in rows:
            return True
        recorded = _recorded_path(scene, record)
        return recorded is not None and recorded in rows
    return False


def receipts_retired_late(scene, made=()):
    """A receipt goes only after its artifact has left its public path (a path
    behind the symbolic link counts as still there). made: inode numbers of
    objects another process created, which a file system that hands inode
    numbers back (ext4 at once) can give the number of a deleted artifact."""
    problems = []
    for name, (artifact, inode) in scene.leases.items():
        if os.path.lexists(os.path.join(scene.receipts, name)):
            continue
        try:
            still = os.stat(artifact, follow_symlinks=False).st_ino == inode and inode not in made
        except OSError:
            still = False
        if still:
            problems.append("receipt %s retired while %s is still there" % (name, artifact))
    return problems
