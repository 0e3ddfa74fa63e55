#pragma once
// The process-wide structured logger. Each record is one line:
//   time=2026-01-02T03:04:05.678Z level=INFO msg="opening database" path=/x/tarnel.db
// The plain logger writes "2026/01/02 03:04:05 text" lines to the same file; it
// carries the fatal start-up messages. Without an output, records are dropped.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnel {
class Error;
}

namespace tarnel::log {

enum class Level { Debug, Info, Warn, Error };

// One key=value pair. Values are turned into text when the record is made.
struct Attr {
    Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
    Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
    Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
    Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
    Attr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
    Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
    Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
    Attr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
    Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
    Attr(std::string_view k, double v);
    Attr(std::string_view k, const tarnel::Error& e);

    std::string_view key;
    std::string value;
};

// Sends every later record to file (not owned; null drops records).
void setOutput(std::FILE* file);

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
inline void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Debug, msg, attrs); }
inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Info, msg, attrs); }
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Warn, msg, attrs); }
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Error, msg, attrs); }

// The plain logger, for the fatal start-up lines.
void plain(std::string_view text);

// Formats one record without writing it (used by write and by tests).
std::string formatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

} // namespace tarnel::log
