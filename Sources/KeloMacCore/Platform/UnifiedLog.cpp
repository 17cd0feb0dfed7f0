#include "KeloMacCore/Platform/UnifiedLog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#ifdef VELMORA_HAVE_SYSTEMD
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#endif

#include "KeloMacCore/Platform/PosixIO.hpp"

namespace velmora {

namespace {

struct Sinks {
  std::mutex mutex;  // one line at a time on stderr, and the observer list
  std::vector<LogObserver*> observers;
};

Sinks& sinks() {
  static Sinks* instance = new Sinks;  // never destroyed: queues may still log during exit
  return *instance;
}

// When standard error already goes to the journal (a systemd service), the structured entry is
// enough; writing the line as well would log every record twice. Checked per record, since
// standard error may be redirected at any time.
bool stderrIsJournal() {
#ifdef VELMORA_HAVE_SYSTEMD
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  return dev == st.st_dev && ino == st.st_ino;
#else
  return false;
#endif
}

// One record is one line: control characters in a message are escaped.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
}

std::string formatLine(const LogRecord& record) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  std::string line;
  line.reserve(record.message.size() + 96);
  line += stamp;
  line += ' ';
  line += logLevelName(record.level);
  line += " [";
  appendEscaped(line, record.subsystem);
  line += ':';
  appendEscaped(line, record.category);
  line += "] ";
  appendEscaped(line, record.message);
  line += '\n';
  return line;
}

#ifdef VELMORA_HAVE_SYSTEMD
int journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

void sendToJournal(const LogRecord& record) {
  // sendv keeps the fields binary-safe: a message with a line feed stays one entry.
  std::string message = "MESSAGE=" + record.message;
  std::string priority = "PRIORITY=" + std::to_string(journalPriority(record.level));
  std::string subsystem = "SUBSYSTEM=" + record.subsystem;
  std::string category = "CATEGORY=" + record.category;
  iovec fields[] = {
      {message.data(), message.size()},
      {priority.data(), priority.size()},
      {subsystem.data(), subsystem.size()},
      {category.data(), category.size()},
  };
  sd_journal_sendv(fields, 4);
}
#endif

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "notice";
}

UnifiedLog::UnifiedLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void UnifiedLog::log(LogLevel level, std::string_view message) const {
  LogRecord record{level, subsystem_, category_, std::string(message)};
  const bool toStderr = !stderrIsJournal();
  std::string line = toStderr ? formatLine(record) : std::string();
  {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    for (auto* observer : s.observers) observer->observe(record);
    if (toStderr) writeAll(STDERR_FILENO, line);  // nowhere left to report a failing stderr
  }
#ifdef VELMORA_HAVE_SYSTEMD
  sendToJournal(record);
#endif
}

void addLogObserver(LogObserver& observer) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  s.observers.push_back(&observer);
}

void removeLogObserver(LogObserver& observer) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  std::erase(s.observers, &observer);
}

}  // namespace velmora
