/*
 * Formats log records as lines of UTC time, level, message and key=value pairs, and writes them to
 * one shared output. write and plain build the whole line first and hand it to emit, which holds
 * mu only while writing, so lines from several threads do not mix.
 */
#include "base/log.h"

#include "base/error.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace tarnel::log {
namespace {

std::mutex mu;
std::FILE* output = nullptr; // guarded by mu

const char* levelName(Level level)
{
    switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    return "INFO";
}

// An empty value is quoted so it shows as key="". Bytes from 0x7f up also ask for quotes, though
// appendValue then copies UTF-8 unchanged.
bool needsQuoting(std::string_view s)
{
    if (s.empty()) return true;
    for (unsigned char c : s)
        if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c >= 0x7f) return true;
    return false;
}

void appendValue(std::string& out, std::string_view s)
{
    if (!needsQuoting(s)) {
        out.append(s);
        return;
    }
    out.push_back('"');
    // Unsigned, because a signed char would make UTF-8 bytes negative and send them down the c <
    // 0x20 escape.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            // UTF-8 passes through; other control bytes are escaped so a record
            // stays one line.
            if (c < 0x20 || c == 0x7f) out.append(fmt::format("\\x{:02x}", c));
            else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

struct Clock {
    std::tm utc;
    int millis;
};

Clock now()
{
    auto t = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(t);
    Clock c{};
    // gmtime_r fills the caller's struct; gmtime's shared buffer could be overwritten by another
    // thread, as no lock is held here.
    gmtime_r(&secs, &c.utc);
    c.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
    return c;
}

void emit(const std::string& line)
{
    std::lock_guard lock(mu);
    if (!output) return;
    std::fwrite(line.data(), 1, line.size(), output);
    // Flushed per record, so lines already logged survive a crash of the process.
    std::fflush(output);
}

} // namespace

Attr::Attr(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}
Attr::Attr(std::string_view k, const tarnel::Error& e) : key(k), value(e.message()) {}

void setOutput(std::FILE* file)
{
    // emit writes under the same lock, so once this returns no record is still going to the
    // previous file.
    std::lock_guard lock(mu);
    output = file;
}

std::string formatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs)
{
    Clock c = now();
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
    std::string line = fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z level={} msg=",
        c.utc.tm_year + 1900, c.utc.tm_mon + 1, c.utc.tm_mday, c.utc.tm_hour, c.utc.tm_min, c.utc.tm_sec,
        c.millis, levelName(level));
    appendValue(line, msg);
    for (const Attr& a : attrs) {
        line.push_back(' ');
        // Keys are written as they are, so they must not contain blanks or '='.
        line.append(a.key);
        line.push_back('=');
        appendValue(line, a.value);
    }
    line.push_back('\n');
    return line;
}

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs)
{
    emit(formatRecord(level, msg, attrs));
}

void plain(std::string_view text)
{
    Clock c = now();
    // Unlike formatRecord, this does not escape text: a newline in it starts another line.
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", c.utc.tm_year + 1900, c.utc.tm_mon + 1,
        c.utc.tm_mday, c.utc.tm_hour, c.utc.tm_min, c.utc.tm_sec, text);
    emit(line);
}

} // namespace tarnel::log
