/*
 * Reads and renders the tagged value that Variant holds. Each typed accessor first compares the
 * held kind with the one asked for, and hands a mismatch to wrongKind, which throws with both
 * names. describe() picks its branch by kind and then goes through the same accessors, so its
 * reads pass the same checks.
 */
#include "automation/variant.h"

#include <cstdio>
#include <stdexcept>

namespace automation {

std::string_view kindName(VariantKind kind) {
  switch (kind) {
    case VariantKind::empty:
      return "empty";
    case VariantKind::integer:
      return "int";
    case VariantKind::real:
      return "double";
    case VariantKind::boolean:
      return "bool";
    case VariantKind::string:
      return "string";
    case VariantKind::object:
      return "object";
    case VariantKind::stringRef:
      return "string&";
  }
  return "?";
}

VariantKind Variant::kind() const noexcept {
  // The alternatives of value_ and the enumerators of VariantKind must stay in the same order:
  // Bool is alternative 3 and boolean is enumerator 3. Reordering one list alone would mislabel
  // values.
  return static_cast<VariantKind>(value_.index());
}

namespace {
[[noreturn]] void wrongKind(VariantKind wanted, VariantKind held) {
  throw std::logic_error("Variant holds " + std::string(kindName(held)) + ", not " +
                         std::string(kindName(wanted)));
}
}  // namespace

std::int32_t Variant::asInteger() const {
  if (!isInteger()) wrongKind(VariantKind::integer, kind());
  return std::get<std::int32_t>(value_);
}

double Variant::asReal() const {
  if (!isReal()) wrongKind(VariantKind::real, kind());
  return std::get<double>(value_);
}

bool Variant::asBoolean() const {
  return booleanRaw() != 0;
}

std::int16_t Variant::booleanRaw() const {
  if (!isBoolean()) wrongKind(VariantKind::boolean, kind());
  return std::get<Bool>(value_).raw;
}

const std::string& Variant::asText() const {
  // The pointer is followed on each call, so changes the caller made to its string since byRef
  // show up here.
  if (kind() == VariantKind::stringRef) return *std::get<std::string*>(value_);
  if (kind() != VariantKind::string) wrongKind(VariantKind::string, kind());
  return std::get<std::string>(value_);
}

std::string* Variant::asTextRef() const {
  if (kind() != VariantKind::stringRef) wrongKind(VariantKind::stringRef, kind());
  return std::get<std::string*>(value_);
}

const std::shared_ptr<Dispatch>& Variant::asObject() const {
  if (!isObject()) wrongKind(VariantKind::object, kind());
  return std::get<std::shared_ptr<Dispatch>>(value_);
}

std::string Variant::describe() const {
  switch (kind()) {
    case VariantKind::empty:
      return "<empty>";
    case VariantKind::integer:
      return std::to_string(asInteger());
    case VariantKind::real: {
      char buffer[32];
      // Seventeen significant digits let any double be read back exactly, so 0.1 is rendered as
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", asReal());
      return buffer;
    }
    case VariantKind::boolean:
      return asBoolean() ? "true" : "false";
    case VariantKind::string:
    case VariantKind::stringRef:
      return "\"" + asText() + "\"";
    case VariantKind::object:
      return "<object>";
  }
  return "?";
}

}  // namespace automation
