#include "ai/redactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace tarnel::ai {
namespace {

struct Case {
    const char* in;
    const char* want;
};

TEST(Redactor, PatternsTakeOutTheSecretAndKeepTheRest)
{
    Redactor r;
    const std::vector<Case> cases = {
        {"nothing secret here", "nothing secret here"},
        {"password=hunter2", "password=[redacted]"},
        {"DB_PASSWORD=hunter2 DEBUG=1", "DB_PASSWORD=[redacted] DEBUG=1"},
        {"Password: hunter2", "Password: [redacted]"},
        {"passwd = 'two words'", "passwd = '[redacted]'"},
        {R"({"api_key": "abc123", "user": "bob"})", R"({"api_key": "[redacted]", "user": "bob"})"},
        {"export APIKEY=abc123", "export APIKEY=[redacted]"},
        {"client_secret:xyz;next", "client_secret:[redacted];next"},
        {"passphrase=\"open sesame\"", "passphrase=\"[redacted]\""},
        {"https://h/cb?token=abc&state=1", "https://h/cb?token=[redacted]&state=1"},
        {"SECRET_ACCESS_KEY=wJalrXUtnFEMI", "SECRET_ACCESS_KEY=[redacted]"},
        {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG", "aws_secret_access_key = [redacted]"},
        {"if token == other", "if token == other"},
        {"tokens: 1500", "tokens: 1500"},
        {"Authorization: Bearer eyJhbGciOi.J9.x-y_z", "Authorization: Bearer [redacted]"},
        {"authorization: Basic dXNlcjpwYXNz", "authorization: Basic [redacted]"},
        {"curl -H 'Bearer abc.def'", "curl -H 'Bearer [redacted]'"},
        {"x-api-key: sk-live-123", "x-api-key: [redacted]"},
        {"id AKIAIOSFODNN7EXAMPLE in log", "id [redacted] in log"},
        {"ASIAIOSFODNN7EXAMPL is 19 long", "ASIAIOSFODNN7EXAMPL is 19 long"},
        {"gh ghp_abcdefghijklmnopqrstuvwxyz0123456789 x", "gh [redacted] x"},
        {"github_pat_11ABCDEFG0123456789_abcdefghijklmnop", "[redacted]"},
        {"slack xoxb-1234-5678-abcdefgh", "slack [redacted]"},
        {"key sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv done", "key [redacted] done"},
        {"key sk-proj1234567890abcdefgh done", "key [redacted] done"},
        {"disk-usage sk-short", "disk-usage sk-short"},
        {"AIzaSyA1234567890abcdefghijklmnopqrstuv!", "[redacted]!"},
        {"AIzaSyA1234567890abcdefghijklmnopqrstu!", "AIzaSyA1234567890abcdefghijklmnopqrstu!"},
        {"git clone https://bob:s3cr3t@git.example.org/r.git", "git clone https://bob:[redacted]@git.example.org/r.git"},
        {"postgres://app:p@ss@db:5432/x", "postgres://app:[redacted]@db:5432/x"},
        {"ssh://bob@host and https://host/a:b@c", "ssh://bob@host and https://host/a:b@c"},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nafter",
         "[redacted]\nafter"},
        {"a\n-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3Blbn\r\n-----END OPENSSH PRIVATE KEY-----", "a\n[redacted]"},
        {"x -----BEGIN PRIVATE KEY-----\nMIIE cut off", "x [redacted]"},
        {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
    };
    for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
}

TEST(Redactor, KnownSecretsGoWhereverTheyAppear)
{
    Redactor r;
    const std::string key = "-----BEGIN XYZ-----\nAAAAB3NzaC1yc2EAAAADAQABAAABAQ\nQ2hhbmdlTWVQbGVhc2VJdHNBS2V5\n-----END XYZ-----\n";
    r.SetKnownSecrets({"correct horse", "abc", "", key});
    struct KnownCase {
        std::string in, want;
    };
    const std::vector<KnownCase> cases = {
        {"echo correct horse | sudo -S", "echo [redacted] | sudo -S"},
        {"correct horsecorrect horse", "[redacted]"},
        {"abc is too short to be one", "abc is too short to be one"},
        {"$ cat k\n" + key, "$ cat k\n[redacted]\n"},
        // As a terminal shows it: every LF as CR LF.
        {"$ cat k\r\n-----BEGIN XYZ-----\r\nAAAAB3NzaC1yc2EAAAADAQABAAABAQ\r\nQ2hhbmdlTWVQbGVhc2VJdHNBS2V5\r\n-----END XYZ-----\r\n$ ",
         "$ cat k\r\n[redacted]\r\n$ "},
        // Part of it: each long line on its own.
        {"$ tail -2 k\r\nQ2hhbmdlTWVQbGVhc2VJdHNBS2V5\r\n-----END XYZ-----", "$ tail -2 k\r\n[redacted]\r\n-----END XYZ-----"},
    };
    for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.want) << c.in;

    r.SetKnownSecrets({});
    EXPECT_EQ(r.Redact("echo correct horse"), "echo correct horse");
}

TEST(Redactor, SecretsCanBeReplacedWhileOthersRedact)
{
    Redactor r;
    std::thread setter([&] {
        for (int i = 0; i < 200; ++i) r.SetKnownSecrets({"first-secret", "second-secret-" + std::to_string(i % 3)});
    });
    for (int i = 0; i < 200; ++i) {
        std::string out = r.Redact("x first-secret y");
        ASSERT_TRUE(out == "x first-secret y" || out == "x [redacted] y") << out;
    }
    setter.join();
    EXPECT_EQ(r.Redact("x first-secret y"), "x [redacted] y");
}

// Not a check: prints how long a screenful of output takes.
TEST(Redactor, BenchmarkTwoHundredLines)
{
    Redactor r;
    r.SetKnownSecrets({"hunter2hunter2", "-----BEGIN K-----\nAAAAB3NzaC1yc2EAAAADAQABAAABAQ\n-----END K-----"});
    std::string text;
    for (int i = 0; text.size() < 200 * 121; ++i) {
        std::string line = "drwxr-xr-x 2 user group 4096 Jan 01 12:00 directory-" + std::to_string(i) +
                           " token count=" + std::to_string(i) + " https://example.org/path/to/thing";
        line.resize(120, ' ');
        text += line + "\n";
    }
    const int rounds = 200;
    auto start = std::chrono::steady_clock::now();
    std::size_t size = 0;
    for (int i = 0; i < rounds; ++i) size += r.Redact(text).size();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("redact 200 lines of 120 characters: %.1f us (%zu bytes out)\n", static_cast<double>(us) / rounds,
                size / rounds);
}

} // namespace
} // namespace tarnel::ai
