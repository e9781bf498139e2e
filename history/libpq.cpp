#include "libpq.h"

#include "historystore.h" // HistoryError

#include <string>
#include <type_traits>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace mmp {

#ifdef _WIN32

const LibpqFunctions& Libpq()
{
    static const LibpqFunctions linked{
        &::PQclear,        &::PQconndefaults,  &::PQconnectdbParams, &::PQconninfo,
        &::PQconninfoFree, &::PQconninfoParse, &::PQerrorMessage,    &::PQexec,
        &::PQexecParams,   &::PQfinish,        &::PQfreemem,         &::PQgetisnull,
        &::PQgetlength,    &::PQgetvalue,      &::PQntuples,         &::PQreset,
        &::PQresultStatus, &::PQstatus,
    };
    return linked;
}

#else

namespace {

std::string Unloadable(const char* soname, const std::string& why)
{
    return std::string("PostgreSQL's client library ") + soname + " could not be loaded: " + why +
           " (install libpq5)";
}

} // namespace

LibpqFunctions LoadLibpq(const char* soname)
{
    const std::string name(soname);
    // A name with a slash is a path, which dlopen takes as it stands; a soname alone is looked
    // for where the dynamic linker looks for the program's own libraries.
    if (name.empty() || name.find('/') != std::string::npos) {
        throw HistoryError(Unloadable(soname, "not a library's soname"));
    }
    // Local: libpq's symbols stay out of the way of any other library loaded later.
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        throw HistoryError(Unloadable(soname, why ? why : "no reason given"));
    }
    LibpqFunctions functions{};
    std::string missing;
    auto take = [&](auto& function, const char* symbol) {
        dlerror();
        void* address = dlsym(library, symbol);
        if (address == nullptr) {
            missing += missing.empty() ? symbol : std::string(", ") + symbol;
            return;
        }
        // POSIX guarantees that a function's address from dlsym converts back.
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
    };
    take(functions.clear, "PQclear");
    take(functions.conndefaults, "PQconndefaults");
    take(functions.connectdbParams, "PQconnectdbParams");
    take(functions.conninfo, "PQconninfo");
    take(functions.conninfoFree, "PQconninfoFree");
    take(functions.conninfoParse, "PQconninfoParse");
    take(functions.errorMessage, "PQerrorMessage");
    take(functions.exec, "PQexec");
    take(functions.execParams, "PQexecParams");
    take(functions.finish, "PQfinish");
    take(functions.freemem, "PQfreemem");
    take(functions.getisnull, "PQgetisnull");
    take(functions.getlength, "PQgetlength");
    take(functions.getvalue, "PQgetvalue");
    take(functions.ntuples, "PQntuples");
    take(functions.reset, "PQreset");
    take(functions.resultStatus, "PQresultStatus");
    take(functions.status, "PQstatus");
    if (!missing.empty()) {
        dlclose(library);
        throw HistoryError(Unloadable(soname, "it lacks " + missing));
    }
    // Kept loaded: connections and results of it may live until the process ends.
    return functions;
}

const LibpqFunctions& Libpq()
{
    // A load that throws leaves the table unmade, and the next call tries again (a bench that
    // installed libpq5 meanwhile).
    static const LibpqFunctions loaded = LoadLibpq(kLibpqSoname);
    return loaded;
}

#endif

} // namespace mmp
