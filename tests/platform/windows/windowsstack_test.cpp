// The Windows stack against a fake PC: the binding of bthprops.cpl, the search over radios and
// devices, and the RFCOMM link, whose socket is a real loopback socket to a virtual meter.

#include "platform/systemstack.h"
#include "platform/windows/windowsstack.h"
#include "protocol/meterprotocol.h"
#include "sim/tcplistener.h"
#include "sim/virtualmeter.h"
#include "tests/platform/windows/fakewindows.h"
#include "tests/platform/windows/loopbackmeter.h"
#include "tests/support/testnames.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <ws2bth.h>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

constexpr std::uint64_t kOtherMeter = 0x001A7DDA7114;
const std::wstring kName = L"Velmor-DLMX20k";

const Calls kBinding = {"LoadLibraryExW bthprops.cpl LOAD_LIBRARY_SEARCH_SYSTEM32",
                        "GetProcAddress BluetoothIsDiscoverable",
                        "GetProcAddress BluetoothEnableDiscovery",
                        "GetProcAddress BluetoothFindFirstRadio",
                        "GetProcAddress BluetoothFindFirstDevice",
                        "GetProcAddress BluetoothFindDeviceClose",
                        "GetProcAddress BluetoothFindRadioClose",
                        "GetProcAddress BluetoothFindNextDevice",
                        "GetProcAddress BluetoothFindNextRadio",
                        "GetProcAddress BluetoothGetRadioInfo",
                        "GetProcAddress BluetoothGetDeviceInfo",
                        "GetProcAddress BluetoothRegisterForAuthenticationEx",
                        "GetProcAddress BluetoothUnregisterAuthentication",
                        "GetProcAddress BluetoothAuthenticateDeviceEx",
                        "GetProcAddress BluetoothSendAuthenticationResponseEx"};

TEST(WindowsStackTest, BindsTheEightEntryPointsInOrderAndReleasesTheLibrary)
{
    FakeWindows pc;
    WindowsStack stack(pc.Functions());
    EXPECT_FALSE(stack.BluetoothBound());
    stack.BindBluetoothFunctions();
    EXPECT_TRUE(stack.BluetoothBound());
    EXPECT_EQ(pc.calls(), kBinding);
    pc.clearCalls();
    stack.UnbindBluetoothFunctions();
    EXPECT_FALSE(stack.BluetoothBound());
    EXPECT_EQ(pc.calls(), Calls{"FreeLibrary"});
}

struct FolderCase
{
    std::string name;
    std::wstring folder;
    bool system;
};

class LibraryFolderTest : public testing::TestWithParam<FolderCase>
{
};

TEST_P(LibraryFolderTest, TellsWhetherBthpropsCplCameFromTheSystemFolder)
{
    FakeWindows pc;
    pc.libraryFolder = GetParam().folder;
    WindowsStack stack(pc.Functions());
    EXPECT_TRUE(stack.LibraryPath().empty()) << "nothing loaded yet";
    stack.BindBluetoothFunctions();
    EXPECT_EQ(stack.LibraryPath(), std::filesystem::path(GetParam().folder + L"\\bthprops.cpl"));
    EXPECT_EQ(stack.LibraryInSystemFolder(), GetParam().system);
}

INSTANTIATE_TEST_SUITE_P(
    Binding, LibraryFolderTest,
    testing::Values(FolderCase{"SystemFolderInAnotherCase", L"C:\\windows\\system32", true},
                    FolderCase{"ProgramsFolder", L"C:\\Users\\tech\\Downloads\\dlmx", false},
                    FolderCase{"LongerThanMaxPath", L"C:\\" + std::wstring(300, L'd'), false},
                    FolderCase{"BelowTheSystemFolder", L"C:\\Windows\\System32\\x", false}),
    RowName());

// Without bthprops.cpl, or with an entry point missing, a search is "no radio" at once: not one
// Bluetooth function is called.
struct UnboundCase
{
    std::string name;
    bool library;
    std::string missing;
};

class UnboundSearchTest : public testing::TestWithParam<UnboundCase>
{
};

TEST_P(UnboundSearchTest, ReportsNoRadioWithoutCallingAnything)
{
    FakeWindows pc;
    pc.libraryPresent = GetParam().library;
    pc.missingEntryPoint = GetParam().missing;
    pc.radios = {FakeRadio{{{kName, kMeter}}}};
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    EXPECT_FALSE(stack.BluetoothBound());
    pc.clearCalls();
    const DeviceSearch search = stack.FindDevice(DeviceName);
    EXPECT_FALSE(search.found);
    EXPECT_FALSE(search.radioFound);
    EXPECT_EQ(pc.calls(), Calls{});
    stack.UnbindBluetoothFunctions();
    EXPECT_EQ(pc.calls(), GetParam().library ? Calls{"FreeLibrary"} : Calls{});
}

INSTANTIATE_TEST_SUITE_P(
    Binding, UnboundSearchTest,
    testing::Values(UnboundCase{"NoBthpropsCpl", false, ""},
                    UnboundCase{"NoIsDiscoverable", true, "BluetoothIsDiscoverable"},
                    UnboundCase{"NoFindFirstRadio", true, "BluetoothFindFirstRadio"},
                    UnboundCase{"NoFindNextRadio", true, "BluetoothFindNextRadio"}),
    RowName());

TEST(WindowsStackTest, BindingWithAnEntryPointMissingStillLooksUpAllEight)
{
    FakeWindows pc;
    pc.missingEntryPoint = "BluetoothFindFirstDevice";
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    EXPECT_EQ(pc.calls(), kBinding);
}

