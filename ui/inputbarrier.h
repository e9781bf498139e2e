#pragma once
// Drops the operator's input to the program's windows once it is raised: while the window
// closes, the worker ends and may still issue notifications (an upload runs to its end), and a
// click would become a request to a worker that is ending. The boxes those notifications show
// are windows of their own and still take it.

#include <QObject>
#include <initializer_list>
#include <vector>

class QWidget;

class InputBarrier : public QObject
{
public:
    explicit InputBarrier(std::initializer_list<const QWidget*> windows);

    // From now on, for as long as this lives.
    void raise();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<const QWidget*> m_windows;
};
