#pragma once
// Sets and unsets the process's environment variables, as the history and libpq read them
// (getenv; on Windows the C library keeps its narrow and wide copies in step).

#include <cstdlib>
#include <string>

namespace mmp::test {

inline void SetVariable(const char* name, const std::string& value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetVariable(const char* name)
{
#ifdef _WIN32
    _putenv_s(name, ""); // an empty value removes the variable
#else
    ::unsetenv(name);
#endif
}

} // namespace mmp::test
