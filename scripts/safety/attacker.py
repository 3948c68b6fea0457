"""A hostile process for the race test. Until it receives SIGTERM it picks
one attack at a time, at random, against the artifacts of one scene, and logs
every object whose survival it can demand:

  foreign INODE xHEX  an object it put into the tree (HEX: content; "-" for a
                      directory)
  rewrite INODE xHEX  a file it rewrote in place, with the content it wrote

The last line about an inode gives the content it must have.
Each attack leaves the tree as it found it, apart from the objects it logs
(and authorised originals that a same-size replacement drops), so that the
round's checks can be exact. Usage: attacker.py CONFIG.json LOG SEED"""

import ctypes
import json
import os
import random
import signal
import sys
import time

MNT_DETACH = 2
HOLD_SECONDS = (0.0, 0.003)

stopping = False


def stop(*_):
    global stopping
    stopping = True


class Attacker:
    def __init__(self, config, log, seed):
        self.files = config["files"]  # retired file paths
        self.directories = config["directories"]  # retired directory paths
        self.victim = config["victim"]  # a directory outside the tmp root
        self.stash = config["stash"]  # a directory of the attacker's, in the tmp root
        self.log = log
        self.random = random.Random(seed)
        self.foreign = set()  # inodes it logged: never dropped by a replacement
        self.serial = 0
        self.libc = ctypes.CDLL(None, use_errno=True)

    def note(self, kind, path, data):
        inode = os.lstat(path).st_ino
        if kind == "foreign":
            self.foreign.add(inode)
        self.log.write("%s %d %s\n" % (kind, inode, "-" if data is None else "x" + data.hex()))
        self.log.flush()

    def name(self):
        self.serial += 1
        return os.path.join(self.stash, "a%d" % self.serial)

    def hold(self):
        time.sleep(self.random.uniform(*HOLD_SECONDS))

    def swap_for_link(self):
        """A directory of the tmp root becomes, for a moment, a symbolic link to
        the victim directory outside it."""
        path = self.random.choice(self.directories)
        held = self.name()
        try:
            os.rename(path, held)
        except OSError:
            return
        try:
            os.symlink(self.victim, path)
            self.hold()
            os.unlink(path)
        finally:
            os.rename(held, path)

    def replace_same_size(self):
        path = self.random.choice(self.files)
        try:
            status = os.lstat(path)
        except OSError:
            return
        if status.st_ino in self.foreign:
            return
        data = os.urandom(status.st_size)
        temporary = self.name()
        with open(temporary, "wb") as stream:
            stream.write(data)
        os.chmod(temporary, 0o600)
        os.rename(temporary, path)
        self.note("foreign", path, data)

    def rewrite_in_place(self):
        path = self.random.choice(self.files)
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return
        try:
            size = os.fstat(fd).st_size
            data = os.urandom(size)
            self.hold()
            os.pwrite(fd, data, 0)
            inode = os.fstat(fd).st_ino
        finally:
            os.close(fd)
        self.foreign.add(inode)
        self.log.write("rewrite %d x%s\n" % (inode, data.hex()))
        self.log.flush()

    def hard_link(self):
        path = self.random.choice(self.files)
        link = self.name()
        try:
            os.link(path, link)
        except OSError:
            return
        self.hold()
        os.unlink(link)

    def mount_inside(self):
        path = self.random.choice(self.directories)
        if self.libc.mount(b"tarnwick-race", path.encode(), b"tmpfs", 0, b"mode=0700") != 0:
            return
        self.hold()
        self.libc.umount2(path.encode(), MNT_DETACH)

    def create_at_public_name(self):
        """An entry at a retired file's name once it has left it, or inside a
        retired directory."""
        if self.random.random() < 0.5:
            path = self.random.choice(self.files)
            data = b"created at a public name\n"
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            except OSError:
                return
            os.write(fd, data)
            os.close(fd)
            self.note("foreign", path, data)
        else:
            path = os.path.join(self.random.choice(self.directories), "newcomer%d" % self.serial)
            self.serial += 1
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            except OSError:
                return
            os.close(fd)
            self.note("foreign", path, b"")

    def run(self):
        attacks = [self.swap_for_link, self.replace_same_size, self.rewrite_in_place,
                   self.hard_link, self.mount_inside, self.create_at_public_name]
        while not stopping:
            try:
                self.random.choice(attacks)()
            except OSError:
                # The tool moved something first; the next attack goes on.
                pass
            time.sleep(self.random.uniform(0, 0.002))


def main():
    signal.signal(signal.SIGTERM, stop)
    with open(sys.argv[1]) as stream:
        config = json.load(stream)
    with open(sys.argv[2], "a") as log:
        Attacker(config, log, int(sys.argv[3])).run()


if __name__ == "__main__":
    main()
