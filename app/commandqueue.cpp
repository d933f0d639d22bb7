#include "commandqueue.h"

#include "dialogs.h"

#include <QDialog>
#include <QMetaObject>

#include <algorithm>
#include <utility>

namespace Tolvane {

CommandQueue::CommandQueue(QWidget *window, std::function<void(const Step &)> guard)
    : QObject(window), m_window(window), m_guard(std::move(guard))
{
}

void CommandQueue::add(Step command)
{
    addTurn(std::move(command), false);
}

void CommandQueue::addTurn(Step step, bool isReport)
{
    if (m_ended)
        return;
    m_waiting.push_back({std::move(step), isReport});
    startNext();
}

void CommandQueue::addInformation(const QString &text)
{
    addTurn([this, text] { openBox(informationBox(m_window, text)); }, true);
}

void CommandQueue::addError(const QString &failureText)
{
    addTurn([this, failureText] { openBox(errorBox(m_window, failureText)); }, true);
}

void CommandQueue::dropReports()
{
    std::erase_if(m_waiting, [](const Turn &turn) { return turn.isReport; });
}

void CommandQueue::showFailure(const QString &failureText)
{
    if (m_inStep)
        openBox(errorBox(m_window, failureText));
    else
        addError(failureText);
}

void CommandQueue::openBox(QDialog *box, std::function<void(int result)> answered)
{
    Q_ASSERT_X(m_inStep, "CommandQueue", "a box opened outside a turn");
    if (m_ended) {
        delete box;
        return;
    }
    m_openBoxes.push_back(box);
    connect(box, &QObject::destroyed, this, [this, box] {
        std::erase(m_openBoxes, box);
        m_guard([this] { endTurnIfDone(); });
    });
    connect(box, &QDialog::finished, this, [this, box, answered = std::move(answered)](int result) {
        box->deleteLater();
        // Still counted while its answer is acted on: a box that the answer
        // opens follows this one without a moment of none.
        if (answered && !m_ended)
            runStep([&] { answered(result); });
    });
    box->open();
    emit boxOpened(box);
}

void CommandQueue::endSession()
{
    m_ended = true;
    m_waiting.clear();
    // Each answer hides its box and deletes it later; none runs a step.
    const std::vector<QDialog *> open = m_openBoxes;
    for (QDialog *box : open)
        answerSafely(*box);
}

void CommandQueue::holdTurn()
{
    Q_ASSERT_X(m_inStep, "CommandQueue", "a turn held outside a step");
    ++m_heldTurns;
}

void CommandQueue::resumeTurn(const Step &step)
{
    Q_ASSERT(m_heldTurns > 0);
    --m_heldTurns;
    runStep(step);
}

void CommandQueue::runStep(const Step &step)
{
    Q_ASSERT(m_inTurn && !m_inStep);
    m_inStep = true;
    m_guard(step);
    m_inStep = false;
    endTurnIfDone();
}

void CommandQueue::endTurnIfDone()
{
    if (!m_inTurn || m_inStep || !m_openBoxes.empty() || m_heldTurns > 0)
        return;
    m_inTurn = false;
    // Not from inside the step: the box that closed has finished closing
    // (the keyboard back with the window) before the next turn opens one.
    scheduleNext();
}

void CommandQueue::scheduleNext()
{
    if (m_scheduled)
        return;
    QMetaObject::invokeMethod(
        this, [this] {
            m_scheduled = false;
            m_guard([this] {
                startNext();
                if (isEmpty())
                    emit emptied();
            });
        },
        Qt::QueuedConnection);
    // Only once asked for: a request that failed is asked for again next time.
    m_scheduled = true;
}

void CommandQueue::startNext()
{
    if (m_inTurn || m_waiting.empty())
        return;
    m_inTurn = true;
    const Step command = std::move(m_waiting.front().step);
    m_waiting.pop_front();
    runStep(command);
}

} // namespace Tolvane
