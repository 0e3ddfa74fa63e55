#include "app/bindings.h"

namespace tarnel::app {

void bindServices(bridge::Registry& r, TarnelApp& app)
{
    const std::string facade = std::string(modulePath) + "internal/app.TarnelApp.";
    r.bind(facade + "GetVersion", &app, &TarnelApp::GetVersion);
    r.bind(facade + "IsFirstRun", &app, &TarnelApp::IsFirstRun);
    r.bind(facade + "CreateVault", &app, &TarnelApp::CreateVault);
    r.bind(facade + "Unlock", &app, &TarnelApp::Unlock);
    r.bind(facade + "IsUnlocked", &app, &TarnelApp::IsUnlocked);
    r.bind(facade + "Lock", &app, &TarnelApp::Lock);
    r.bind(facade + "ListCredentials", &app, &TarnelApp::ListCredentials);
    r.bind(facade + "CreatePassword", &app, &TarnelApp::CreatePassword);
    r.bind(facade + "CreateSSHKeyCredential", &app, &TarnelApp::CreateSSHKeyCredential);
    r.bind(facade + "DeleteCredential", &app, &TarnelApp::DeleteCredential);
    // SetShellApp takes the window layer itself, which the page cannot pass;
    // the window attaches itself at start.

    auto* settings = &app.Settings();
    const std::string st = std::string(modulePath) + "internal/settings.SettingsService.";
    r.bind(st + "Get", settings, &settings::SettingsService::Get);
    r.bind(st + "GetDefault", settings, &settings::SettingsService::GetDefault);
    r.bind(st + "Set", settings, &settings::SettingsService::Set);
    r.bind(st + "Delete", settings, &settings::SettingsService::Delete);
}

} // namespace tarnel::app
