// A tiny .xls (BIFF8 in a compound document) writer for reader fixtures: one sheet of
// shared-string texts, numbers, truth values and date-formatted numbers.
//
//   XlsSheet sheet{"Data"};
//   sheet.text(0, 0, "CODE"); sheet.number(1, 1, 12.5); sheet.date(1, 2, 45000, XlsSheet::kDate);
//   writeXls("/tmp/book.xls", sheet);
//
// Only what a reader needs is written: BOF, CODEPAGE, DATEMODE, FONT, XF (general, a date and a
// date-time number format), BOUNDSHEET, SST, EOF; then the sheet's BOF, DIMENSIONS, LABELSST,
// NUMBER, BOOLERR, EOF. The stream is padded past 4096 bytes so that it lives in ordinary
// sectors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace xls_fixture {

class XlsSheet {
 public:
  static constexpr std::uint16_t kGeneral = 0;   // cell format: general
  static constexpr std::uint16_t kDate = 1;      // built-in number format 14 (a date)
  static constexpr std::uint16_t kDateTime = 2;  // built-in number format 22 (date and time)

  explicit XlsSheet(std::string name) : name_(std::move(name)) {}

  void text(std::uint16_t row, std::uint16_t col, const std::string& ascii) {
    std::uint32_t index = static_cast<std::uint32_t>(strings_.size());
    strings_.push_back(ascii);
    std::string body = cellHead(row, col, kGeneral);
    put32(body, index);
    cells_ += record(0x00FD, body);  // LABELSST
  }
  void number(std::uint16_t row, std::uint16_t col, double value, std::uint16_t xf = kGeneral) {
    std::string body = cellHead(row, col, xf);
    char bytes[8];
    std::memcpy(bytes, &value, 8);  // little-endian IEEE, as BIFF keeps it
    body.append(bytes, 8);
    cells_ += record(0x0203, body);  // NUMBER
  }
  void date(std::uint16_t row, std::uint16_t col, double serial, std::uint16_t xf) {
    number(row, col, serial, xf);
  }
  void boolean(std::uint16_t row, std::uint16_t col, bool value) {
    std::string body = cellHead(row, col, kGeneral);
    body += static_cast<char>(value ? 1 : 0);
    body += '\0';                    // a truth value, not an error
    cells_ += record(0x0205, body);  // BOOLERR
  }

  // Any record of the sheet, as it is (for records the helpers above do not write).
  void addRecord(std::uint16_t type, const std::string& body) { cells_ += record(type, body); }
  // Globals records put before the sheet list.
  void addGlobalsRecord(std::uint16_t type, const std::string& body) {
    globalsExtra_ += record(type, body);
  }

  static std::string le16(std::uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  }
  static std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

  // The Workbook stream.
  std::string stream() const {
    std::string globals = bof(0x0005);
    globals += record(0x0042, le16(1200));  // CODEPAGE: UTF-16 (texts below are ASCII)
    globals += record(0x0022, le16(0));     // DATEMODE: 1900
    std::string font = le16(200) + le16(0) + le16(0x7FFF) + le16(400) + le16(0) +
                       std::string(1, '\0') + std::string(1, '\0') + std::string(1, '\0') +
                       std::string(1, '\0') + std::string(1, '\x05') + std::string(1, '\0') +
                       "Arial";
    for (int i = 0; i < 5; ++i) globals += record(0x0031, font);  // FONT (index 4 is skipped)
    for (std::uint16_t format : {0, 14, 22}) {
      std::string xf = le16(0) + le16(format) + le16(0x0001) + std::string(14, '\0');
      globals += record(0x00E0, xf);  // XF
    }
    globals += globalsExtra_;
    const std::size_t boundSheetAt = globals.size();
    std::string sheetEntry = le32(0) + std::string(1, '\0') + std::string(1, '\0') +
                             std::string(1, static_cast<char>(name_.size())) +
                             std::string(1, '\0') + name_;
    globals += record(0x0085, sheetEntry);  // BOUNDSHEET8, offset patched below
    globals += sharedStrings();
    globals += record(0x000A, "");  // EOF

    std::string sheet = bof(0x0010);
    sheet += record(0x0200, le32(0) + le32(rows_) + le16(0) + le16(cols_) + le16(0));  // DIMENSIONS
    sheet += cells_;
    sheet += record(0x000A, "");

    const auto sheetOffset = static_cast<std::uint32_t>(globals.size());
    std::string out = globals + sheet;
    const std::string offset = le32(sheetOffset);
    out.replace(boundSheetAt + 4, 4, offset);
    return out;
  }

