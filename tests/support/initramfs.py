"""An initramfs for the kernel to unpack: the "newc" cpio format (the
kernel's Documentation/driver-api/early-userspace/buffer-format.rst),
written here because the host has no cpio. Uncompressed, every file owned
by root, every time 0, so that the same files give the same bytes.
"""

import stat

MAGIC = b"070701"
TRAILER = "TRAILER!!!"


class Archive:
    """Entries in the order they are added; parents before their children."""

    def __init__(self):
        self._parts = []
        self._inode = 0
        self._folders = set()

    def folder(self, path):
        """`path` and every parent of it that is not there yet."""
        parts = path.strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            folder = "/".join(parts[:depth])
            if folder not in self._folders:
                self._folders.add(folder)
                self._entry(folder, stat.S_IFDIR | 0o755, b"", links=2)

    def file(self, path, data, mode=0o644):
        self._parent(path)
        self._entry(path.strip("/"), stat.S_IFREG | mode, data)

    def symlink(self, path, target):
        self._parent(path)
        self._entry(path.strip("/"), stat.S_IFLNK | 0o777, target.encode())

    def bytes(self):
        return b"".join(self._parts) + self._header(TRAILER, 0, 0, 1)

    def _parent(self, path):
        parent = path.strip("/").rpartition("/")[0]
        if parent:
            self.folder(parent)

    def _entry(self, name, mode, data, links=1):
        self._inode += 1
        self._parts.append(self._header(name, mode, len(data), links, self._inode))
        self._parts.append(data + _padding(len(data)))

    @staticmethod
    def _header(name, mode, size, links, inode=0):
        encoded = name.encode() + b"\0"
        # inode, mode, uid, gid, links, mtime, size, device major and minor,
        # special device major and minor, name size, check sum (none).
        fields = (inode, mode, 0, 0, links, 0, size, 0, 0, 0, 0, len(encoded), 0)
        head = MAGIC + b"".join(b"%08x" % field for field in fields) + encoded
        return head + _padding(len(head))


def _padding(length):
    """Zero bytes up to the next multiple of 4."""
    return b"\0" * (-length % 4)
