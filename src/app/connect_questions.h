#pragma once
// The questions a connect asks the user through the window: whether to trust
// an unknown or changed host key or server certificate, and the answers to a
// server's login prompts.

#include "app/questions.h"
#include "ssh/auth.h"
#include "ssh/host_key_trust.h"

namespace tarnel::app {

// An unknown key: shown with "Connect and remember". A changed key: both
// fingerprints, "Forget the old key", then a second confirmation.
ssh::TrustAsker askAboutHostKeys(Questions& questions);

// One dialog per round of the server's questions, in its own words, masked
// where the server says so.
ssh::LoginPrompter askLoginQuestions(Questions& questions);

} // namespace tarnel::app
