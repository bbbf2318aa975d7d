// The value that travels through late-bound automation calls.
//
// A Variant is empty, a 32-bit integer, a double, an automation boolean (true stored as -1,
// false as 0), a UTF-8 string, a reference to an automation object, or a string held by the
// caller and passed by reference. Accessors are strict: asking for a kind the value does not
// hold throws std::logic_error, so a caller never reads a value it did not check.
//
//   Variant name = Variant::byRef(chosenName);   // the caller keeps chosenName alive
//   callMethod(workbook, "SaveAs", {name, Variant(-4143), Variant(""), ...});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace automation {

class Dispatch;

enum class VariantKind { empty, integer, real, boolean, string, object, stringRef };

// Short name of a kind for traces and messages ("empty", "int", "double", "bool", "string",
// "object", "string&").
std::string_view kindName(VariantKind kind);

class Variant {
 public:
  Variant() = default;
  Variant(std::int32_t value) : value_(value) {}
  Variant(double value) : value_(value) {}
  Variant(std::string value) : value_(std::move(value)) {}
  Variant(const char* value) : value_(std::string(value)) {}
  Variant(std::shared_ptr<Dispatch> object) : value_(std::move(object)) {}
  // Truth values go through Variant::boolean, never through the integer constructor.
  Variant(bool) = delete;

  static Variant boolean(bool value) { return Variant(BoolTag{}, value ? -1 : 0); }
  // The caller's string must outlive every copy of the returned Variant.
  static Variant byRef(std::string& text) { return Variant(&text); }

  VariantKind kind() const noexcept;
  bool isEmpty() const noexcept { return kind() == VariantKind::empty; }
  bool isInteger() const noexcept { return kind() == VariantKind::integer; }
  bool isReal() const noexcept { return kind() == VariantKind::real; }
  bool isBoolean() const noexcept { return kind() == VariantKind::boolean; }
  bool isObject() const noexcept { return kind() == VariantKind::object; }
  // A string held by value or by reference.
  bool isText() const noexcept {
    return kind() == VariantKind::string || kind() == VariantKind::stringRef;
  }

  std::int32_t asInteger() const;
  double asReal() const;
  bool asBoolean() const;
  // The automation boolean as stored: -1 or 0.
  std::int16_t booleanRaw() const;
  // The text of a string or of a by-reference string.
  const std::string& asText() const;
  std::string* asTextRef() const;
  const std::shared_ptr<Dispatch>& asObject() const;

  // A readable rendering for traces: ints and doubles as numbers, booleans as "true"/"false",
  // strings quoted, objects as "<object>", empty as "<empty>".
  std::string describe() const;

 private:
  struct BoolTag {};
  struct Bool {
    std::int16_t raw;
  };
  Variant(BoolTag, std::int16_t raw) : value_(Bool{raw}) {}
  explicit Variant(std::string* ref) : value_(ref) {}

  std::variant<std::monostate, std::int32_t, double, Bool, std::string, std::shared_ptr<Dispatch>,
               std::string*>
      value_;
};

}  // namespace automation