// One search as the platform sees it: which radio and device was asked for in which order, and
// every handle closed.
struct SearchCase
{
    std::string name;
    std::vector<FakeRadio> radios;
    bool found;
    std::uint64_t address;
    bool radioFound;
    Calls calls; // empty: not looked at
};

class WindowsSearchTest : public testing::TestWithParam<SearchCase>
{
};

TEST_P(WindowsSearchTest, FindsTheFirstDeviceOfExactlyThatName)
{
    FakeWindows pc;
    pc.radios = GetParam().radios;
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    pc.clearCalls();
    const DeviceSearch search = stack.FindDevice(DeviceName);
    EXPECT_EQ(search.found, GetParam().found);
    EXPECT_EQ(search.address, BluetoothAddress(GetParam().address));
    EXPECT_EQ(search.radioFound, GetParam().radioFound);
    if (!GetParam().calls.empty()) {
        EXPECT_EQ(pc.calls(), GetParam().calls);
    }
    EXPECT_EQ(pc.openHandles(), 0) << "every handle is closed before the search returns";
}

FakeRadio Devices(std::vector<FakeDevice> devices)
{
    return FakeRadio{std::move(devices)};
}

INSTANTIATE_TEST_SUITE_P(
    Radios, WindowsSearchTest,
    testing::Values(
        SearchCase{"TheMeter",
                   {Devices({{kName, kMeter}})},
                   true,
                   kMeter,
                   true,
                   {"BluetoothFindFirstRadio -> radio 1", "BluetoothIsDiscoverable all",
                    "BluetoothFindFirstDevice radio 1 -> Velmor-DLMX20k",
                    "BluetoothGetRadioInfo radio 1", "BluetoothFindDeviceClose radio 1",
                    "CloseHandle radio 1", "BluetoothFindRadioClose"}},
        SearchCase{"CaseDiffers",
                   {Devices({{L"velmor-DLMX20k", kMeter}})},
                   false,
                   0,
                   true,
                   {"BluetoothFindFirstRadio -> radio 1", "BluetoothIsDiscoverable all",
                    "BluetoothFindFirstDevice radio 1 -> velmor-DLMX20k",
                    "BluetoothFindNextDevice -> end", "BluetoothFindDeviceClose radio 1",
                    "CloseHandle radio 1", "BluetoothFindNextRadio -> end",
                    "BluetoothFindRadioClose"}},
        SearchCase{"TrailingBlank", {Devices({{kName + L" ", kMeter}})}, false, 0, true, {}},
        SearchCase{"OneMoreCharacter", {Devices({{kName + L"2", kMeter}})}, false, 0, true, {}},
        SearchCase{"OneCharacterLess", {Devices({{L"Velmor-DLMX20", kMeter}})}, false, 0, true, {}},
        SearchCase{
            "OnlyTheSecondRadioSeesTheMeter",
            {Devices({{L"Printer", 1}, {L"Phone", 2}}), Devices({{kName, kMeter}})},
            true,
            kMeter,
            true,
            {"BluetoothFindFirstRadio -> radio 1", "BluetoothIsDiscoverable all",
             "BluetoothFindFirstDevice radio 1 -> Printer", "BluetoothFindNextDevice -> Phone",
             "BluetoothFindNextDevice -> end", "BluetoothFindDeviceClose radio 1",
             "CloseHandle radio 1", "BluetoothFindNextRadio -> radio 2",
             "BluetoothFindFirstDevice radio 2 -> Velmor-DLMX20k", "BluetoothGetRadioInfo radio 2",
             "BluetoothFindDeviceClose radio 2", "CloseHandle radio 2", "BluetoothFindRadioClose"}},
        SearchCase{"FirstRadioReportsNoDevice",
                   {Devices({}), Devices({{kName, kMeter}})},
                   true,
                   kMeter,
                   true,
                   {"BluetoothFindFirstRadio -> radio 1", "BluetoothIsDiscoverable all",
                    "BluetoothFindFirstDevice radio 1 -> none", "CloseHandle radio 1",
                    "BluetoothFindNextRadio -> radio 2",
                    "BluetoothFindFirstDevice radio 2 -> Velmor-DLMX20k",
                    "BluetoothGetRadioInfo radio 2", "BluetoothFindDeviceClose radio 2",
                    "CloseHandle radio 2", "BluetoothFindRadioClose"}},
        SearchCase{"FirstOfTwoMetersWins",
                   {Devices({{L"Phone", 2}, {kName, kMeter}, {kName, kOtherMeter}}),
                    Devices({{kName, 3}})},
                   true,
                   kMeter,
                   true,
                   {}},
        SearchCase{"NoRadioDevices",
                   {Devices({}), Devices({})},
                   false,
                   0,
                   true,
                   {"BluetoothFindFirstRadio -> radio 1", "BluetoothIsDiscoverable all",
                    "BluetoothFindFirstDevice radio 1 -> none", "CloseHandle radio 1",
                    "BluetoothFindNextRadio -> radio 2", "BluetoothFindFirstDevice radio 2 -> none",
                    "CloseHandle radio 2", "BluetoothFindNextRadio -> end",
                    "BluetoothFindRadioClose"}},
        SearchCase{"NoRadio", {}, false, 0, false, {"BluetoothFindFirstRadio -> none"}}),
    RowName());

