#pragma once
// What the link tells its owner: the status lamp as the link moves it, and why an exchange
// failed. Called on the thread that runs the link's operation; the worker hands the lamp on to
// the window and keeps the fault for its report.

#include "linkresult.h"

namespace mmp {

class MeterLinkEvents
{
public:
    virtual ~MeterLinkEvents() = default;

    virtual void LampIdle() = 0; // a link is open and no large exchange runs
    virtual void LampBusy() = 0; // a large exchange runs
    virtual void LampOff() = 0;  // no link is open
    // SendFailed, NoReply, Closed or Failed; issued before ExchangeFrame returns false.
    virtual void ExchangeFailed(LinkFault fault) = 0;
};

} // namespace mmp
