#include "win32functions.h"

namespace mmp {

Win32Functions Win32Functions::Real()
{
    return {
        &::LoadLibraryExW,       &::GetProcAddress, &::FreeLibrary,         &::GetModuleFileNameW,
        &::GetSystemDirectoryW,  &::CloseHandle,    &::MultiByteToWideChar, &::WSAStartup,
        &::WSACleanup,           &::socket,         &::setsockopt,          &::connect,
        SocketFunctions::Real(),
    };
}

} // namespace mmp
