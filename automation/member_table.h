// A Dispatch built from a fixed table of members, plus the argument checks that every member of
// the spreadsheet application runs before it acts.
//
//   constexpr MemberSpec kMembers[] = {{"Select", kMethod}, {"ShrinkToFit", kGet | kPut}};
//   class Range : public TableDispatch { Range() : TableDispatch(kMembers) {} ... };
//
// invoke() rejects a kind the member does not offer with failure::memberNotFound ("Member not
// found"); a method-or-get call is accepted by a member that offers either.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automation/dispatch.h"

namespace automation {

constexpr unsigned kMethod = 1, kGet = 2, kPut = 4;

struct MemberSpec {
  std::string_view name;
  unsigned kinds;  // kMethod | kGet | kPut
};

class TableDispatch : public Dispatch {
 public:
  MemberId findMember(std::string_view name) override;
  Variant invoke(MemberId member, InvokeKind kind, const std::vector<Variant>& args,
                 unsigned localeId) final;

 protected:
  explicit TableDispatch(std::span<const MemberSpec> members) : members_(members) {}
  // Runs after the member and its kind were accepted; `member` indexes the table.
  virtual Variant call(MemberId member, InvokeKind kind, const std::vector<Variant>& args) = 0;
  // Throws when the object may no longer be used (its application has quit).
  virtual void checkUsable() const {}
  std::string_view memberName(MemberId member) const { return members_[member].name; }

 private:
  std::span<const MemberSpec> members_;
};

// Checks the arguments of one call; every failed check throws
// AutomationError::application(description), the description given at construction.
class ArgumentCheck {
 public:
  ArgumentCheck(const std::vector<Variant>& args, std::string description)
      : args_(args), description_(std::move(description)) {}

  // Between `least` and `most` arguments.
  const ArgumentCheck& count(std::size_t least, std::size_t most) const;
  // Whether argument `i` was given (present and not empty).
  bool given(std::size_t i) const { return i < args_.size() && !args_[i].isEmpty(); }
  const std::string& text(std::size_t i) const;
  // A text that must not be empty.
  const std::string& name(std::size_t i) const;
  std::int32_t integer(std::size_t i) const;
  std::int32_t integerOf(std::size_t i, std::initializer_list<std::int32_t> allowed) const;
  bool boolean(std::size_t i) const;
  // An optional argument: absent or empty gives `fallback`; otherwise as integerOf/boolean.
  std::int32_t integerOr(std::size_t i, std::int32_t fallback,
                         std::initializer_list<std::int32_t> allowed) const;
  bool booleanOr(std::size_t i, bool fallback) const;
  // An optional text that, when given, must be empty.
  void emptyTextOrAbsent(std::size_t i) const;
  [[noreturn]] void fail() const;

 private:
  const std::vector<Variant>& args_;
  std::string description_;
};

}  // namespace automation
