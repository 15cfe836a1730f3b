#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Every line of the application's log belongs to the subsystem
// SwitcherCore::DevelopmentTrace::logSubsystem and one of these categories.
enum class LogCategory : std::uint8_t { lifecycle, catalog, activation, diagnostics };

// The levels of the system log. `default_` is the ordinary level of a message that is neither
// debugging detail nor a failure.
enum class LogLevel : std::uint8_t { debug, info, default_, error, fault };

// "Lifecycle", "Catalog", "Activation", "Diagnostics".
std::string_view logCategoryName(LogCategory category);
// "debug", "info", "default", "error", "fault".
std::string_view logLevelName(LogLevel level);

// Writes one line. Messages are plain sentences without a final period. Control characters in
// `text` are written as '?', so a window title cannot forge or break up lines. Any thread.
//
// On Linux the line goes to syslog(3) (ident "tovaline") and, with TOVALINE_LOG=stderr or when
// standard error is a terminal unless TOVALINE_LOG=syslog, to standard error as well. While a
// LogCapture is installed the line goes to the capture instead.
void log(LogCategory category, LogLevel level, std::string_view text);

// A programming error: logs `message` at fault level, writes it to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

struct LogSinks;

struct LogRecord {
    LogCategory category;
    LogLevel level;
    std::string text;
};

// Collects the lines logged while it exists, in place of the system log (tests). Several may
// be installed at once; each gets every line. Thread-safe.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // The texts logged in `category`, in order.
    std::vector<std::string> texts(LogCategory category) const;
    // True when some line's text equals `text`.
    bool contains(std::string_view text) const;
    void clear();

private:
    friend struct LogSinks;

    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

} // namespace platform
