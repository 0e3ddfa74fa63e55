#include "ai/provider_endpoints.h"

namespace tarnel::ai {

ProviderEndpoints readEndpoints(const settings::SettingsService& settings)
{
    ProviderEndpoints e;
    e.apiBase = settings.GetDefault("ai_api_url", defaultAPIBase);
    // "https://host/" and "https://host" name the same API.
    while (e.apiBase.ends_with('/')) e.apiBase.pop_back();
    e.authorizeURL = settings.GetDefault("ai_oauth_authorize_url", defaultAuthorizeURL);
    e.tokenURL = settings.GetDefault("ai_oauth_token_url", defaultTokenURL);
    e.clientID = settings.GetDefault("ai_oauth_client_id", defaultClientID);
    return e;
}

} // namespace tarnel::ai
