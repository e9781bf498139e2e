// A build without the service history: the main window keeps nothing and offers no
// "History…".
#include "mainform.h"

struct TForm4::History
{
};

void TForm4::HistoryDeleter::operator()(History* history) const
{
    delete history;
}

void TForm4::setUpHistory()
{
}

void TForm4::keepResult(const mmp::LinkResult&)
{
}

void TForm4::keepUploadStart(const QString&)
{
}

void TForm4::keepUploadProgress(std::optional<std::size_t>)
{
}

void TForm4::historyEditorAvailable(bool)
{
}
