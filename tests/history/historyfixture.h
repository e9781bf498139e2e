#pragma once
// What the service history's tests share: a temporary folder, sample events with records that
// hold every byte value, and the test program's one PostgreSQL server.

#include "history/historystore.h"
#include "tests/support/postgresserver.h"
#include "tests/support/temporaryfolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace mmp::test {

// A record whose bytes run through every value from seed on, with the serial number in its
// first two bytes (the wire form's order).
ParamWireBytes SampleRecord(std::uint16_t serial, std::uint8_t seed);

// A whole event: every field set, the key unique by n.
HistoryEvent SampleEvent(HistoryKind kind, const std::string& address, std::uint16_t serial, int n);

// The event as it comes back from a store: its id aside, equal to what went in.
HistoryEvent WithoutId(HistoryEvent event);

// The test program's PostgreSQL server, started at its first use and stopped at the program's
// end; each call gives a new empty database on it and returns its URI, or fails the test and
// returns an empty string. The caller skips first when MMP_POSTGRES=0
// (PostgresServer::Wanted()).
std::string NewPostgresDatabase();
PostgresServer& SharedPostgresServer();

} // namespace mmp::test
