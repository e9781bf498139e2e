#include "mainformcontrols.h"

#include "windowfonts.h"

#include <QApplication>

namespace {

const QColor kNotSetText(150, 60, 0);

// In every state of the window, disabled included.
void setTextColor(QWidget* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

const QString MainFormControls::kWebAddress = QStringLiteral("www.velmor.test");
const QString MainFormControls::kMailAddress = QStringLiteral("info@velmor.test");

MainFormControls::MainFormControls(QWidget* window)
{
    // The controls are made in the window's font: whatever they measure as they are made is
    // measured in a face they show. A line edit lays its text out once in the application's
    // font before it takes its own, and this window shows nothing in that font: for as long as
    // the controls are made, the application's font is the edits' one.
    window->setFont(WindowFonts::window());
    const QFont applicationFont = QApplication::font();
    QApplication::setFont(WindowFonts::fixed(12));
    setupUi(window);
    QApplication::setFont(applicationFont);

    QFont brand = WindowFonts::window(16);
    brand.setBold(true);
    brand.setItalic(true);
    Label7->setFont(brand);
    setTextColor(Label7, Qt::red);
    Label11->setText(kWebAddress + QLatin1Char(' '));
    Label12->setText(kMailAddress + QLatin1Char(' '));
    for (QLabel* link : {Label11, Label12}) {
        QFont underlined = WindowFonts::window();
        underlined.setItalic(true);
        underlined.setUnderline(true);
        link->setFont(underlined);
        setTextColor(link, Qt::blue);
        link->setCursor(Qt::PointingHandCursor);
    }
    const QFont fixed12 = WindowFonts::fixed(12);
    for (QWidget* w :
         std::initializer_list<QWidget*>{Edit1, Edit2, Edit3, Edit4, ComboBox4, ComboBox5,
                                         ComboBox6, ComboBox10, StringGrid1}) {
        w->setFont(fixed12);
    }
    const QFont fixed11 = WindowFonts::fixed(11);
    for (QWidget* w : {ComboBox1, ComboBox2, ComboBox3, ComboBox7, ComboBox8, ComboBox9}) {
        w->setFont(fixed11);
    }
    // Sized to their texts, as the layout's labels were drawn; the status line's and the
    // note on unset dates keep the room the layout gives them.
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label != Label13 && label->objectName().startsWith(QLatin1String("Label"))) {
            label->adjustSize();
        }
    }
    setTextColor(UnsetDates, kNotSetText);
}

ParameterEditor::Controls MainFormControls::editorControls() const
{
    return {Edit1,
            Edit2,
            Edit3,
            CheckBox1,
            Edit4,
            InfoBytes,
            {{
                {ComboBox1, ComboBox2, ComboBox3, &mmp::ParamBlock::ManufactureDate},
                {ComboBox4, ComboBox5, ComboBox6, &mmp::ParamBlock::CharacteristicsDate},
                {ComboBox7, ComboBox8, ComboBox9, &mmp::ParamBlock::ServiceDate},
            }}};
}
