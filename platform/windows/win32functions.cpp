#include "win32functions.h"

namespace mmp {

Win32Functions Win32Functions::Real()
{
    return {&::LoadLibraryW,
            &::GetProcAddress,
            &::FreeLibrary,
            &::CloseHandle,
            &::MultiByteToWideChar,
            &::WSAStartup,
            &::socket,
            &::setsockopt,
            &::connect,
            SocketFunctions::Real()};
}

} // namespace mmp
