// The .dbf file layout: header, field descriptors and their engine descriptions.
//
// parseHeader validates everything the header says against itself and the file size before any
// allocation that depends on it, so a damaged or hostile file ends in EngineError(corruptTable)
// or (unsupportedFormat) naming the file, never in a crash or a huge allocation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/types.h"
#include "platform/file.h"

namespace dbengine::dbase {

enum class Flavor {
  dbase3,       // 0x03 / 0x83: .dbt with 0x1A-terminated memos
  dbase4,       // 0x03 with level-IV memos / 0x8B (and dBASE 5)
  dbase7,       // 0x04 / 0x8C: 48-byte descriptors, I + O @ types
  foxpro,       // 0xF5 / 0xFB / 0x43 ...: .fpt memos
  visualFoxpro  // 0x30 / 0x31 / 0x32: backlink, binary I T Y B
};

struct FieldInfo {
  std::string name;
  char type = 'C';
  int length = 0;
  int decimals = 0;
  int offset = 0;                 // within the record, after the deletion flag
  std::uint32_t nextAutoInc = 0;  // level 7 '+': next value; offset of the counter in the header
  std::uint32_t autoIncHeaderOffset = 0;
  bool hidden = false;  // Visual FoxPro _NullFlags
  FieldDesc desc;
};

struct Header {
  std::uint8_t version = 0x03;
  Flavor flavor = Flavor::dbase4;
  std::uint32_t recordCount = 0;
  std::uint16_t headerLength = 0;
  std::uint16_t recordLength = 0;
  bool productionIndex = false;  // .mdx / .cdx flag
  std::uint8_t ldid = 0;
  Date lastUpdate;
  std::vector<FieldInfo> fields;
  bool hasMemoFields() const;
};

constexpr std::uint8_t kRecordLive = 0x20;
constexpr std::uint8_t kRecordDeleted = 0x2A;
constexpr std::uint8_t kEndOfFile = 0x1A;
constexpr std::uint8_t kHeaderTerminator = 0x0D;

// Reads and validates the header. Throws EngineError(corruptTable) naming `fileName` for every
// inconsistency, EngineError(unsupportedFormat) for versions and field types it does not know.
Header parseHeader(platform::File& file, const std::string& fileName);

// Whether the type letter stores a memo block number (M, and B G for the dBASE family).
bool isMemoField(Flavor flavor, const FieldInfo& field);
// The engine's description of one field.
FieldDesc describeField(Flavor flavor, const FieldInfo& field);

// Today as the header's last-update bytes (YY since 1900, MM, DD).
std::array<unsigned char, 3> lastUpdateToday();

// Little-endian and big-endian helpers.
std::uint16_t readLe16(const unsigned char* p);
std::uint32_t readLe32(const unsigned char* p);
std::uint32_t readBe32(const unsigned char* p);
void writeLe16(unsigned char* p, std::uint16_t v);
void writeLe32(unsigned char* p, std::uint32_t v);
void writeBe32(unsigned char* p, std::uint32_t v);

}  // namespace dbengine::dbase
