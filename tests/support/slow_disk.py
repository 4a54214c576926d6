#!/usr/bin/python3
"""A disk that stalls for one file: a FUSE file system that passes every
call through to a folder, and holds each write to the file named SLOW_NAME
for as long as a file named "stall" is in that folder, as a USB stick or a
network mount that stalls does.

    slow_disk.py BACKING MOUNTPOINT SLOW_NAME

Runs in the foreground until the file system is unmounted or the process is
ended. Made for tests: it runs as root in a private mount namespace.
"""
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class SlowForOneFile(Operations):
    def __init__(self, backing, slow_name):
        self.backing = backing
        self.slow_name = slow_name
        self.stall = os.path.join(backing, "stall")

    def _path(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _call(self, function, *arguments):
        try:
            return function(*arguments)
        except OSError as error:
            raise FuseOSError(error.errno or errno.EIO)

    def getattr(self, path, fh=None):
        st = self._call(os.lstat, self._path(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime",
                "st_ctime")
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return [".", ".."] + self._call(os.listdir, self._path(path))

    def statfs(self, path):
        st = self._call(os.statvfs, self._path(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
                "f_flag", "f_frsize", "f_namemax")
        return {key: getattr(st, key) for key in keys}

    def create(self, path, mode, fi=None):
        return self._call(os.open, self._path(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def open(self, path, flags):
        return self._call(os.open, self._path(path), flags)

    def read(self, path, size, offset, fh):
        return self._call(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        while os.path.basename(path) == self.slow_name and os.path.exists(self.stall):
            time.sleep(0.05)
        return self._call(os.pwrite, fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is None:
            return self._call(os.truncate, self._path(path), length)
        return self._call(os.ftruncate, fh, length)

    def fsync(self, path, datasync, fh):
        return self._call(os.fsync, fh)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return self._call(os.close, fh)

    def chmod(self, path, mode):
        return self._call(os.chmod, self._path(path), mode)

    def utimens(self, path, times=None):
        return self._call(os.utime, self._path(path), times)

    def unlink(self, path):
        return self._call(os.unlink, self._path(path))

    def rename(self, old, new):
        return self._call(os.rename, self._path(old), self._path(new))

    def link(self, target, source):
        return self._call(os.link, self._path(source), self._path(target))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    backing, mountpoint, slow_name = sys.argv[1:]
    FUSE(SlowForOneFile(backing, slow_name), mountpoint, foreground=True, nothreads=False,
         allow_other=True)


if __name__ == "__main__":
    main()
