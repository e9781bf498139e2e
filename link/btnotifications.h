#pragma once
// What the worker tells the window. Every call runs on the main thread while the worker waits
// for it to return.

#include "connectfailure.h"
#include "linkresult.h"
#include "record/paramblock.h"

#include <cstddef>
#include <string_view>

namespace mmp {

// What the operator is told of a radio that refuses to search.
inline constexpr std::string_view kDiscoveryRefused =
    "The Bluetooth radio refuses to search (busy, perhaps with another program's search or "
    "pairing); still trying.";

class BTNotifications
{
public:
    virtual ~BTNotifications() = default;

    virtual void ShowSearching() = 0;
    virtual void HideSearching() = 0;
    // While the search goes on: the radio has refused to search several rounds in a row
    // (kDiscoveryRefused); issued once a search. A window that has no place for it may ignore
    // it.
    virtual void ReportDiscoveryRefused() {}
    virtual void ReportNoRadio() = 0;
    virtual void ShowConnecting() = 0;
    virtual void HideConnecting() = 0;
    virtual void EnterConnectedView() = 0;
    virtual void EnterDisconnectedView() = 0;
    virtual void ReportLinkLost() = 0;
    // A search that a request ended without the meter saw this many devices that had not told
    // their name; issued just before its HideSearching, and only when there were such devices.
    virtual void ReportNamelessDevices(std::size_t /*count*/) {}
    // The meter was found, but the link could not be opened, for this reason; issued after
    // HideConnecting.
    virtual void ReportConnectFailed(ConnectFailure reason) = 0;
    // The worker's record, lent for the length of the call; showing it writes today's date
    // into a date that is not set.
    virtual void ShowParameters(ParamBlock& record) = 0;
    virtual void CollectParameters(ParamBlock& record) = 0;
    // recordCount: the number of records in the upload list.
    virtual void BeginUploadProgress(std::size_t recordCount) = 0;
    virtual void StepUploadProgress() = 0;
    virtual void EndUploadProgress() = 0;
    virtual void LampIdle() = 0;
    virtual void LampBusy() = 0;
    virtual void LampOff() = 0;
    // What became of the work: after the notifications that show it (a lost link: after
    // ReportLinkLost). A window that keeps no account of what happened may ignore it.
    virtual void ReportResult(const LinkResult& /*result*/) {}
};

} // namespace mmp
