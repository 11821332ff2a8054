"""Slow-client pressure on the engine: holds many connections that sent one
byte and then nothing, reopens any the engine closes, and meanwhile times
status requests on fresh connections. Loopback only; used by
scripts/hold-connections.

Usage: hold-connections.py PORT TOKEN [--held N] [--seconds S] [--limit-ms MS]
Prints the figures and exits 1 when a status request failed or took longer
than the limit.
"""
import argparse
import resource
import select
import socket
import statistics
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


def status_request(port, token, timeout):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(b"GET /api/status?job_id=hold HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TB-Token: "
                     + token.encode() + b"\r\n\r\n")
        reply = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
    elapsed = time.monotonic() - start
    status = int(reply[9:12]) if reply.startswith(b"HTTP/1.") else 0
    return status, elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("token")
    parser.add_argument("--held", type=int, default=1100)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--limit-ms", type=float, default=100.0)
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
    latencies = []
    failures = []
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
        try:
            status, elapsed = status_request(args.port, args.token, timeout=5.0)
        except OSError as error:
            failures.append(f"status request failed: {error}")
            continue
        latencies.append(elapsed)
        if status != 200:
            failures.append(f"status request answered {status}")
        elif elapsed * 1000 > args.limit_ms:
            failures.append(f"status request took {elapsed * 1000:.1f} ms")
        time.sleep(0.05)

    print(f"held connections: {args.held} (one byte each), reopened after the engine closed them: {reopened}")
    if latencies:
        ms = sorted(x * 1000 for x in latencies)
        print(f"status requests: {len(ms)}, median {statistics.median(ms):.2f} ms, "
              f"max {ms[-1]:.2f} ms, over {args.limit_ms:.0f} ms: {sum(x > args.limit_ms for x in ms)}")
    for failure in failures[:10]:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        print(f"FAIL: {len(failures)} of {len(latencies) + sum('failed' in f for f in failures)} status requests",
              file=sys.stderr)
    for sock in held:
        sock.close()
    return 1 if failures or not latencies else 0


if __name__ == "__main__":
    sys.exit(main())
