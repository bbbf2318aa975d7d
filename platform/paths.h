// Drive-letter paths and the few file services the program calls by name.
//
// The program keeps its fixed names ("c:\temp\tmp.dbf"); toNativePath maps a drive letter to a
// folder of the user's own, set by the engine configuration or defaulting to
// $XDG_DATA_HOME/kestrel/<letter> (for c: that is ~/.local/share/kestrel/c). Paths without a
// drive letter are taken as native paths and left alone, backslashes included.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The folder that stands for drive `letter` (case-insensitive).
std::filesystem::path driveRoot(char letter);
void setDriveRoot(char letter, const std::filesystem::path& folder);
// Forgets roots set by setDriveRoot, going back to the defaults (tests).
void resetDriveRoots();

// "c:\temp\tmp.txt" -> <root of c>/temp/tmp.txt. Folder names are matched case-insensitively
// against what exists on disk, so "C:\TEMP" and "c:\temp" name the same folder.
std::filesystem::path toNativePath(std::string_view path);

// Deletes a file; returns false when it could not be removed, also when it is open as a locked
// table (as an open file could not be deleted on the old platform). Never throws.
bool deleteFile(std::string_view path);
// Whether the file is open as a table: another open description holds a lock on it. The old
// platform could neither delete nor replace an open file; doing so here would lose the table.
bool fileInUse(std::string_view path);
bool fileExists(std::string_view path);

// The program's fixed pauses. Tests and the command-line tool may switch them off.
void sleepMilliseconds(int milliseconds);
void setPausesEnabled(bool enabled);

}  // namespace platform
