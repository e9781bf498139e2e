#pragma once
// The one gate for text that reaches a line edit from the operator: typed, pasted, dropped or
// committed by an input method, every character goes through the owner's key filter one after
// another, as if typed at the cursor. Text holding a character the filter swallows, or a control
// character or line break, is refused as a whole, as a swallowed key is; so is a change that
// leaves a text the owner's measure says does not fit. Deleting always passes, and the texts the
// program sets are taken as they stand.

#include <QString>
#include <QValidator>
#include <functional>

class QLineEdit;

class InputFilter : public QValidator
{
    Q_OBJECT
public:
    // text: the edit's text before the character arrives; setting key to 0 swallows it.
    using KeyFilter = std::function<void(const QString& text, QChar& key)>;
    // Whether the edit's whole text, as the change would leave it, fits.
    using TextFits = std::function<bool(const QString& text)>;

    // Becomes the edit's validator; an empty filter leaves only the control characters out,
    // an empty measure lets every length pass.
    InputFilter(QLineEdit* edit, KeyFilter filter, TextFits fits = {});

    State validate(QString& input, int& pos) const override;

private:
    QLineEdit* m_edit;
    KeyFilter m_filter;
    TextFits m_fits;
    QString m_text; // the edit's text as it last stood
};
