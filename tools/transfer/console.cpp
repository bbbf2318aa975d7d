/*
 * Handles Ctrl+C, draws a progress line and reads a hidden password. The signal handler sets one
 * flag, which callers poll through interruptRequested and the password loop checks after each
 * read. The meter's figures are shared under mutex_ by the calling thread and a ticker thread;
 * both draw through draw(), which skips a redraw that comes too soon unless forced.
 * installInterruptHandler has to run before the password prompt: under the default action Ctrl+C
 * would end the process before the terminal's echo is restored.
 */
#include "tools/transfer/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace kestrel_transfer {
namespace {

std::atomic<bool> interrupted{false};
// A handler may interrupt any code, so the flag must not depend on a lock that the interrupted
// thread could be holding.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int) {
  // Nothing sets the flag back, so a stop request lasts until the process ends.
  interrupted.store(true);
}

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 20;

// 1234567 -> "1,234,567".
std::string grouped(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  // Works from the right so that an inserted comma does not shift the places still to come:
  // 1234567 gets one at 4, then at 1. Stopping at 0 keeps "123" free of a leading comma.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return value < 0 ? "-" + digits : digits;
}

// Seconds as "m:ss" or "h:mm:ss".
std::string clock(double seconds) {
  // Rounding before the split keeps 59.6 from showing as "0:60"; it gives "1:00".
  const auto whole = static_cast<std::int64_t>(std::llround(seconds));
  const std::int64_t h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  char text[32];
  if (h > 0)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(m),
                  static_cast<long long>(s));
  return text;
}

// Puts the terminal's echo back when the prompt ends, whichever way it ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The Enter key still moves the cursor to a new line although the other keys stay hidden.
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read (the password prompt) returns with EINTR.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() {
  return interrupted.load();
}

bool standardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

std::string ProgressMeter::line(const std::string& label, std::int64_t done, std::int64_t total,
                                double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string text = label + " ";
  if (total > 0) {
    // The cap keeps `filled` within the bar when done exceeds total; a negative remainder would
    // turn into a huge string length. At 1,500 of 6,000 rows after 3 seconds the share is 0.25: 5
    // of 20 marks, 500 rows/s and 4,500 / 500 = 9 seconds left.
    const double share = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    const int filled = static_cast<int>(share * kBarWidth);
    text += "[" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] ";
    text += std::to_string(static_cast<int>(share * 100)) + "% ";
    text += grouped(done) + "/" + grouped(total) + " rows";
  } else {
    text += grouped(done) + " rows";
  }
  text += ", " + grouped(static_cast<std::int64_t>(rate)) + " rows/s";
  if (total > 0 && rate > 0 && done < total)
    text += ", " + clock(static_cast<double>(total - done) / rate) + " left";
  return text;
}

std::string ProgressMeter::timeLine(const std::string& label, double seconds) {
  return label + " ... " + clock(seconds);
}

ProgressMeter::ProgressMeter(bool enabled) : enabled_(enabled) {
  if (enabled_) ticker_ = std::jthread([this](std::stop_token stop) { tick(stop); });
}

ProgressMeter::~ProgressMeter() {
  // The ticker is stopped before finish, so it cannot draw again after the line has been ended.
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  finish();
}

void ProgressMeter::begin(const std::string& label, bool countsRows) {
  // Called before the lock is taken, because finish locks the same non-recursive mutex. It closes
  // the previous phase's line under its old label.
  finish();
  std::lock_guard lock(mutex_);
  label_ = label;
  countsRows_ = countsRows;
  done_ = 0;
  total_ = -1;
  started_ = std::chrono::steady_clock::now();
  lastDrawn_ = {};
  active_ = true;
  draw(true);
}

void ProgressMeter::update(std::int64_t done, std::int64_t total) {
  std::lock_guard lock(mutex_);
  done_ = done;
  total_ = total;
  draw(false);
}

void ProgressMeter::finish() {
  std::lock_guard lock(mutex_);
  active_ = false;
  if (!drawn_) return;
  // Forced, so that figures from an update whose drawing was skipped still appear in the final
  // line.
  draw(true);
  std::fputs("\n", stderr);
  drawn_ = false;
}

// Redraws the running phase when nothing else has for a while.
void ProgressMeter::tick(std::stop_token stop) {
  // Ctrl+C belongs to the main thread, whose blocking calls it must interrupt.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The predicate is never true, so this waits out the interval or returns early on a stop
    // request. The mutex is free meanwhile, which lets update in.
    wake_.wait_for(lock, stop, kRedrawInterval, [] { return false; });
    if (active_ && !stop.stop_requested()) draw(false);
  }
}

// Called with mutex_ held.
void ProgressMeter::draw(bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDrawn_ < kRedrawInterval) return;
  lastDrawn_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const std::string text =
      countsRows_ ? line(label_, done_, total_, seconds) : timeLine(label_, seconds);
  // "\33[K" clears what a longer earlier line left to the right.
  std::fprintf(stderr, "\r%s\33[K", text.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

bool readPasswordFromTerminal(const std::string& prompt, std::string& password) {
  password.clear();
  const Descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return false;
  if (write(tty.get(), prompt.data(), prompt.size()) < 0) return false;
  // Declared after tty, so it is destroyed first and restores the echo while the descriptor is
  // still open.
  const EchoOff echoOff(tty.get());
  for (;;) {
    char c;
    const ssize_t got = read(tty.get(), &c, 1);
    // A signal other than the stop request only repeats the read.
    if (got < 0 && errno == EINTR && !interruptRequested()) continue;
    if (got <= 0 || interruptRequested()) {
      std::fill(password.begin(), password.end(), '\0');
      password.clear();
      return false;
    }
    // Enter alone returns true with an empty password, so callers must tell failure by the result
    // and not by the text.
    if (c == '\n' || c == '\r') return true;
    password.push_back(c);
  }
}

}  // namespace kestrel_transfer
