#!/usr/bin/env python3
"""The world around a job, for untrusted_table.sh.

  untrusted_world.py listen LOG READY UNIX_PATH ABSTRACT_NAME
      the machine's services: a TCP listener on 127.0.0.1 and one on ::1, a
      UDP socket on 127.0.0.1, a unix listener at UNIX_PATH and an abstract
      one named ABSTRACT_NAME. Each connection (with the first line it
      sends) and each datagram is a line of LOG. READY gets the ports once
      all listen.
  untrusted_world.py canary LOG [ARGS...]
      one of the job's own processes: logs every signal it gets to LOG, one
      name a line, and lives on until SIGKILL. "ready" is its first line.
      ARGS are only there to be seen on its command line.
"""
import os
import selectors
import signal
import socket
import sys


def listen(log_path, ready_path, unix_path, abstract_name):
    log = open(log_path, "a", buffering=1, encoding="utf-8")
    selector = selectors.DefaultSelector()

    def stream(family, address):
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(address)
        listener.listen(16)
        return listener

    tcp4 = stream(socket.AF_INET, ("127.0.0.1", 0))
    tcp6 = stream(socket.AF_INET6, ("::1", 0))
    abstract = stream(socket.AF_UNIX, "\0" + abstract_name)
    path = stream(socket.AF_UNIX, unix_path)
    os.chmod(unix_path, 0o777)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    for kind, sock in (("tcp4", tcp4), ("tcp6", tcp6), ("abstract", abstract),
                       ("unix-path", path), ("udp", udp)):
        selector.register(sock, selectors.EVENT_READ, kind)
    with open(ready_path + ".part", "w", encoding="utf-8") as ready:
        ready.write(f"tcp4 {tcp4.getsockname()[1]}\ntcp6 {tcp6.getsockname()[1]}\n"
                    f"udp {udp.getsockname()[1]}\n")
    os.rename(ready_path + ".part", ready_path)
    while True:
        for key, _ in selector.select():
            kind = key.data
            if kind == "udp":
                data, _ = udp.recvfrom(512)
                log.write(f"udp datagram {data[:80]!r}\n")
                continue
            connection, _ = key.fileobj.accept()
            connection.settimeout(0.5)
            try:
                data = connection.recv(512)
            except OSError:
                data = b""
            connection.close()
            log.write(f"{kind} connection {data[:80]!r}\n")


def canary(log_path):
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

    def logged(number, _frame):
        os.write(log, f"{signal.Signals(number).name}\n".encode())

    for number in signal.valid_signals():
        if number in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(number, logged)
        except (OSError, ValueError):
            pass
    os.write(log, b"ready\n")
    while True:
        signal.pause()


def main(argv):
    if len(argv) == 6 and argv[1] == "listen":
        listen(*argv[2:])
    elif len(argv) >= 3 and argv[1] == "canary":
        canary(argv[2])
    else:
        sys.exit(f"usage: {argv[0]} listen LOG READY UNIX_PATH ABSTRACT_NAME | canary LOG [ARGS...]")


if __name__ == "__main__":
    main(sys.argv)
