'''Stand-in for the virtual meter: answers CmdPing (0x14) with 0x14 on the descriptor given
with --fd N, until the peer closes.'''
import os
import sys

fd = int(sys.argv[sys.argv.index('--fd') + 1])
os.set_blocking(fd, True)
while True:
    data = os.read(fd, 1024)
    if not data:
        break
    for byte in data:
        if byte == 0x14:
            os.write(fd, b'\x14')
