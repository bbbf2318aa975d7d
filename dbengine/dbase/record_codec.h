// Converts between the bytes of one .dbf record and a Row of engine values.
//
// Decoding is checked: a value that the field's type cannot hold as stored ends in
// EngineError(corruptTable) naming the table, field and record. Encoding never cuts or rounds: a
// value that does not fit ends in EngineError(valueNotStorable) or (codePageMismatch) naming the
// field and record, before any byte is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/dbf_format.h"
#include "dbengine/dbase/memo.h"
#include "dbengine/status.h"
#include "dbengine/types.h"

namespace dbengine::dbase {

class RecordCodec {
 public:
  // `memo` may be null when the table has no memo fields.
  RecordCodec(const Header& header, const TextCodec& text, MemoFile* memo, std::string tableName);

  // Field descriptions of the visible fields, names converted to UTF-8.
  const std::vector<FieldDesc>& fields() const { return fields_; }
  // Indices into Header::fields of the visible fields.
  const std::vector<int>& visible() const { return visible_; }

  // `recordNumber` is 1-based and used in messages only.
  void decode(const unsigned char* record, std::int64_t recordNumber, Row& row) const;
  // As decode, with the same values and errors, but cheaper for runs of records: common text,
  // number and date fields are read by hand into the values already in `row`, reusing their
  // memory; anything unusual goes through decode's own field reader.
  void decodeReusing(const unsigned char* record, std::int64_t recordNumber, Row& row) const;
  // Fills `record` (recordLength bytes, live flag). Memo values are appended to the memo file
  // after every value has been checked.
  void encode(const Row& row, std::int64_t recordNumber, unsigned char* record) const;

 private:
  [[noreturn]] void fail(Status code, const FieldInfo& f, std::int64_t recordNumber,
                         const std::string& detail) const;
  Value decodeField(const FieldInfo& f, const unsigned char* p, std::int64_t recordNumber) const;
  // Stores the field's value into `slot` by hand; false (slot untouched) when decodeField must
  // decide.
  bool decodeFieldFast(const FieldInfo& f, const unsigned char* p, Value& slot) const;
  // What a memo field's value puts into the memo file: the value's own text where it has one
  // (never copied, however long), converted to the code page piece by piece as it is written.
  struct MemoPayload {
    const FieldInfo* field = nullptr;
    const std::string* source = nullptr;  // the row's text; null: `owned`
    std::string owned;                    // the text of a value that is no text
    bool convert = false;                 // from UTF-8 to the table's code page
    std::uint64_t size = 0;               // in the memo file
    std::string_view text() const { return source ? std::string_view(*source) : owned; }
  };
  // Writes a field other than a memo in place; for a memo field with a value, fills `memo`.
  void encodeField(const FieldInfo& f, const Value& v, std::int64_t recordNumber, unsigned char* p,
                   MemoPayload& memo) const;

  const Header& header_;
  const TextCodec& text_;
  MemoFile* memo_;
  std::string tableName_;
  std::vector<FieldDesc> fields_;
  std::vector<int> visible_;
  // encode's list of the memos a record holds, kept to spare an allocation a record; a codec
  // encodes for one writer at a time.
  mutable std::vector<MemoPayload> memos_;
};

}  // namespace dbengine::dbase
