// The question for a meter's PIN as the stack asks it: from a thread of its own, answered in the
// dialog on the main thread; cancelled when the program ends.
#include "tests/support/boxanswerer.h"
#include "ui/qtpinquestion.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>
#include <atomic>
#include <optional>
#include <thread>

using mmp::test::ActivePinDialog;
using mmp::test::AnswerNextPinDialog;
using mmp::test::SeenPinDialog;

Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

constexpr int kWaitMs = 10000;
constexpr mmp::BluetoothAddress kMeter{0x001A7DDA7113};

// The window the question stands in front of, and the question.
struct Asker
{
    QDialog wait;
    QtPinQuestion question{wait};

    Asker()
    {
        wait.setWindowTitle(QStringLiteral("Wait"));
        wait.show();
    }
};

// AskPin on a thread of its own, as a stack asks; answered() once it has returned.
class StackThread
{
public:
    explicit StackThread(mmp::PinQuestion& question)
        : m_thread([this, &question] {
              m_pin = question.AskPin("Velmor-DLMX20k", kMeter);
              m_answered = true;
          })
    {
    }
    // Asks this question instead.
    StackThread(mmp::PinQuestion& question, mmp::PairingQuestion asked)
        : m_thread([this, &question, asked] {
              m_pin = question.Ask(asked);
              m_answered = true;
          })
    {
    }
    ~StackThread() { m_thread.join(); }

    bool answered() const { return m_answered; }
    // After answered().
    std::optional<std::string> pin() const { return m_pin; }

private:
    std::optional<std::string> m_pin;
    std::atomic<bool> m_answered{false};
    std::thread m_thread;
};

} // namespace

class QtPinQuestionTest : public QObject
{
    Q_OBJECT
private slots:
    void OperatorAnswersTheStacksQuestion_data();
    void OperatorAnswersTheStacksQuestion();
    void AskedOnTheMainThreadItWaitsInTheDialog();
    void ClosingCancelsTheQuestionUpAndEveryLaterOne();
    void QuestionArrivingWhileClosingIsNeverShown();
    void WithdrawnQuestionClosesItsDialogAndWhatWasTypedIsNotHandedOn();
    void QuestionWithdrawnBeforeItIsAskedIsNeverShown();
};

void QtPinQuestionTest::OperatorAnswersTheStacksQuestion_data()
{
    QTest::addColumn<QString>("typed"); // empty: Cancel
    QTest::addColumn<bool>("okEnabled");
    QTest::addColumn<std::optional<std::string>>("answer");
    QTest::newRow("four digits") << QStringLiteral("1234") << true
                                 << std::optional<std::string>("1234");
    QTest::newRow("one digit") << QStringLiteral("0") << true << std::optional<std::string>("0");
    QTest::newRow("sixteen digits, the longest Bluetooth carries")
        << QStringLiteral("1234567890123456") << true
        << std::optional<std::string>("1234567890123456");
    QTest::newRow("a seventeenth digit is not taken")
        << QStringLiteral("12345678901234567") << true
        << std::optional<std::string>("1234567890123456");
    QTest::newRow("letters and blanks are not taken")
        << QStringLiteral("12 ab34") << true << std::optional<std::string>("1234");
    QTest::newRow("no digit: OK stays off")
        << QStringLiteral("x") << false << std::optional<std::string>();
    QTest::newRow("Cancel") << QString() << false << std::optional<std::string>();
}

