#!/usr/bin/env python3
"""The benchmark's receiving end: COUNT listeners on ADDRESS, one connection
each, drained as fast as it comes. Run in the receiving network namespace.

  bench/receivers.py ADDRESS COUNT

Prints "ports P1 P2 ...", then answers commands on standard input:
  bytes   "bytes B1 B2 ...": what each connection has received so far
  arm     "armed" once each connection has received a tenth of a second of
          silence (or after 2 s), then, once each has received a sample that
          is not silent (or after 2 s more), "sound T1 T2 ..." with the
          arrival times (CLOCK_MONOTONIC, ns; -1 where none came)
"""
import socket
import struct
import sys
import threading
import time

QUIET_FRAMES = 4410  # a tenth of a second


class Drain:
    def __init__(self, address):
        family = socket.AF_INET6 if ':' in address else socket.AF_INET
        self.listener = socket.socket(family)
        self.listener.bind((address, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = 0
        self.armed = False
        self.silent_frames = 0
        self.quiet = threading.Event()
        self.sound_at = -1
        self.sounded = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def arm(self):
        self.sound_at = -1
        self.sounded.clear()
        self.silent_frames = 0
        self.quiet.clear()
        self.armed = True

    def _run(self):
        connection, _ = self.listener.accept()
        carry = b''  # the start of a frame, kept so that frames stay aligned
        while True:
            data = connection.recv(1 << 16)
            if not data:
                return
            arrival = time.monotonic_ns()
            self.received += len(data)
            data = carry + data
            whole = len(data) // 8 * 8
            if self.armed:
                for at in range(0, whole, 8):
                    silent = abs(struct.unpack_from('<f', data, at)[0]) <= 1e-4
                    if not self.quiet.is_set():
                        self.silent_frames = self.silent_frames + 1 if silent else 0
                        if self.silent_frames >= QUIET_FRAMES:
                            self.quiet.set()
                    elif not silent:
                        self.sound_at = arrival
                        self.armed = False
                        self.sounded.set()
                        break
            carry = data[whole:]


def main():
    address, count = sys.argv[1], int(sys.argv[2])
    drains = [Drain(address) for _ in range(count)]
    print('ports ' + ' '.join(str(d.port) for d in drains), flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == 'bytes':
            print('bytes ' + ' '.join(str(d.received) for d in drains), flush=True)
        elif command == 'arm':
            for d in drains:
                d.arm()
            deadline = time.monotonic() + 2
            for d in drains:
                d.quiet.wait(max(0, deadline - time.monotonic()))
            print('armed', flush=True)
            deadline = time.monotonic() + 2
            for d in drains:
                d.sounded.wait(max(0, deadline - time.monotonic()))
            print('sound ' + ' '.join(str(d.sound_at) for d in drains), flush=True)


if __name__ == '__main__':
    main()
