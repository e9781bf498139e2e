#include "runtimelibrary.h"

#include "historystore.h" // HistoryError

#include <dlfcn.h>

namespace mmp {

RuntimeLibrary::RuntimeLibrary(const char* soname, const char* what, const char* package)
    : m_soname(soname), m_what(what), m_package(package)
{
    // A name with a slash is a path, which dlopen takes as it stands; a soname alone is looked
    // for where the dynamic linker looks for the program's own libraries.
    if (m_soname.empty() || m_soname.find('/') != std::string::npos) {
        throw HistoryError(unloadable("not a library's soname"));
    }
    // Local: the library's symbols stay out of the way of any other library loaded later.
    m_library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr) {
        const char* why = dlerror();
        throw HistoryError(unloadable(why ? why : "no reason given"));
    }
}

void* RuntimeLibrary::address(const char* symbol)
{
    dlerror();
    void* found = dlsym(m_library, symbol);
    if (found == nullptr) {
        m_missing += m_missing.empty() ? symbol : std::string(", ") + symbol;
    }
    return found;
}

void RuntimeLibrary::complete()
{
    if (!m_missing.empty()) {
        dlclose(m_library);
        m_library = nullptr;
        throw HistoryError(unloadable("it lacks " + m_missing));
    }
}

std::string RuntimeLibrary::unloadable(const std::string& why) const
{
    return m_what + " " + m_soname + " could not be loaded: " + why + " (install " + m_package +
           ")";
}

} // namespace mmp
