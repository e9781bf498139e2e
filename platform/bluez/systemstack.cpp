// The system stack on Linux: BlueZ over D-Bus, which needs a QCoreApplication for its whole
// life. Nothing of Qt shows through the header.
#include "platform/systemstack.h"

#include "bluezdoctor.h"
#include "bluezlog.h"
#include "bluezstack.h"

#include <QCoreApplication>
#include <QLoggingCategory>

namespace mmp {
namespace {

class LinuxSystemStack final : public BluetoothStack
{
public:
    explicit LinuxSystemStack(const SystemStackOptions& options)
    {
        // A program that has one already (a test) keeps its own.
        if (QCoreApplication::instance() == nullptr) {
            m_application = std::make_unique<QCoreApplication>(m_argc, m_argv);
        }
        BluezTimings timings;
        timings.inquiry = options.inquiry;
        m_stack = std::make_unique<BluezStack>(timings);
    }
    ~LinuxSystemStack() override
    {
        m_stack.reset(); // before the application object it needs
    }

    void BindBluetoothFunctions() override { m_stack->BindBluetoothFunctions(); }
    void UnbindBluetoothFunctions() override { m_stack->UnbindBluetoothFunctions(); }
    bool BluetoothBound() const override { return m_stack->BluetoothBound(); }
    void SetPinQuestion(PinQuestion* question) override { m_stack->SetPinQuestion(question); }
    void BeginSearch(bool rememberedFirst) override { m_stack->BeginSearch(rememberedFirst); }
    void EndSearch() override { m_stack->EndSearch(); }
    ConnectFailure LastOpenFailure() const override { return m_stack->LastOpenFailure(); }
    PairingRemoval RemovePairing(BluetoothAddress address) override
    {
        return m_stack->RemovePairing(address);
    }
    DeviceSearch FindDevice(std::string_view deviceName) override
    {
        return m_stack->FindDevice(deviceName);
    }
    DeviceList FindDevices(std::string_view deviceName) override
    {
        return m_stack->FindDevices(deviceName);
    }
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override
    {
        return m_stack->OpenStream(address);
    }

private:
    // Qt keeps references to both for the application's life; the caller's command line is
    // none of Qt's business.
    char m_name[4] = "mmp";
    int m_argc = 1;
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_application;
    std::unique_ptr<BluezStack> m_stack;
};

} // namespace

// The category's own switch, QT_LOGGING_RULES, is Qt's; verbose adds a rule before it, which the
// environment's rules may still override.
void InstallBluetoothLog(bool verbose)
{
    InstallLinkLog();
    if (verbose) {
        QLoggingCategory::setFilterRules(QStringLiteral("mmp.bluetooth.debug=true"));
    }
}

std::unique_ptr<BluetoothStack> CreateSystemStack(const SystemStackOptions& options)
{
    return std::make_unique<LinuxSystemStack>(options);
}

DoctorReport CheckBluetooth(const DoctorOptions& options)
{
    // QtDBus wants an application object; one made here lives for the check only.
    std::unique_ptr<QCoreApplication> application;
    char name[4] = "mmp";
    int argc = 1;
    char* argv[2] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    return CheckBluez(options);
}

} // namespace mmp
