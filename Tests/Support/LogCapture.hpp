#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

// While a capture lives, every record logged anywhere in the process is also kept here.
// Captures may nest; each one sees the records logged during its own lifetime.
class LogCapture final : public LogObserver {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // True when some captured message (or subsystem/category field) contains the text.
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view category) const;
  void clear();

  void observe(const LogRecord& record) override;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace velmora
