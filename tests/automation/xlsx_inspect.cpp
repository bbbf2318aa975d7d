/*
 * Unpacks a whole .xlsx zip into memory and answers questions about its sheets by parsing XML
 * parts on demand. The XlsxFile constructor fills parts_ once, and the const methods only read it.
 * Parsed trees are not cached, so each cells, columnWidths or style call parses its parts again.
 * parseXml drives expat, whose callbacks grow an XmlNode tree through a Builder. The lookups find
 * and all return pointers into that tree, valid only while it lives unchanged.
 */
#include "tests/automation/xlsx_inspect.h"

#include <expat.h>
#include <zip.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace xlsx_inspect {

namespace {

std::string localName(const char* name) {
  std::string s(name);
  const std::size_t colon = s.rfind(':');
  return colon == std::string::npos ? s : s.substr(colon + 1);
}

struct Builder {
  XmlNode root;
  // The open elements from the root down; the last one receives new children and text.
  std::vector<XmlNode*> stack;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* builder = static_cast<Builder*>(data);
  XmlNode node;
  node.name = localName(name);
  // Expat passes names and values in turn, ended by a null. Prefixes are dropped, so r:id is
  // stored as id, and a later attribute with the same local name replaces an earlier one.
  for (int i = 0; attributes[i]; i += 2)
    node.attributes[localName(attributes[i])] = attributes[i + 1];
  if (builder->stack.empty()) {
    builder->root = std::move(node);
    builder->stack.push_back(&builder->root);
  } else {
    // Growing this vector may move the earlier siblings, but they are already closed and off the
    // stack, so no stacked pointer is left dangling.
    builder->stack.back()->children.push_back(std::move(node));
    builder->stack.push_back(&builder->stack.back()->children.back());
  }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  static_cast<Builder*>(data)->stack.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto* builder = static_cast<Builder*>(data);
  // Expat may split one run of text over several calls and does not end it with a null, so the
  // pieces are appended by length.
  if (!builder->stack.empty())
    builder->stack.back()->text.append(text, static_cast<std::size_t>(length));
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    // Three bytes are enough, as decodeEscapes passes at most four hex digits. 0x20AC becomes E2
    // 82 AC.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The text of an <si> or <is>: its <t> and the <t> of its runs.
std::string stringItemText(const XmlNode& item) {
  std::string text;
  for (const XmlNode& child : item.children) {
    if (child.name == "t") text += child.text;
    if (child.name == "r")
      if (const XmlNode* t = child.find("t")) text += t->text;
  }
  // Decoding comes after joining, so an escape divided between two runs is still recognised.
  return decodeEscapes(text);
}

}  // namespace

const XmlNode* XmlNode::find(const std::string& path) const {
  const std::size_t slash = path.find('/');
  const std::string head = path.substr(0, slash);
  for (const XmlNode& child : children) {
    if (child.name != head) continue;
    if (slash == std::string::npos) return &child;
    // When this child lacks the rest of the path, the search goes on with its next sibling of the
    // same name instead of giving up.
    if (const XmlNode* found = child.find(path.substr(slash + 1))) return found;
  }
  return nullptr;
}

std::vector<const XmlNode*> XmlNode::all(const std::string& childName) const {
  std::vector<const XmlNode*> found;
  for (const XmlNode& child : children)
    if (child.name == childName) found.push_back(&child);
  return found;
}

std::string XmlNode::attribute(const std::string& key) const {
  auto it = attributes.find(key);
  // An absent attribute and an empty one look the same to callers, which use empty() to test for a
  // missing one.
  return it == attributes.end() ? std::string() : it->second;
}

XmlNode parseXml(const std::string& text) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                      XML_ParserFree);
  Builder builder;
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  // The final 1 marks the end of the input, so elements left open count as an error too.
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
    throw std::runtime_error(std::string("bad XML: ") +
                             XML_ErrorString(XML_GetErrorCode(parser.get())));
  return builder.root;
}

std::string decodeEscapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape takes seven characters, and the bound on i + 6 keeps every index below inside the
    // text. Anything that does not fit is copied as it stands.
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 4])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 5]))) {
      appendUtf8(out, static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16)));
      // With the loop's own step this passes all seven characters, so a decoded underscore is not
      // read again: _x005F_x0041_ gives _x0041_, not A.
      i += 6;
    } else {
      out += text[i];
    }
  }
  return out;
}

XlsxFile::XlsxFile(const std::filesystem::path& file) {
  int error = 0;
  // The file is only read, so the archive is discarded rather than closed with a write. Each entry
  // below is released before it.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(file.c_str(), ZIP_RDONLY, &error),
                                                         zip_discard);
  if (!archive) throw std::runtime_error("not a zip: " + file.string());
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0), zip_fclose);
    if (!entry) throw std::runtime_error(std::string("cannot read part ") + stat.name);
    std::string bytes(stat.size, '\0');
    // zip_fread returns the count read or -1, so this one comparison catches both errors and short
    // reads.
    if (zip_fread(entry.get(), bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size))
      throw std::runtime_error(std::string("short part ") + stat.name);
    parts_[stat.name] = std::move(bytes);
  }
}

