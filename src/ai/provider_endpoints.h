#pragma once
// Where the copilot talks to: the provider's API and its OAuth endpoints.
// Each can be changed in the settings (for a proxy or a test stand-in); the
// keys are reserved, so a page script cannot point them elsewhere.

#include "settings/settings_service.h"

#include <string>

namespace tarnel::ai {

inline constexpr const char* defaultAPIBase = "https://api.anthropic.com";
inline constexpr const char* defaultAuthorizeURL = "https://claude.ai/oauth/authorize";
inline constexpr const char* defaultTokenURL = "https://console.anthropic.com/v1/oauth/token";
inline constexpr const char* defaultClientID = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";

struct ProviderEndpoints {
    std::string apiBase;      // the messages endpoint is apiBase + "/v1/messages"
    std::string authorizeURL;
    std::string tokenURL;
    std::string clientID;

    std::string messagesURL() const { return apiBase + "/v1/messages"; }
};

// The endpoints as the settings have them, the defaults where a key is empty.
ProviderEndpoints readEndpoints(const settings::SettingsService& settings);

} // namespace tarnel::ai
