#include "historyreader.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

struct HistoryReader::State
{
    std::mutex lock;
    std::condition_variable asked;
    std::optional<HistoryQuestion> next;
    bool ended = false;
    std::function<void(HistoryAnswer)> answered; // gone once the reader has ended
};

namespace {

// The thread's store: kept open for the questions that follow, opened again for a list of
// meters or another location, dropped after a failure.
struct OpenStore
{
    std::unique_ptr<mmp::HistoryStore> store;
    std::string location;
};

HistoryAnswer Answer(const HistoryQuestion& question, OpenStore& open)
{
    HistoryAnswer answer;
    answer.number = question.number;
    answer.meters = question.meters;
    try {
        if (!open.store || question.meters || open.location != question.location) {
            open.store.reset();
            open.store = mmp::OpenHistoryStore(question.location);
            open.location = question.location;
        }
        answer.store = open.store->Describe();
        answer.address = question.address;
        if (question.meters) {
            answer.meterList = open.store->Meters();
            const bool listed = std::any_of(
                answer.meterList.begin(), answer.meterList.end(),
                [&](const mmp::HistoryMeter& meter) { return meter.address == question.address; });
            if (!listed) {
                answer.address =
                    answer.meterList.empty() ? std::string() : answer.meterList.front().address;
            }
        }
        if (!answer.address.empty()) {
            mmp::HistoryFilter filter;
            filter.address = answer.address;
            answer.events = open.store->Events(filter);
        }
    } catch (const mmp::HistoryError& error) {
        answer.trouble = error.what();
        answer.meterList.clear();
        answer.address.clear();
        answer.events.clear();
        open.store.reset();
    }
    return answer;
}

void Run(const std::shared_ptr<HistoryReader::State>& state)
{
    OpenStore open;
    for (;;) {
        HistoryQuestion question;
        {
            std::unique_lock guard(state->lock);
            state->asked.wait(guard, [&] { return state->ended || state->next.has_value(); });
            if (state->ended) {
                return;
            }
            question = std::move(*state->next);
            state->next.reset();
        }
        HistoryAnswer answer = Answer(question, open);
        std::lock_guard guard(state->lock);
        if (state->ended) {
            return;
        }
        state->answered(std::move(answer));
    }
}

} // namespace

HistoryReader::HistoryReader(std::function<void(HistoryAnswer)> answered)
    : m_state(std::make_shared<State>())
{
    m_state->answered = std::move(answered);
    std::thread(Run, m_state).detach();
}

HistoryReader::~HistoryReader()
{
    {
        std::lock_guard guard(m_state->lock);
        m_state->ended = true;
        m_state->answered = nullptr;
    }
    m_state->asked.notify_one();
}

void HistoryReader::ask(HistoryQuestion question)
{
    {
        std::lock_guard guard(m_state->lock);
        m_state->next = std::move(question);
    }
    m_state->asked.notify_one();
}
