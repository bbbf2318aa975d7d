// A .dbf table opened as an engine cursor.
//
// Opening reads and checks the header (and the memo file's header), takes the table's lock and
// nothing more; the deletion flags are scanned once, on the first call that needs positions.
// Positions count live records in physical order; memory grows with deleted records only.
//
//   DbaseOpenOptions options;
//   options.exclusive = true;                  // refused while anybody else has it open
//   auto table = DbaseTable::open(folder / "customer.dbf", options);
//   Row row;
//   for (std::int64_t i = 0; i < table->recordCount(); ++i) table->readRecord(i, row);
//
// Writes keep the header honest: a record (and the end marker) is written before the header's
// record count grows, so an interrupted write never leaves a count that claims missing records.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dbengine/cursor.h"
#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/dbf_format.h"
#include "dbengine/dbase/memo.h"
#include "platform/file.h"

namespace dbengine::dbase {

class RecordCodec;

struct DbaseOpenOptions {
  // Exclusive: a write lock on the whole file; shared: a read lock. Either is refused with
  // tableInUse while the other kind is held elsewhere. A shared open of a table that this very
  // process holds exclusively is admitted for reading only (queries over the open table).
  bool exclusive = true;
  std::optional<int> codePageOverride;         // wins over the sidecar and the language-driver byte
  int defaultCodePage = 1252;                  // for tables that name no code page at all
  platform::FileSystem* fileSystem = nullptr;  // the real file system when null
};

class DbaseTable : public TableCursor {
 public:
  // Opens the table at `path` with its memo (.dbt / .fpt) and `.cpg` sidecar, found beside it
  // without regard to case. Throws EngineError: noSuchTable, fileOpenFailed, tableInUse,
  // corruptTable, corruptMemo, unsupportedFormat.
  static std::unique_ptr<DbaseTable> open(const std::filesystem::path& path,
                                          const DbaseOpenOptions& options = {});
  // Opens files already at hand (in-memory files for fuzzing). `memo` may be null.
  static std::unique_ptr<DbaseTable> open(std::unique_ptr<platform::File> dbf,
                                          std::unique_ptr<platform::File> memo,
                                          std::string tableName,
                                          const DbaseOpenOptions& options = {},
                                          std::optional<int> sidecarCodePage = std::nullopt);
  ~DbaseTable() override;

  const std::vector<FieldDesc>& fields() const override;
  const std::string& tableName() const override { return tableName_; }
  std::int64_t recordCount() override;
  void readRecord(std::int64_t position, Row& row) override;
  // Checks once per call, then walks the physical records from `first`'s on, skipping deleted
  // ones, and decodes each into the row already there. Fills the rows before a position past the
  // end or an unreadable record, then throws as readRecord does for it.
  void readRecords(std::int64_t first, std::span<Row> rows) override;
  std::vector<int> keyFields() const override { return {}; }
  bool isReadOnly() const override;
  // A dBASE table reads through its own file handles and buffers; it is read apart from any
  // cursor but one on the same file.
  bool readableAlongside(const TableCursor& other) const override;
  bool emptyTextIsNull() const override { return true; }

  void appendRecord(const Row& row) override;
  // Appends a group with one write of the records and one header update, after the group's memo
  // blocks in writes of about a megabyte and one update of the memo header; tables with level 7
  // autoincrement fields append record by record.
  void writeRecords(std::span<const Row> rows, const std::vector<bool>* assigned,
                    std::size_t& stored) override;
  void updateRecord(std::int64_t position, const Row& row) override;
  void deleteRecord(std::int64_t position) override;
  UpsertResult upsertRecord(const Row& row) override;
  void flush() override;

  // What the table says about itself, for showing and overriding.
  const Header& header() const { return header_; }
  int codePage() const { return codec_->codePage(); }

 private:
  class WriteScope;
  DbaseTable(std::unique_ptr<platform::File> dbf, std::unique_ptr<MemoFile> memo,
             std::string tableName, Header header, int codePage, bool exclusive);

  void settleCompanion();
  void ensureScanned();
  std::uint32_t physicalOf(std::int64_t position);
  void checkPosition(std::int64_t position);
  const unsigned char* recordBytes(std::uint32_t physical);
  void invalidateBuffer() { bufferCount_ = 0; }
  void writeRecordAt(std::uint32_t physical, const unsigned char* record);
  // Writes `added` encoded records (followed by the end marker) after the last record, then the
  // header's count and date; on a write failure the file is put back as it was. Throws
  // platform::FileError.
  void appendEncoded(const unsigned char* records, std::uint32_t added);
  void refreshRecordCount();
  template <typename F>
  auto guarded(F&& body) -> decltype(body());

  std::unique_ptr<platform::File> file_;
  std::unique_ptr<MemoFile> memo_;
  std::string tableName_;
  Header header_;
  std::unique_ptr<TextCodec> codec_;
  std::unique_ptr<RecordCodec> recordCodec_;
  bool exclusive_;
  bool companion_ = false;  // admitted beside this process's own exclusive open; reads only
  std::string identity_;    // set while registered as an exclusive holder or a companion
  std::uint64_t settledGeneration_ = 0;  // holdings generation last seen still held
  bool scanned_ = false;
  std::vector<std::uint32_t> deleted_;  // physical indices of deleted records, ascending
  std::vector<unsigned char> buffer_;   // a window of consecutive records
  std::uint32_t bufferFirst_ = 0;
  std::uint32_t bufferCount_ = 0;
  std::vector<unsigned char> scratch_;  // one encoded record and its end marker
  std::vector<unsigned char> group_;    // writeRecords' encoded records and end marker
};

}  // namespace dbengine::dbase
