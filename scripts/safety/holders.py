"""Processes that hold an object while the tool runs, as a live user of it
would: a descriptor, a descriptor without a lease (O_PATH), a working
directory, a descriptor in flight in a socket message, a mount in a mount
namespace of their own, or an open that waits on the tool's lease and then
rewrites the file. Each is a child of the driver, ended by its id."""

import ctypes
import os
import signal
import socket

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
ELSEWHERE_DATA = b"written inside the other namespace\n"

_libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        raise OSError(ctypes.get_errno(), what)


def mount_tmpfs(path):
    _check(_libc.mount(b"tarnwick-safety", path.encode(), b"tmpfs", 0, b"mode=0700"), "mount")


def bind(source, target):
    _check(_libc.mount(source.encode(), target.encode(), None, MS_BIND, None), "bind")


def unmount(path):
    _libc.umount2(path.encode(), MNT_DETACH)


def _own_namespace():
    _check(_libc.unshare(CLONE_NEWNS), "unshare")
    _check(_libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "private")


def _open(path, _):
    return os.open(path, os.O_RDONLY | os.O_NOFOLLOW)


def _path(path, _):
    return os.open(path, os.O_PATH | os.O_NOFOLLOW)


def _cwd(path, _):
    os.chdir(path)
    return os.open(".", os.O_RDONLY | os.O_DIRECTORY)


def _mount_elsewhere(path, _):
    _own_namespace()
    mount_tmpfs(path)
    with open(os.path.join(path, "data"), "wb") as stream:
        stream.write(ELSEWHERE_DATA)
    return -1


def _bind_elsewhere(path, target):
    _own_namespace()
    bind(path, target)
    return -1


HOLDS = {"open": _open, "path": _path, "cwd": _cwd, "elsewhere": _mount_elsewhere,
         "bind elsewhere": _bind_elsewhere}


class Holder:
    """A child that holds path in one of the ways of HOLDS (target: the bind
    target) until stop()."""

    def __init__(self, how, path, target=None):
        self.path = path
        read, write = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(read)
            try:
                fd = HOLDS[how](path, target)
                os.write(write, b"%d\n" % fd)
                while True:
                    signal.pause()
            finally:
                os._exit(1)
        os.close(write)
        answer = os.read(read, 32)
        os.close(read)
        self.ready = bool(answer)
        self.fd = int(answer) if answer else -1

    def linked(self):
        """True while the held object still has a name (or nothing is held
        by a descriptor)."""
        if self.fd < 0:
            return True
        try:
            return os.stat("/proc/%d/fd/%d" % (self.pid, self.fd)).st_nlink > 0
        except OSError:
            return False

    def read_elsewhere(self):
        """What a holder of kind "elsewhere" reads through its own mount."""
        try:
            with open("/proc/%d/root%s/data" % (self.pid, self.path), "rb") as stream:
                return stream.read()
        except OSError:
            return None

    def stop(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


class InFlight:
    """A child whose only hold on a file is a descriptor in a socket message
    that nobody has received: only a lease can see it."""

    def __init__(self, path):
        self.commands, child_commands = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.pid = os.fork()
        if self.pid == 0:
            try:
                self.commands.close()
                sender, receiver = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
                socket.send_fds(sender, [b"x"], [fd])
                os.close(fd)
                child_commands.sendall(b"r")
                child_commands.recv(1)
                _, fds, _, _ = socket.recv_fds(receiver, 1, 1)
                child_commands.sendall(b"%d\n" % os.fstat(fds[0]).st_nlink)
                while True:
                    signal.pause()
            finally:
                os._exit(1)
        child_commands.close()
        self.ready = self.commands.recv(1) == b"r"

    def linked(self):
        """Receives the descriptor and tells whether its file still has a
        name. Ends the hold."""
        self.commands.sendall(b"?")
        answer = self.commands.recv(32)
        return bool(answer) and int(answer) > 0

    def stop(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        self.commands.close()


class Rewriter:
    """A child that opens a file for writing (waiting, where the tool holds
    a lease, until the tool lets go of it), rewrites it in place and reports
    the inode and the bytes it wrote."""

    def __init__(self, path):
        read, write = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(read)
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NOFOLLOW)
                size = os.fstat(fd).st_size
                data = (b"rewritten " * (size // 10 + 1))[:size]
                os.pwrite(fd, data, 0)
                os.write(write, b"%d %s\n" % (os.fstat(fd).st_ino, data.hex().encode()))
            finally:
                os._exit(0)
        os.close(write)
        self.pipe = read

    def waiting(self):
        """True while the child waits in its open."""
        try:
            with open("/proc/%d/wchan" % self.pid) as stream:
                return "lease" in stream.read()
        except OSError:
            return False

    def result(self):
        """{inode: content} of what it wrote, once it has ended."""
        os.waitpid(self.pid, 0)
        with os.fdopen(self.pipe, "rb") as stream:
            answer = stream.read().split()
        return {int(answer[0]): bytes.fromhex(answer[1].decode())} if len(answer) == 2 else {}