 private:
  static void put32(std::string& s, std::uint32_t v) { s += le32(v); }
  static std::string record(std::uint16_t type, const std::string& body) {
    return le16(type) + le16(static_cast<std::uint16_t>(body.size())) + body;
  }
  // SST, split into CONTINUE records at the format's record size; characters that go on in the
  // next record start with their option flags again (compressed).
  std::string sharedStrings() const {
    constexpr std::size_t kMaxBody = 8224;
    std::string out;
    std::string body = le32(static_cast<std::uint32_t>(strings_.size())) +
                       le32(static_cast<std::uint32_t>(strings_.size()));
    std::uint16_t type = 0x00FC;
    auto flush = [&] {
      out += record(type, body);
      body.clear();
      type = 0x003C;  // CONTINUE
    };
    for (const auto& text : strings_) {
      if (body.size() + 4 > kMaxBody) flush();  // the header and a first character stay together
      body += le16(static_cast<std::uint16_t>(text.size())) + '\0';
      for (std::size_t at = 0; at < text.size();) {
        if (body.size() == kMaxBody) {
          flush();
          body += '\0';
        }
        const std::size_t n = std::min(text.size() - at, kMaxBody - body.size());
        body += text.substr(at, n);
        at += n;
      }
    }
    flush();
    return out;
  }
  static std::string bof(std::uint16_t kind) {
    return record(0x0809,
                  le16(0x0600) + le16(kind) + le16(0x0DBB) + le16(0x07CC) + le32(0) + le32(0x06));
  }
  std::string cellHead(std::uint16_t row, std::uint16_t col, std::uint16_t xf) {
    rows_ = std::max<std::uint32_t>(rows_, row + 1u);
    cols_ = std::max<std::uint16_t>(cols_, static_cast<std::uint16_t>(col + 1));
    return le16(row) + le16(col) + le16(xf);
  }

  std::string name_;
  std::vector<std::string> strings_;
  std::string cells_;
  std::string globalsExtra_;
  std::uint32_t rows_ = 0;
  std::uint16_t cols_ = 0;
};

// A compound document with one stream `streamName` (512-byte sectors: the stream, then the
// directory, then the FAT sectors; streams up to about 6 MB).
inline std::string compoundFile(std::string stream,
                                const std::u16string& streamName = u"Workbook") {
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;
  if (stream.size() < 4096) stream.resize(4096, '\0');  // ordinary sectors, not the mini stream
  const std::uint32_t streamSize = static_cast<std::uint32_t>(stream.size());
  stream.resize((stream.size() + 511) / 512 * 512, '\0');
  const auto streamSectors = static_cast<std::uint32_t>(stream.size() / 512);
  std::uint32_t fatSectors = 1;
  while (streamSectors + 1 + fatSectors > 128 * fatSectors) ++fatSectors;
  const std::uint32_t dirSector = streamSectors, fatSector = streamSectors + 1;

  auto put16 = [](std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::string& s, std::size_t at, std::uint32_t v) {
    put16(s, at, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
  };

  std::string header(512, '\0');
  const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header.data(), signature, 8);
  put16(header, 24, 0x003E);
  put16(header, 26, 0x0003);
  put16(header, 28, 0xFFFE);
  put16(header, 30, 9);  // 512-byte sectors
  put16(header, 32, 6);  // 64-byte mini sectors
  put32(header, 44, fatSectors);
  put32(header, 48, dirSector);
  put32(header, 56, 4096);  // mini stream cutoff
  put32(header, 60, kEnd);  // no mini FAT
  put32(header, 68, kEnd);  // no DIFAT sectors
  put32(header, 76, fatSector);
  for (std::size_t at = 80; at < 512; at += 4) put32(header, at, kFree);
  for (std::uint32_t i = 0; i < fatSectors; ++i) put32(header, 76 + 4 * i, fatSector + i);

  std::string directory(512, '\0');
  auto entry = [&](int index, const std::u16string& name, std::uint8_t type, std::uint32_t child,
                   std::uint32_t start, std::uint32_t size) {
    const std::size_t base = static_cast<std::size_t>(index) * 128;
    for (std::size_t i = 0; i < name.size(); ++i) put16(directory, base + 2 * i, name[i]);
    put16(directory, base + 64, static_cast<std::uint16_t>((name.size() + 1) * 2));
    directory[base + 66] = static_cast<char>(type);
    directory[base + 67] = 1;  // black
    put32(directory, base + 68, kFree);
    put32(directory, base + 72, kFree);
    put32(directory, base + 76, child);
    put32(directory, base + 116, start);
    put32(directory, base + 120, size);
  };
  entry(0, u"Root Entry", 5, 1, kEnd, 0);
  entry(1, streamName, 2, kFree, 0, streamSize);
  for (int i = 2; i < 4; ++i) {
    const std::size_t base = static_cast<std::size_t>(i) * 128;
    put32(directory, base + 68, kFree);
    put32(directory, base + 72, kFree);
    put32(directory, base + 76, kFree);
  }

  std::string fat(512 * fatSectors, '\0');
  for (std::uint32_t i = 0; i < 128 * fatSectors; ++i) put32(fat, i * 4, kFree);
  for (std::uint32_t i = 0; i < streamSectors; ++i)
    put32(fat, i * 4, i + 1 == streamSectors ? kEnd : i + 1);
  put32(fat, dirSector * 4, kEnd);
  for (std::uint32_t i = 0; i < fatSectors; ++i) put32(fat, (fatSector + i) * 4, kFatSector);

  return header + stream + directory + fat;
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Writes `sheet` as an .xls: a compound document with its "Workbook" stream.
inline void writeXls(const std::filesystem::path& file, const XlsSheet& sheet) {
  writeBytes(file, compoundFile(sheet.stream()));
}

}  // namespace xls_fixture
