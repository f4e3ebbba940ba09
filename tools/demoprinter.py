#!/usr/bin/python3
"""A network receipt printer for the demo: listens on 127.0.0.1 (a free port
unless given), names its port on stdout, answers ESC/POS DLE EOT status
queries with "online, paper present" and appends everything else it receives
to the output file, one connection after the other.

    tools/demoprinter.py OUTPUT_FILE [PORT]
"""
import socket
import sys

ONLINE = b"\x12"


def serve(conn, out):
    pending = b""
    while True:
        data = conn.recv(65536)
        if not data:
            break
        pending += data
        printed = bytearray()
        while pending:
            at = pending.find(b"\x10\x04")
            if at == 0:
                if len(pending) < 3:
                    break
                conn.sendall(ONLINE)
                pending = pending[3:]
                continue
            if at < 0:
                # A DLE at the very end may begin a query still on its way.
                at = len(pending) - 1 if pending.endswith(b"\x10") else len(pending)
                if at == 0:
                    break
            printed += pending[:at]
            pending = pending[at:]
        if printed:
            out.write(printed)
            out.flush()
    if pending:
        out.write(pending)
        out.flush()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[2]) if len(sys.argv) == 3 else 0))
    listener.listen(4)
    print("printer listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    with open(sys.argv[1], "ab") as out:
        while True:
            conn, _ = listener.accept()
            with conn:
                serve(conn, out)


if __name__ == "__main__":
    main()
