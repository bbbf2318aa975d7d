/*
 * Turns the leading bytes of a .dbf file into a Header and maps its type letters to engine field
 * types. parseHeader drives the rest: the version byte picks a Flavor, the flavor picks the
 * descriptor layout, and each descriptor is decoded, checked and described before it joins the
 * field list. The type helpers take the flavor because one letter can mean different storage in
 * different families. The byte helpers work by explicit shifts, so their results do not depend on
 * the machine's byte order.
 */
#include "dbengine/dbase/dbf_format.h"

#include <algorithm>
#include <chrono>

#include "dbengine/status.h"

namespace dbengine::dbase {

namespace {

constexpr std::size_t kFixedHeader = 32;
constexpr std::size_t kLevel7Descriptors = 68;
constexpr int kMaxFields = 1024;

[[noreturn]] void corrupt(const std::string& fileName, const std::string& detail) {
  throw EngineError::fromStatus(status::corruptTable, {fileName + ": " + detail});
}

[[noreturn]] void unsupported(const std::string& fileName, const std::string& detail) {
  throw EngineError::fromStatus(status::unsupportedFormat, {fileName + ": " + detail});
}

std::string hexByte(unsigned v) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[(v >> 4) & 15] + digits[v & 15];
}

// The flavor rests on the version byte alone. A plain 0x03 is taken as dbase4, and only 0x83
// yields dbase3.
Flavor flavorOf(std::uint8_t version, const std::string& fileName) {
  switch (version) {
    case 0x03:
    case 0x05:
    case 0x8B:
    case 0xCB:
      return Flavor::dbase4;
    case 0x83:
      return Flavor::dbase3;
    case 0x04:
    case 0x8C:
      return Flavor::dbase7;
    case 0x30:
    case 0x31:
    case 0x32:
      return Flavor::visualFoxpro;
    case 0xF5:
    case 0xFB:
    case 0x43:
    case 0x63:
      return Flavor::foxpro;
    default:
      unsupported(fileName, "unknown dBASE version byte " + hexByte(version));
  }
}

bool isFox(Flavor f) {
  return f == Flavor::foxpro || f == Flavor::visualFoxpro;
}

// Takes a zero-based index and prints it one-based: index 2 with the name CITY gives "field 3
// (CITY)".
std::string fieldLabel(int index, const std::string& name) {
  return "field " + std::to_string(index + 1) + (name.empty() ? "" : " (" + name + ")");
}

// The fixed length a type letter demands, 0 when the length is free.
int fixedLength(Flavor flavor, char type) {
  switch (type) {
    case 'D':
      return 8;
    case 'L':
      return 1;
    case '+':
      return 4;
    case 'I':
      return 4;
    case 'O':
    case '@':
    case 'T':
    case 'Y':
      return 8;
    // B is an 8-byte binary number only in Visual FoxPro. Elsewhere it holds a memo block number,
    // whose width checkFieldShape tests separately.
    case 'B':
      return flavor == Flavor::visualFoxpro ? 8 : 0;
    default:
      return 0;
  }
}

// Expects the length after parseHeader has merged the high byte of long C fields; before that, a C
// field of 256 bytes would still show length 0 and be refused.
void checkFieldShape(Flavor flavor, const FieldInfo& f, int index, const std::string& fileName) {
  const std::string label = fieldLabel(index, f.name);
  if (f.length <= 0) corrupt(fileName, label + " has length 0");
  if (const int fixed = fixedLength(flavor, f.type); fixed && f.length != fixed)
    corrupt(fileName, label + " of type " + std::string(1, f.type) + " has length " +
                          std::to_string(f.length) + " instead of " + std::to_string(fixed));
  // A block number is stored in 10 bytes or in 4; other widths are refused here.
  if (isMemoField(flavor, f) && f.length != 10 && f.length != 4)
    corrupt(fileName, label + " is a memo field of length " + std::to_string(f.length));
  // The decimal point takes a character of the width too, so N(5,4) passes and N(5,5) is refused.
  // Zero decimals are exempt, which lets N(1) through.
  if ((f.type == 'N' || f.type == 'F') && f.decimals > 0 && f.decimals >= f.length)
    corrupt(fileName, label + " has " + std::to_string(f.decimals) + " decimals in a width of " +
                          std::to_string(f.length));
}

// Only character and numeric letters carry their width, as in C(20), N(8) or N(8,2); the others
// stand bare.
std::string nativeTypeText(const FieldInfo& f) {
  const std::string letter(1, f.type);
  switch (f.type) {
    case 'C':
    case 'V':
      return letter + "(" + std::to_string(f.length) + ")";
    case 'N':
    case 'F':
      return letter + "(" + std::to_string(f.length) +
             (f.decimals ? "," + std::to_string(f.decimals) : std::string()) + ")";
    default:
      return letter;
  }
}

}  // namespace

