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

// Test hook: while a capture lives, every record logged anywhere in the process is also kept here.
// Captures may nest; each one sees the records logged during its own lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // True when some captured message (or subsystem/category field) contains the text.
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view category) const;
  void clear();

  struct State;  // opaque; the log's sink list points at it

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmora
