// Small workbook fixtures for the reader tests: zip packages written part by part with libzip
// (for the quirks no writer produces), a temporary folder, and reading a whole sheet back.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "automation/readers/sheet_reader.h"

namespace readers_test {

namespace fs = std::filesystem;
using automation::readers::Cell;
using automation::readers::Row;
using automation::readers::SheetReader;

// A fresh folder per test, removed afterwards.
class TempFolder {
 public:
  // The random number in the name keeps tests that run at the same time out of each other's
  // folders.
  TempFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("kestrel-readers-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // An empty name yields the folder itself as a path, which is how the folder can be handed to
  // other helpers.
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

using Parts = std::map<std::string, std::string>;

// Writes `parts` as a zip; `stored` leaves them uncompressed.
inline void writeZip(const fs::path& file, const Parts& parts, bool stored = false) {
  int error = 0;
  // Truncation makes an existing file start out empty, so parts from an earlier call don't linger.
  // The assertions in this function return from it alone; the calling test goes on after a
  // failure.
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr) << "zip_open " << error;
  for (const auto& [name, content] : parts) {
    // The last argument, 0, tells libzip not to free the buffer. It isn't copied either, so the
    // strings in parts must live until zip_close has read them.
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0) << zip_strerror(zip);
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                             stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
  }
  // The parts are compressed and the file is written here, so errors in writing surface at this
  // point.
  ASSERT_EQ(zip_close(zip), 0);
}

inline void writeFile(const fs::path& file, const std::string& bytes) {
  // The unnamed stream is destroyed at the end of the statement, so the bytes are on file when the
  // function returns.
  std::ofstream(file, std::ios::binary) << bytes;
}

// A file that can't be opened gives an empty string and no error.
inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kMainNs =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
// Ends in a slash: the kind of relationship, such as "worksheet", is appended to it.
constexpr const char* kRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// `before` lands ahead of <sheetData>, where the format puts elements such as sheetViews and cols.
inline std::string sheetXml(const std::string& sheetData, const std::string& before = "") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet ") + kMainNs + ">" +
         before + "<sheetData>" + sheetData + "</sheetData></worksheet>";
}

// The parts of a workbook whose sheets hold the given sheet XML, named Sheet1, Sheet2...
// `workbookExtra` goes inside <workbook> before <sheets> (workbookPr, bookViews).
inline Parts workbookParts(const std::vector<std::string>& sheets,
                           const std::string& workbookExtra = "",
                           const std::string& sharedStrings = "", const std::string& styles = "") {
  Parts parts;
  // No part types are declared; the parts are tied together through the relationships below.
  parts["[Content_Types].xml"] =
      "<?xml version=\"1.0\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
  parts["_rels/.rels"] = std::string(
                             "<?xml version=\"1.0\"?><Relationships "
                             "xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                             "relationships\"><Relationship Id=\"rId1\" Type=\"") +
                         kRelType + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  std::string list, rels;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // One number links the four places: the second sheet is Sheet2 with sheetId 2, rId2 and
    // sheet2.xml. If they drifted apart, the workbook would point at the wrong part.
    const std::string n = std::to_string(i + 1);
    list += "<sheet name=\"Sheet" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelType +
            "worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts["xl/worksheets/sheet" + n + ".xml"] = sheets[i];
  }
  // Without text the part and its relationship are both left out, giving a workbook that has no
  // shared strings. The letter in rIdS keeps it apart from the numbered sheet ids.
  if (!sharedStrings.empty()) {
    rels += std::string("<Relationship Id=\"rIdS\" Type=\"") + kRelType +
            "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts["xl/sharedStrings.xml"] = sharedStrings;
  }
  if (!styles.empty()) {
    // This target starts at the package root, while the others are relative to xl/, so a reader
    // has to resolve both forms.
    rels += std::string("<Relationship Id=\"rIdT\" Type=\"") + kRelType +
            "styles\" Target=\"/xl/styles.xml\"/>";
    parts["xl/styles.xml"] = styles;
  }
  parts["xl/workbook.xml"] = std::string("<?xml version=\"1.0\"?><workbook ") + kMainNs + ">" +
                             workbookExtra + "<sheets>" + list + "</sheets></workbook>";
  parts["xl/_rels/workbook.xml.rels"] =
      "<?xml version=\"1.0\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
      rels + "</Relationships>";
  return parts;
}

// Every row of one sheet.
inline std::vector<Row> readSheet(SheetReader& reader, std::size_t sheet) {
  std::vector<Row> rows;
  auto stream = reader.rows(sheet);
  // One Row is reused for the whole stream, and push_back keeps a copy of its state after each
  // step.
  Row row;
  while (stream->next(row)) rows.push_back(row);
  return rows;
}

inline std::vector<Row> readActiveSheet(const fs::path& file) {
  // The reader stays in scope while its row stream is being used.
  auto reader = automation::readers::openSheetReader(file);
  return readSheet(*reader, reader->activeSheet());
}

}  // namespace readers_test