std::uint16_t readLe16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t readLe32(const unsigned char* p) {
  // Each byte is widened before it is shifted: as a plain int, a top byte of 0x80 or more shifted
  // by 24 would not fit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint32_t readBe32(const unsigned char* p) {
  return std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
         std::uint32_t{p[0]} << 24;
}
void writeLe16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void writeLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void writeBe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[3 - i] = static_cast<unsigned char>(v >> (8 * i));
}

// The date is the current day in UTC. The year is kept as one byte counted from 1900, so 2025 is
// stored as 125; parseHeader adds the 1900 back.
std::array<unsigned char, 3> lastUpdateToday() {
  const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{now};
  return {static_cast<unsigned char>(static_cast<int>(ymd.year()) - 1900),
          static_cast<unsigned char>(static_cast<unsigned>(ymd.month())),
          static_cast<unsigned char>(static_cast<unsigned>(ymd.day()))};
}

bool Header::hasMemoFields() const {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const FieldInfo& f) { return isMemoField(flavor, f); });
}

// Depends on both letter and flavor: M and G count in every flavor, P and W only in the two FoxPro
// ones, and B in all but Visual FoxPro. describeField and checkFieldShape must agree with this
// choice.
bool isMemoField(Flavor flavor, const FieldInfo& field) {
  switch (field.type) {
    case 'M':
    case 'G':
      return true;
    case 'P':
    case 'W':
      return isFox(flavor);
    case 'B':
      return flavor != Flavor::visualFoxpro;
    default:
      return false;
  }
}

FieldDesc describeField(Flavor flavor, const FieldInfo& f) {
  FieldDesc d;
  d.name = f.name;
  d.nativeType = nativeTypeText(f);
  switch (f.type) {
    case 'C':
    case 'V':
      d.type = FieldType::ftString;
      d.size = f.length;
      break;
    case 'F':
      // Floating by definition, whatever its width: read as a double, shown with 15 digits.
      d.type = FieldType::ftFloat;
      d.precision = f.decimals;
      break;
    case 'N':
      if (f.decimals == 0) {
        // The width decides which integer type holds every value: nine digits reach 999,999,999,
        // which fits 32 bits, and eighteen digits fit 64 bits. Wider fields go to BCD so that no
        // digit is lost.
        d.type = f.length <= 9    ? FieldType::ftInteger
                 : f.length <= 18 ? FieldType::ftLargeint
                                  : FieldType::ftBCD;
        // The width is the stored character count, so only the BCD description passes it on; the
        // integer types have a size of their own.
        if (d.type == FieldType::ftBCD) d.size = f.length;
      } else if (f.length <= 16) {
        d.type = FieldType::ftFloat;
        d.precision = f.decimals;
      } else {
        d.type = FieldType::ftBCD;
        d.size = f.length;
        d.precision = f.decimals;
      }
      break;
    case 'L':
      d.type = FieldType::ftBoolean;
      break;
    case 'D':
      d.type = FieldType::ftDate;
      break;
    case 'I':
      d.type = FieldType::ftInteger;
      break;
    case '+':
      d.type = FieldType::ftAutoInc;
      break;
    case 'O':
      d.type = FieldType::ftFloat;
      break;
    case '@':
    case 'T':
      d.type = FieldType::ftDateTime;
      break;
    case 'Y':
      d.type = FieldType::ftCurrency;
      break;
    case 'M':
      d.type = FieldType::ftMemo;
      break;
    case 'B':
      d.type = flavor == Flavor::visualFoxpro ? FieldType::ftFloat : FieldType::ftBlob;
      break;
    case 'G':
    case 'P':
    case 'W':
      // Outside FoxPro, P and W are no memo letters, so their content is handed over as raw bytes
      // of the field's length.
      d.type = isMemoField(flavor, f) ? FieldType::ftBlob : FieldType::ftBytes;
      if (d.type == FieldType::ftBytes) d.size = f.length;
      break;
    default:
      // A letter not listed above does not stop the table from opening; its field is shown as raw
      // bytes.
      d.type = FieldType::ftBytes;
      d.size = f.length;
      break;
  }
  return d;
}

namespace {

// Field names compare without regard to case, as the engine and SQL look them up.
bool sameFieldName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter too: toupper is undefined for negative char values, which accented letters can
  // produce.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// Finds the one-based number by pointer distance, so `field` must be an element of this very
// vector and not a copy.
int fieldNumber(const std::vector<FieldInfo>& fields, const FieldInfo& field) {
  return static_cast<int>(&field - fields.data()) + 1;
}

}  // namespace

