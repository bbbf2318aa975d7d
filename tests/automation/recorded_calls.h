// Short spellings of the arguments and invoke kinds of recorded automation calls, for tests that
// compare a call trace with the calls they expect.
#pragma once

#include <string>

#include "automation/dispatch.h"

namespace recorded_calls {

inline automation::RecordedArgument b(bool v) {
  return {automation::VariantKind::boolean, v ? "true" : "false"};
}
inline automation::RecordedArgument i(int v) {
  return {automation::VariantKind::integer, std::to_string(v)};
}
inline automation::RecordedArgument s(const std::string& v) {
  return {automation::VariantKind::string, "\"" + v + "\""};
}

constexpr auto kPut = automation::InvokeKind::propertyPut;
constexpr auto kGetObject = automation::InvokeKind::methodOrPropertyGet;
constexpr auto kGet = automation::InvokeKind::propertyGet;
constexpr auto kCall = automation::InvokeKind::method;

}  // namespace recorded_calls