void QtPinQuestionTest::OperatorAnswersTheStacksQuestion()
{
    QFETCH(QString, typed);
    QFETCH(bool, okEnabled);
    QFETCH(std::optional<std::string>, answer);
    Asker asker;
    SeenPinDialog seen;
    AnswerNextPinDialog(seen, typed);
    StackThread stack(asker.question);
    QTRY_VERIFY_WITH_TIMEOUT(stack.answered(), kWaitMs);
    QVERIFY(seen.seen);
    QVERIFY(seen.title.contains(QLatin1String("PIN")));
    QCOMPARE(seen.text.section(QLatin1Char('\n'), 0, 0),
             QStringLiteral("The meter Velmor-DLMX20k (00:1A:7D:DA:71:13) asks for its Bluetooth "
                            "PIN."));
    QVERIFY(seen.hidden);
    QCOMPARE(seen.modality, Qt::ApplicationModal);
    QCOMPARE(seen.inFrontOf, QStringLiteral("Wait"));
    QVERIFY(seen.otherWindows.contains(QStringLiteral("Wait")));
    QCOMPARE(seen.okEnabled, okEnabled);
    QCOMPARE(stack.pin(), answer);
    // The answered dialog goes, and the PIN with it.
    QTRY_VERIFY(asker.wait.findChildren<QLineEdit*>().isEmpty());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// A stack that asks on the main thread gets its answer all the same.
void QtPinQuestionTest::AskedOnTheMainThreadItWaitsInTheDialog()
{
    Asker asker;
    SeenPinDialog seen;
    AnswerNextPinDialog(seen, QStringLiteral("0000"));
    QCOMPARE(asker.question.AskPin("Velmor-DLMX20k", kMeter), std::optional<std::string>("0000"));
    QVERIFY(seen.seen);
}

void QtPinQuestionTest::ClosingCancelsTheQuestionUpAndEveryLaterOne()
{
    Asker asker;
    {
        StackThread stack(asker.question);
        QTRY_VERIFY_WITH_TIMEOUT(ActivePinDialog() != nullptr, kWaitMs);
        asker.question.close();
        QTRY_VERIFY_WITH_TIMEOUT(stack.answered(), kWaitMs);
        QCOMPARE(stack.pin(), std::nullopt);
        QVERIFY(!asker.question.nobodyToAsk()); // cancelled, as by the operator
        QTRY_COMPARE(ActivePinDialog(), nullptr);
    }
    StackThread later(asker.question);
    QTRY_VERIFY_WITH_TIMEOUT(later.answered(), kWaitMs);
    QCOMPARE(later.pin(), std::nullopt);
    QTest::qWait(50);
    QCOMPARE(ActivePinDialog(), nullptr);
}

// The main thread waits in the worker's Shutdown while the stack asks: the question handed over
// before the close is answered with nothing, and no dialog shows after it.
void QtPinQuestionTest::QuestionArrivingWhileClosingIsNeverShown()
{
    Asker asker;
    StackThread stack(asker.question);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the question is on its way
    asker.question.close();
    QTRY_VERIFY_WITH_TIMEOUT(stack.answered(), kWaitMs);
    QCOMPARE(stack.pin(), std::nullopt);
    QTest::qWait(50);
    QCOMPARE(ActivePinDialog(), nullptr);
    QVERIFY(asker.wait.findChildren<QDialog*>().isEmpty());
}

// The stack no longer waits: the dialog goes by itself, with what the operator had typed.
void QtPinQuestionTest::WithdrawnQuestionClosesItsDialogAndWhatWasTypedIsNotHandedOn()
{
    Asker asker;
    mmp::PairingQuestion asked{
        mmp::PairingAsk::Pin, "Velmor-DLMX20k", kMeter, "", std::chrono::seconds(60), 7};
    StackThread stack(asker.question, asked);
    QTRY_VERIFY_WITH_TIMEOUT(ActivePinDialog() != nullptr, kWaitMs);
    QStringList labels;
    for (const QLabel* label : ActivePinDialog()->findChildren<QLabel*>()) {
        labels << label->text();
    }
    QVERIFY2(labels.contains(QStringLiteral("Bluetooth waits 60 s more for the PIN.")),
             qPrintable(labels.join(QLatin1Char('|'))));
    QTest::keyClicks(ActivePinDialog()->findChild<QLineEdit*>(), QStringLiteral("1234"));
    std::thread([&] { asker.question.Withdraw(7); }).join();
    QTRY_VERIFY_WITH_TIMEOUT(stack.answered(), kWaitMs);
    QCOMPARE(stack.pin(), std::nullopt);
    QTRY_COMPARE(ActivePinDialog(), nullptr);
    QTRY_VERIFY(asker.wait.findChildren<QLineEdit*>().isEmpty());
}

// Withdrawn on its way to the main thread: answered with nothing, never shown.
void QtPinQuestionTest::QuestionWithdrawnBeforeItIsAskedIsNeverShown()
{
    Asker asker;
    asker.question.Withdraw(3);
    StackThread stack(asker.question,
                      mmp::PairingQuestion{mmp::PairingAsk::Confirm, "Velmor-DLMX20k", kMeter,
                                           "123456", std::chrono::seconds(60), 3});
    QTRY_VERIFY_WITH_TIMEOUT(stack.answered(), kWaitMs);
    QCOMPARE(stack.pin(), std::nullopt);
    QTest::qWait(50);
    QVERIFY(asker.wait.findChildren<QDialog*>().isEmpty());
}

QTEST_MAIN(QtPinQuestionTest)
#include "qtpinquestion_test.moc"
