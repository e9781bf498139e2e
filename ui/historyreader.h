#pragma once
// Reads the service history for the history window off the window's thread: a store on a
// server that is slow or does not answer (libpq waits up to its connect time-out) must not hold
// the program's windows. A thread of the reader's own answers the newest question only (the
// window asks again as the operator moves on) and hands the answer to answered, on that thread.
// The reader never waits for a read under way when it ends: the thread finishes that read alone
// and drops its answer.

#include "history/historystore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct HistoryQuestion
{
    std::uint64_t number = 0; // the window's count of its questions
    std::string location;     // as OpenHistoryStore takes it
    // The list of meters too, from the store opened again (the file may have been replaced,
    // the server restarted).
    bool meters = false;
    // The meter whose events are wanted (empty: none); with the list of meters, the first
    // meter's when this one is not listed.
    std::string address;
};

struct HistoryAnswer
{
    std::uint64_t number = 0;
    std::string store;   // the store in words, as Describe() says it; empty when not opened
    std::string trouble; // why the store could not be opened or read; empty when all went well
    bool meters = false; // the question asked for them: the list below is the store's now
    std::vector<mmp::HistoryMeter> meterList;
    std::string address; // whose events these are
    std::vector<mmp::HistoryEvent> events;
};

class HistoryReader
{
public:
    explicit HistoryReader(std::function<void(HistoryAnswer)> answered);
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // Replaces any question not yet taken up.
    void ask(HistoryQuestion question);

    struct State;

private:
    std::shared_ptr<State> m_state;
};
