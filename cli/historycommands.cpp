#include "historycommands.h"

#include "exitcode.h"
#include "history/historyrecorder.h"
#include "recordjson.h"

#include <cstdio>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace mmp {
namespace {

void Say(const std::string& message)
{
    std::fprintf(stderr, "dlmx: %s\n", message.c_str());
}

void Print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Events that an earlier run left in the spool, while the store was away, go to the store
// first, so that the list and show have them. Silent: a store that is still away is said by
// what follows.
void DrainSpool(const std::string& location)
{
    HistoryRecorderOptions options;
    options.location = location;
    HistoryRecorder drain(std::move(options)); // drains as it starts, ends when it has tried
}

} // namespace

int RunHistoryList(const std::string& location, const HistoryFilter& filter, HistoryFormat format)
{
    DrainSpool(location);
#ifdef _WIN32
    // CSV ends its lines in CRLF itself: the C library's text mode would make each \r\r\n.
    if (format == HistoryFormat::Csv) {
        _setmode(_fileno(stdout), _O_BINARY);
    }
#endif
    // Through stdio's buffer: a line at a time on a terminal, in blocks into a pipe or a file.
    HistoryListing listing(
        format, [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
    try {
        OpenHistoryStore(location)->EachEvent(
            filter, [&listing](const HistoryEvent& event) { listing.Add(event); });
    } catch (const HistoryError& error) {
        std::fflush(stdout);
        Say(std::string("history unavailable: ") + error.what());
        return kExitNoHistory;
    }
    listing.Finish();
    std::fflush(stdout);
    return kExitDone;
}

int RunHistoryShow(const std::string& location, std::int64_t id, bool before, RecordFormat format)
{
    DrainSpool(location);
    std::optional<HistoryEvent> event;
    std::string store;
    try {
        const std::unique_ptr<HistoryStore> history = OpenHistoryStore(location);
        store = history->Describe();
        event = history->Event(id);
    } catch (const HistoryError& error) {
        Say(std::string("history unavailable: ") + error.what());
        return kExitNoHistory;
    }
    const std::string name = "event " + std::to_string(id);
    if (!event) {
        Say("no " + name + " in " + store + "; dlmx history lists the events");
        return kExitRefused;
    }
    const std::string kind(HistoryKindName(event->kind));
    const std::optional<ParamWireBytes>& wire = before ? event->before : event->record;
    if (!wire) {
        if (before) {
            Say(name + " (" + kind + ") holds no record from before it" +
                (event->kind == HistoryKind::Write ? "" : ": only a write does"));
        } else {
            Say(name + " (" + kind + ") holds no record");
        }
        return kExitRefused;
    }
    // The store keeps the wire form; dlmx's forms start from the record in memory.
    const ParamBlock record = FromWireBytes(*wire);
    Print(format == RecordFormat::Json ? RecordToJson(record) : RecordToHex(record) + "\n");
    return kExitDone;
}

} // namespace mmp
