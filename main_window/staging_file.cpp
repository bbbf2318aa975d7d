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

void appendRecordLine(std::string& out, const dbengine::Row& row,
                      const std::vector<dbengine::FieldType>& types,
                      const dataaccess::ValueTextFormatter& formatter) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += '\t';
    if (i < row.size()) formatter.append(out, row[i], types[i]);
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
        formatter.append(buffer, field.value(), field.dataType());
      }
      buffer += "\r\n";
    });
  }
}
