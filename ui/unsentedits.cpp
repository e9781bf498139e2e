#include "unsentedits.h"

#include "link/linkresult.h"
#include "rangegrid.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

UnsentEdits::UnsentEdits(ParameterEditor& editor, RangeGrid& grid, QLabel& unsetDates,
                         QWidget& window)
    : m_editor(editor), m_grid(grid), m_unsetDates(unsetDates), m_window(window)
{
}

UnsentEdits::Edits UnsentEdits::current() const
{
    return {m_editor.state(), m_grid.toTemplate()};
}

void UnsentEdits::recordCollected()
{
    m_sending = current();
}

UnsentEdits::Next UnsentEdits::observe(const mmp::LinkResult& result)
{
    switch (result.event) {
    case mmp::LinkEvent::ParametersRead:
        m_meterRecord = *result.meterRecord;
        m_baseline = current();
        refreshMarks();
        break;
    case mmp::LinkEvent::ParametersWritten:
        // An edit made while the record was on its way is still unsent.
        m_meterRecord = *result.meterRecord;
        m_baseline = m_sending ? *m_sending : current();
        refreshMarks();
        break;
    case mmp::LinkEvent::Connected:
    case mmp::LinkEvent::Reverted:
    case mmp::LinkEvent::UploadDone:
    case mmp::LinkEvent::Disconnected:
    case mmp::LinkEvent::Refused:
    case mmp::LinkEvent::Lost:
        break;
    }
    m_sending.reset();

    if (result.event == mmp::LinkEvent::Refused || result.event == mmp::LinkEvent::Lost) {
        m_afterWrite = AfterWrite::Nothing;
        // Kept for the next read of this meter, when the operator may want them back.
        if (pending()) {
            m_left = Left{result.address, current()};
        }
        return Next::Nothing;
    }
    if (result.event == mmp::LinkEvent::ParametersRead && m_left &&
        m_left->meter == result.address) {
        return Next::Offer;
    }
    if (result.event == mmp::LinkEvent::ParametersWritten) {
        switch (std::exchange(m_afterWrite, AfterWrite::Nothing)) {
        case AfterWrite::Disconnect:
            return Next::Disconnect;
        case AfterWrite::Exit:
            return Next::Exit;
        case AfterWrite::Nothing:
            break;
        }
    }
    return Next::Nothing;
}

bool UnsentEdits::pending() const
{
    return m_baseline && current() != *m_baseline;
}

void UnsentEdits::refreshMarks()
{
    const mmp::ParamBlock* meter = m_meterRecord ? &*m_meterRecord : nullptr;
    const QStringList unset = m_editor.markAgainst(meter);
    m_grid.markAgainst(meter);
    m_unsetDates.setText(unset.isEmpty() ? QString()
                                         : QStringLiteral("Not set on the meter: %1 date")
                                               .arg(unset.join(QStringLiteral(", "))));
}

bool UnsentEdits::mayEndLink(AfterWrite then, const std::function<bool()>& send)
{
    if (!pending()) {
        return true;
    }
    QMessageBox question(QMessageBox::Question, QStringLiteral("Unsent changes"),
                         QStringLiteral("The meter has not got your changes. Send them before "
                                        "%1?")
                             .arg(then == AfterWrite::Exit ? QStringLiteral("closing")
                                                           : QStringLiteral("disconnecting")),
                         QMessageBox::Yes | QMessageBox::Discard | QMessageBox::Cancel, &m_window);
    question.button(QMessageBox::Yes)->setText(QStringLiteral("Send"));
    question.setDefaultButton(QMessageBox::Cancel);
    switch (question.exec()) {
    case QMessageBox::Discard:
        return true;
    case QMessageBox::Yes:
        if (send()) {
            m_afterWrite = then;
        }
        return false;
    default:
        return false;
    }
}

bool UnsentEdits::offer()
{
    if (!m_left) {
        return false;
    }
    const Left left = *std::exchange(m_left, std::nullopt);
    QMessageBox offer(QMessageBox::Question, QStringLiteral("Unsent changes"),
                      QStringLiteral("The link was lost before the meter got your changes. Put "
                                     "them back into the editor?"),
                      QMessageBox::Yes | QMessageBox::No, &m_window);
    if (offer.exec() != QMessageBox::Yes) {
        return false;
    }
    m_editor.restore(left.edits.editor);
    m_grid.load(left.edits.grid);
    return true;
}
