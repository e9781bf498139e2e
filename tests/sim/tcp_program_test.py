#!/usr/bin/env python3
"""mmp-virtual-meter --tcp 0 as a program, as dlmx and a person meet it: it names the port it
took, answers a read and a ping, serves one connection after another and ends on SIGTERM.

usage: tcp_program_test.py PROGRAM [EMULATOR ARGS...] -- the command that runs the meter
"""
import re
import socket
import subprocess
import sys

READ, PING, RECORD_FRAME = 0x13, 0x14, 517


def receive(connection, count):
    data = b""
    while len(data) < count:
        part = connection.recv(count - len(data))
        if not part:
            break
        data += part
    return data


def main():
    meter = subprocess.Popen(sys.argv[1:] + ["--tcp", "0"], stdout=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True)
    try:
        line = meter.stdout.readline()
        match = re.fullmatch(r"mmp-virtual-meter: listening on 127\.0\.0\.1:(\d+)\n", line)
        assert match, f"unexpected first line {line!r}"
        port = int(match.group(1))
        assert port != 0
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", port), timeout=20) as connection:
                connection.sendall(bytes([READ]))
                reply = receive(connection, RECORD_FRAME)
                assert len(reply) == RECORD_FRAME, f"{len(reply)} bytes of the record"
                assert reply[0] == READ and reply[-2:] == b"\r\n", reply[:1] + reply[-2:]
                connection.sendall(bytes([PING]))
                assert receive(connection, 1) == bytes([PING])
        meter.terminate()
        assert meter.wait(timeout=20) is not None
    finally:
        if meter.poll() is None:
            meter.kill()
            meter.wait()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