// Every radio to its end, every meter with the radio that saw it: by its address when Windows
// tells it, by its order otherwise.
constexpr std::uint64_t kFirstRadio = 0x0002'72AB'CD01;
constexpr std::uint64_t kSecondRadio = 0x0002'72AB'CD02;

FakeRadio Radio(std::uint64_t address, std::vector<FakeDevice> devices)
{
    return FakeRadio{std::move(devices), address};
}

struct ListCase
{
    std::string name;
    std::vector<FakeRadio> radios;
    std::string missing; // an entry point GetProcAddress does not find
    std::vector<FoundDevice> devices;
    bool radioFound;
    Calls calls; // empty: not looked at

    friend void PrintTo(const ListCase& row, std::ostream* out) { *out << row.name; }
};

class WindowsListTest : public testing::TestWithParam<ListCase>
{
};

TEST_P(WindowsListTest, ListsEveryMeterOfEveryRadioWithItsRadio)
{
    FakeWindows pc;
    pc.radios = GetParam().radios;
    pc.missingEntryPoint = GetParam().missing;
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    ASSERT_TRUE(stack.BluetoothBound());
    pc.clearCalls();
    const DeviceList list = stack.FindDevices(DeviceName);
    EXPECT_EQ(list.devices, GetParam().devices);
    EXPECT_EQ(list.radioFound, GetParam().radioFound);
    if (!GetParam().calls.empty()) {
        EXPECT_EQ(pc.calls(), GetParam().calls);
    }
    EXPECT_EQ(pc.openHandles(), 0) << "every handle is closed before the search returns";
}

FoundDevice Found(std::uint64_t address, std::string radio)
{
    return {BluetoothAddress(address), std::move(radio)};
}

INSTANTIATE_TEST_SUITE_P(
    Radios, WindowsListTest,
    testing::Values(
        ListCase{"TwoMetersOnTwoRadios",
                 {Radio(kFirstRadio, {{L"Phone", 2}, {kName, kOtherMeter}}),
                  Radio(kSecondRadio, {{kName, kMeter}})},
                 "",
                 {Found(kOtherMeter, "00:02:72:AB:CD:01"), Found(kMeter, "00:02:72:AB:CD:02")},
                 true,
                 {"BluetoothFindFirstRadio -> radio 1", "BluetoothIsDiscoverable all",
                  "BluetoothFindFirstDevice radio 1 -> Phone",
                  "BluetoothFindNextDevice -> Velmor-DLMX20k", "BluetoothGetRadioInfo radio 1",
                  "BluetoothFindNextDevice -> end", "BluetoothFindDeviceClose radio 1",
                  "CloseHandle radio 1", "BluetoothFindNextRadio -> radio 2",
                  "BluetoothFindFirstDevice radio 2 -> Velmor-DLMX20k",
                  "BluetoothGetRadioInfo radio 2", "BluetoothFindNextDevice -> end",
                  "BluetoothFindDeviceClose radio 2", "CloseHandle radio 2",
                  "BluetoothFindNextRadio -> end", "BluetoothFindRadioClose"}},
        ListCase{"TwoMetersOnOneRadioAskItsAddressOnce",
                 {Radio(kFirstRadio, {{kName, kMeter}, {L"Velmor-DLMX20K", 5}, {kName, 7}})},
                 "",
                 {Found(kMeter, "00:02:72:AB:CD:01"), Found(7, "00:02:72:AB:CD:01")},
                 true,
                 {"BluetoothFindFirstRadio -> radio 1", "BluetoothIsDiscoverable all",
                  "BluetoothFindFirstDevice radio 1 -> Velmor-DLMX20k",
                  "BluetoothGetRadioInfo radio 1", "BluetoothFindNextDevice -> Velmor-DLMX20K",
                  "BluetoothFindNextDevice -> Velmor-DLMX20k", "BluetoothFindNextDevice -> end",
                  "BluetoothFindDeviceClose radio 1", "CloseHandle radio 1",
                  "BluetoothFindNextRadio -> end", "BluetoothFindRadioClose"}},
        ListCase{"RadioWithoutItsAddressIsNamedByItsOrder",
                 {Radio(kFirstRadio, {}), Radio(0, {{kName, kMeter}})},
                 "",
                 {Found(kMeter, "radio 2")},
                 true,
                 {}},
        ListCase{
            "WithoutGetRadioInfoRadiosAreNamedByTheirOrder",
            {Radio(kFirstRadio, {{kName, kOtherMeter}}), Radio(kSecondRadio, {{kName, kMeter}})},
            "BluetoothGetRadioInfo",
            {Found(kOtherMeter, "radio 1"), Found(kMeter, "radio 2")},
            true,
            {}},
        ListCase{"MeterOfBothRadiosOnceWithTheFirstRadio",
                 {Radio(kFirstRadio, {{kName, kMeter}}),
                  Radio(kSecondRadio, {{kName, kOtherMeter}, {kName, kMeter}})},
                 "",
                 {Found(kMeter, "00:02:72:AB:CD:01"), Found(kOtherMeter, "00:02:72:AB:CD:02")},
                 true,
                 {}},
        ListCase{"MeterReportedTwiceByOneRadioOnce",
                 {Radio(kFirstRadio, {{kName, kMeter}, {L"Phone", 2}, {kName, kMeter}})},
                 "",
                 {Found(kMeter, "00:02:72:AB:CD:01")},
                 true,
                 {}},
        ListCase{"RememberedMeterOfBothRadiosOnce",
                 {Radio(kFirstRadio, {{kName, kMeter, false, true, false}}),
                  Radio(kSecondRadio, {{kName, kMeter, false, true, false}})},
                 "",
                 {Found(kMeter, "00:02:72:AB:CD:01")},
                 true,
                 {}},
        ListCase{"NoMeter",
                 {Radio(kFirstRadio, {{L"Phone", 2}}), Radio(kSecondRadio, {})},
                 "",
                 {},
                 true,
                 {}},
        ListCase{"NoRadio", {}, "", {}, false, {"BluetoothFindFirstRadio -> none"}}),
    RowName());

