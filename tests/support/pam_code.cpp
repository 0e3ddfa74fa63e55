// A PAM module for the tests' sshd: after the password, it asks for a
// one-time code ("Verification code: ", echoed) and accepts only the code
// given as its argument. It gives keyboard-interactive logins a second
// question, as real two-factor setups do.
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv)
{
    char* response = nullptr;
    if (pam_prompt(pamh, PAM_PROMPT_ECHO_ON, &response, "Verification code: ") != PAM_SUCCESS || !response)
        return PAM_AUTH_ERR;
    bool right = argc > 0 && std::strcmp(response, argv[0]) == 0;
    std::free(response);
    return right ? PAM_SUCCESS : PAM_AUTH_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

} // extern "C"
