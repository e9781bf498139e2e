#pragma once
// The status line, the window's strip below the layout: on the left the meter the link reaches
// (or "Not connected"), on the right the last result with the time of day, the worker's or the
// window's own. Each says in its own words what happened; a text too long for its half loses
// its middle, and its tip holds it whole. The layout file names the class "::StatusLine": the
// control has the class's name, and the form's member of that name would hide the class.

#include <QFrame>
#include <QString>
#include <cstddef>

class QLabel;
namespace mmp {
struct LinkResult;
}

class StatusLine : public QFrame
{
    Q_OBJECT
public:
    explicit StatusLine(QWidget* parent = nullptr);

    // The worker's result: the meter's half where the link opened or ended, and the result.
    void showResult(const mmp::LinkResult& result);
    // Words of the core's or the history's own.
    void say(const QString& result);

    // The window's own results.
    void searchCancelled();
    void noRadio();
    void notConnected(const QString& reason);
    // Stopped by the grid's check: the range entry that failed and what its cell holds.
    void notSent(int entry, const QString& cellText);
    // line: 0 when the fault is the file's as a whole.
    void dataFileRefused(const QString& fileName, std::size_t line, const QString& rule);
    void templateNotLoaded(const QString& fileName);
    void editsPutBack();
    void loadedIntoEditor(const QString& what);
    void historyUnavailable(const QString& reason);

    // A control at the line's end (the history's command): the result's half gives it room.
    void placeAtEnd(QWidget& control);

private:
    void showMeter(const QString& meter);

    QLabel* const m_meter;
    QLabel* const m_result;
};
