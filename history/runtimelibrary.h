#pragma once
// A C library the history loads at run time, the first time it is needed, instead of the
// dynamic linker at the program's start: libpq (with it libssl, Kerberos, LDAP and SASL), which
// a bench on its own SQLite file never needs, and SQLite, which the window needs only once an
// event is kept or the history listed, never on the way to its first frame. POSIX only: on
// Windows both are linked statically.

#include <string>
#include <type_traits>

namespace mmp {

class RuntimeLibrary
{
public:
    // Loads the library of that soname, found as the dynamic linker finds a needed library
    // (never in the current folder). what names it for a person ("SQLite's library"), package
    // is the Debian package that holds it. Throws HistoryError, saying what to install.
    RuntimeLibrary(const char* soname, const char* what, const char* package);

    // The function of that name, or a note of its absence for complete().
    template <typename Function> void take(Function& function, const char* symbol)
    {
        // POSIX guarantees that a function's address from dlsym converts back.
        function = reinterpret_cast<std::remove_reference_t<Function>>(address(symbol));
    }

    // Throws HistoryError naming every function take() did not find, and unloads the library;
    // otherwise keeps it loaded for the process's life: handles of it may live until it ends.
    void complete();

private:
    void* address(const char* symbol);
    std::string unloadable(const std::string& why) const;

    std::string m_soname;
    std::string m_what;
    std::string m_package;
    void* m_library = nullptr;
    std::string m_missing;
};

} // namespace mmp