bool XlsxFile::hasPart(const std::string& name) const {
  return parts_.count(name) != 0;
}

std::string XlsxFile::part(const std::string& name) const {
  auto it = parts_.find(name);
  if (it == parts_.end()) throw std::runtime_error("no part " + name);
  return it->second;
}

XmlNode XlsxFile::xml(const std::string& name) const {
  return parseXml(part(name));
}

std::map<std::string, XlsxCell> XlsxFile::cells(int sheet) const {
  std::vector<std::string> shared;
  if (hasPart("xl/sharedStrings.xml"))
    for (const XmlNode* si : xml("xl/sharedStrings.xml").all("si"))
      shared.push_back(stringItemText(*si));
  std::map<std::string, XlsxCell> result;
  // Held in a local because the data, row and cell pointers below point into this tree.
  const XmlNode root = xml("xl/worksheets/sheet" + std::to_string(sheet) + ".xml");
  const XmlNode* data = root.find("sheetData");
  if (!data) return result;
  // A row or cell without its reference follows the one before it.
  int rowNumber = 0;
  for (const XmlNode* row : data->all("row")) {
    rowNumber = row->attribute("r").empty() ? rowNumber + 1 : std::stoi(row->attribute("r"));
    int column = 0;  // 1 = A
    for (const XmlNode* c : row->all("c")) {
      std::string ref = c->attribute("r");
      if (ref.empty()) {
        ++column;
        // Letters count from 1 with no zero digit, hence the n - 1. Column 28 gives B, then n is 1
        // and gives A in front: AB.
        for (int n = column; n > 0; n = (n - 1) / 26)
          ref.insert(ref.begin(), static_cast<char>('A' + (n - 1) % 26));
        ref += std::to_string(rowNumber);
      } else {
        // The counter follows the explicit reference, so a cell without one continues from there.
        // AB gives 1, then 1 * 26 + 2 = 28; digits are skipped.
        column = 0;
        for (const char letter : ref)
          if (std::isupper(static_cast<unsigned char>(letter)))
            column = column * 26 + letter - 'A' + 1;
      }
      XlsxCell cell;
      cell.type = c->attribute("t");
      if (!c->attribute("s").empty()) cell.styleIndex = std::stoi(c->attribute("s"));
      if (cell.type == "inlineStr") {
        if (const XmlNode* is = c->find("is")) cell.value = stringItemText(*is);
      } else if (const XmlNode* v = c->find("v")) {
        cell.value = v->text;
        // Here <v> holds a zero-based index into the shared strings; one past the end throws
        // std::out_of_range.
        if (cell.type == "s") cell.value = shared.at(std::stoul(v->text));
      }
      result[ref] = cell;
    }
  }
  return result;
}

std::map<int, double> XlsxFile::columnWidths(int sheet) const {
  std::map<int, double> widths;
  const XmlNode root = xml("xl/worksheets/sheet" + std::to_string(sheet) + ".xml");
  if (const XmlNode* cols = root.find("cols"))
    for (const XmlNode* col : cols->all("col"))
      for (int c = std::stoi(col->attribute("min")); c <= std::stoi(col->attribute("max")); ++c)
        widths[c] = std::stod(col->attribute("width"));
  return widths;
}

XlsxStyle XlsxFile::style(int styleIndex) const {
  const XmlNode styles = xml("xl/styles.xml");
  const XmlNode* xfs = styles.find("cellXfs");
  const XmlNode* fonts = styles.find("fonts");
  if (!xfs || !fonts) throw std::runtime_error("styles without cellXfs or fonts");
  // A cell's style index is a position in cellXfs, and fontId below is one in fonts; at throws
  // when either is out of range.
  const XmlNode* xf = xfs->all("xf").at(static_cast<std::size_t>(styleIndex));
  XlsxStyle style;
  style.numberFormatId =
      std::stoi(xf->attribute("numFmtId").empty() ? "0" : xf->attribute("numFmtId"));
  const XmlNode* font = fonts->all("font").at(
      std::stoul(xf->attribute("fontId").empty() ? "0" : xf->attribute("fontId")));
  // A bare <b/> has no val and means bold; only the value 0 turns it off.
  if (const XmlNode* b = font->find("b")) style.bold = b->attribute("val") != "0";
  if (const XmlNode* alignment = xf->find("alignment"))
    style.shrinkToFit = alignment->attribute("shrinkToFit") == "1";
  return style;
}

}  // namespace xlsx_inspect
