/*
 * Routes each log line through one path: emit replaces control characters to build a LogRecord,
 * offers it to every installed LogCapture, and only when none took it writes it to syslog and,
 * depending on TOVALINE_LOG and whether standard error is a terminal, to standard error. Captures
 * add themselves to the shared LogSinks list when constructed and remove themselves when
 * destroyed, both under the sinks mutex. Delivery holds that mutex and then each capture's own
 * mutex, so a capture cannot be destroyed while a record is appended to it. The syslog connection
 * and the echo choice are settled once, on the first line that reaches the system log.
 */
#include "platform/Log.h"

#include "core/DevelopmentTrace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <syslog.h>
#include <unistd.h>

namespace platform {

// The installed captures. Never destroyed: detached threads may still log while the process
// exits.
struct LogSinks {
    std::mutex mutex;
    std::vector<LogCapture*> captures;

    static LogSinks& shared() {
        static LogSinks* const sinks = new LogSinks;
        return *sinks;
    }

    // True when a capture took the record.
    static bool deliver(const LogRecord& record) {
        LogSinks& sinks = shared();
        std::lock_guard lock(sinks.mutex);
        for (LogCapture* capture : sinks.captures) {
            // Lock order is the sinks mutex, then the capture's mutex; the capture's accessors
            // take only their own.
            std::lock_guard captureLock(capture->mutex_);
            capture->records_.push_back(record);
        }
        // With no capture installed the record is not taken, and emit falls back to the system
        // log.
        return !sinks.captures.empty();
    }
};

namespace {

struct SystemLog {
    bool echo = false;
};

const SystemLog& systemLog() {
    // The lambda runs once, as a thread-safe static initializer; LOG_NDELAY opens the syslog
    // connection now rather than at the first syslog call.
    static const SystemLog opened = [] {
        ::openlog("tovaline", LOG_PID | LOG_NDELAY, LOG_USER);
        const char* mode = std::getenv("TOVALINE_LOG");
        SystemLog log;
        const auto asked = [mode](const char* value) {
            return mode != nullptr && std::strcmp(mode, value) == 0;
        };
        // Example: TOVALINE_LOG=stderr always echoes, TOVALINE_LOG=syslog never does, and an unset
        // or any other value echoes only when standard error is a terminal.
        log.echo = asked("stderr") || (!asked("syslog") && ::isatty(STDERR_FILENO) == 1);
        return log;
    }();
    return opened;
}

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::default_:
        return LOG_NOTICE;
    case LogLevel::error:
        return LOG_ERR;
    case LogLevel::fault:
        return LOG_CRIT;
    }
    return LOG_NOTICE;
}

std::string sanitized(std::string_view text) {
    std::string clean(text);
    // Every byte below 0x20, newline and tab included, and DEL become '?'; bytes of 0x80 and above
    // pass, so UTF-8 text stays intact.
    std::replace_if(
        clean.begin(), clean.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return clean;
}

// One write for the whole line, so lines of different threads do not interleave.
void writeToStandardError(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        // A short write resumes at the remaining bytes; any error other than EINTR drops the rest
        // of the line silently.
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

std::string prefixed(LogCategory category, LogLevel level, std::string_view text) {
    std::string line;
    constexpr std::string_view subsystem = SwitcherCore::DevelopmentTrace::logSubsystem;
    // The 32 extra bytes cover the separators plus the longest category and level names, so most
    // lines need a single allocation.
    line.reserve(subsystem.size() + text.size() + 32);
    line.append(subsystem).append(":").append(logCategoryName(category));
    line.append(" ").append(logLevelName(level)).append(": ").append(text);
    return line;
}

void emit(LogCategory category, LogLevel level, std::string_view text, bool alwaysEcho) {
    // The record already holds the replaced text, so captures, syslog and standard error all see
    // the same line.
    LogRecord record{category, level, sanitized(text)};
    if (LogSinks::deliver(record)) {
        // Only fatal passes alwaysEcho, so a fatal message reaches standard error even while
        // captures hold the log; this echo carries no pid.
        if (alwaysEcho) {
            writeToStandardError("tovaline: " + prefixed(category, level, record.text) + "\n");
        }
        return;
    }
    const SystemLog& system = systemLog();
    const std::string line = prefixed(category, level, record.text);
    ::syslog(syslogPriority(level), "%s", line.c_str());
    if (system.echo || alwaysEcho) {
        writeToStandardError("tovaline[" + std::to_string(::getpid()) + "]: " + line + "\n");
    }
}

} // namespace

std::string_view logCategoryName(LogCategory category) {
    switch (category) {
    case LogCategory::lifecycle:
        return "Lifecycle";
    case LogCategory::catalog:
        return "Catalog";
    case LogCategory::activation:
        return "Activation";
    case LogCategory::diagnostics:
        return "Diagnostics";
    }
    // Fallback for a value outside the enumerators, such as one cast from an out-of-range integer.
    return "Diagnostics";
}

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::default_:
        return "default";
    case LogLevel::error:
        return "error";
    case LogLevel::fault:
        return "fault";
    }
    return "default";
}

void log(LogCategory category, LogLevel level, std::string_view text) {
    emit(category, level, text, false);
}

void fatal(std::string_view message) {
    // The message reaches standard error even with a capture installed, then std::abort ends the
    // process without running static destructors.
    emit(LogCategory::diagnostics, LogLevel::fault, "Fatal error: " + std::string(message), true);
    std::abort();
}

LogCapture::LogCapture() {
    LogSinks& sinks = LogSinks::shared();
    std::lock_guard lock(sinks.mutex);
    // A new capture receives only records logged after this point; earlier ones are not replayed.
    sinks.captures.push_back(this);
}

LogCapture::~LogCapture() {
    LogSinks& sinks = LogSinks::shared();
    std::lock_guard lock(sinks.mutex);
    // Removal takes the sinks mutex, so it waits for any delivery in progress, and no later record
    // reaches this capture.
    std::erase(sinks.captures, this);
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller reads it without holding the lock.
    return records_;
}

std::vector<std::string> LogCapture::texts(LogCategory category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const LogRecord& record : records_) {
        if (record.category == category) {
            texts.push_back(record.text);
        }
    }
    return texts;
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const LogRecord& record) { return record.text == text; });
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

} // namespace platform
