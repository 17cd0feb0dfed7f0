/*
 * Registers itself as a log observer for its own lifetime and copies each record it is given into
 * a list. One mutex guards that list, because records can arrive while a test is reading or
 * clearing it.
 */
#include "Support/LogCapture.hpp"

#include <algorithm>
#include <string>

namespace velmora {

LogCapture::LogCapture() { addLogObserver(*this); }

LogCapture::~LogCapture() { removeLogObserver(*this); }

void LogCapture::observe(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
    return r.message.find(text) != std::string::npos || r.subsystem.find(text) != std::string::npos ||
           r.category.find(text) != std::string::npos;
  });
}

// The category must match exactly here, whereas contains accepts a substring of any of three
// fields.
std::size_t LogCapture::count(std::string_view category) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const LogRecord& r) { return r.category == category; }));
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace velmora
