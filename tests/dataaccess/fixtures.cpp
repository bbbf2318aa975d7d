/*
 * Builds the data the tests run on and resets the global state they touch. A table is laid out in
 * memory as a header, then written record by record from a callback, so its size is not limited by
 * memory; the overload taking a list feeds that same writer. A test first creates its folder and
 * table, then starts the session on the alias it got back. The session and the two hooks are
 * process-wide, so teardown has to reset them before the next test.
 */
#include "fixtures.h"

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "dataaccess/dataaccess.h"
#include "widgets/message_box.h"

namespace kestrel_test {

namespace {

// Low byte first, written over existing bytes, so the string must already reach past at + 1. A
// header length of 97 becomes 0x61, 0x00.
void putU16(std::string& out, std::size_t at, unsigned v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Low byte first again: 1,000,000 is stored as 40 42 0F 00 in hex.
void putU32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Cuts the value to the field width before padding, which also keeps the pad length from going
// below zero. "7" in a numeric field of 5 becomes four spaces and the digit.
std::string fieldText(const DbfField& f, const std::string& value) {
  std::string text = value.substr(0, static_cast<std::size_t>(f.length));
  const std::string pad(static_cast<std::size_t>(f.length) - text.size(), ' ');
  // Numbers stand right-aligned, everything else left-aligned.
  return f.type == 'N' ? pad + text : text + pad;
}

}  // namespace

void writeDbf(const std::filesystem::path& path, const std::vector<DbfField>& fields,
              std::int64_t count, const std::function<DbfRecord(std::int64_t)>& record) {
  // A 32-byte file header, 32 bytes for each field and one end byte: two fields give 97.
  const std::size_t headerLength = 32 + 32 * fields.size() + 1;
  // Starts at 1 for the deletion flag ahead of the fields, so widths 5 and 20 give 26.
  std::size_t recordLength = 1;
  for (const auto& f : fields) recordLength += static_cast<std::size_t>(f.length);

  std::string header(headerLength, '\0');
  header[0] = 0x03;
  header[1] = 124;  // 2024-01-15
  header[2] = 1;
  header[3] = 15;
  putU32(header, 4, static_cast<std::uint32_t>(count));
  putU16(header, 8, static_cast<unsigned>(headerLength));
  putU16(header, 10, static_cast<unsigned>(recordLength));
  header[29] = 0x57;  // ANSI 1252
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t at = 32 + 32 * i;
    const DbfField& f = fields[i];
    // Stops at 10 characters, so the zero-filled eleventh byte still ends the name.
    for (std::size_t c = 0; c < f.name.size() && c < 10; ++c) header[at + c] = f.name[c];
    header[at + 11] = f.type;
    header[at + 16] = static_cast<char>(f.length);
    header[at + 17] = static_cast<char>(f.decimals);
  }
  // Marks the end of the field descriptions.
  header[headerLength - 1] = 0x0D;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << header;
  std::string line;
  for (std::int64_t r = 0; r < count; ++r) {
    const DbfRecord values = record(r);
    // A space in the first byte means the record is not deleted.
    line.assign(1, ' ');
    // A record with fewer values than fields gets blanks for the rest; surplus values are ignored.
    for (std::size_t i = 0; i < fields.size(); ++i)
      line += fieldText(fields[i], i < values.size() ? values[i] : std::string());
    out << line;
  }
  out << '\x1A';
}

void writeDbf(const std::filesystem::path& path, const std::vector<DbfField>& fields,
              const std::vector<DbfRecord>& records) {
  writeDbf(path, fields, static_cast<std::int64_t>(records.size()),
           [&](std::int64_t r) { return records[static_cast<std::size_t>(r)]; });
}

void makeSqlite(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, so it is closed here too; closing
    // null does nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + path.string());
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before the buffer is freed, and the throw waits until the database is closed, so a
  // failing statement leaks neither.
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sqlite: " + message);
}

void DataAccessTest::SetUp() {
  // A fatal failure here keeps the test body from running without a folder.
  ASSERT_TRUE(tmp_.isValid());
}

void DataAccessTest::TearDown() {
  dataaccess::setLoginHandler({});
  widgets::setMessageHook({});
  dbengine::Session::instance().stop();
}

void DataAccessTest::startSession(std::vector<dbengine::Alias> aliases) {
  dbengine::Configuration config;
  config.aliases = std::move(aliases);
  dbengine::Session::instance().start(std::move(config));
}

// Only writes the files and describes them; the caller still has to start the session with the
// alias. An empty name list gives a valid table with no records.
dbengine::Alias DataAccessTest::peopleFolder(const std::string& aliasName,
                                             const std::vector<std::string>& names,
                                             const std::string& sub) {
  const auto dir = folder() / sub;
  std::filesystem::create_directories(dir);
  std::vector<DbfRecord> records;
  for (std::size_t i = 0; i < names.size(); ++i)
    records.push_back({std::to_string(i + 1), names[i]});
  writeDbf(dir / "people.dbf", {{"ID", 'N', 5}, {"NAME", 'C', 20}}, records);
  return dbengine::Alias{aliasName, "DBASE", {{"PATH", dir.string()}}};
}

}  // namespace kestrel_test
