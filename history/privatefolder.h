#pragma once
// The folders that hold the service history and its spools. The program's own data folder
// ($XDG_DATA_HOME/moisture-meter-programmer) may sit in a place others can write (/tmp as
// XDG_DATA_HOME): what the program keeps there, and reads back and empties as root too, is kept
// only in a real folder of the user's own that no one else can write, so that no one can plant
// a link in it that turns a write into one to another file.

#include <filesystem>
#include <string>

namespace mmp {

// $XDG_DATA_HOME/moisture-meter-programmer ($HOME/.local/share/… when XDG_DATA_HOME is unset
// or not absolute, as the XDG base directories have it; on Windows %LOCALAPPDATA%\… unless
// XDG_DATA_HOME is an absolute path: UserDataHome()): the default history and the spools.
std::filesystem::path HistoryDataFolder();

// Creates the folder and any missing parent, each readable by the user alone (0700, on Windows
// a DACL of the user alone): the history names operators and meters. The data folder and the
// folders below it on the way to folder, the ones the program names itself, are refused when
// they exist as anything but a folder of the user's own that no one else can write (a symbolic
// link or on Windows any reparse point, a file, another user's folder, one writable by the group
// or others); a group or others may read one (a shop's backup, say). Folders above the data
// folder, and folders outside it that the user chose (MMP_HISTORY, the window's setting), keep
// whatever mode and owner they have. Returns an empty string, or why it could not.
std::string CreatePrivateFolders(const std::filesystem::path& folder);

// The same refusal without creating anything, for reading what is already there: a missing
// folder passes (there is nothing to read).
std::string CheckPrivateFolders(const std::filesystem::path& folder);

} // namespace mmp
