// Reading an .xlsx file back in tests: its zip parts, a small XML tree of a part, and the
// facts tests ask about most (cells of a sheet, their styles, column widths, the pane).
//
//   XlsxFile book(path);
//   XmlNode sheet = book.xml("xl/worksheets/sheet1.xml");
//   const XmlNode* pane = sheet.find("sheetViews/sheetView/pane");
//   std::map<std::string, XlsxCell> cells = book.cells(1);
//   XlsxStyle style = book.style(cells["A1"].styleIndex);
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace xlsx_inspect {

struct XmlNode {
  std::string name;  // local name, namespace prefix dropped
  std::map<std::string, std::string> attributes;
  std::string text;  // character data directly inside this element
  std::vector<XmlNode> children;

  // The first descendant along a '/'-separated path of element names; nullptr when absent.
  const XmlNode* find(const std::string& path) const;
  // Every direct child of that name.
  std::vector<const XmlNode*> all(const std::string& childName) const;
  // An attribute's value, or "" when absent.
  std::string attribute(const std::string& key) const;
};

struct XlsxCell {
  std::string type;    // c/@t: "" (number), "s", "inlineStr", "b", "str", ...
  std::string value;   // <v> text, or the text of an inline or shared string, _xHHHH_ decoded
  int styleIndex = 0;  // c/@s
};

struct XlsxStyle {
  bool bold = false;
  bool shrinkToFit = false;
  int numberFormatId = 0;
};

class XlsxFile {
 public:
  // Throws std::runtime_error when the file is no zip.
  explicit XlsxFile(const std::filesystem::path& file);
  bool hasPart(const std::string& name) const;
  // A part's bytes; throws std::runtime_error when it is missing.
  std::string part(const std::string& name) const;
  // A part parsed; throws std::runtime_error when it is no well-formed XML.
  XmlNode xml(const std::string& name) const;
  // Cells of xl/worksheets/sheet<n>.xml by reference ("A1").
  std::map<std::string, XlsxCell> cells(int sheet = 1) const;
  // Column widths (1-based column -> width) from <cols>.
  std::map<int, double> columnWidths(int sheet = 1) const;
  XlsxStyle style(int styleIndex) const;

 private:
  std::map<std::string, std::string> parts_;
};

XmlNode parseXml(const std::string& text);
// Decodes the _xHHHH_ escapes of a spreadsheet string ("_x005F_" stands for '_').
std::string decodeEscapes(const std::string& text);

}  // namespace xlsx_inspect
