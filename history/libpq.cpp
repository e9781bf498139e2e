#include "libpq.h"

#ifndef _WIN32
#include "runtimelibrary.h"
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

LibpqFunctions LoadLibpq(const char* soname)
{
    RuntimeLibrary library(soname, "PostgreSQL's client library", "libpq5");
    LibpqFunctions functions{};
    library.take(functions.clear, "PQclear");
    library.take(functions.conndefaults, "PQconndefaults");
    library.take(functions.connectdbParams, "PQconnectdbParams");
    library.take(functions.conninfo, "PQconninfo");
    library.take(functions.conninfoFree, "PQconninfoFree");
    library.take(functions.conninfoParse, "PQconninfoParse");
    library.take(functions.errorMessage, "PQerrorMessage");
    library.take(functions.exec, "PQexec");
    library.take(functions.execParams, "PQexecParams");
    library.take(functions.finish, "PQfinish");
    library.take(functions.freemem, "PQfreemem");
    library.take(functions.getisnull, "PQgetisnull");
    library.take(functions.getlength, "PQgetlength");
    library.take(functions.getvalue, "PQgetvalue");
    library.take(functions.ntuples, "PQntuples");
    library.take(functions.reset, "PQreset");
    library.take(functions.resultStatus, "PQresultStatus");
    library.take(functions.status, "PQstatus");
    library.complete();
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
