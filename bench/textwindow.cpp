// The start benchmark's second baseline: the bare window with one line of text. Whatever text a
// window shows, reading the font configuration and loading a face comes first; this window pays
// that and nothing else.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Text window"));
    window.setFixedSize(676, 469);
    QLabel label(QStringLiteral("Serial No."), &window);
    label.move(8, 39);
    label.adjustSize();
    window.show();
    return QApplication::exec();
}
