#pragma once
// Every Win32 call the Windows Bluetooth stack makes, as one table of function pointers filled
// at start: the real functions by default, fakes in the tests. The Bluetooth functions
// themselves are not here: they are looked up in bthprops.cpl through GetProcAddress.

#include "link/winsockstream.h"

#include <windows.h>

namespace mmp {

struct Win32Functions
{
    // bthprops.cpl, bound at run time.
    decltype(&::LoadLibraryW) LoadLibraryW;
    decltype(&::GetProcAddress) GetProcAddress;
    decltype(&::FreeLibrary) FreeLibrary;
    // A radio's handle.
    decltype(&::CloseHandle) CloseHandle;
    // The wanted device name as UTF-16.
    decltype(&::MultiByteToWideChar) MultiByteToWideChar;
    // Windows Sockets: opening the link; the open link's own calls are in `sockets`.
    decltype(&::WSAStartup) WSAStartup;
    decltype(&::socket) socket;
    decltype(&::setsockopt) setsockopt;
    decltype(&::connect) connect;
    SocketFunctions sockets;

    static Win32Functions Real();
};

} // namespace mmp
