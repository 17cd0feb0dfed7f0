#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class LogLevel { debug, info, notice, error, fault };

std::string_view logLevelName(LogLevel level);

struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string subsystem;
  std::string category;
  std::string message;
};

// A logger for one subsystem and category. Every record becomes one line on standard error and,
// when the journal is there, one journal entry with SUBSYSTEM and CATEGORY fields. Callers pass
// placeholders, never secrets: nothing here can tell a password from any other text.
class UnifiedLog {
 public:
  UnifiedLog(std::string subsystem, std::string category);

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void fault(std::string_view message) const { log(LogLevel::fault, message); }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // The engine's own subsystem name.
  static constexpr std::string_view engineSubsystem = "ai.zentiq.velmora.kelo";

 private:
  std::string subsystem_;
  std::string category_;
};

// Sees a copy of every record logged anywhere in the process while it is added. Called under
// the log's own lock, one record at a time: keep it short and never log from it.
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void observe(const LogRecord& record) = 0;
};

void addLogObserver(LogObserver& observer);
void removeLogObserver(LogObserver& observer);

}  // namespace velmora
