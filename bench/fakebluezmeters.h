#pragma once
// What the benchmarks that connect through the fake BlueZ share: the meters they put before it,
// each on the one radio hci0 at the demo meter's address, and their main, which QtDBus needs a
// QCoreApplication for.

#include "protocol/meterprotocol.h"
#include "runbenchmarks.h"
#include "tests/support/fakebluez.h"

#include <QCoreApplication>
#include <cstdio>

namespace mmp::bench {

inline const QString kAdapter = QStringLiteral("hci0");
inline const QString kMeterAddress = QStringLiteral("00:1A:7D:DA:71:13");

enum class Meter
{
    Paired,      // paired before: BlueZ remembers it
    InquiryOnly, // unknown to BlueZ until the inquiry finds it
    LateName,    // found by the inquiry, named only after it
};

// The adapter and the meter, served by the virtual meter with its own record.
inline void AddMeter(test::FakeBluez& bluez, Meter meter)
{
    bluez.addAdapter(kAdapter);
    const QString name = QString::fromUtf8(DeviceName);
    switch (meter) {
    case Meter::Paired:
        bluez.addDevice(kAdapter, kMeterAddress, name);
        bluez.pairDevice(kAdapter, kMeterAddress);
        break;
    case Meter::InquiryOnly:
        bluez.addInquiryDevice(kAdapter, kMeterAddress, name);
        break;
    case Meter::LateName:
        bluez.addLateNameDevice(kAdapter, kMeterAddress, name);
        break;
    }
    bluez.setMeterCommand({});
}

inline int RunFakeBluezBenchmarks(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    test::FakeBluez::setFailureHandler(
        [](const QString& what) { std::fprintf(stderr, "fakebluez: %s\n", qPrintable(what)); });
    return RunBenchmarks(argc, argv);
}

} // namespace mmp::bench
