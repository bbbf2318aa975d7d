// Engine status codes and the engine error.
//
// Every engine entry point reports a 16-bit status, 0 for success. A failing status travels up as
// EngineError, which carries the status, the engine's text for it and the context lines gathered
// on the way (the file, the record, the field). The message joins them by line breaks, each line
// once and without empty lines; a status without any text reads "BDE error $XXXX".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace dbengine {

using Status = std::uint16_t;

// Status values, grouped by category in the high byte as the old engine did.
namespace status {
constexpr Status ok = 0x0000;
// Engine start and configuration.
constexpr Status notInitialized = 0x2801;      // engine used before the session started
constexpr Status configError = 0x2802;         // configuration file missing pieces or unreadable
constexpr Status unknownDriver = 0x2803;       // alias names a driver that the engine lacks
// Databases and connections.
constexpr Status unknownDatabase = 0x2401;     // no alias of that name
constexpr Status connectFailed = 0x2402;       // server unreachable, wrong password, missing folder
constexpr Status notConnected = 0x2403;        // handle of a database that is not open
constexpr Status invalidHandle = 0x2404;       // empty or stale handle passed to an entry point
// Tables and files.
constexpr Status noSuchTable = 0x2702;         // table or file not found
constexpr Status tableInUse = 0x2703;          // another user holds the table exclusively
constexpr Status fileOpenFailed = 0x2704;      // operating system refused to open or create
constexpr Status ioError = 0x2705;             // read, write, sync or rename failed
constexpr Status corruptTable = 0x2706;        // header or records contradict the file
constexpr Status corruptMemo = 0x2707;         // memo file missing or damaged
constexpr Status tableReadOnly = 0x2708;       // writing refused (production index, read-only file)
constexpr Status unsupportedFormat = 0x2709;   // version or field type the engine cannot handle
constexpr Status fileExists = 0x270A;          // target exists and overwrite was not asked for
// Records and values.
constexpr Status keyViolation = 0x2601;        // duplicate key
constexpr Status valueNotStorable = 0x2602;    // value cannot be held by the field unchanged
constexpr Status codePageMismatch = 0x2603;    // character the table's code page cannot hold
constexpr Status recordOutOfRange = 0x2604;    // record number past the end
constexpr Status fieldCountMismatch = 0x2605;  // row does not match the field list
constexpr Status invalidFieldName = 0x2606;    // name the format cannot hold
constexpr Status notEditable = 0x2607;         // table or answer cannot be changed
constexpr Status invalidStoredValue = 0x2608;  // a stored value is not of its field's type
// Queries.
constexpr Status queryInvalid = 0x2E01;        // SQL the engine rejects while preparing
constexpr Status queryNotReadOnly = 0x2E02;    // statement would change data
constexpr Status queryMultipleStatements = 0x2E03;
constexpr Status queryFailed = 0x2E04;         // failure while running a prepared query
constexpr Status queryNotPrepared = 0x2E05;
constexpr Status invalidParameter = 0x2E06;
constexpr Status cancelled = 0x2E07;           // the caller asked to stop
constexpr Status loginCancelled = 0x2E08;
}  // namespace status

// The engine's own text for a status; empty when the engine has none.
std::string statusText(Status code);

class EngineError : public std::runtime_error {
 public:
  // `lines` are the engine's texts and context lines in the engine's order.
  EngineError(Status code, std::vector<std::string> lines);
  // The status' own text first, then `context` lines.
  static EngineError fromStatus(Status code, std::vector<std::string> context = {});

  Status status() const noexcept { return status_; }
  const std::vector<std::string>& lines() const noexcept { return lines_; }

  // Joins lines by '\n', each once, empty ones left out; "BDE error $XXXX" when none remain.
  static std::string composeMessage(Status code, const std::vector<std::string>& lines);

 private:
  Status status_;
  std::vector<std::string> lines_;
};

// Throws EngineError::fromStatus(code, context) unless code is ok.
void check(Status code, std::vector<std::string> context = {});

}  // namespace dbengine
