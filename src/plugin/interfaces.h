#pragma once
// The two kinds of add-on the program can take: protocol handlers (a way of
// opening a session) and importers (a reader of another program's
// configuration). No protocol handler is registered in this version.

#include "base/error.h"
#include "plugin/import_result.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::plugin {

// One session opened by a protocol handler.
class Session {
public:
    virtual ~Session() = default;
    virtual std::string ID() const = 0;
    virtual std::string Protocol() const = 0;
    virtual Status Write(std::string_view bytes) = 0;
    virtual Status Close() = 0;
};

class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    // The name it is registered under.
    virtual std::string Name() const = 0;
    virtual Result<std::shared_ptr<Session>> Connect(const std::map<std::string, nlohmann::json>& config) = 0;
    virtual Status Disconnect(const std::string& sessionID) = 0;
};

class Importer {
public:
    virtual ~Importer() = default;
    // The name it is registered under.
    virtual std::string Name() const = 0;
    // File name extensions it reads, each with its leading dot.
    virtual std::vector<std::string> FileExtensions() const = 0;
    virtual Result<ImportResult> Parse(std::string_view data) const = 0;
};

} // namespace tarnel::plugin
