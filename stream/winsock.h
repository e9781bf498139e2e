#pragma once
// The start of Windows Sockets, made here for every user in the program: the stream pairs, the
// virtual meter's TCP port, the socket stack of dlmx --via and the Windows Bluetooth stack.

#include <winsock2.h>

namespace mmp {

// Starts Windows Sockets 2.2 through startup (the real WSAStartup, or a test's fake in its
// place): 0, or WSAStartup's own code (it returns its code itself; WSAGetLastError is not to be
// asked after it). Each success is ended by one WSACleanup of the same user; a WinsockStream made
// with endsWinsock makes it when it closes.
int StartWinsock(decltype(&::WSAStartup) startup = &::WSAStartup);

// One start for the whole process, never ended, for users whose sockets close on threads other
// than the one that opens the next: under Wine, the last end of a stream pair ending the last
// start while the worker made the next pair now and then closed the new pair's sockets.
bool StartWinsockForProcess();

} // namespace mmp