struct RadioNameCase
{
    std::string name;
    std::vector<FakeRadio> radios;
    std::string radio;
};

class WindowsRadioNameTest : public testing::TestWithParam<RadioNameCase>
{
};

TEST_P(WindowsRadioNameTest, FindDeviceNamesTheRadioThatSawTheMeter)
{
    FakeWindows pc;
    pc.radios = GetParam().radios;
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    const DeviceSearch search = stack.FindDevice(DeviceName);
    ASSERT_TRUE(search.found);
    EXPECT_EQ(search.radio, GetParam().radio);
}

INSTANTIATE_TEST_SUITE_P(
    Radios, WindowsRadioNameTest,
    testing::Values(RadioNameCase{"ByItsAddress",
                                  {Radio(kFirstRadio, {}), Radio(kSecondRadio, {{kName, kMeter}})},
                                  "00:02:72:AB:CD:02"},
                    RadioNameCase{"ByItsOrder",
                                  {Radio(kFirstRadio, {}), Radio(0, {{kName, kMeter}})},
                                  "radio 2"},
                    RadioNameCase{"TheFirstOfTwoThatSawIt",
                                  {Radio(kFirstRadio, {{kName, kMeter}}),
                                   Radio(kSecondRadio, {{kName, kMeter}})},
                                  "00:02:72:AB:CD:01"}),
    RowName());

// A round of the worker's search: with a paired meter first (rememberedFirst), after such a meter
// did not answer (not rememberedFirst), or a search of its own (no BeginSearch).
FakeDevice Paired(std::uint64_t address, bool switchedOn = true)
{
    return {kName, address, false, true, switchedOn};
}

FakeDevice RememberedOnly(std::uint64_t address)
{
    return {kName, address, true, false, true};
}

constexpr std::uint64_t kOffMeter = 0x001A7DDA7115;

struct RoundCase
{
    std::string name;
    std::vector<FakeRadio> radios;
    std::optional<bool> rememberedFirst; // nothing: no BeginSearch
    std::uint64_t address;
    bool remembered;
    std::string radio;
    std::size_t inquiries; // the searches that issued an inquiry

    friend void PrintTo(const RoundCase& row, std::ostream* out) { *out << row.name; }
};

class WindowsRoundTest : public testing::TestWithParam<RoundCase>
{
};

TEST_P(WindowsRoundTest, FindsTheMeterThatTheRoundCanReach)
{
    FakeWindows pc;
    pc.radios = GetParam().radios;
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    if (GetParam().rememberedFirst) {
        stack.BeginSearch(*GetParam().rememberedFirst);
    }
    const DeviceSearch search = stack.FindDevice(DeviceName);
    EXPECT_TRUE(search.radioFound);
    ASSERT_TRUE(search.found);
    EXPECT_EQ(search.address, BluetoothAddress(GetParam().address));
    EXPECT_EQ(search.remembered, GetParam().remembered);
    EXPECT_EQ(search.radio, GetParam().radio);
    const auto searches = pc.deviceSearches();
    EXPECT_EQ(std::count_if(searches.begin(), searches.end(),
                            [](const auto& params) { return params.fIssueInquiry != 0; }),
              GetParam().inquiries);
    EXPECT_EQ(pc.openHandles(), 0);
    stack.EndSearch();
}

INSTANTIATE_TEST_SUITE_P(
    Search, WindowsRoundTest,
    testing::Values(
        RoundCase{"PairedMeterAtOnce",
                  {Radio(kFirstRadio, {{L"Phone", 2}, {kName, kOtherMeter}, Paired(kMeter)})},
                  true,
                  kMeter,
                  true,
                  "00:02:72:AB:CD:01",
                  0},
        RoundCase{"RememberedUnpairedMeterAtOnce",
                  {Radio(kFirstRadio, {{kName, kOtherMeter}, RememberedOnly(kMeter)})},
                  true,
                  kMeter,
                  true,
                  "00:02:72:AB:CD:01",
                  0},
        RoundCase{"PairedMeterSwitchedOffAtOnceAsWell",
                  {Radio(kFirstRadio, {Paired(kOffMeter, false)})},
                  true,
                  kOffMeter,
                  true,
                  "00:02:72:AB:CD:01",
                  0},
        RoundCase{
            "PairedMeterOfTheSecondRadio",
            {Radio(kFirstRadio, {{kName, kOtherMeter}}), Radio(kSecondRadio, {Paired(kMeter)})},
            true,
            kMeter,
            true,
            "00:02:72:AB:CD:02",
            0},
        RoundCase{"NoPairedMeterTheInquiryFollows",
                  {Radio(kFirstRadio, {{L"Phone", 2}, {kName, kMeter}})},
                  true,
                  kMeter,
                  false,
                  "00:02:72:AB:CD:01",
                  1},
        RoundCase{"SwitchedOffPairedMeterGivesWay",
                  {Radio(kFirstRadio, {Paired(kOffMeter, false), {kName, kMeter}})},
                  false,
                  kMeter,
                  false,
                  "00:02:72:AB:CD:01",
                  1},
        RoundCase{"SwitchedOffRememberedMeterGivesWay",
                  {Radio(kFirstRadio, {{kName, kOffMeter, true, false, false}, {kName, kMeter}})},
                  false,
                  kMeter,
                  false,
                  "00:02:72:AB:CD:01",
                  1},
        RoundCase{"SwitchedOffPairedMeterGivesWayToTheSecondRadio",
                  {Radio(kFirstRadio, {Paired(kOffMeter, false)}),
                   Radio(kSecondRadio, {{kName, kMeter}})},
                  false,
                  kMeter,
                  false,
                  "00:02:72:AB:CD:02",
                  2},
        RoundCase{"SwitchedOffPairedMeterAloneComesLast",
                  {Radio(kFirstRadio, {{L"Phone", 2}, Paired(kOffMeter, false)})},
                  false,
                  kOffMeter,
                  false,
                  "00:02:72:AB:CD:01",
                  1},
        RoundCase{"PairedMeterThatTheInquirySawStaysFirst",
                  {Radio(kFirstRadio, {Paired(kOtherMeter), {kName, kMeter}})},
                  false,
                  kOtherMeter,
                  false,
                  "00:02:72:AB:CD:01",
                  1},
        RoundCase{"SearchOfItsOwnTakesTheFirstAsWindowsListsIt",
                  {Radio(kFirstRadio, {Paired(kOffMeter, false), {kName, kMeter}})},
                  std::nullopt,
                  kOffMeter,
                  false,
                  "00:02:72:AB:CD:01",
                  1}),
    RowName());

