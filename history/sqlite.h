#pragma once
// SQLite, the history's file store, as the history's one door to it. On Linux the library is
// loaded the first time a SQLite history is opened, not by the dynamic linker at the program's
// start: the window opens its history's file only once an event is kept or listed, and a
// library mapped at the start is read in then, its symbols and relocations, whether or not it
// is used. On Windows SQLite is linked statically and the table holds its functions' addresses.

#include <sqlite3.h>

namespace mmp {

// The functions of SQLite the history calls, by their names without "sqlite3_".
struct SqliteFunctions
{
    decltype(&::sqlite3_bind_blob) bind_blob;
    decltype(&::sqlite3_bind_int) bind_int;
    decltype(&::sqlite3_bind_int64) bind_int64;
    decltype(&::sqlite3_bind_text) bind_text;
    decltype(&::sqlite3_busy_timeout) busy_timeout;
    decltype(&::sqlite3_clear_bindings) clear_bindings;
    decltype(&::sqlite3_close) close;
    decltype(&::sqlite3_close_v2) close_v2;
    decltype(&::sqlite3_column_blob) column_blob;
    decltype(&::sqlite3_column_bytes) column_bytes;
    decltype(&::sqlite3_column_int) column_int;
    decltype(&::sqlite3_column_int64) column_int64;
    decltype(&::sqlite3_column_text) column_text;
    decltype(&::sqlite3_column_type) column_type;
    decltype(&::sqlite3_errcode) errcode;
    decltype(&::sqlite3_errmsg) errmsg;
    decltype(&::sqlite3_errstr) errstr;
    decltype(&::sqlite3_exec) exec;
    decltype(&::sqlite3_extended_result_codes) extended_result_codes;
    decltype(&::sqlite3_finalize) finalize;
    decltype(&::sqlite3_open_v2) open_v2;
    decltype(&::sqlite3_prepare_v2) prepare_v2;
    decltype(&::sqlite3_prepare_v3) prepare_v3;
    decltype(&::sqlite3_reset) reset;
    decltype(&::sqlite3_step) step;
};

// SQLite's functions, the library loaded on the first call and kept for the process's life.
// Throws HistoryError, saying what to install, when it cannot be loaded; the next call tries
// again.
const SqliteFunctions& Sqlite();

#ifndef _WIN32
// The soname the dynamic linker would look for had the program been linked with SQLite.
inline constexpr const char* kSqliteSoname = "libsqlite3.so.0";

// Loads the library of that soname (RuntimeLibrary) and takes SQLite's functions from it:
// Sqlite() with kSqliteSoname, and the tests' way to name a library that is not there. Throws
// HistoryError.
SqliteFunctions LoadSqlite(const char* soname);
#endif

} // namespace mmp
