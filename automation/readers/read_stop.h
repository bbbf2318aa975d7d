// A request to stop reading a workbook, polled by the readers every few thousand records so a
// long read ends within moments of Ctrl+C.
//
// The program installs its question once (the command-line tool: "was SIGINT seen?"):
//   automation::readers::setReadStopCheck([] { return interruptRequested(); });
// A reader that sees the request throws ReadError ("... cannot be opened: reading was stopped").
#pragma once

#include <filesystem>

namespace automation::readers {

using ReadStopCheck = bool (*)();

// Installs the question (nullptr: reads are never stopped).
void setReadStopCheck(ReadStopCheck check);

// Throws ReadError naming `file` when a stop was requested.
void throwIfReadStopped(const std::filesystem::path& file);

}  // namespace automation::readers
