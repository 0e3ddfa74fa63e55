#pragma once
// Questions the back end asks the user in the window while it works: a host
// key to trust, a one-time code for a login. Each goes to the page as a
// "question:ask" event; the asking thread waits until the page answers
// through Answer, the time runs out, or the program closes. A question the
// page no longer needs to show is withdrawn with "question:closed".

#include "base/error.h"
#include "base/mutex.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarnel::app {

struct Question {
    struct Field {
        std::string label;
        bool secret = false; // shown masked
    };
    std::string title;
    std::string message;
    std::vector<std::pair<std::string, std::string>> details; // label, value
    std::vector<Field> fields;
    std::string acceptLabel = "OK";
    std::string cancelLabel = "Cancel";
    bool danger = false; // accepting is risky: the button warns
};

struct QuestionAnswer {
    bool accepted = false;
    std::vector<std::string> values; // one per field; wiped when the answer goes
    QuestionAnswer() = default;
    QuestionAnswer(QuestionAnswer&&) = default;
    QuestionAnswer& operator=(QuestionAnswer&&) = default;
    ~QuestionAnswer();
};

class Questions {
public:
    // Sends an event to the page; false when there is no window to show it.
    using Send = std::function<bool(std::string name, std::string value)>;

    explicit Questions(Send send) : send_(std::move(send)) {}
    // Ends what waits and lets the waiting threads leave first.
    ~Questions();

    // Blocks until answered. Fails when there is no window, when the time
    // runs out or when the program closes.
    Result<QuestionAnswer> Ask(const Question& question, std::chrono::milliseconds limit = std::chrono::minutes(3))
        EXCLUDES(mu_);
    // The page's answer; an id nobody waits for (answered already, or
    // given up) fails.
    Status Answer(const std::string& id, bool accepted, std::vector<std::string> values) EXCLUDES(mu_);
    // Ends every waiting question as unanswered (the program closes).
    void CancelAll() EXCLUDES(mu_);

    // The JSON the page receives with "question:ask".
    static std::string toJSON(const std::string& id, const Question& question);

private:
    struct Waiting {
        bool done = false;
        QuestionAnswer answer;
    };

    Send send_;
    Mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Waiting*> waiting_ GUARDED_BY(mu_);
    bool closing_ GUARDED_BY(mu_) = false;
};

} // namespace tarnel::app
