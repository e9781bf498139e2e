#include "sqlite.h"

#ifndef _WIN32
#include "runtimelibrary.h"
#endif

namespace mmp {

#ifdef _WIN32

const SqliteFunctions& Sqlite()
{
    static const SqliteFunctions linked{
        &::sqlite3_bind_blob,
        &::sqlite3_bind_int,
        &::sqlite3_bind_int64,
        &::sqlite3_bind_text,
        &::sqlite3_busy_timeout,
        &::sqlite3_clear_bindings,
        &::sqlite3_close,
        &::sqlite3_close_v2,
        &::sqlite3_column_blob,
        &::sqlite3_column_bytes,
        &::sqlite3_column_int,
        &::sqlite3_column_int64,
        &::sqlite3_column_text,
        &::sqlite3_column_type,
        &::sqlite3_errcode,
        &::sqlite3_errmsg,
        &::sqlite3_errstr,
        &::sqlite3_exec,
        &::sqlite3_extended_result_codes,
        &::sqlite3_finalize,
        &::sqlite3_open_v2,
        &::sqlite3_prepare_v2,
        &::sqlite3_prepare_v3,
        &::sqlite3_reset,
        &::sqlite3_step,
    };
    return linked;
}

#else

SqliteFunctions LoadSqlite(const char* soname)
{
    RuntimeLibrary library(soname, "SQLite's library", "libsqlite3-0");
    SqliteFunctions functions{};
    library.take(functions.bind_blob, "sqlite3_bind_blob");
    library.take(functions.bind_int, "sqlite3_bind_int");
    library.take(functions.bind_int64, "sqlite3_bind_int64");
    library.take(functions.bind_text, "sqlite3_bind_text");
    library.take(functions.busy_timeout, "sqlite3_busy_timeout");
    library.take(functions.clear_bindings, "sqlite3_clear_bindings");
    library.take(functions.close, "sqlite3_close");
    library.take(functions.close_v2, "sqlite3_close_v2");
    library.take(functions.column_blob, "sqlite3_column_blob");
    library.take(functions.column_bytes, "sqlite3_column_bytes");
    library.take(functions.column_int, "sqlite3_column_int");
    library.take(functions.column_int64, "sqlite3_column_int64");
    library.take(functions.column_text, "sqlite3_column_text");
    library.take(functions.column_type, "sqlite3_column_type");
    library.take(functions.errcode, "sqlite3_errcode");
    library.take(functions.errmsg, "sqlite3_errmsg");
    library.take(functions.errstr, "sqlite3_errstr");
    library.take(functions.exec, "sqlite3_exec");
    library.take(functions.extended_result_codes, "sqlite3_extended_result_codes");
    library.take(functions.finalize, "sqlite3_finalize");
    library.take(functions.open_v2, "sqlite3_open_v2");
    library.take(functions.prepare_v2, "sqlite3_prepare_v2");
    library.take(functions.prepare_v3, "sqlite3_prepare_v3");
    library.take(functions.reset, "sqlite3_reset");
    library.take(functions.step, "sqlite3_step");
    library.complete();
    return functions;
}

const SqliteFunctions& Sqlite()
{
    // A load that throws leaves the table unmade, and the next call tries again.
    static const SqliteFunctions loaded = LoadSqlite(kSqliteSoname);
    return loaded;
}

#endif

} // namespace mmp
