// Writing a new dBASE table in one go: answer tables, "save as dBASE IV", exports.
//
// The table is written into temporary files in the target folder and renamed into place by
// commit(), so the table (and its .dbt memo and .cpg sidecar) is whole or absent; a writer
// destroyed without commit() removes its temporaries and leaves any earlier table untouched.
//
//   auto specs = planFieldSpecs(answer.fields(), survey.maxima(), {.level = 4});
//   auto writer = DbaseTableWriter::create(path, specs, {.level = 4, .codePage = 1252});
//   while (answer.next(row)) writer->append(row);   // throws; nothing is cut or rounded
//   writer->commit();
//
// Level 4 (default) writes version 0x03 (0x8B with memos) using C N L D M only, 64-bit integers
// as N(20,0), doubles as N with 15 significant digits, date-times as C(19) "YYYY-MM-DD HH:MM:SS";
// level 7 writes version 0x04 (0x8C) and may use I + O @ as well.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/types.h"
#include "platform/file.h"

namespace dbengine::dbase {

struct DbaseFieldSpec {
  std::string name;  // <= 10 characters at level 4, <= 31 at level 7; [A-Z0-9_], letter first
  char type = 'C';   // C N F L D M, and at level 7 also I + O @
  int length = 0;
  int decimals = 0;
  friend bool operator==(const DbaseFieldSpec&, const DbaseFieldSpec&) = default;
};

struct DbaseWriterOptions {
  int level = 4;        // 4 or 7
  int codePage = 1252;  // of the text in C and M fields; written as LDID byte and .cpg
  platform::FileSystem* fileSystem = nullptr;  // the real file system when null
};

class DbaseTableWriter {
 public:
  // Checks the specs (names, types, lengths) and opens the temporary files. Throws EngineError:
  // invalidFieldName, invalidParameter, unsupportedFormat, fileOpenFailed.
  static std::unique_ptr<DbaseTableWriter> create(const std::filesystem::path& path,
                                                  std::vector<DbaseFieldSpec> specs,
                                                  DbaseWriterOptions options = {});
  ~DbaseTableWriter();
  DbaseTableWriter(const DbaseTableWriter&) = delete;
  DbaseTableWriter& operator=(const DbaseTableWriter&) = delete;

  // Appends one record (values in field order). Throws EngineError(valueNotStorable,
  // codePageMismatch, fieldCountMismatch) naming the field and record; nothing of the record is
  // written then, and the writer stays usable.
  void append(const Row& row);
  // Finishes the files and renames them into place; throws EngineError(ioError).
  void commit();

  std::int64_t recordCount() const;
  // The fields as a reader of the finished table will see them.
  const std::vector<FieldDesc>& fields() const;

 private:
  struct State;
  explicit DbaseTableWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What a survey of the rows found about one column, in the terms the planner needs.
struct ColumnMaxima {
  std::int64_t values = 0;  // non-null values seen
  int textBytes = 0;        // longest text in the target code page
  int integerDigits = 0;    // most digits before the point
  int decimals = 0;         // most digits after the point (doubles: 15 significant digits)
  bool negative = false;
  bool subSecond = false;  // a time or date-time with milliseconds
};

// Collects ColumnMaxima over rows, converting values as the writer will.
class ColumnSurvey {
 public:
  // Throws EngineError(unsupportedFormat) for a code page iconv lacks.
  ColumnSurvey(std::vector<FieldDesc> fields, int codePage);
  ~ColumnSurvey();
  // Throws EngineError(codePageMismatch) for a text the code page cannot hold.
  void observe(const Row& row);
  const std::vector<ColumnMaxima>& maxima() const { return maxima_; }

 private:
  struct Codec;
  std::vector<FieldDesc> fields_;
  std::vector<ColumnMaxima> maxima_;
  std::unique_ptr<Codec> codec_;
};

// Field specs for engine fields: types from the field type, widths from what the survey saw
// (the field's own size when it saw nothing), names made to fit by fitFieldNames. A column
// whose numbers need more than 20 characters keeps width 20, and its wide values are then
// refused by append.
std::vector<DbaseFieldSpec> planFieldSpecs(const std::vector<FieldDesc>& fields,
                                           const std::vector<ColumnMaxima>& maxima, int level = 4);

// Names that dBASE can hold: upper case, [A-Z0-9_], a letter first, at most `maxLength`
// characters, unique; a name that clashes after shortening gets a numbered suffix ("NAME_2").
std::vector<std::string> fitFieldNames(const std::vector<std::string>& names, int maxLength = 10);

}  // namespace dbengine::dbase
