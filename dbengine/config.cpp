// The engine configuration: INI text of aliases, driver settings and drive roots.
//
// Sections are "[<alias>]" (with TYPE and the driver's parameters), "[DRIVER <name>]" and
// "[DRIVES]". Keys are upper-cased; names and values are trimmed. Whole-line comments start with
// ';' or '#'. Anything else is a broken configuration, reported with its line number.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "dbengine/session.h"

namespace dbengine {
namespace {

constexpr std::string_view kKnownDrivers[] = {"DBASE", "SQLITE", "POSTGRES"};

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Compares lengths first because upper() changes bytes one for one, so names of different length
// can't match and the two temporary strings are saved.
bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && upper(a) == upper(b);
}

// Throws in every case, which lets callers go on without a return after it. Line numbers count
// from 1.
[[noreturn]] void fail(int lineNumber, const std::string& reason) {
  throw EngineError::fromStatus(status::configError,
                                {"Line " + std::to_string(lineNumber) + ": " + reason});
}

// The parser's state: which section the following keys belong to.
class Parser {
 public:
  // Feeds the text line by line and returns the finished configuration. The configuration is moved
  // out at the end, so a Parser serves for one run.
  Configuration run(const std::string& text) {
    std::size_t start = 0;
    int lineNumber = 0;
    // The last line needs no newline: a failed find gives npos, which min() cuts to the text's
    // size. For "A\nB" (size 3) the lines are 0..1 and 2..3, then start becomes 4 and the loop
    // ends. Empty text gives one blank line and so an empty configuration.
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      ++lineNumber;
      parseLine(trim(std::string_view(text).substr(start, end - start)), lineNumber);
      start = end + 1;
    }
    // No section header follows the last alias to close it, so without this call it would be lost
    // unchecked.
    finishAlias();
    return std::move(config_);
  }

 private:
  enum class Section { none, alias, driver, drives };

  void parseLine(std::string_view line, int lineNumber) {
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (line.front() == '[') return startSection(line, lineNumber);
    // The first '=' splits the line, so a value may hold more of them: "K = a=b" gives key K and
    // value "a=b". A ';' after the value stays part of it.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) fail(lineNumber, "expected KEY=VALUE or [SECTION]");
    const std::string key = upper(trim(line.substr(0, equals)));
    const std::string value(trim(line.substr(equals + 1)));
    if (key.empty()) fail(lineNumber, "a key name is missing");
    switch (section_) {
      case Section::none:
        fail(lineNumber, "a key outside any section");
      case Section::alias:
        return setAliasKey(key, value, lineNumber);
      case Section::driver:
        // Sections naming the same driver add to one map, and a repeated key keeps its last value.
        config_.driverSettings[driverName_][key] = value;
        return;
      case Section::drives:
        return setDrive(key, value, lineNumber);
    }
  }

  void startSection(std::string_view line, int lineNumber) {
    // A lone "[" fails here too, so the substr below has at least the two brackets to strip.
    if (line.back() != ']') fail(lineNumber, "a section name lacks its closing ']'");
    const std::string name(trim(line.substr(1, line.size() - 2)));
    if (name.empty()) fail(lineNumber, "a section name is empty");
    // Has to come before section_ and alias_ are overwritten, and before the search for repeated
    // names, which sees just the aliases already stored. So "[Sales]" directly followed by
    // "[SALES]" and its keys is caught.
    finishAlias();
    const std::string upperName = upper(name);
    if (upperName == "DRIVES") {
      section_ = Section::drives;
    } else if (upperName.rfind("DRIVER ", 0) == 0) {
      section_ = Section::driver;
      driverName_ = std::string(trim(std::string_view(upperName).substr(7)));
      if (!isKnownDriver(driverName_)) fail(lineNumber, "unknown driver " + driverName_);
    } else {
      for (const Alias& alias : config_.aliases)
        if (sameNameIgnoringCase(alias.name, name)) fail(lineNumber, "alias " + name + " repeated");
      section_ = Section::alias;
      // The name keeps the case it was written in; comparisons ignore case.
      alias_ = Alias{name, {}, {}};
      aliasLine_ = lineNumber;
      typeLine_ = 0;
    }
  }

  // TYPE goes to the driver field and not into params. It is checked when the section ends, so it
  // may stand anywhere among the keys; the last of several counts.
  void setAliasKey(const std::string& key, const std::string& value, int lineNumber) {
    if (key != "TYPE") {
      alias_.params[key] = value;
      return;
    }
    alias_.driver = upper(value);
    typeLine_ = lineNumber;
  }

  void setDrive(const std::string& key, const std::string& value, int lineNumber) {
    if (key.size() != 1 || !std::isalpha(static_cast<unsigned char>(key[0])))
      fail(lineNumber, "a drive must be one letter");
    if (value.empty()) fail(lineNumber, "drive " + key + " names no folder");
    // The key arrives upper-cased, so "c" and "C" set the same drive and the later line replaces
    // the earlier.
    config_.drives[key[0]] = std::filesystem::path(value);
  }

  // Checks and stores the alias being read; does nothing in other sections. Resetting section_
  // keeps a second call from storing the moved-from alias again. A missing TYPE is reported at the
  // section's header, an unknown driver at its TYPE line.
  void finishAlias() {
    if (section_ != Section::alias) return;
    section_ = Section::none;
    if (alias_.driver.empty()) fail(aliasLine_, "alias " + alias_.name + " has no TYPE");
    if (!isKnownDriver(alias_.driver))
      fail(typeLine_, "alias " + alias_.name + " names unknown driver " + alias_.driver);
    config_.aliases.push_back(std::move(alias_));
  }

  static bool isKnownDriver(const std::string& name) {
    return std::find(std::begin(kKnownDrivers), std::end(kKnownDrivers), name) !=
           std::end(kKnownDrivers);
  }

  Configuration config_;
  Section section_ = Section::none;
  Alias alias_;
  std::string driverName_;
  int aliasLine_ = 0;
  int typeLine_ = 0;
};

}  // namespace

// The pointer refers into `aliases` and is valid only until that vector changes. Returns nullptr
// when no name matches.
const Alias* Configuration::findAlias(const std::string& name) const {
  for (const Alias& alias : aliases)
    if (sameNameIgnoringCase(alias.name, name)) return &alias;
  return nullptr;
}

Configuration Configuration::parse(const std::string& text) {
  return Parser().run(text);
}

Configuration Configuration::builtIn() {
  const std::filesystem::path demo = userDataFolder() / "demo";
  Configuration config;
  config.aliases.push_back(Alias{"DEMO_DBASE", "DBASE", {{"PATH", (demo / "dbase").string()}}});
  config.aliases.push_back(
      Alias{"DEMO_SQLITE", "SQLITE", {{"DATABASE NAME", (demo / "demo.sqlite").string()}}});
  return config;
}

}  // namespace dbengine
