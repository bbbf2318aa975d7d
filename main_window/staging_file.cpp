#include "main_window/staging_file.h"

#include <string>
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

bool isTextType(dbengine::FieldType type) {
  using enum dbengine::FieldType;
  return type == ftString || type == ftFixedChar || type == ftMemo;
}

// A text value inside the text qualifier, a qualifier within it doubled: tabs, line breaks and a
// leading quote then travel as part of the value, and the import takes it as text exactly as
// written (never as a number, date or truth value). A null or an empty text stays an empty
// place: the sheet has no empty text cell, and the dBASE staging table none either.
void appendValue(std::string& out, const dbengine::Value& value, dbengine::FieldType type,
                 const dataaccess::ValueTextFormatter& formatter) {
  if (!isTextType(type) || dbengine::isNull(value)) {
    formatter.append(out, value, type);
    return;
  }
  const std::size_t start = out.size();
  formatter.append(out, value, type);
  if (out.size() == start) return;  // an empty text is a blank cell, as a null is
  std::size_t quotes = 0;
  for (std::size_t i = start; i < out.size(); ++i) quotes += out[i] == '"';
  const std::size_t length = out.size() - start;
  out.resize(out.size() + quotes + 2);
  // From the back, so that each byte moves once.
  std::size_t to = out.size();
  out[--to] = '"';
  for (std::size_t i = start + length; i-- > start;) {
    out[--to] = out[i];
    if (out[i] == '"') out[--to] = '"';
  }
  out[--to] = '"';
}

void appendRecordLine(std::string& out, const dbengine::Row& row,
                      const std::vector<dbengine::FieldType>& types,
                      const dataaccess::ValueTextFormatter& formatter) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += '\t';
    if (i < row.size()) appendValue(out, row[i], types[i], formatter);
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
  const std::vector<dbengine::FieldType> types = columnTypes(table);
  if (blockRows > 0) {
    table.readForward(blockRows, [&](const dbengine::Row& row) {
      out.writeWith([&](std::string& buffer) { appendRecordLine(buffer, row, types, formatter); });
    });
    return;
  }
  for (table.first(); !table.eof(); table.next()) {
    out.writeWith([&](std::string& buffer) {
      for (int i = 0; i < table.fieldCount(); ++i) {
        if (i > 0) buffer += '\t';
        const dataaccess::TField& field = *table.field(i);
        appendValue(buffer, field.value(), field.dataType(), formatter);
      }
      buffer += "\r\n";
    });
  }
}
