#include "filedialogs.h"

#include <QFileDialog>

namespace {

// Linux file names are case-sensitive, the data and template files' suffixes are not.
QString anyCase(const char* suffix)
{
    QString pattern = QStringLiteral("*.");
    for (const QChar c : QString::fromLatin1(suffix)) {
        pattern += QLatin1Char('[') + c.toUpper() + c.toLower() + QLatin1Char(']');
    }
    return pattern;
}

} // namespace

FileDialogs::FileDialogs(QWidget& window) : m_window(window)
{
}

QString FileDialogs::choose(Kind kind) const
{
    struct Look
    {
        const char* title;
        const char* filter; // %1: the suffix in any case
        const char* suffix;
        bool save;
    };
    static constexpr Look kLooks[] = {
        // In the order of Kind.
        {"Open INHEX32 file", "INHEX32 files (%1)", "HEX", false},
        {"Load range maping template", "DLMX range maping (%1)", "DLX", false},
        {"Save range maping template", "DLMX range maping (%1)", "DLX", true},
    };
    const Look& look = kLooks[static_cast<int>(kind)];
    QFileDialog dialog(&m_window, QString::fromLatin1(look.title));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilter(QString::fromLatin1(look.filter).arg(anyCase(look.suffix)));
    dialog.setDefaultSuffix(QString::fromLatin1(look.suffix));
    dialog.setAcceptMode(look.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(look.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().front();
}
