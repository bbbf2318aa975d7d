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
// Level 4 (default) writes version 0x03 (0x8B with memos) using C N F L D M only, 64-bit integers
// as N(20,0), doubles as F with 15 significant digits, date-times as C(19) "YYYY-MM-DD HH:MM:SS";
// level 7 writes version 0x04 (0x8C) and may use I + O @ as well. Memo blocks and records go out
// in groups of about a megabyte; the headers are brought up to date after every group.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/types.h"
#include "platform/file.h"

namespace dbengine::dbase {

// A number field holds at most 20 characters, as dBASE IV makes them. A float field is let grow
// to 40 so that 15 significant digits of values of different magnitudes fit side by side
// (readers of the dbfread, GDAL and LibreOffice kind take any width).
constexpr int kMaxNumberWidth = 20;
constexpr int kMaxFloatWidth = 40;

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
  // Makes a character field longer in every record written so far (values padded with spaces)
  // and in those to come, for a layout that proves too narrow only after records were written.
  // Throws EngineError(invalidParameter) for a field that is not C or would not grow or would
  // pass 254, EngineError(ioError).
  void widenCharacterField(std::size_t field, int length);
  // Lays a field out anew in every record written so far and in those to come, for a layout
  // that the rows prove wrong only after records were written: a character field longer, a
  // number field (N or F) with room for more digits before or after the point, or any type
  // whose empty value is blank (C N F D L) for a field that no record holds a value in yet.
  // The records then hold what a table laid out so from the start would. Returns false, with
  // nothing changed, for any other change (a memo field, a shorter field, values of another
  // type, a record longer than the format allows). Throws EngineError(invalidParameter) for a
  // spec the level does not allow, EngineError(ioError).
  bool relayField(std::size_t field, const DbaseFieldSpec& spec);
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

// The kinds of value a column held, as bits of ColumnMaxima::kinds.
enum ValueKind : unsigned {
  kindText = 1,
  kindInteger = 2,
  kindDouble = 4,
  kindDecimal = 8,
  kindBoolean = 16,
  kindDate = 32,
  kindTime = 64,
  kindDateTime = 128,
  kindBytes = 256,
};

// What a survey of the rows found about one column, in the terms the planner needs.
struct ColumnMaxima {
  std::int64_t values = 0;  // non-null values seen
  unsigned kinds = 0;       // ValueKind bits
  int textBytes = 0;        // longest text (of any value) in the target code page
  int integerDigits = 0;    // most digits before the point
  int decimals = 0;         // most digits after the point (doubles: 15 significant digits)
  bool negative = false;
  bool subSecond = false;  // a time or date-time with milliseconds
  // The first record (1-based) after which the column's numbers no longer fit one number field
  // (kMaxNumberWidth, kMaxFloatWidth where doubles are among them), and that record's value.
  std::int64_t overflowRecord = 0;
  std::string overflowValue;

  // Characters a number field needs for every number seen.
  int numberWidth() const;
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
  // Goes up whenever a value changes what a layout planned from maxima() depends on: equal
  // revisions, equal plans.
  std::uint64_t revision() const { return revision_; }

 private:
  struct Codec;
  bool changesNothing(std::size_t column, const Value& v, const ColumnMaxima& m) const;
  void observeValue(std::size_t column, const Value& v, ColumnMaxima& m);
  std::int64_t rows_ = 0;
  std::uint64_t revision_ = 0;
  std::vector<FieldDesc> fields_;
  std::vector<ColumnMaxima> maxima_;
  std::vector<char> measuresText_;  // per column: its texts may go to a character field
  std::unique_ptr<Codec> codec_;
};

// Field specs for engine fields, names made to fit by fitFieldNames. A field keeps what its
// source declares: a dBASE field (native type "C(30)", "N(12,2)", "M", ...) stays as it is, a
// character field of a declared size becomes C(size) (a memo beyond 254), declared decimals,
// integers, dates, date-times and truth values their dBASE counterparts. Only what declares no
// extent is sized from the survey: a text column without a size (SQL text, a SQLite
// expression) by what its values are (text: C(longest, at least 1) or a memo beyond 254 bytes;
// integers: the narrowest N), unbounded decimals the N that holds them, floats an F keeping 15
// significant digits of every value. Values that do not fit are refused by append; numbers
// beyond any number field are found by numberOverflow first.
std::vector<DbaseFieldSpec> planFieldSpecs(const std::vector<FieldDesc>& fields,
                                           const std::vector<ColumnMaxima>& maxima, int level = 4);

// What planFieldSpecs takes from a survey of a field's rows: nothing (the source declares it
// all), only whether a time or date-time has milliseconds (it widens a C(8) to C(12), a C(19)
// to C(23)), or anything of its values.
enum class SurveyNeed { none, subSecond, all };
std::vector<SurveyNeed> surveyNeeds(const std::vector<FieldDesc>& fields, int level = 4);

// The engine's error for a column planned as a number field whose numbers no dBASE number field
// carries (1e300, or 1/3 beside 1e30), naming record, field and value; nullopt when they fit.
std::optional<std::string> numberOverflow(const DbaseFieldSpec& spec, const FieldDesc& field,
                                          const ColumnMaxima& maxima);

// Names that dBASE can hold: upper case, [A-Z0-9_], a letter first, at most `maxLength`
// characters, unique; a name that clashes after shortening gets a numbered suffix ("NAME_2").
std::vector<std::string> fitFieldNames(const std::vector<std::string>& names, int maxLength = 10);

}  // namespace dbengine::dbase
