"""Slow-client pressure on the engine: holds many connections that sent one
byte and then nothing, and reopens any the engine closes, for a given time.
Loopback only; used by scripts/hold-connections, which times status requests
from another process meanwhile.

Usage: hold-connections.py PORT [--held N] [--seconds S]
Prints how many connections it held and reopened.
"""
import argparse
import resource
import select
import socket
import sys
import time


def open_slow(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    try:
        sock.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--held", type=int, default=1100)
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.held + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    held = []
    sent = set()
    reopened = 0
    for _ in range(args.held):
        held.append(open_slow(args.port))
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        # One byte on every held connection once it is connected; reopen the
        # ones the engine closed.
        poller = select.poll()
        for sock in held:
            poller.register(sock, select.POLLOUT if sock.fileno() not in sent else select.POLLIN)
        ready = dict(poller.poll(0))
        for i, sock in enumerate(held):
            events = ready.get(sock.fileno(), 0)
            if sock.fileno() not in sent:
                if events & select.POLLOUT and not events & (select.POLLERR | select.POLLHUP):
                    try:
                        sock.send(b"G")
                        sent.add(sock.fileno())
                    except OSError:
                        pass
                elif not events & (select.POLLERR | select.POLLHUP):
                    continue
            elif not events:
                continue
            try:
                sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                closed = True  # closed, or answered and about to be closed
            except BlockingIOError:
                closed = False
            except OSError:
                closed = True
            if closed:
                sent.discard(sock.fileno())
                sock.close()
                held[i] = open_slow(args.port)
                reopened += 1
        time.sleep(0.02)

    print(f"held connections: {args.held} (one byte each), reopened after the engine closed them: {reopened}")
    for sock in held:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
