#pragma once

#include "endpoints.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace Tolvane {

// One server's name lookups, each on a thread of its own (the system's
// resolver blocks for as long as it likes), told back to the event loop of
// the thread that owns this object through an eventfd. A lookup given up
// leaves its thread to end with its one system call, and the object never
// has more than one: a lookup asked for while one is still running waits for
// it, and takes its answer when it was for the same name. So lookups cannot
// pile up, however often a connect is given up and tried again.
class NameLookup : public QObject
{
    Q_OBJECT

public:
    using Found = std::function<void(Endpoints)>;

    explicit NameLookup(QObject *parent = nullptr);
    ~NameLookup() override;

    // `found` runs on this object's thread with what the resolver found
    // (nothing for a name it does not know), unless giveUp() comes first.
    // False when no thread could be started (the system is out of them);
    // `whyNot` then says so.
    bool start(const QByteArray &name, Found found, QString &whyNot);
    // The answer is no longer wanted.
    void giveUp();

private:
    void assertOnOwnThread() const;
    struct Shared;
    bool launch(const QByteArray &name, QString &whyNot);
    void threadEnded();
    void findNothing();

    std::shared_ptr<Shared> m_running;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_wanted;
    Found m_found;
};

} // namespace Tolvane
