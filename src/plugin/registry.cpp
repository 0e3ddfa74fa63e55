/*
 * Keeps protocol handlers and importers in two separate maps, each keyed by the name the object
 * itself reports.
 */
#include "plugin/registry.h"

#include "base/quote.h"

namespace tarnel::plugin {

void Registry::RegisterProtocol(std::shared_ptr<ProtocolHandler> handler)
{
    // The handler must not be null, as its name is read from it.
    auto name = handler->Name();
    protocols_[name] = std::move(handler);
}

void Registry::RegisterImporter(std::shared_ptr<Importer> importer)
{
    auto name = importer->Name();
    importers_[name] = std::move(importer);
}

Result<ProtocolHandler*> Registry::GetProtocol(const std::string& name) const
{
    auto it = protocols_.find(name);
    if (it == protocols_.end()) return Error("protocol handler " + quote(name) + " not registered");
    // The pointer is borrowed: the map keeps its share of the ownership, and registering the same
    // name again drops that share.
    return it->second.get();
}

Result<Importer*> Registry::GetImporter(const std::string& name) const
{
    auto it = importers_.find(name);
    if (it == importers_.end()) return Error("importer " + quote(name) + " not registered");
    return it->second.get();
}

std::vector<std::string> Registry::ListProtocols() const
{
    std::vector<std::string> names;
    names.reserve(protocols_.size());
    for (const auto& [name, handler] : protocols_) names.push_back(name);
    return names;
}

} // namespace tarnel::plugin
