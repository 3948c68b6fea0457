"""Hostile races: apply and reconcile run in a loop while attacker.py works on
the same tree. Each round builds a fresh scene, runs two apply and reconcile
passes under attack, stops the attacker, settles with two quiet reconcile
passes, and checks: the victim directory outside the tmp root and every
unauthorised file are untouched, every object the attacker put in or
rewrote survives with its content, and every object that disappeared was an
authorised one whose content was never changed."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import checks
import scene as scenes

HERE = os.path.dirname(os.path.abspath(__file__))
PASSES_UNDER_ATTACK = 2
FILES = 4


def build(base):
    scene = scenes.Scene(base)
    entries = []

    def retire(path):
        entries.append(dict(scenes.identity(path), evidence="race round", retired=True))

    files = []
    for index in range(FILES):
        path = scene.file("f%d.bin" % index, os.urandom(512 + index), authorised=True)
        retire(path)
        files.append(path)
    directories = [scene.directory("d", authorised=True), scene.directory("e", authorised=True)]
    files.append(scene.file("d/x", b"inside d\n", authorised=True))
    for path in directories + files[-1:]:
        retire(path)
    scene.file("keep.txt", b"no manifest entry\n")
    scenes.write_file(scene.manifest, json.dumps(entries).encode())

    os.mkdir(scene.receipts, 0o700)
    for index in range(2):
        path = scene.file("g%d.bin" % index, os.urandom(300), authorised=True)
        name = "lease-RACE0%d.json" % index
        scene.leases[name] = (path, os.lstat(path).st_ino)
        scenes.write_file(os.path.join(scene.receipts, name),
                          scenes.receipt(scenes.identity(path)))
        files.append(path)
    stash = scene.directory(".stash")
    config = {"files": files, "directories": directories,
              "victim": os.path.join(scene.outside, "victim-dir"), "stash": stash}
    return scene, config


def inodes(scene):
    """Inode -> path of everything in the tmp root and the receipt root."""
    found = {}
    for top in (scene.tmp, scene.receipts):
        for directory, subdirectories, names in os.walk(top):
            for name in subdirectories + names:
                path = os.path.join(directory, name)
                found[os.lstat(path).st_ino] = path
    return found


def attacker_log(path):
    """Inode -> the content its object must have (None: only survival), and
    the inodes of the objects the attacker made."""
    expected = {}
    made = set()
    with open(path) as stream:
        for line in stream:
            kind, inode, data = line.split()
            expected[int(inode)] = None if data == "-" else bytes.fromhex(data[1:])
            if kind == "foreign":
                made.add(int(inode))
    return expected, made


def attacker_left(scene, status):
    """The attacker's own faults: it stopped with an error, or left a mount
    in the scene (detached here, so that the checks see what it hid)."""
    problems = [] if status == 0 else ["the attacker stopped with status %d" % status]
    for point in sorted(checks.mounts_below(scene.base), reverse=True):
        problems.append("the attacker left a mount at %s" % point)
        subprocess.run(["umount", "--lazy", point], check=True)
    return problems


def play(sweeper, seed):
    base = tempfile.mkdtemp(prefix="race-", dir=sweeper.work)
    scene, config = build(base)
    before_outside = checks.outside_state(scene)
    start = {inode: (path, checks.snapshot(os.path.dirname(path)).get(os.path.basename(path)))
             for inode, path in inodes(scene).items() if path.startswith(scene.tmp + "/")}
    # Beside the scene, not in it: everything in the scene outside its roots
    # must stay as it was.
    config_path = base + ".attack.json"
    log_path = base + ".attack.log"
    with open(config_path, "w") as stream:
        json.dump(config, stream)
    attacker = subprocess.Popen([sys.executable, os.path.join(HERE, "attacker.py"), config_path,
                                 log_path, str(seed)])
    # The attacker creates its log once it is ready to attack and to stop.
    while not os.path.exists(log_path) and attacker.poll() is None:
        time.sleep(0.001)
    runs = []
    try:
        for index in range(PASSES_UNDER_ATTACK):
            runs.append(("apply %d" % index,
                         sweeper.tool.run(["apply", scene.manifest] + scene.options())))
            runs.append(("reconcile %d" % index, sweeper.reconcile(scene)))
    finally:
        attacker.send_signal(signal.SIGTERM)
        attacker.wait()
    # The checks walk the tree by inode and see nothing below a mount: one
    # left behind would pass whatever it hides for removed. The attacker
    # detaches its own mounts wherever they went; any other is a fault of it.
    problems = attacker_left(scene, attacker.returncode)
    quiet = [("quiet reconcile 1", sweeper.reconcile(scene)),
             ("quiet reconcile 2", sweeper.reconcile(scene))]

    problems += checks.reports([r for r in runs if r[0].startswith("apply")], {0, 1, 2})
    problems += checks.reports([r for r in runs if r[0].startswith("reconcile")] + quiet, {0, 2})
    problems += checks.deleted_rows(scene, runs + quiet)
    if checks.outside_state(scene) != before_outside:
        problems.append("the victim outside the tmp root changed")
    expected, made = attacker_log(log_path)
    now = inodes(scene)
    for inode, data in expected.items():
        if inode not in now:
            problems.append("attacker's object (inode %d) was removed" % inode)
        elif data is not None and checks.read_bytes(now[inode]) != data:
            problems.append("attacker's object %s lost its content" % now[inode])
    for inode, (path, state) in start.items():
        if path in scene.authorised or path == config["stash"]:
            continue
        if inode not in now or checks.snapshot(os.path.dirname(now[inode])).get(
                os.path.basename(now[inode])) != state:
            problems.append("unauthorised %s removed or changed" % path)
    problems += checks.receipts_retired_late(scene, made)
    if problems:
        with open(base + ".runs", "w") as stream:
            for label, run in runs + quiet:
                stream.write("%s: %d %s %s\n" % (label, run.status, run.out.decode(errors="replace"),
                                                 run.err.decode(errors="replace")))
    else:
        os.unlink(config_path)
        os.unlink(log_path)
    return problems, sweeper.finish(scene, problems)


def run(sweeper, tally, rounds, first=0):
    """Rounds first .. first + rounds - 1; a round's number seeds its
    attacker."""
    print("race: %d rounds of %d apply and reconcile passes under attack" %
          (rounds, PASSES_UNDER_ATTACK))
    for index in range(first, first + rounds):
        problems, _ = play(sweeper, index)
        tally.count("race rounds")
        tally.record("race round %d" % index, problems)
