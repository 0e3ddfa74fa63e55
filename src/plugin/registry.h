#pragma once
// The program's extension point: protocol handlers and importers by name.

#include "base/error.h"
#include "plugin/interfaces.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnel::plugin {

// Not locked: everything is registered during start-up, before any other
// thread can reach the registry; afterwards it is only read.
class Registry {
public:
    // Each replaces an earlier entry of the same name.
    void RegisterProtocol(std::shared_ptr<ProtocolHandler> handler);
    void RegisterImporter(std::shared_ptr<Importer> importer);

    Result<ProtocolHandler*> GetProtocol(const std::string& name) const;
    Result<Importer*> GetImporter(const std::string& name) const;
    // In no particular order; empty when none is registered.
    std::vector<std::string> ListProtocols() const;

private:
    std::unordered_map<std::string, std::shared_ptr<ProtocolHandler>> protocols_;
    std::unordered_map<std::string, std::shared_ptr<Importer>> importers_;
};

} // namespace tarnel::plugin
