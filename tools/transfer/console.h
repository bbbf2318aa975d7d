// kestrel-transfer's dealings with the terminal: the Ctrl+C stop request, the progress line on
// standard error and the password prompt without echo.
//
// The first SIGINT only sets a flag that the transfer's progress callbacks read, so the transfer
// stops at its next safe point; the handler then reverts to the default, so a second Ctrl+C ends
// the process at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace kestrel_transfer {

void installInterruptHandler();
bool interruptRequested();

// A one-line progress display: per phase, its label and either rows done, rows per second and,
// when the total is known, a bar and the time left, or (for a phase that counts no rows) the
// time it has run so far. Draws only when enabled (standard error is a terminal and --quiet is
// not given); while a phase runs the line is redrawn ten times a second, also when the phase
// reports nothing, so a long step never looks stuck.
class ProgressMeter {
 public:
  explicit ProgressMeter(bool enabled);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Starts a new phase; the rows count from 0 again. A phase that `countsRows` shows rows once
  // update() is called; the others show their running time.
  void begin(const std::string& label, bool countsRows = true);
  // `total` below 0: unknown.
  void update(std::int64_t done, std::int64_t total);
  // Ends the current line, if one was drawn.
  void finish();

  // The text drawn for these figures, `seconds` after the phase began.
  static std::string line(const std::string& label, std::int64_t done, std::int64_t total,
                          double seconds);
  // The text drawn for a phase that counts no rows.
  static std::string timeLine(const std::string& label, double seconds);

 private:
  void draw(bool force);
  void tick(std::stop_token stop);

  bool enabled_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool active_ = false;
  bool drawn_ = false;
  bool countsRows_ = true;
  std::string label_;
  std::int64_t done_ = 0;
  std::int64_t total_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDrawn_;
  std::jthread ticker_;  // last: stops before the state above goes
};

// Whether standard error is a terminal.
bool standardErrorIsTerminal();

// Reads a password from the controlling terminal with echo switched off, after showing `prompt`
// there. Returns false when there is no terminal or the reading was interrupted; the echo is
// switched back on in every case.
bool readPasswordFromTerminal(const std::string& prompt, std::string& password);

}  // namespace kestrel_transfer
