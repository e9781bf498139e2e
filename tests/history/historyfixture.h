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

// An absolute path of this system, written as on Linux: "/data/jk" there, "C:/data/jk" on
// Windows, which takes only a path with its drive for an absolute one.
std::string Rooted(const std::string& posixPath);

// Makes link a symbolic link to target (to a folder when folder is true). False when this
// system makes none: Wine's CreateSymbolicLinkW makes nothing, and Windows lets only an
// administrator or a developer's PC make one.
bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                 bool folder);
#ifdef _WIN32
// Who but the user, SYSTEM and the Administrators an allowed ACE of the file's or folder's DACL
// names, by SID: empty when it is the user's alone (the Windows form of mode 0700 and 0600).
std::string OthersWithAccess(const std::filesystem::path& path);
// Gives the file or folder the DACL of the SDDL text, "ME" in it standing for the user's SID.
bool SetAccess(const std::filesystem::path& path, const std::string& sddl);
#endif

constexpr const char* kNoSymlinks =
    "this system makes no symbolic links (Wine's CreateSymbolicLinkW makes nothing; Windows "
    "lets only an administrator or developer mode make one)";

} // namespace mmp::test
