#!/usr/bin/env python3
'''A slow radio link in front of the virtual meter, for the window's tests that need an upload
to last: the fake BlueZ starts this as the meter of a connection (with "--fd N" appended, as it
starts mmp-virtual-meter), this starts the real meter on a socket pair of its own and carries
the bytes both ways, each piece from the program only after DELAY seconds.

Usage: slowlink.py DELAY METER [METER OPTIONS...] --fd N
'''

import os
import select
import socket
import subprocess
import sys
import time


def main():
    delay = float(sys.argv[1])
    command = sys.argv[2:]
    at = command.index('--fd')
    program = socket.socket(fileno=int(command[at + 1]))
    program.setblocking(True)
    ours, theirs = socket.socketpair()
    command[at + 1] = str(theirs.fileno())
    meter = subprocess.Popen(command, pass_fds=[theirs.fileno()])
    theirs.close()
    peers = {program: ours, ours: program}
    try:
        while True:
            ready, _, _ = select.select(list(peers), [], [])
            for source in ready:
                data = source.recv(4096)
                if not data:
                    return
                if source is program:
                    time.sleep(delay)
                peers[source].sendall(data)
    except OSError:
        pass
    finally:
        for end in (program, ours):
            end.close()
        meter.wait()


if __name__ == '__main__':
    main()
    sys.exit(os.EX_OK)