// The worker's road with a paired meter that is switched off: reported at once, it does not
// answer; the search that follows finds the meter that is on, then the paired one again only
// when nothing else answers.
TEST(WindowsStackTest, PairedMeterThatDidNotAnswerGivesWayInTheNextSearch)
{
    FakeWindows pc;
    pc.radios = {Radio(kFirstRadio, {Paired(kOffMeter, false), {kName, kMeter}})};
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    stack.BeginSearch(true);
    const DeviceSearch first = stack.FindDevice(DeviceName);
    EXPECT_EQ(first.address, BluetoothAddress(kOffMeter));
    EXPECT_TRUE(first.remembered);
    stack.EndSearch();

    stack.BeginSearch(false);
    for (int round = 0; round < 3; ++round) {
        const DeviceSearch next = stack.FindDevice(DeviceName);
        EXPECT_EQ(next.address, BluetoothAddress(kMeter)) << "round " << round;
        EXPECT_FALSE(next.remembered);
    }
    pc.radios[0].devices[1].switchedOn = false;
    pc.radios[0].devices[0].switchedOn = true;
    EXPECT_EQ(stack.FindDevice(DeviceName).address, BluetoothAddress(kOffMeter))
        << "switched on, the paired meter is seen by the inquiry";
    stack.EndSearch();
}

// Only a search's first round looks at the remembered devices alone; the rounds after it, and
// every search after EndSearch, issue their inquiry.
TEST(WindowsStackTest, OnlyTheFirstRoundLooksAtTheRememberedDevicesAlone)
{
    FakeWindows pc;
    pc.radios = {Radio(kFirstRadio, {Paired(kMeter)})};
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    stack.BeginSearch(true);
    EXPECT_TRUE(stack.FindDevice(DeviceName).remembered);
    EXPECT_FALSE(stack.FindDevice(DeviceName).remembered);
    stack.EndSearch();
    EXPECT_FALSE(stack.FindDevice(DeviceName).remembered);
    const auto searches = pc.deviceSearches();
    ASSERT_EQ(searches.size(), 3u);
    // The look at the remembered devices: paired and remembered, nothing unknown, no inquiry.
    BLUETOOTH_DEVICE_SEARCH_PARAMS remembered;
    std::memset(&remembered, 0, sizeof remembered);
    remembered.dwSize = sizeof remembered;
    remembered.fReturnAuthenticated = 1;
    remembered.fReturnRemembered = 1;
    remembered.hRadio = reinterpret_cast<HANDLE>(std::uintptr_t{0x1000});
    EXPECT_EQ(std::memcmp(&searches[0], &remembered, sizeof remembered), 0);
    EXPECT_EQ(searches[1].fIssueInquiry, 1);
    EXPECT_EQ(searches[2].fIssueInquiry, 1);
}

TEST(WindowsStackTest, PairedMeterFirstWithoutARadioIsNoRadio)
{
    FakeWindows pc;
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    pc.clearCalls();
    stack.BeginSearch(true);
    const DeviceSearch search = stack.FindDevice(DeviceName);
    EXPECT_FALSE(search.found);
    EXPECT_FALSE(search.radioFound);
    EXPECT_EQ(pc.calls(), Calls{"BluetoothFindFirstRadio -> none"});
}

// The inquiry's length as Windows takes it: units of 1.28 s, 1 to 48.
struct MultiplierCase
{
    std::string name;
    std::chrono::milliseconds inquiry;
    int multiplier;

    friend void PrintTo(const MultiplierCase& row, std::ostream* out) { *out << row.name; }
};

class InquiryMultiplierTest : public testing::TestWithParam<MultiplierCase>
{
};

