#pragma once
// libpq, PostgreSQL's client library, as the history's one door to it. On Linux the library is
// loaded the first time a PostgreSQL history is used, never at the program's start: with it come
// libssl, Kerberos, LDAP and SASL, which a bench on its own SQLite file never needs, and a bench
// without libpq5 installed keeps its SQLite history. On Windows libpq is linked statically and
// the table holds its functions' addresses.

#include <libpq-fe.h>

namespace mmp {

// The functions of libpq the history calls, by their names without "PQ".
struct LibpqFunctions
{
    decltype(&::PQclear) clear;
    decltype(&::PQconndefaults) conndefaults;
    decltype(&::PQconnectdbParams) connectdbParams;
    decltype(&::PQconninfo) conninfo;
    decltype(&::PQconninfoFree) conninfoFree;
    decltype(&::PQconninfoParse) conninfoParse;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQexec) exec;
    decltype(&::PQexecParams) execParams;
    decltype(&::PQfinish) finish;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQgetisnull) getisnull;
    decltype(&::PQgetlength) getlength;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQreset) reset;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQstatus) status;
};

// libpq's functions, the library loaded on the first call and kept for the process's life.
// Throws HistoryError, saying what to install, when it cannot be loaded; the next call tries
// again.
const LibpqFunctions& Libpq();

#ifndef _WIN32
// The soname the dynamic linker would look for had the program been linked with libpq.
inline constexpr const char* kLibpqSoname = "libpq.so.5";

// Loads the library of that soname, found as the dynamic linker finds a needed library (never
// in the current folder), and takes libpq's functions from it: Libpq() with kLibpqSoname, and
// the tests' way to name a library that is not there. Throws HistoryError.
LibpqFunctions LoadLibpq(const char* soname);
#endif

} // namespace mmp
