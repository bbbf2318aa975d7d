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
  // Returns the payload for memo fields (empty optional: no memo), writes other fields in place.
  void encodeField(const FieldInfo& f, const Value& v, std::int64_t recordNumber, unsigned char* p,
                   std::string* memoPayload, bool* memoNull) const;

  const Header& header_;
  const TextCodec& text_;
  MemoFile* memo_;
  std::string tableName_;
  std::vector<FieldDesc> fields_;
  std::vector<int> visible_;
};

}  // namespace dbengine::dbase
