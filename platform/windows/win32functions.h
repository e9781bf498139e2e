#pragma once
// Every Win32 call the Windows Bluetooth stack makes, as one table of function pointers filled
// at start: the real functions by default, fakes in the tests. The Bluetooth functions
// themselves are not here: they are looked up in bthprops.cpl through GetProcAddress.

#include "stream/winsockstream.h"

#include <windows.h>

namespace mmp {

struct Win32Functions
{
    // bthprops.cpl, bound at run time, and only from the system folder: a bare name would find
    // a file of that name in the program's own folder first (a downloads folder holding an
    // unzipped dlmx.exe).
    decltype(&::LoadLibraryExW) LoadLibraryExW;
    decltype(&::GetProcAddress) GetProcAddress;
    decltype(&::FreeLibrary) FreeLibrary;
    // Where the library was loaded from, and the system folder to hold it against.
    decltype(&::GetModuleFileNameW) GetModuleFileNameW;
    decltype(&::GetSystemDirectoryW) GetSystemDirectoryW;
    // A radio's handle.
    decltype(&::CloseHandle) CloseHandle;
    // The wanted device name as UTF-16.
    decltype(&::MultiByteToWideChar) MultiByteToWideChar;
    // Windows Sockets: its start and end, and opening the link; the open link's own calls are
    // in `sockets`.
    decltype(&::WSAStartup) WSAStartup;
    decltype(&::WSACleanup) WSACleanup;
    decltype(&::socket) socket;
    decltype(&::setsockopt) setsockopt;
    decltype(&::connect) connect;
    SocketFunctions sockets;

    static Win32Functions Real();
};

// The one flag every library loaded at run time is loaded with: the system folder alone, for the
// library and the libraries it needs in turn.
inline constexpr DWORD kSystemFolderOnly = LOAD_LIBRARY_SEARCH_SYSTEM32;

} // namespace mmp
