/*
 * Starts the tool with posix_spawn, waits for it and hands back its exit status and output. One
 * way sends both output streams to files and reads them after the child has ended; the other puts
 * standard error on a pseudo-terminal and reads it live, so that a predicate over the text so far
 * can choose the moment for SIGINT. Both build the argument and environment arrays in the same
 * helper, and rowsShown gives such predicates a number to test.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kestrel_test {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pointers lead into the strings of `args`, so that vector must outlive the result and stay
// unchanged; the closing null ends the array for posix_spawn.
std::vector<char*> argumentVector(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test's environment with `overrides` ("NAME=value") put over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // The equals sign stays part of the name, so an override of "HOME=" replaces HOME but leaves a
    // variable such as HOMEPAGE alone.
    const std::string name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& o : overrides) replaced = replaced || o.starts_with(name);
    if (!replaced) entries.push_back(text);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

pid_t spawn(std::vector<std::string> args, SpawnActions& files,
            const std::vector<std::string>& environment = {}) {
  args.insert(args.begin(), KESTREL_TRANSFER_PROGRAM);
  std::vector<char*> argv = argumentVector(args);
  std::vector<std::string> entries = environmentWith(environment);
  std::vector<char*> envp = argumentVector(entries);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &files.actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start kestrel-transfer");
  return pid;
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                const std::vector<std::string>& environment) {
  const auto out = scratch / "tool.out", err = scratch / "tool.err";
  SpawnActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&files.actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const pid_t pid = spawn(args, files, environment);
  int status = 0;
  // The files are complete only once the child has ended, so the wait comes before reading them.
  waitpid(pid, &status, 0);
  return {exitCodeOf(status), readFile(out), readFile(err)};
}

ToolRun runToolAndInterrupt(const std::vector<std::string>& args,
                            const std::filesystem::path& scratch,
                            const std::function<bool(const std::string&)>& readyToInterrupt) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("no pseudo-terminal");
  const auto out = scratch / "tool.out";
  SpawnActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The child keeps the terminal as descriptor 2 alone; both original descriptors are closed after
  // the duplicate is made.
  posix_spawn_file_actions_adddup2(&files.actions, slave, 2);
  posix_spawn_file_actions_addclose(&files.actions, master);
  posix_spawn_file_actions_addclose(&files.actions, slave);
  const pid_t pid = spawn(args, files);
  // While the parent held this end open, reading the master would not report that the child had
  // gone.
  close(slave);

  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The 100 ms limit lets the loop reach the deadline check even when the tool prints nothing.
    const int ready = poll(&p, 1, 100);
    if (ready > 0) {
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;  // EIO: the child closed the terminal
      run.err.append(buffer, static_cast<std::size_t>(got));
    }
    if (!run.interruptSent && readyToInterrupt(run.err)) {
      kill(pid, SIGINT);
      run.interruptSent = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The killed child is still reaped below, and its exit code becomes -1.
      kill(pid, SIGKILL);
      break;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = exitCodeOf(status);
  run.out = readFile(out);
  return run;
}

long long rowsShown(const std::string& terminalText, const std::string& label) {
  // Each redraw adds to the text, so the last match is the newest line. If that line is cut off
  // before " rows", the result is 0 for now.
  const std::size_t at = terminalText.rfind(label + " ");
  if (at == std::string::npos) return 0;
  const std::size_t end = terminalText.find(" rows", at);
  if (end == std::string::npos) return 0;
  // The count stands right before " rows", possibly as done/total.
  std::size_t start = end;
  while (start > at && terminalText[start - 1] != ' ') --start;
  // In "import [##..] 5% 1,024/500,000 rows" the count starts at "1,024"; the slash ends it and
  // the comma is dropped, giving 1024.
  std::string digits;
  for (std::size_t i = start; i < end && terminalText[i] != '/'; ++i)
    if (terminalText[i] >= '0' && terminalText[i] <= '9') digits += terminalText[i];
  return digits.empty() ? 0 : std::stoll(digits);
}

}  // namespace kestrel_test
