/*
 * Runs the dlmx program as a child process and turns its end into an Outcome, which Describe lays
 * out for a failure message. Before that, a static initializer points this process's history
 * variables at a temporary folder, and the children inherit them. The remaining helpers read and
 * write whole files and build parameter blocks, leaving the checksum to EncodeParamBlock.
 */
#include "tests/support/dlmxrun.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

namespace mmp::test {
namespace {

// Set before any test runs, for every dlmx that the program starts: a test that keeps a history
// of its own sets MMP_HISTORY for its runs.
struct PrivateHistory
{
    PrivateHistory()
    {
        qputenv("XDG_DATA_HOME", folder.path().toLocal8Bit());
        qputenv("MMP_HISTORY", history().toLocal8Bit());
    }
    QString history() const { return folder.filePath(QStringLiteral("history.sqlite3")); }
    QTemporaryDir folder;
};

const PrivateHistory& TestHistory()
{
    static const PrivateHistory history;
    return history;
}

// Makes the environment change happen during static initialization; the static inside TestHistory
// would otherwise wait for its first caller.
const bool kHistorySet = (TestHistory(), true);

} // namespace

QString DefaultTestHistory()
{
    return TestHistory().history();
}

Outcome Dlmx(const QStringList& arguments, std::chrono::milliseconds timeout, Terminal* terminal)
{
    QProcess process;
    if (terminal != nullptr) {
        // Runs in the child after QProcess has set up its pipes and before exec, so the terminal
        // replaces the pipe for standard error.
        process.setChildProcessModifier([fd = terminal->terminal()] { ::dup2(fd, STDERR_FILENO); });
    }
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(MMP_DLMX), arguments);
    Outcome run;
    // The terminal is read as dlmx writes, so that it never waits for room there.
    bool ended = false;
    // A program that cannot start leaves through the state check and is then reported just like
    // one past its timeout.
    while (!(ended = process.waitForFinished(50)) && process.state() != QProcess::NotRunning &&
           clock.elapsed() < timeout.count()) {
        if (terminal != nullptr) {
            terminal->Drain();
        }
    }
    if (!ended) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "dlmx " << arguments.join(QLatin1Char(' ')).toStdString()
                      << " did not end";
    }
    run.elapsed = std::chrono::milliseconds(clock.elapsed());
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    // Catches what came after the last turn of the loop. seen() accumulates, so a Terminal used
    // for a second run still holds the first run's text.
    if (terminal != nullptr) {
        terminal->Drain();
        run.err = terminal->seen();
    }
    return run;
}

std::string Describe(const Outcome& run)
{
    return "exit " + std::to_string(run.exitCode) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

std::string ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

void WriteAll(const QString& path, const std::string& bytes)
{
    QFile file(path);
    // A failed assertion returns from this function only; the calling test goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

ParamBlock Checked(ParamBlock record)
{
    char text[kParamTextLength];
    EncodeParamBlock(record, text);
    return record;
}

ParamBlock Awkward()
{
    ParamBlock record = VirtualMeter::DefaultRecord();
    record.SerialNo = 0xBEEF;
    record.UsageCount = {0xFE, 0x00, 0x01};
    record.ServiceDate = {24, 1, 29}; // 30 February
    record.Reserved = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    record.PrintoutFlag = 0x7F;
    const char text[] = "A\x01\x81\xFC\0Z";
    record.InfoText.fill(0);
    // The text holds a zero byte, so its length comes from sizeof: 7 bytes less the terminator, 6
    // copied.
    std::memcpy(record.InfoText.data(), text, sizeof text - 1);
    record.ActiveRangeCount = 0;
    return Checked(record);
}

std::string WireText(ParamBlock record)
{
    char text[kParamTextLength];
    EncodeParamBlock(record, text);
    return std::string(text, sizeof text);
}

std::vector<std::uint8_t> Commands(const VirtualMeter& meter)
{
    return meter.commands();
}

} // namespace mmp::test
