/*
 * Turns a member table into a dispatch object: findMember gives a name's table index as its id,
 * and invoke checks id, kind and state before handing over to the subclass's call(). ArgumentCheck
 * then lets a member test its arguments, with the same error for every mismatch.
 */
#include "automation/member_table.h"

#include <algorithm>

namespace automation {

MemberId TableDispatch::findMember(std::string_view name) {
  // The first matching row wins, and its position is the id, so reordering a table changes the
  // ids.
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (sameName(members_[i].name, name)) return static_cast<MemberId>(i);
  throw AutomationError::unknownMember(name);
}

Variant TableDispatch::invoke(MemberId member, InvokeKind kind, const std::vector<Variant>& args,
                              unsigned /*localeId*/) {
  if (member < 0 || static_cast<std::size_t>(member) >= members_.size())
    throw AutomationError::fromCode(failure::memberNotFound);
  const unsigned offered = members_[member].kinds;
  const unsigned asked = static_cast<unsigned>(kind);
  // Kinds are compared as bits, so the values of InvokeKind must match kMethod, kGet and kPut. A
  // method-or-get request needs one shared bit, other kinds need all of theirs.
  const bool accepted =
      kind == InvokeKind::methodOrPropertyGet ? (offered & asked) != 0 : (offered & asked) == asked;
  if (!accepted) throw AutomationError::fromCode(failure::memberNotFound);
  if (kind == InvokeKind::propertyPut && args.empty())
    throw AutomationError::fromCode(failure::badParamCount);
  // Checked last, so an unknown member or a put without a value is reported as such even on an
  // object no longer usable.
  checkUsable();
  return call(member, kind, args);
}

const ArgumentCheck& ArgumentCheck::count(std::size_t least, std::size_t most) const {
  if (args_.size() < least || args_.size() > most) fail();
  return *this;
}

void ArgumentCheck::fail() const {
  throw AutomationError::application(description_);
}

const std::string& ArgumentCheck::text(std::size_t i) const {
  // fail() does not return, so the access below is within range. The result refers into the
  // caller's argument vector and lives only as long as that.
  if (i >= args_.size() || !args_[i].isText()) fail();
  return args_[i].asText();
}

const std::string& ArgumentCheck::name(std::size_t i) const {
  const std::string& value = text(i);
  if (value.empty()) fail();
  return value;
}

std::int32_t ArgumentCheck::integer(std::size_t i) const {
  if (i >= args_.size() || !args_[i].isInteger()) fail();
  return args_[i].asInteger();
}

std::int32_t ArgumentCheck::integerOf(std::size_t i,
                                      std::initializer_list<std::int32_t> allowed) const {
  const std::int32_t value = integer(i);
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) fail();
  return value;
}

bool ArgumentCheck::boolean(std::size_t i) const {
  if (i >= args_.size() || !args_[i].isBoolean()) fail();
  return args_[i].asBoolean();
}

std::int32_t ArgumentCheck::integerOr(std::size_t i, std::int32_t fallback,
                                      std::initializer_list<std::int32_t> allowed) const {
  // The fallback is returned without being checked against `allowed`. An argument that is given
  // but wrong still fails rather than falling back.
  return given(i) ? integerOf(i, allowed) : fallback;
}

bool ArgumentCheck::booleanOr(std::size_t i, bool fallback) const {
  return given(i) ? boolean(i) : fallback;
}

void ArgumentCheck::emptyTextOrAbsent(std::size_t i) const {
  if (given(i) && !text(i).empty()) fail();
}

}  // namespace automation
