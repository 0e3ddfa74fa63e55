/*
 * Gives the page its callable operations: each one is registered under a qualified string name and
 * tied to an object and one of its member functions. A call reaches the registry by name and runs
 * either on the app facade or directly on the service behind it; flows that touch several
 * services, such as connecting a session, go through the facade. The order argument is the only
 * scheduling choice made here: calls bound with one take turns within their session, while the
 * others do not hold each other up. No ownership moves, so the app and its services must outlive
 * the last call.
 */
#include "app/bindings.h"

namespace tarnel::app {

// Only registers handlers; no bound operation runs here. The address of each service is taken
// once, so a service object replaced after this call would leave its handlers pointing at the old
// one.
void bindServices(bridge::Registry& r, TarnelApp& app)
{
    // The prefix ends in a dot and the method name completes it: "tarnel/" +
    // "internal/app.TarnelApp." + "GetVersion" gives "tarnel/internal/app.TarnelApp.GetVersion".
    // The compiler checks the member pointer but not the string, so a misspelt name still builds
    // and the page's call finds no handler under the name it uses.
    const std::string facade = std::string(modulePath) + "internal/app.TarnelApp.";
    r.bind(facade + "GetVersion", &app, &TarnelApp::GetVersion);
    r.bind(facade + "GetDatabasePath", &app, &TarnelApp::GetDatabasePath);
    r.bind(facade + "IsFirstRun", &app, &TarnelApp::IsFirstRun);
    r.bind(facade + "CreateVault", &app, &TarnelApp::CreateVault);
    r.bind(facade + "Unlock", &app, &TarnelApp::Unlock);
    r.bind(facade + "IsUnlocked", &app, &TarnelApp::IsUnlocked);
    r.bind(facade + "Lock", &app, &TarnelApp::Lock);
    // Credentials go through the facade rather than a service pointer of their own, because the
    // credential service is absent while the vault is locked and has to be looked up again for
    // each call.
    r.bind(facade + "ListCredentials", &app, &TarnelApp::ListCredentials);
    r.bind(facade + "CreatePassword", &app, &TarnelApp::CreatePassword);
    r.bind(facade + "CreateSSHKeyCredential", &app, &TarnelApp::CreateSSHKeyCredential);
    r.bind(facade + "UpdateCredential", &app, &TarnelApp::UpdateCredential);
    r.bind(facade + "DeleteCredential", &app, &TarnelApp::DeleteCredential);
    r.bind(facade + "ImportMobaConf", &app, &TarnelApp::ImportMobaConf);
    r.bind(facade + "ImportClaudeCodeToken", &app, &TarnelApp::ImportClaudeCodeToken);
    // SetShellApp takes the window layer itself, which the page cannot pass;
    // the window attaches itself at start.

    using connections::ConnectionService;
    auto* conns = &app.Connections();
    const std::string cs = std::string(modulePath) + "internal/connections.ConnectionService.";
    // The connection ids handled here are the ones ConnectSSH and ConnectRDP look up to find the
    // host, port and credential.
    r.bind(cs + "CreateConnection", conns, &ConnectionService::CreateConnection);
    r.bind(cs + "GetConnection", conns, &ConnectionService::GetConnection);
    r.bind(cs + "ListConnections", conns, &ConnectionService::ListConnections);
    r.bind(cs + "UpdateConnection", conns, &ConnectionService::UpdateConnection);
    r.bind(cs + "DeleteConnection", conns, &ConnectionService::DeleteConnection);
    r.bind(cs + "Search", conns, &ConnectionService::Search);
    r.bind(cs + "FilterByTag", conns, &ConnectionService::FilterByTag);
    r.bind(cs + "CreateGroup", conns, &ConnectionService::CreateGroup);
    r.bind(cs + "ListGroups", conns, &ConnectionService::ListGroups);
    r.bind(cs + "RenameGroup", conns, &ConnectionService::RenameGroup);
    r.bind(cs + "MoveGroup", conns, &ConnectionService::MoveGroup);
    r.bind(cs + "DeleteGroup", conns, &ConnectionService::DeleteGroup);

    using theme::ThemeService;
    auto* themes = &app.Themes();
    const std::string th = std::string(modulePath) + "internal/theme.ThemeService.";
    r.bind(th + "SeedBuiltins", themes, &ThemeService::SeedBuiltins);
    r.bind(th + "List", themes, &ThemeService::List);
    r.bind(th + "GetByName", themes, &ThemeService::GetByName);

    // Uses the stored credential and fails with a message starting "NO_CREDENTIALS" when that
    // yields neither a usable key nor a password, which also happens while the vault is locked.
    // ConnectSSHWithPassword takes the user name and password from the caller instead. Both return
    // the new session's id, which the session operations below expect.
    r.bind(facade + "ConnectSSH", &app, &TarnelApp::ConnectSSH);
    r.bind(facade + "ConnectSSHWithPassword", &app, &TarnelApp::ConnectSSHWithPassword);
    // Ends an SSH session like the SSH service's own Disconnect bound further down, but when that
    // service returns an error the id is also dropped from the session registry, so a stale entry
    // can still be cleared.
    r.bind(facade + "DisconnectSession", &app, &TarnelApp::DisconnectSession);
    // A view's arrival and departure keep their order per session.
    r.bind(facade + "AttachView", &app, &TarnelApp::AttachView, bridge::Order::BySession);
    // Must share the queue of AttachView: when a view closes and reopens quickly, a detach that
    // overtook the later attach would leave the lifecycle believing that no view is present.
    r.bind(facade + "DetachView", &app, &TarnelApp::DetachView, bridge::Order::BySession);
    r.bind(facade + "SaveWorkspace", &app, &TarnelApp::SaveWorkspace);
    r.bind(facade + "LoadWorkspace", &app, &TarnelApp::LoadWorkspace);
    // Without a workspace service these two do not fail: marking returns ok and the question is
    // answered with true. SaveWorkspace and LoadWorkspace return an error in the same situation.
    r.bind(facade + "MarkCleanShutdown", &app, &TarnelApp::MarkCleanShutdown);
    r.bind(facade + "WasCleanShutdown", &app, &TarnelApp::WasCleanShutdown);
    r.bind(facade + "DeleteHostKey", &app, &TarnelApp::DeleteHostKey);
    r.bind(facade + "AnswerQuestion", &app, &TarnelApp::AnswerQuestion);
    r.bind(facade + "ListHostKeys", &app, &TarnelApp::ListHostKeys);
    r.bind(facade + "ForgetHostKey", &app, &TarnelApp::ForgetHostKey);
    r.bind(facade + "GetSessionCWD", &app, &TarnelApp::GetSessionCWD);
    // Remote desktop: pointer and keys of one session keep their order.
    r.bind(facade + "ConnectRDP", &app, &TarnelApp::ConnectRDP);
    // Returns the picture as base64 text, encoded in the facade; GetFrame on the RDP service,
    // bound below, skips that step.
    r.bind(facade + "RDPGetFrame", &app, &TarnelApp::RDPGetFrame);
    // Takes a wait time, so it is kept out of the session's ordered queue; otherwise a waiting
    // read would delay pointer and key events.
    r.bind(facade + "RDPGetFrameUpdate", &app, &TarnelApp::RDPGetFrameUpdate);
    r.bind(facade + "RDPFrameKey", &app, &TarnelApp::RDPFrameKey);
    // Order matters across methods as well as within one: a button release must not overtake its
    // press, and clipboard text sent just before a paste shortcut has to arrive before the keys.
    r.bind(facade + "RDPSendMouse", &app, &TarnelApp::RDPSendMouse, bridge::Order::BySession);
    r.bind(facade + "RDPSendKey", &app, &TarnelApp::RDPSendKey, bridge::Order::BySession);
    r.bind(facade + "RDPSendClipboard", &app, &TarnelApp::RDPSendClipboard, bridge::Order::BySession);
    r.bind(facade + "RDPSetVisible", &app, &TarnelApp::RDPSetVisible, bridge::Order::BySession);
    r.bind(facade + "RDPResize", &app, &TarnelApp::RDPResize, bridge::Order::BySession);
    r.bind(facade + "RDPSetClipboardSync", &app, &TarnelApp::RDPSetClipboardSync, bridge::Order::BySession);
    // Queued behind the input already sent for the session, so a last key or click is handed over
    // before the session ends. If the service returns an error, the id is still dropped from the
    // session registry.
    r.bind(facade + "RDPDisconnect", &app, &TarnelApp::RDPDisconnect, bridge::Order::BySession);

    auto* settings = &app.Settings();
    const std::string st = std::string(modulePath) + "internal/settings.SettingsService.";
    r.bind(st + "Get", settings, &settings::SettingsService::Get);
    r.bind(st + "GetDefault", settings, &settings::SettingsService::GetDefault);
    // The page's Set and Delete lead to the FromWindow methods, so the bound name and the member
    // differ on purpose. Keep the string when renaming the method, since the page calls by the
    // string.
    r.bind(st + "Set", settings, &settings::SettingsService::SetFromWindow);
    r.bind(st + "Delete", settings, &settings::SettingsService::DeleteFromWindow);

    // Terminal input of one session keeps its order: writes are run one after
    // another per session id. A write may wait for the server to take it, so
    // resizes, acknowledgements and the disconnect (which ends a waiting
    // write) keep their order in the session's control lane instead.
    auto* sshService = &app.SSH();
    const std::string sh = std::string(modulePath) + "internal/ssh.SSHService.";
    r.bind(sh + "Write", sshService, &ssh::SSHService::Write, bridge::Order::BySession);
    r.bind(sh + "Resize", sshService, &ssh::SSHService::Resize, bridge::Order::BySessionControl);
    // In the same lane as Write this would wait behind the very write it has to end, and a session
    // whose server takes no more input could not be closed.
    r.bind(sh + "Disconnect", sshService, &ssh::SSHService::Disconnect, bridge::Order::BySessionControl);
    // Acknowledgements keep their order too. One that crosses a view's
    // AttachView (which forgets what was outstanding) counts as what is left.
    r.bind(sh + "AckOutput", sshService, &ssh::SSHService::AckOutput, bridge::Order::BySessionControl);

    using rdp::RDPService;
    auto* desktops = &app.RDP();
    const std::string rd = std::string(modulePath) + "internal/rdp.RDPService.";
    r.bind(rd + "Connect", desktops, &RDPService::Connect);
    r.bind(rd + "Disconnect", desktops, &RDPService::Disconnect, bridge::Order::BySession);
    r.bind(rd + "GetFrame", desktops, &RDPService::GetFrame);
    r.bind(rd + "GetSessionInfo", desktops, &RDPService::GetSessionInfo);
    r.bind(rd + "IsConnected", desktops, &RDPService::IsConnected);
    r.bind(rd + "ListSessions", desktops, &RDPService::ListSessions);
    r.bind(rd + "SendMouse", desktops, &RDPService::SendMouse, bridge::Order::BySession);
    r.bind(rd + "SendKey", desktops, &RDPService::SendKey, bridge::Order::BySession);
    r.bind(rd + "SendClipboard", desktops, &RDPService::SendClipboard, bridge::Order::BySession);

    using sftp::SFTPService;
    auto* files = &app.SFTP();
    const std::string sf = std::string(modulePath) + "internal/sftp.SFTPService.";
    // File operations depend on the SFTP client registered under the SSH session's id. That
    // happens before ConnectSSH returns, so the page can list files as soon as it has the id. If
    // the client could not be opened, the session stays usable as a terminal but has no file
    // access.
    r.bind(sf + "List", files, &SFTPService::List);
    r.bind(sf + "ReadFile", files, &SFTPService::ReadFile);
    r.bind(sf + "WriteFile", files, &SFTPService::WriteFile);
    r.bind(sf + "Mkdir", files, &SFTPService::Mkdir);
    r.bind(sf + "Delete", files, &SFTPService::Delete);
    r.bind(sf + "Rename", files, &SFTPService::Rename);
    r.bind(sf + "Stat", files, &SFTPService::Stat);
    r.bind(sf + "ReadTextFile", files, &SFTPService::ReadTextFile);
    r.bind(sf + "WriteTextFile", files, &SFTPService::WriteTextFile);

    using sftp::TransferService;
    auto* transfers = &app.Transfers();
    const std::string tr = std::string(modulePath) + "internal/sftp.TransferService.";
    r.bind(tr + "StartDownload", transfers, &TransferService::StartDownload);
    r.bind(tr + "StartUpload", transfers, &TransferService::StartUpload);
    r.bind(tr + "Cancel", transfers, &TransferService::Cancel);
    r.bind(tr + "Resume", transfers, &TransferService::Resume);
    r.bind(tr + "AnswerConflict", transfers, &TransferService::AnswerConflict);
    r.bind(tr + "List", transfers, &TransferService::List);
    r.bind(tr + "Forget", transfers, &TransferService::Forget);
    r.bind(tr + "OpenWith", transfers, &TransferService::OpenWith);
    r.bind(tr + "AnswerOpenWithConflict", transfers, &TransferService::AnswerOpenWithConflict);
    r.bind(tr + "StopOpenWith", transfers, &TransferService::StopOpenWith);

    using updater::UpdateService;
    auto* updates = &app.Updates();
    const std::string up = std::string(modulePath) + "internal/updater.UpdateService.";
    r.bind(up + "CurrentVersion", updates, &UpdateService::CurrentVersion);
    r.bind(up + "SignatureRequired", updates, &UpdateService::SignatureRequired);
    r.bind(up + "CheckForUpdate", updates, &UpdateService::CheckForUpdate);
    r.bind(up + "DownloadUpdate", updates, &UpdateService::DownloadUpdate);
    r.bind(up + "CancelDownload", updates, &UpdateService::CancelDownload);
    r.bind(up + "ApplyUpdate", updates, &UpdateService::ApplyUpdate);
    r.bind(up + "Restart", updates, &UpdateService::Restart);
    r.bind(up + "CompareVersions", updates, &UpdateService::CompareVersions);

    // The copilot: an exchange blocks its call for minutes, so each runs on
    // a task of its own; Cancel and AnswerApproval come in beside it.
    using ai::AIService;
    auto* copilot = &app.Copilot();
    const std::string ais = std::string(modulePath) + "internal/ai.AIService.";
    r.bind(ais + "StartLogin", copilot, &AIService::StartLogin);
    r.bind(ais + "IsAuthenticated", copilot, &AIService::IsAuthenticated);
    r.bind(ais + "Logout", copilot, &AIService::Logout);
    r.bind(ais + "NewConversation", copilot, &AIService::NewConversation);
    r.bind(ais + "ListConversations", copilot, &AIService::ListConversations);
    r.bind(ais + "DeleteConversation", copilot, &AIService::DeleteConversation);
    r.bind(ais + "GetMessages", copilot, &AIService::GetMessages);
    r.bind(ais + "GetAudit", copilot, &AIService::GetAudit);
    r.bind(ais + "SendMessage", copilot, &AIService::SendMessage);
    r.bind(ais + "SendMessageTo", copilot, &AIService::SendMessageTo);
    r.bind(ais + "SetAPIKey", copilot, &AIService::SetAPIKey);
    r.bind(ais + "HasAPIKey", copilot, &AIService::HasAPIKey);
    r.bind(ais + "RedactionPatterns", copilot, &AIService::RedactionPatterns);
    r.bind(ais + "Cancel", copilot, &AIService::Cancel);
    // Must be able to run while SendMessage is still blocked. In a shared queue the answer would
    // sit behind the exchange that is waiting for it, and neither would finish.
    r.bind(ais + "AnswerApproval", copilot, &AIService::AnswerApproval);
    r.bind(ais + "GetModel", copilot, &AIService::GetModel);
    r.bind(ais + "SetModel", copilot, &AIService::SetModel);
}

} // namespace tarnel::app
