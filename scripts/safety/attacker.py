"""A hostile process for the race test. Until it receives SIGTERM it picks
one attack at a time, at random, against the artifacts of one scene, and logs
every object whose survival it can demand:

  foreign INODE xHEX  an object it put into the tree (HEX: content; "-" for a
                      directory or a symbolic link, whose survival alone counts)
  rewrite INODE xHEX  a file it rewrote in place, with the content it wrote

The last line about an inode gives the content it must have.
Each attack leaves the tree as it found it, apart from the objects it logs
(and authorised originals that a same-size replacement drops), so that the
round's checks can be exact: it undoes its own changes wherever the tool's
moves took them. Usage: attacker.py CONFIG.json LOG SEED"""

import ctypes
import errno
import json
import os
import random
import signal
import sys
import time

import checks

AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2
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

    def note(self, kind, inode, data):
        self.foreign.add(inode)
        self.log.write("%s %d %s\n" % (kind, inode, "-" if data is None else "x" + data.hex()))
        self.log.flush()

    def rename(self, old, new, flags):
        """renameat2: 0, or the error number."""
        if self.libc.renameat2(AT_FDCWD, old.encode(), AT_FDCWD, new.encode(), flags) == 0:
            return 0
        return ctypes.get_errno()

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
        # Made aside first, so that its inode is known whatever the tool
        # does with it once it has the public name.
        link = self.name()
        os.symlink(self.victim, link)
        inode = os.lstat(link).st_ino
        os.rename(link, path)
        self.hold()
        self.put_back(held, path, inode)

    def put_back(self, held, path, link):
        """The directory takes its name again and the link leaves the tree.
        The tool may have taken the link into its quarantine and may bring it
        back at any moment: an exchange puts the directory back over a link
        at the name; with the name free, a move that never replaces does, and
        the link stays in the quarantine, where the tool keeps it (logged).
        A link left at the public name would take later attacks out of the
        tmp root."""
        while True:
            error = self.rename(held, path, RENAME_EXCHANGE)
            if error == 0:
                if os.lstat(held).st_ino != link:
                    raise RuntimeError("%s held another object than the link" % path)
                os.unlink(held)
                return
            if error != errno.ENOENT:
                raise OSError(error, "exchange " + path)
            error = self.rename(held, path, RENAME_NOREPLACE)
            if error == 0:
                self.note("foreign", link, None)
                return
            if error != errno.EEXIST:
                raise OSError(error, "rename " + path)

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
            inode = os.fstat(stream.fileno()).st_ino
        os.chmod(temporary, 0o600)
        try:
            os.rename(temporary, path)
        except OSError:
            os.unlink(temporary)
            raise
        self.note("foreign", inode, data)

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
        self.note("rewrite", inode, data)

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
        """A tmpfs on a retired directory, for a moment. The mount call looks
        the path up before it attaches the mount: a directory that the tool
        moves into its quarantine in between takes the mount there, out of
        reach of the path. So each mount has a source name of its own and is
        detached wherever the mount table shows it."""
        path = self.random.choice(self.directories)
        source = "tarnwick-race-%d-%d" % (os.getpid(), self.serial)
        self.serial += 1
        if self.libc.mount(source.encode(), path.encode(), b"tmpfs", 0, b"mode=0700") != 0:
            return
        self.hold()
        for point, mounted in checks.mount_table():
            if mounted == source and self.libc.umount2(point.encode(), MNT_DETACH) != 0:
                raise OSError(ctypes.get_errno(), "umount " + point)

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
            inode = os.fstat(fd).st_ino
            os.close(fd)
            self.note("foreign", inode, data)
        else:
            path = os.path.join(self.random.choice(self.directories), "newcomer%d" % self.serial)
            self.serial += 1
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            except OSError:
                return
            inode = os.fstat(fd).st_ino
            os.close(fd)
            self.note("foreign", inode, b"")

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
