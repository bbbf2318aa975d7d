// Running the real kestrel-transfer executable from a test: with its output in files, or with
// its standard error on a pseudo-terminal so that it draws its progress line, interrupted with
// SIGINT once that line shows rows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrel_test {

struct ToolRun {
  int exitCode = -1;  // -1: ended by a signal
  std::string out;
  std::string err;  // the terminal's text for runs on a pseudo-terminal
  bool interruptSent = false;
};

// Runs the tool with `args` in the test's environment with `environment` ("NAME=value" each)
// put over it; `scratch` holds its output files.
ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                const std::vector<std::string>& environment = {});

// Runs the tool with standard error on a pseudo-terminal and sends SIGINT as soon as
// `readyToInterrupt` accepts the terminal text so far. Gives up after two minutes.
ToolRun runToolAndInterrupt(const std::vector<std::string>& args,
                            const std::filesystem::path& scratch,
                            const std::function<bool(const std::string&)>& readyToInterrupt);

// The largest row count in the last progress line of `terminalText` whose label is `label`
// ("export 12,288 rows" or "import [##..] 5% 1,024/500,000 rows"); 0 when none shows yet.
long long rowsShown(const std::string& terminalText, const std::string& label);

}  // namespace kestrel_test
