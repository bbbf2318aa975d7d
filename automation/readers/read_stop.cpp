/*
 * Holds one process-wide stop question in an atomic, so it can be replaced while readers poll it;
 * with none installed, polling does nothing.
 */
#include "automation/readers/read_stop.h"

#include <atomic>

#include "automation/readers/sheet_reader.h"

namespace automation::readers {

namespace {
std::atomic<ReadStopCheck> installed{nullptr};
}

void setReadStopCheck(ReadStopCheck check) {
  installed.store(check);
}

void throwIfReadStopped(const std::filesystem::path& file) {
  const ReadStopCheck check = installed.load(std::memory_order_relaxed);
  if (check != nullptr && check()) throw cannotOpen(file, "reading was stopped");
}

}  // namespace automation::readers
