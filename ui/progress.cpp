/*
 * Drives an upload's label and bar; the bar's own value is the record counter, so beginUpload must
 * come before the first stepUpload.
 */
#include "progress.h"

TForm7::TForm7()
{
    m_ui.setupUi(this);
    fixFrame();
}

void TForm7::prepareUpload(const QString& path)
{
    m_ui.Label1->setText(QStringLiteral("Uploading file: ") + path);
    m_ui.Label1->adjustSize();
}

void TForm7::beginUpload(int recordCount)
{
    m_ui.ProgressBar1->setMaximum(recordCount);
    m_ui.ProgressBar1->setValue(0);
    show();
}

void TForm7::stepUpload()
{
    m_ui.ProgressBar1->setValue(m_ui.ProgressBar1->value() + 1);
}

void TForm7::endUpload()
{
    hide();
}
