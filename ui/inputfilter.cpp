#include "inputfilter.h"

#include <QLineEdit>

namespace {

// Text of the operator's never holds these, whichever way it came.
bool isControlOrBreak(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

InputFilter::InputFilter(QLineEdit* edit, KeyFilter filter, TextFits fits)
    : QValidator(edit), m_edit(edit), m_filter(std::move(filter)), m_fits(std::move(fits)),
      m_text(edit->text())
{
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { m_text = text; });
    edit->setValidator(this);
}

QValidator::State InputFilter::validate(QString& input, int&) const
{
    // setText() empties the undo history before it asks: with nothing to undo, the text is the
    // program's (or an undo back to one of them), and is taken as it stands. Refusing it would
    // leave QLineEdit thinking its text invalid, and it then keeps whatever comes next.
    if (!m_edit->isUndoAvailable()) {
        return Acceptable;
    }
    // One edit replaces one stretch of the text: what differs between the common start and
    // the common end is what arrived.
    const QString& before = m_text;
    const qsizetype shorter = std::min(before.size(), input.size());
    qsizetype head = 0;
    while (head < shorter && before[head] == input[head]) {
        ++head;
    }
    qsizetype tail = 0;
    while (tail < shorter - head &&
           before[before.size() - 1 - tail] == input[input.size() - 1 - tail]) {
        ++tail;
    }
    const QStringView arrived = QStringView(input).mid(head, input.size() - head - tail);
    // The filter sees the whole text the key would join, a selection it replaces included.
    QString text = before;
    for (qsizetype i = 0; i < arrived.size(); ++i) {
        QChar key = arrived[i];
        if (isControlOrBreak(key)) {
            return Invalid;
        }
        if (m_filter) {
            m_filter(text, key);
            if (key.isNull()) {
                return Invalid;
            }
        }
        text.insert(head + i, key);
    }
    // The whole text as it would stand, a selection the change replaces gone from it.
    if (m_fits && !arrived.isEmpty() && !m_fits(input)) {
        return Invalid;
    }
    return Acceptable;
}
