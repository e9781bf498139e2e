#pragma once
// The windows' controls as the tests reach them: by their names, as the operator's tools find
// them. The windows keep their generated forms to themselves.

#include "ui/lamp.h"
#include "ui/stringgrid.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtGlobal>

namespace mmp::test {

template <class Control> Control* Find(const QWidget& window, const char* name)
{
    auto* control = window.findChild<Control*>(QLatin1String(name));
    if (control == nullptr) {
        qFatal("%s has no control %s", qPrintable(window.objectName()), name);
    }
    return control;
}

// The main window's controls that the tests look at or use.
struct MainControls
{
    explicit MainControls(const QWidget& window) : m_window(window) {}

    const QWidget& m_window;
    QFrame* const Panel1 = Find<QFrame>(m_window, "Panel1");
    QLabel* const Label1 = Find<QLabel>(m_window, "Label1");
    QLabel* const Label11 = Find<QLabel>(m_window, "Label11");
    QLabel* const Label12 = Find<QLabel>(m_window, "Label12");
    QLabel* const Label13 = Find<QLabel>(m_window, "Label13");
    QLabel* const StatusMeter = Find<QLabel>(m_window, "StatusMeter");
    QLabel* const StatusResult = Find<QLabel>(m_window, "StatusResult");
    QLabel* const UnsetDates = Find<QLabel>(m_window, "UnsetDates");
    QLineEdit* const Edit1 = Find<QLineEdit>(m_window, "Edit1");
    QLineEdit* const Edit2 = Find<QLineEdit>(m_window, "Edit2");
    QLineEdit* const Edit3 = Find<QLineEdit>(m_window, "Edit3");
    QLineEdit* const Edit4 = Find<QLineEdit>(m_window, "Edit4");
    QLabel* const InfoBytes = Find<QLabel>(m_window, "InfoBytes");
    QCheckBox* const CheckBox1 = Find<QCheckBox>(m_window, "CheckBox1");
    QComboBox* const ComboBox1 = Find<QComboBox>(m_window, "ComboBox1");
    QComboBox* const ComboBox2 = Find<QComboBox>(m_window, "ComboBox2");
    QComboBox* const ComboBox3 = Find<QComboBox>(m_window, "ComboBox3");
    QComboBox* const ComboBox4 = Find<QComboBox>(m_window, "ComboBox4");
    QComboBox* const ComboBox5 = Find<QComboBox>(m_window, "ComboBox5");
    QComboBox* const ComboBox6 = Find<QComboBox>(m_window, "ComboBox6");
    QComboBox* const ComboBox7 = Find<QComboBox>(m_window, "ComboBox7");
    QComboBox* const ComboBox8 = Find<QComboBox>(m_window, "ComboBox8");
    QComboBox* const ComboBox9 = Find<QComboBox>(m_window, "ComboBox9");
    QComboBox* const ComboBox10 = Find<QComboBox>(m_window, "ComboBox10");
    StringGrid* const StringGrid1 = Find<StringGrid>(m_window, "StringGrid1");
    Lamp* const Shape1 = Find<Lamp>(m_window, "Shape1");
    QPushButton* const Button1 = Find<QPushButton>(m_window, "Button1");
    QPushButton* const Button2 = Find<QPushButton>(m_window, "Button2");
    QPushButton* const Button3 = Find<QPushButton>(m_window, "Button3");
    QPushButton* const Button4 = Find<QPushButton>(m_window, "Button4");
    QPushButton* const Button5 = Find<QPushButton>(m_window, "Button5");
    QPushButton* const Button6 = Find<QPushButton>(m_window, "Button6");
    QPushButton* const Button7 = Find<QPushButton>(m_window, "Button7");
    QPushButton* const Button8 = Find<QPushButton>(m_window, "Button8");
};

} // namespace mmp::test
