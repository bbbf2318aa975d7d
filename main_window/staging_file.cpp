#include "main_window/staging_file.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dataaccess/field_value_text.h"
#include "platform/paths.h"
#include "platform/regional.h"

namespace {

// Records read from the engine at a time: large enough that reading costs little per record,
// small enough that the rows held stay a few hundred kilobytes.
constexpr std::size_t kBlockRows = 1024;

std::string headerLine(const dataaccess::TTable& table) {
  std::string line;
  for (int i = 0; i < table.fieldCount(); ++i) {
    if (i > 0) line += '\t';
    line += table.field(i)->fieldName().toStdString();
  }
  line += "\r\n";
  return line;
}

// The field types in column order, looked up once rather than per value.
std::vector<dbengine::FieldType> columnTypes(const dataaccess::TTable& table) {
  std::vector<dbengine::FieldType> types;
  for (int i = 0; i < table.fieldCount(); ++i) types.push_back(table.field(i)->dataType());
  return types;
}

// What the staging lines need of the table's fields, looked up once rather than per value.
struct StagingColumns {
  std::vector<dbengine::FieldType> types;
  std::vector<std::string> names;
};

StagingColumns stagingColumns(const dataaccess::TTable& table) {
  StagingColumns columns;
  columns.types = columnTypes(table);
  for (int i = 0; i < table.fieldCount(); ++i)
    columns.names.push_back(table.field(i)->fieldName().toStdString());
  return columns;
}

// A workbook cell holds at most this many UTF-16 units: a longer text cannot reach the workbook
// whole, so the export ends before the sheet is made, naming where the text is.
constexpr std::size_t kMaxCellCharacters = 32767;

std::size_t utf16Units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a character starts here
    if (byte >= 0xF0) ++units;           // beyond the 16-bit plane: a surrogate pair
  }
  return units;
}

[[noreturn]] void cellTooLong(const std::string& field, std::int64_t recordNumber) {
  throw std::runtime_error("Record " + std::to_string(recordNumber) + ", field " + field +
                           ": the text is longer than the 32767 characters a workbook cell "
                           "holds");
}

// Doubles every '"' in out[start..], from the back so that each byte moves once.
void doubleQuotes(std::string& out, std::size_t start) {
  const std::size_t length = out.size() - start;
  const auto quotes = static_cast<std::size_t>(
      std::count(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '"'));
  out.resize(out.size() + quotes);
  std::size_t to = out.size();
  for (std::size_t i = start + length; i-- > start;) {
    out[--to] = out[i];
    if (out[i] == '"') out[--to] = '"';
  }
}

bool isTextType(dbengine::FieldType type) {
  using enum dbengine::FieldType;
  return type == ftString || type == ftFixedChar || type == ftMemo;
}

// A text value inside the text qualifier, a qualifier within it doubled: tabs, line breaks and a
// leading quote then travel as part of the value, and the import takes it as text exactly as
// written (never as a number, date or truth value). A null or an empty text stays an empty
// place: the sheet has no empty text cell, and the dBASE staging table none either.
// Returns whether the value is a text longer than a workbook cell holds.
bool appendValue(std::string& out, const dbengine::Value& value, dbengine::FieldType type,
                 const dataaccess::ValueTextFormatter& formatter) {
  if (!isTextType(type) || dbengine::isNull(value)) {
    formatter.append(out, value, type);
    return false;
  }
  out += '"';
  const std::size_t start = out.size();
  formatter.append(out, value, type);
  if (out.size() == start) {  // an empty text is a blank cell, as a null is
    out.pop_back();
    return false;
  }
  const std::size_t length = out.size() - start;
  // Each UTF-16 unit takes at least one byte, so only a long text needs counting.
  const bool tooLong = length > kMaxCellCharacters &&
                       utf16Units(std::string_view(out).substr(start)) > kMaxCellCharacters;
  if (std::string_view(out).find('"', start) != std::string_view::npos) doubleQuotes(out, start);
  out += '"';
  return tooLong;
}

void appendRecordLine(std::string& out, const dbengine::Row& row, const StagingColumns& columns,
                      std::int64_t recordNumber, const dataaccess::ValueTextFormatter& formatter) {
  const auto& types = columns.types;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += '\t';
    if (i < row.size() && appendValue(out, row[i], types[i], formatter))
      cellTooLong(columns.names[i], recordNumber);
  }
  out += "\r\n";
}

}  // namespace

void WriteTabSeparatedFile(dataaccess::TTable& table, const std::string& path) {
  const platform::RegionalSettings settings = platform::currentRegionalSettings();
  platform::TextFileWriter out(platform::toNativePath(path));
  writeStagingLines(table, out, settings, kBlockRows);
  out.close();
}

void writeStagingLines(dataaccess::TTable& table, platform::TextFileWriter& out,
                       const platform::RegionalSettings& settings, std::size_t blockRows) {
  out.write(headerLine(table));
  const dataaccess::ValueTextFormatter formatter(settings);
  const StagingColumns columns = stagingColumns(table);
  std::int64_t recordNumber = 0;
  if (blockRows > 0) {
    table.readForward(blockRows, [&](const dbengine::Row& row) {
      ++recordNumber;
      out.writeWith([&](std::string& buffer) {
        appendRecordLine(buffer, row, columns, recordNumber, formatter);
      });
    });
    return;
  }
  for (table.first(); !table.eof(); table.next()) {
    ++recordNumber;
    out.writeWith([&](std::string& buffer) {
      for (int i = 0; i < table.fieldCount(); ++i) {
        if (i > 0) buffer += '\t';
        const dataaccess::TField& field = *table.field(i);
        if (appendValue(buffer, field.value(), field.dataType(), formatter))
          cellTooLong(columns.names[static_cast<std::size_t>(i)], recordNumber);
      }
      buffer += "\r\n";
    });
  }
}
