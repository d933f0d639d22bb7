#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

class QDialog;

namespace Tolvane {

// The window's turns: its commands and the boxes that report what the network
// thread met ("Error:Server is not avaialble", a failed write), taken one at a
// time in the order they came. A turn runs at once when none is running or
// waiting; one that comes while another is open (its box waits for the
// operator) waits for it, and is never dropped while the session lasts. No
// turn ever runs inside another: a box opens with openBox() and the turn goes
// on in a step of its own once the box is answered; the turn ends when a step
// ends with no box of it left, and the next one starts.
class CommandQueue : public QObject
{
    Q_OBJECT

public:
    using Step = std::function<void()>;

    // Every step runs through `guard` (the window's runGuarded), which hands
    // a step's failure back to showFailure().
    CommandQueue(QWidget *window, std::function<void(const Step &)> guard);

    // A command; it reads the window as it stands when its turn comes.
    void add(Step command);
    // A report: a box of its own, in its turn.
    void addInformation(const QString &text);
    void addError(const QString &failureText);

    // Within a step: opens `box` modal to its window (QDialog::open()) and
    // returns at once. Once the box is answered, `answered` gets its result,
    // with the box still there to be read, as the next step of the same turn;
    // the box is deleted afterwards. The box counts as open until it is gone,
    // so one deleted unanswered ends its turn too. Every box of the program
    // opens through here.
    void openBox(QDialog *box, std::function<void(int result)> answered = {});
    // Within a step: keeps the turn open while work runs elsewhere (a file
    // read on a worker thread), as a box would; resumeTurn() runs `step` as
    // the next step of that turn once the work has ended.
    void holdTurn();
    void resumeTurn(const Step &step);
    // A failure: within a step, the error box of that turn; outside any (a
    // poll tick, a received line), a report in its turn.
    void showFailure(const QString &failureText);

    // Drops the reports waiting for their turn; commands still run.
    void dropReports();

    // The session ends with no one to answer: every open box gets its safe
    // answer (answerSafely()), which nothing acts on, every turn waiting is
    // dropped, and no turn or box is taken any more.
    void endSession();

    // No turn running, none waiting, no box open.
    bool isEmpty() const { return !m_inTurn && m_waiting.empty(); }

signals:
    // The last turn has ended.
    void emptied();
    // A box of a turn has opened; the window keeps other windows clear of it.
    void boxOpened(QWidget *box);

private:
    void runStep(const Step &step);
    void endTurnIfDone();
    void startNext();
    void scheduleNext();

    QPointer<QWidget> m_window;
    std::function<void(const Step &)> m_guard;
    struct Turn
    {
        Step step;
        bool isReport = false;
    };
    void addTurn(Step step, bool isReport);

    std::deque<Turn> m_waiting;
    // The boxes of the running turn, from open() until destroyed.
    std::vector<QDialog *> m_openBoxes;
    bool m_inTurn = false;
    bool m_inStep = false;
    bool m_scheduled = false;
    bool m_ended = false;
    int m_heldTurns = 0;
};

} // namespace Tolvane