TEST_P(InquiryMultiplierTest, IsTheInquiryInUnitsOf1280ms)
{
    EXPECT_EQ(InquiryMultiplier(GetParam().inquiry), GetParam().multiplier);
    FakeWindows pc;
    pc.radios = {Devices({{kName, kMeter}})};
    WindowsStack stack(pc.Functions(), GetParam().inquiry);
    stack.BindBluetoothFunctions();
    EXPECT_TRUE(stack.FindDevice(DeviceName).found) << "Windows took the multiplier";
    ASSERT_EQ(pc.deviceSearches().size(), 1u);
    EXPECT_EQ(pc.deviceSearches()[0].cTimeoutMultiplier, GetParam().multiplier);
}

INSTANTIATE_TEST_SUITE_P(
    Search, InquiryMultiplierTest,
    testing::Values(MultiplierCase{"TheDefault", SystemStackOptions{}.inquiry, 3},
                    MultiplierCase{"ScansDefault", 12'800ms, 10},
                    MultiplierCase{"JustUnderHalfAUnitMore", 4'479ms, 3},
                    MultiplierCase{"HalfAUnitMoreIsRoundedUp", 4'480ms, 4},
                    MultiplierCase{"ShorterThanAUnitIsOne", 1ms, 1}, MultiplierCase{"Zero", 0ms, 1},
                    MultiplierCase{"TheLongestWindowsTakes", 61'440ms, 48},
                    MultiplierCase{"LongerIsTheLongest", 86'400'000ms, 48}),
    RowName());

TEST(WindowsStackTest, SystemStackTakesItsInquiryFromTheOptions)
{
    const auto multiplier = [](const SystemStackOptions& options) {
        const std::unique_ptr<BluetoothStack> stack = CreateSystemStack(options);
        const auto* windows = dynamic_cast<const WindowsStack*>(stack.get());
        return windows == nullptr ? 0 : windows->inquiryMultiplier();
    };
    EXPECT_EQ(multiplier({}), 3) << "3.84 s by default";
    EXPECT_EQ(multiplier({10'240ms}), 8);
    EXPECT_EQ(multiplier({100s}), 48);
}

TEST(WindowsStackTest, NameFillingTheWholeFieldIsComparedUpToItsEnd)
{
    FakeWindows pc;
    const std::wstring longName(BLUETOOTH_MAX_NAME_SIZE, L'x');
    pc.radios = {Devices({{longName, 1}})};
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    EXPECT_TRUE(stack.FindDevice(std::string(BLUETOOTH_MAX_NAME_SIZE, 'x')).found);
    EXPECT_FALSE(stack.FindDevice(std::string(BLUETOOTH_MAX_NAME_SIZE + 1, 'x')).found);
}

TEST(WindowsStackTest, NameIsComparedInUtf16)
{
    FakeWindows pc;
    pc.radios = {Devices({{L"Feuchte-Me\u00DFger\u00E4t", kMeter}})};
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    EXPECT_TRUE(stack.FindDevice("Feuchte-Me\xC3\x9Fger\xC3\xA4t").found);
    const DeviceSearch notUtf8 = stack.FindDevice("Feuchte-Me\xDFger\xE4t");
    EXPECT_FALSE(notUtf8.found);
    EXPECT_TRUE(notUtf8.radioFound);
}

struct DiscoverableCase
{
    std::string name;
    bool discoverable;
    bool enableFails;
    Calls calls; // up to the radios
};

class DiscoverableTest : public testing::TestWithParam<DiscoverableCase>
{
};

TEST_P(DiscoverableTest, PcIsMadeDiscoverableAndTheSearchGoesOnRegardless)
{
    FakeWindows pc;
    pc.discoverable = GetParam().discoverable;
    pc.enableDiscoveryFails = GetParam().enableFails;
    pc.radios = {Devices({{kName, kMeter}})};
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    pc.clearCalls();
    EXPECT_TRUE(stack.FindDevice(DeviceName).found);
    Calls calls = pc.calls();
    calls.resize(GetParam().calls.size());
    EXPECT_EQ(calls, GetParam().calls);
}

const Calls kMadeDiscoverable = {"BluetoothFindFirstRadio -> radio 1",
                                 "BluetoothIsDiscoverable all", "BluetoothEnableDiscovery all on",
                                 "BluetoothFindFirstDevice radio 1 -> Velmor-DLMX20k"};

INSTANTIATE_TEST_SUITE_P(
    Search, DiscoverableTest,
    testing::Values(DiscoverableCase{"AlreadyDiscoverable",
                                     true,
                                     false,
                                     {"BluetoothFindFirstRadio -> radio 1",
                                      "BluetoothIsDiscoverable all",
                                      "BluetoothFindFirstDevice radio 1 -> Velmor-DLMX20k"}},
                    DiscoverableCase{"SwitchedOnForAllRadios", false, false, kMadeDiscoverable},
                    DiscoverableCase{"SwitchingOnFails", false, true, kMadeDiscoverable}),
    RowName());

TEST(WindowsStackTest, SearchRecordsAreClearedThenFilledForEachRadio)
{
    FakeWindows pc;
    pc.radios = {Devices({{L"Phone", 2}}), Devices({})};
    WindowsStack stack(pc.Functions());
    stack.BindBluetoothFunctions();
    stack.FindDevice(DeviceName);
    EXPECT_EQ(pc.radioSearchSizes(), std::vector<DWORD>{4});
    EXPECT_EQ(pc.deviceInfoSizes(), (std::vector<DWORD>{560, 560}));
    const auto searches = pc.deviceSearches();
    ASSERT_EQ(searches.size(), 2u);
    for (std::size_t radio = 0; radio < searches.size(); ++radio) {
        BLUETOOTH_DEVICE_SEARCH_PARAMS expected;
        std::memset(&expected, 0, sizeof expected);
        expected.dwSize = sizeof expected;
        expected.fReturnRemembered = 1;
        expected.fReturnUnknown = 1;
        expected.fIssueInquiry = 1;
        expected.cTimeoutMultiplier = 3;
        expected.hRadio = reinterpret_cast<HANDLE>(std::uintptr_t{0x1000} + radio);
        EXPECT_EQ(std::memcmp(&searches[radio], &expected, sizeof expected), 0)
            << RadioName(radio) << ": padding and unnamed fields included";
    }
}

// ---- The link ----------------------------------------------------------------------------

// A virtual meter on a loopback port, where the fake PC's RFCOMM connects reach it.
class WindowsLinkTest : protected LoopbackMeter, public testing::Test
{
};

// SOCKADDR_BTH as Windows reads it: family, address, service class, port; 30 bytes.
std::string SerialPortAddress(std::uint64_t address)
{
    std::string bytes = {'\x20', '\x00'};
    for (int i = 0; i < 8; ++i) {
        bytes += static_cast<char>(address >> (8 * i) & 0xFF);
    }
    bytes += std::string("\x01\x11\x00\x00\x00\x00\x00\x10\x80\x00\x00\x80\x5F\x9B\x34\xFB", 16);
    bytes += std::string(4, '\0');
    return bytes;
}

TEST_F(WindowsLinkTest, OpensAnRfcommSocketToTheSerialPortServiceAndEndsSocketsOnClose)
{
    auto stream = m_stack.OpenStream(BluetoothAddress(kMeter));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(m_pc.calls(),
              (Calls{"WSAStartup 2.2", "socket 32 1 3", "setsockopt SOL_SOCKET SO_REUSEADDR 1",
                     "setsockopt SOL_RFCOMM SO_BTH_AUTHENTICATE 1", "connect"}));
    EXPECT_EQ(m_pc.connectLengths(), std::vector<int>{30});
    ASSERT_EQ(m_pc.connectAddresses().size(), 1u);
    EXPECT_EQ(m_pc.connectAddresses()[0], SerialPortAddress(kMeter));

    const std::uint8_t ping = CmdPing;
    ASSERT_TRUE(stream->Send(&ping, 1));
    ASSERT_EQ(stream->WaitReadable(5'000'500us), LinkStream::Wait::Readable);
    std::uint8_t reply = 0;
    EXPECT_EQ(stream->Receive(&reply, 1), 1);
    EXPECT_EQ(reply, CmdPing);

    m_pc.clearCalls();
    stream->Close();
    stream->Close();
    EXPECT_EQ(m_pc.calls(), (Calls{"closesocket", "WSACleanup"}));
    EXPECT_EQ(m_pc.wsaStarts(), 1);
    EXPECT_EQ(m_pc.wsaCleanups(), 1);
}

struct OpenFailureCase
{
    std::string name;
    int startError;
    bool socketFails;
    int connectFailures;
    Calls calls;
};

class WindowsOpenFailureTest : public WindowsLinkTest,
                               public testing::WithParamInterface<OpenFailureCase>
{
};

TEST_P(WindowsOpenFailureTest, GivesNoStreamAndEndsWhatItStarted)
{
    m_pc.wsaStartupError = GetParam().startError;
    m_pc.socketFails = GetParam().socketFails;
    m_pc.connectFailures = GetParam().connectFailures;
    EXPECT_EQ(m_stack.OpenStream(BluetoothAddress(kMeter)), nullptr);
    EXPECT_EQ(m_pc.calls(), GetParam().calls);
    EXPECT_EQ(m_pc.wsaStarts(), m_pc.wsaCleanups());
}

INSTANTIATE_TEST_SUITE_P(
    Link, WindowsOpenFailureTest,
    testing::Values(OpenFailureCase{"WindowsSocketsDoesNotStart", WSASYSNOTREADY, false, 0,
                                    Calls{"WSAStartup 2.2"}},
                    OpenFailureCase{"NoRfcommSocket", 0, true, 0,
                                    Calls{"WSAStartup 2.2", "socket 32 1 3", "WSACleanup"}},
                    OpenFailureCase{"ConnectFails", 0, false, 1,
                                    Calls{"WSAStartup 2.2", "socket 32 1 3",
                                          "setsockopt SOL_SOCKET SO_REUSEADDR 1",
                                          "setsockopt SOL_RFCOMM SO_BTH_AUTHENTICATE 1", "connect",
                                          "closesocket", "WSACleanup"}}),
    RowName());

TEST_F(WindowsLinkTest, ConnectToAnotherAddressFails)
{
    EXPECT_EQ(m_stack.OpenStream(BluetoothAddress(kOtherMeter)), nullptr);
    ASSERT_EQ(m_pc.connectAddresses().size(), 1u);
    EXPECT_EQ(m_pc.connectAddresses()[0], SerialPortAddress(kOtherMeter));
}

TEST_F(WindowsLinkTest, SendGoesOnUntilEveryByteIsOut)
{
    m_pc.sendLimit = 100;
    auto stream = m_stack.OpenStream(BluetoothAddress(kMeter));
    ASSERT_NE(stream, nullptr);
    std::array<std::uint8_t, kIoBufferSize> frame{};
    ParamBlock record = VirtualMeter::DefaultRecord();
    EncodeParamBlock(record, RecordText(frame.data()));
    FrameRecordText(frame, CmdWriteParameters);
    ASSERT_TRUE(stream->Send(frame.data(), kRecordFrameLength));
    EXPECT_EQ(m_pc.sendCount(), 6u); // 517 bytes, 100 at a time
    ASSERT_EQ(stream->WaitReadable(5'000'500us), LinkStream::Wait::Readable);
    std::uint8_t reply = 0;
    EXPECT_EQ(stream->Receive(&reply, 1), 1);
    EXPECT_EQ(reply, ACK);
    ASSERT_TRUE(m_meter.WaitForFrames(1, 5s));
    EXPECT_EQ(m_meter.frames()[0].bytes.size(), kRecordFrameLength);
}

TEST_F(WindowsLinkTest, WaitTakesTheTimeOutItIsGivenAndReceiveSeesTheMeterClose)
{
    auto stream = m_stack.OpenStream(BluetoothAddress(kMeter));
    ASSERT_NE(stream, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->WaitReadable(300'500us), LinkStream::Wait::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    EXPECT_EQ(m_pc.selectTimeouts(), (std::vector<FakeWindows::Timeout>{{0, 300'500}}));

    m_meter.Script(CmdPing, MeterFault::Close());
    const std::uint8_t ping = CmdPing;
    ASSERT_TRUE(stream->Send(&ping, 1));
    ASSERT_EQ(stream->WaitReadable(5'000'500us), LinkStream::Wait::Readable);
    std::uint8_t reply = 0;
    EXPECT_EQ(stream->Receive(&reply, 1), LinkStream::kClosed);
}

// A send that fails is the end of the exchange, whatever went out before it: SOCKET_ERROR is
// -1, not 0, and must never be counted as bytes sent.
struct SendFailureCase
{
    std::string name;
    std::size_t limit;
    std::size_t failsAt;
    std::size_t sends; // the calls made before giving up

    friend void PrintTo(const SendFailureCase& row, std::ostream* out) { *out << row.name; }
};

class WindowsSendFailureTest : public WindowsLinkTest,
                               public testing::WithParamInterface<SendFailureCase>
{
};

TEST_P(WindowsSendFailureTest, SocketErrorEndsTheSendAtOnce)
{
    auto stream = m_stack.OpenStream(BluetoothAddress(kMeter));
    ASSERT_NE(stream, nullptr);
    m_pc.sendLimit = GetParam().limit;
    m_pc.sendFailsAt = GetParam().failsAt;
    std::array<std::uint8_t, kRecordFrameLength> frame{};
    frame[0] = CmdWriteParameters;
    EXPECT_FALSE(stream->Send(frame.data(), frame.size()));
    EXPECT_EQ(m_pc.sendCount(), GetParam().sends);
}

INSTANTIATE_TEST_SUITE_P(Link, WindowsSendFailureTest,
                         testing::Values(SendFailureCase{"FirstSendFails", 0, 1, 1},
                                         SendFailureCase{"ThirdPartFails", 100, 3, 3},
                                         SendFailureCase{"LastPartFails", 100, 6, 6}),
                         RowName());

TEST_F(WindowsLinkTest, WaitThatFailsIsNeitherReadableNorATimeOut)
{
    auto stream = m_stack.OpenStream(BluetoothAddress(kMeter));
    ASSERT_NE(stream, nullptr);
    // A reply waits to be read: only select's own answer can make the wait fail.
    const std::uint8_t ping = CmdPing;
    ASSERT_TRUE(stream->Send(&ping, 1));
    ASSERT_EQ(stream->WaitReadable(5'000'500us), LinkStream::Wait::Readable);
    m_pc.selectFails = true;
    EXPECT_EQ(stream->WaitReadable(5'000'500us), LinkStream::Wait::Failed);
}

// select takes its time-out as whole seconds and the microseconds beyond them; Windows refuses
// microseconds of a second or more.
struct SplitCase
{
    std::string name;
    std::chrono::microseconds wait;
    FakeWindows::Timeout timeout;

    friend void PrintTo(const SplitCase& row, std::ostream* out) { *out << row.name; }
};

class WindowsWaitSplitTest : public WindowsLinkTest, public testing::WithParamInterface<SplitCase>
{
};

TEST_P(WindowsWaitSplitTest, WaitIsSplitIntoSecondsAndMicroseconds)
{
    auto stream = m_stack.OpenStream(BluetoothAddress(kMeter));
    ASSERT_NE(stream, nullptr);
    // A reply waits to be read, so that no wait lasts its time-out.
    const std::uint8_t ping = CmdPing;
    ASSERT_TRUE(stream->Send(&ping, 1));
    ASSERT_EQ(stream->WaitReadable(5s), LinkStream::Wait::Readable);
    EXPECT_EQ(stream->WaitReadable(GetParam().wait), LinkStream::Wait::Readable);
    EXPECT_EQ(m_pc.selectTimeouts().back(), GetParam().timeout);
}

INSTANTIATE_TEST_SUITE_P(Link, WindowsWaitSplitTest,
                         testing::Values(SplitCase{"FirstReply", 5'000'500us, {5, 500}},
                                         SplitCase{"LaterPart", 15'000'500us, {15, 500}},
                                         SplitCase{"UnderASecond", 300'500us, {0, 300'500}},
                                         SplitCase{"JustUnderASecond", 999'999us, {0, 999'999}},
                                         SplitCase{"WholeSecond", 1'000'000us, {1, 0}},
                                         SplitCase{"Zero", 0us, {0, 0}},
                                         SplitCase{"PastIsZero", -5us, {0, 0}}),
                         RowName());

} // namespace
} // namespace mmp::test
