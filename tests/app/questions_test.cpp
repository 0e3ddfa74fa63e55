// A question waits for the page's answer; an answer goes to the one question
// it names, once; no window, no answer in time and closing all end the wait.
#include "app/questions.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace tarnel::app {
namespace {

// Stands in for the page: records each event and answers with window, whether there was one to
// receive it. The sender holds a pointer to this object, so it must outlive the Questions built on
// it. mu guards sent, because a test's second thread polls it while Ask sends.
struct SentEvents {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> sent;
    bool window = true;
    Questions::Send send()
    {
        return [this](std::string name, std::string value) {
            std::lock_guard lock(mu);
            sent.emplace_back(std::move(name), std::move(value));
            return window;
        };
    }
    std::size_t count()
    {
        std::lock_guard lock(mu);
        return sent.size();
    }
    // Searches from the newest event back and passes over "question:closed", so a question's id is
    // still found after it was given up. Empty until something is asked, which the polling thread
    // takes as "not yet".
    std::string lastID()
    {
        std::lock_guard lock(mu);
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->first == "question:ask") return nlohmann::json::parse(it->second)["id"];
        return {};
    }
};

Question codeQuestion()
{
    Question q;
    q.title = "Login to root@h";
    q.message = "The server asks:";
    q.details = {{"Host", "h"}};
    q.fields = {{"Verification code:", false}, {"PIN:", true}};
    q.acceptLabel = "Log in";
    return q;
}

TEST(Questions, TheAnswerFromThePageEndsTheWaitOnce)
{
    SentEvents page;
    Questions questions(page.send());
    // Ask blocks its caller until the question ends, so the answer has to come from another
    // thread.
    std::thread answerer([&] {
        std::string id;
        while ((id = page.lastID()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(questions.Answer(id, true, {"123456", "0000"}).ok());
        EXPECT_FALSE(questions.Answer(id, true, {}).ok()); // answered already
    });
    auto answer = questions.Ask(codeQuestion());
    answerer.join();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_TRUE(answer->accepted);
    EXPECT_EQ(answer->values, (std::vector<std::string>{"123456", "0000"}));

    // The other thread has been joined, so sent is read without the lock.
    auto sent = nlohmann::json::parse(page.sent[0].second);
    EXPECT_EQ(sent["title"], "Login to root@h");
    EXPECT_EQ(sent["fields"][1], (nlohmann::json{{"label", "PIN:"}, {"secret", true}}));
    EXPECT_EQ(sent["details"][0], (nlohmann::json{{"label", "Host"}, {"value", "h"}}));
    EXPECT_EQ(sent["acceptLabel"], "Log in");
    EXPECT_FALSE(questions.Answer("no-such-question", true, {}).ok());
}

TEST(Questions, NoWindowNoAnswerInTimeAndClosingEachEndTheWait)
{
    SentEvents page;
    Questions questions(page.send());
    page.window = false;
    // The event is recorded even though the sender then reports no window, so this ask counts
    // towards the total awaited below.
    auto nowhere = questions.Ask(codeQuestion());
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error().message(), "there is no window to ask \"Login to root@h\"");

    // Given up on: the page is told to take the dialog away.
    page.window = true;
    auto late = questions.Ask(codeQuestion(), std::chrono::milliseconds(20));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "\"Login to root@h\" was not answered in time");
    EXPECT_EQ(page.sent.back(), (std::pair<std::string, std::string>{"question:closed", page.lastID()}));

    // One event came from the ask without a window and two from the late one (asked, closed), so
    // the fourth is the new question going out. Waiting for it keeps CancelAll from running before
    // that question is asked.
    std::thread closer([&] {
        while (page.count() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        questions.CancelAll();
    });
    auto closing = questions.Ask(codeQuestion());
    closer.join();
    ASSERT_FALSE(closing.ok());
    EXPECT_EQ(closing.error().message(), "the program is closing");
}

} // namespace
} // namespace tarnel::app
