#include "automation/automation_error.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace automation {

namespace {

// The messages the old platform's system gave for the codes our stand-in uses.
constexpr std::pair<std::uint32_t, const char*> kSystemMessages[] = {
    {failure::unspecified, "Unspecified error\r\n"},
    {failure::outOfMemory,
     "Not enough memory resources are available to complete this operation.\r\n"},
    {failure::memberNotFound, "Member not found.\r\n"},
    {failure::unknownName, "Unknown name.\r\n"},
    {failure::typeMismatch, "Type mismatch.\r\n"},
    {failure::badParamCount, "Invalid number of parameters.\r\n"},
    {failure::exception, "Exception occurred.\r\n"},
    {failure::disconnected, "The object invoked has disconnected from its clients.\r\n"},
    {failure::classString, "Invalid class string\r\n"},
};

// errno values travel as the "Win32 facility" failure codes 0x8007xxxx do on the old platform.
constexpr std::uint32_t kErrnoFacility = 0x80070000;

}  // namespace

std::string cutMessage(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\r' || text[end - 1] == '\n' ||
                     text[end - 1] == '.' || text[end - 1] == '\t'))
    --end;
  return std::string(text.substr(0, end));
}

std::string systemMessage(std::uint32_t code) {
  for (const auto& [known, text] : kSystemMessages)
    if (known == code) return text;
  if ((code & 0xFFFF0000u) == kErrnoFacility && (code & 0xFFFFu) != 0) {
    const int errnoValue = static_cast<int>(code & 0xFFFFu);
    char buffer[256];
    // The GNU strerror_r returns the message (possibly not in buffer); "Unknown error N" means
    // the system has no text for the value.
    const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
    if (text && std::strncmp(text, "Unknown error", 13) != 0) return text;
  }
  return {};
}

AutomationError AutomationError::unknownMember(std::string_view name) {
  return AutomationError(failure::unknownName,
                         "Method '" + std::string(name) + "' not supported by automation object");
}

AutomationError AutomationError::application(std::string_view description) {
  const std::string cut = cutMessage(description);
  if (cut.empty()) return fromCode(failure::exception);
  return AutomationError(failure::exception, cut);
}

AutomationError AutomationError::fromCode(std::uint32_t code) {
  std::string text = cutMessage(systemMessage(code));
  if (text.empty()) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "OLE error %.8x", code);
    text = buffer;
  }
  return AutomationError(code, text);
}

AutomationError AutomationError::fromErrno(int errnoValue) {
  return fromCode(kErrnoFacility | (static_cast<std::uint32_t>(errnoValue) & 0xFFFFu));
}

}  // namespace automation
