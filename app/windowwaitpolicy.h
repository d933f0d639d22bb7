#pragma once

#include "waitpolicy.h"

class QWidget;

namespace Tolvane {

// How the window waits for the network: in a local event loop, so it keeps
// painting and answering (a screen reader, the window system's pings). Until
// ShowBoxAfterMs have passed the operator's input is held back; from then on
// a modal WaitProgressBox shows, and its Cancel ends the wait. Timer ticks
// run throughout: the hub skips a poll pass that comes meanwhile.
class WindowWaitPolicy : public WaitPolicy
{
public:
    static constexpr int ShowBoxAfterMs = 500;

    // The box's parent; not owned.
    explicit WindowWaitPolicy(QWidget *window) : m_window(window) {}

    std::unique_ptr<Wait> begin(const Purpose &purpose) override;

private:
    QWidget *m_window;
};

} // namespace Tolvane