Header parseHeader(platform::File& file, const std::string& fileName) {
  const std::uint64_t fileSize = file.size();
  // The shortest file considered has the 32 fixed bytes and one more for the terminator.
  if (fileSize < kFixedHeader + 1) corrupt(fileName, "the file is too short for a dBASE header");
  unsigned char fixed[kFixedHeader];
  file.readExact(0, fixed, kFixedHeader);

  Header h;
  h.version = fixed[0];
  h.flavor = flavorOf(h.version, fileName);
  h.lastUpdate = Date{1900 + fixed[1], fixed[2], fixed[3]};
  h.recordCount = readLe32(fixed + 4);
  h.headerLength = readLe16(fixed + 8);
  h.recordLength = readLe16(fixed + 10);
  h.productionIndex = fixed[28] & 0x01;
  h.ldid = fixed[29];
  if (fixed[15] != 0) unsupported(fileName, "the table is encrypted");

  const bool level7 = h.flavor == Flavor::dbase7;
  const std::size_t start = level7 ? kLevel7Descriptors : kFixedHeader;
  const std::size_t descriptorSize = level7 ? 48 : 32;
  if (h.headerLength < start + 1)
    corrupt(fileName, "the header length " + std::to_string(h.headerLength) + " is too small");
  // Checked before the buffer is sized. The length is a 16-bit value, so the buffer stays below 64
  // KB in any case.
  if (h.headerLength > fileSize)
    corrupt(fileName, "the header length " + std::to_string(h.headerLength) +
                          " lies past the end of the file (" + std::to_string(fileSize) +
                          " bytes)");

  // The header is read again from byte 0, so positions in `bytes` equal positions in the file.
  std::string bytes(h.headerLength, '\0');
  file.readExact(0, bytes.data(), bytes.size());
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());

  std::size_t pos = start;
  int offset = 0;
  for (;;) {
    if (pos >= h.headerLength)
      corrupt(fileName, "the field list has no terminator (0x0D) within the header");
    // The terminator is looked for before asking whether a whole descriptor fits, because it may
    // be the header's last byte.
    if (raw[pos] == kHeaderTerminator) break;
    if (pos + descriptorSize > h.headerLength)
      corrupt(fileName, "a field descriptor runs past the header length");
    if (h.fields.size() >= kMaxFields)
      corrupt(fileName, "the header describes more than " + std::to_string(kMaxFields) + " fields");
    const unsigned char* d = raw + pos;
    FieldInfo f;
    const std::size_t nameLength = level7 ? 32 : 11;
    // A name that fills its whole area has no closing zero; the search then ends at the area's
    // limit.
    const auto* nameEnd = std::find(d, d + nameLength, 0);
    f.name.assign(reinterpret_cast<const char*>(d), nameEnd - d);
    while (!f.name.empty() && f.name.back() == ' ') f.name.pop_back();
    if (level7) {
      f.type = static_cast<char>(d[32]);
      f.length = d[33];
      f.decimals = d[34];
      f.nextAutoInc = readLe32(d + 40);
      // Since `pos` counts from the start of the file, this is the file offset of the counter
      // itself.
      f.autoIncHeaderOffset = static_cast<std::uint32_t>(pos + 40);
    } else {
      f.type = static_cast<char>(d[11]);
      f.length = d[16];
      f.decimals = d[17];
    }
    const int index = static_cast<int>(h.fields.size());
    if (f.name.empty()) corrupt(fileName, fieldLabel(index, f.name) + " has no name");
    if (f.type == 'C' && f.decimals) {  // Clipper and FoxPro keep a high length byte there
      // A length byte of 44 with a decimals byte of 1 means 44 + 256 = 300 characters. Clearing
      // the decimals keeps them from being taken for digits after a point.
      f.length += f.decimals * 256;
      f.decimals = 0;
    }
    checkFieldShape(h.flavor, f, index, fileName);
    f.hidden = f.type == '0';
    // Offsets leave out the deletion flag, so the first field is at 0. With at most 1024 fields of
    // at most 65535 bytes each, the sum stays well within an int.
    f.offset = offset;
    offset += f.length;
    f.desc = describeField(h.flavor, f);
    // Hidden fields take no part in the duplicate check, neither as the new field nor as the
    // earlier one.
    if (!f.hidden) {
      for (const FieldInfo& earlier : h.fields)
        if (!earlier.hidden && sameFieldName(earlier.name, f.name))
          throw EngineError::fromStatus(
              status::corruptTable,
              {fileName + ": " + fieldLabel(index, f.name) + " has the same name as field " +
               std::to_string(fieldNumber(h.fields, earlier)) + " (" + earlier.name +
               "); rename one of them in the program that wrote the table"});
    }
    h.fields.push_back(std::move(f));
    pos += descriptorSize;
  }
  if (h.fields.empty()) corrupt(fileName, "the header describes no fields");
  // The extra byte is the deletion flag: fields of 20 and 8 bytes need a record length of 29.
  if (offset + 1 != h.recordLength)
    corrupt(fileName, "the record length " + std::to_string(h.recordLength) +
                          " does not match the fields (" + std::to_string(offset + 1) + " bytes)");
  // Widened to 64 bits before multiplying, since a 32-bit count times the record length can exceed
  // 32 bits and would wrap to a small, passing value. Only a shortfall is refused; bytes after the
  // last record, such as the end marker, are allowed.
  const std::uint64_t needed =
      std::uint64_t{h.headerLength} + std::uint64_t{h.recordCount} * h.recordLength;
  if (needed > fileSize)
    corrupt(fileName, "the header claims " + std::to_string(h.recordCount) +
                          " records, more than the file holds");
  return h;
}

}  // namespace dbengine::dbase
