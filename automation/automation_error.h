// Errors of late-bound automation calls.
//
// Three sources, one exception type whose what() is the text shown to the user:
//  - a member name the object does not know: "Method '<name>' not supported by automation object";
//  - an error the application reports: its own description, trailing blanks, line breaks and
//    full stops cut off;
//  - any other failure, identified by a 32-bit failure code (HRESULT-like) or an errno value:
//    the system's message for it, cut the same way, or "OLE error XXXXXXXX" (eight hex digits)
//    when the system has no message for the code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace automation {

// Failure codes the stand-in reports, with the values the old platform used for them.
namespace failure {
constexpr std::uint32_t unspecified = 0x80004005;     // "Unspecified error"
constexpr std::uint32_t outOfMemory = 0x8007000E;     // "Not enough memory resources ..."
constexpr std::uint32_t memberNotFound = 0x80020003;  // wrong invoke kind for a member
constexpr std::uint32_t unknownName = 0x80020006;     // member name the object lacks
constexpr std::uint32_t typeMismatch = 0x80020005;
constexpr std::uint32_t badParamCount = 0x8002000E;
constexpr std::uint32_t exception = 0x80020009;     // the application raised an error
constexpr std::uint32_t disconnected = 0x80010108;  // object of an application that has quit
constexpr std::uint32_t classString = 0x800401F3;   // unknown class name: "Invalid class string"
}  // namespace failure

class AutomationError : public std::runtime_error {
 public:
  static AutomationError unknownMember(std::string_view name);
  // An error the application reports, with its own description.
  static AutomationError application(std::string_view description);
  static AutomationError fromCode(std::uint32_t code);
  static AutomationError fromErrno(int errnoValue);

  std::uint32_t code() const noexcept { return code_; }

 private:
  AutomationError(std::uint32_t code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  std::uint32_t code_;
};

// Cuts trailing blanks, line breaks and full stops.
std::string cutMessage(std::string_view text);
// The system's message for a failure code; empty when it has none.
std::string systemMessage(std::uint32_t code);

}  // namespace automation
