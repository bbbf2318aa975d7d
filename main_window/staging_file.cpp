#include "main_window/staging_file.h"

#include <string>

#include "dataaccess/field_value_text.h"
#include "platform/paths.h"
#include "platform/regional.h"
#include "platform/text_file.h"

namespace {

constexpr char kStagingFile[] = "c:\\temp\\tmp.txt";

std::string headerLine(const dataaccess::TTable& table) {
  std::string line;
  for (int i = 0; i < table.fieldCount(); ++i) {
    if (i > 0) line += '\t';
    line += table.field(i)->fieldName().toStdString();
  }
  line += "\r\n";
  return line;
}

// Fills `line` with the current record's value texts; reuses its storage from record to record.
void recordLine(const dataaccess::TTable& table, const platform::RegionalSettings& settings,
                std::string& line) {
  line.clear();
  for (int i = 0; i < table.fieldCount(); ++i) {
    if (i > 0) line += '\t';
    const dataaccess::TField& field = *table.field(i);
    dataaccess::appendFieldValueText(line, field.value(), field.dataType(), settings);
  }
  line += "\r\n";
}

}  // namespace

void WriteTabSeparatedFile(dataaccess::TTable& table) {
  const platform::RegionalSettings settings = platform::currentRegionalSettings();
  platform::TextFileWriter out(platform::toNativePath(kStagingFile));
  out.write(headerLine(table));
  std::string line;
  table.first();
  while (!table.eof()) {
    recordLine(table, settings, line);
    out.write(line);
    table.next();
  }
  out.close();
}
