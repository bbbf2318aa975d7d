/*
 * Builds the text and the exception for a failing status. A caller goes through check or
 * EngineError::fromStatus, which puts the status' own text ahead of the context lines; the
 * constructor then has composeMessage join them into what(). The unjoined lines stay in the
 * exception, so lines() can still hold blanks and repeats that what() leaves out.
 */
#include "dbengine/status.h"

#include <algorithm>
#include <cstdio>

namespace dbengine {

std::string statusText(Status code) {
  switch (code) {
    case status::ok: return {};
    case status::notInitialized: return "The database engine has not been started";
    case status::configError: return "The engine configuration cannot be read";
    case status::unknownDriver: return "Unknown driver";
    case status::unknownDatabase: return "Unknown database";
    case status::connectFailed: return "Cannot connect to the database";
    case status::notConnected: return "Database is not connected";
    case status::invalidHandle: return "Invalid handle to the function";
    case status::noSuchTable: return "Table does not exist";
    case status::tableInUse: return "Table is busy: it is open for exclusive use by another user";
    case status::fileOpenFailed: return "Cannot open file";
    case status::ioError: return "I/O error";
    case status::corruptTable: return "Corrupt table or index header";
    case status::corruptMemo: return "Blob has been modified or the memo file is missing or damaged";
    case status::tableReadOnly: return "Table is read only";
    case status::unsupportedFormat: return "Table format or field type is not supported";
    case status::fileExists: return "File already exists";
    case status::keyViolation: return "Key violation";
    case status::valueNotStorable: return "Value cannot be stored in the field";
    case status::codePageMismatch: return "Character cannot be represented in the table's code page";
    case status::recordOutOfRange: return "At end of table";
    case status::fieldCountMismatch: return "Field count does not match";
    case status::invalidFieldName: return "Invalid field name";
    case status::notEditable: return "Table cannot be modified";
    case status::invalidStoredValue: return "Invalid value in the field";
    case status::queryInvalid: return "Invalid query";
    case status::queryNotReadOnly: return "Only a query that reads data is allowed";
    case status::queryMultipleStatements: return "Only one statement is allowed";
    case status::queryFailed: return "Query failed";
    case status::queryNotPrepared: return "Query is not prepared";
    case status::invalidParameter: return "Invalid parameter";
    case status::cancelled: return "Operation cancelled";
    case status::loginCancelled: return "Login cancelled";
    // A code without a case gives an empty text, not an error. fromStatus still stores that empty
    // line first, and composeMessage drops it, so context lines alone can form the message.
    default: return {};
  }
}

// The base class is initialised before the members, so composeMessage reads `lines` while it is
// still full; only afterwards is it moved into lines_.
EngineError::EngineError(Status code, std::vector<std::string> lines)
    : std::runtime_error(composeMessage(code, lines)), status_(code), lines_(std::move(lines)) {}

EngineError EngineError::fromStatus(Status code, std::vector<std::string> context) {
  std::vector<std::string> lines;
  lines.reserve(context.size() + 1);
  lines.push_back(statusText(code));
  // `context` was taken by value, so its strings can be moved out without touching the caller's.
  for (auto& line : context) lines.push_back(std::move(line));
  return EngineError(code, std::move(lines));
}

// The first occurrence of a line fixes its place: {"Key violation", "", "Record: 5", "Key
// violation"} becomes "Key violation\nRecord: 5". Only whole, exactly equal lines count as
// repeats.
std::string EngineError::composeMessage(Status code, const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    if (std::find(kept.begin(), kept.end(), line) != kept.end()) continue;
    kept.push_back(line);
  }
  if (kept.empty()) {
    char buffer[32];
    // At least four hex digits, padded with zeros: 0x0123 reads "BDE error $0123". A 16-bit status
    // never needs more than four, so the text with its terminator takes 16 of the 32 bytes.
    std::snprintf(buffer, sizeof buffer, "BDE error $%.4X", static_cast<unsigned>(code));
    return buffer;
  }
  std::string message;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) message += '\n';
    message += kept[i];
  }
  return message;
}

void check(Status code, std::vector<std::string> context) {
  if (code != status::ok) throw EngineError::fromStatus(code, std::move(context));
}

}  // namespace dbengine
