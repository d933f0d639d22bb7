#include "namelookup.h"

#include "entryguard.h"

#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Tolvane {

// What a lookup's thread and its owner share. Whoever lets go last, the
// owner or the thread, closes the descriptor.
struct NameLookup::Shared
{
    explicit Shared(QByteArray lookedUp) : name(std::move(lookedUp)) {}
    ~Shared()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

    const QByteArray name;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::mutex mutex;
    Endpoints addresses;
};

NameLookup::NameLookup(QObject *parent) : QObject(parent) {}

NameLookup::~NameLookup()
{
    delete m_notifier;
}

void NameLookup::assertOnOwnThread() const
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "NameLookup", "called from a thread other than its own");
}

bool NameLookup::start(const QByteArray &name, Found found, QString &whyNot)
{
    assertOnOwnThread();
    m_wanted = name;
    m_found = std::move(found);
    // A running lookup is waited for; threadEnded() starts this one then,
    // or hands its answer on when it was for this name.
    if (m_running)
        return true;
    return launch(name, whyNot);
}

void NameLookup::giveUp()
{
    assertOnOwnThread();
    m_wanted.clear();
    m_found = nullptr;
}

bool NameLookup::launch(const QByteArray &name, QString &whyNot)
{
    auto shared = std::make_shared<Shared>(name);
    if (shared->fd < 0) {
        whyNot = qt_error_string(errno);
        return false;
    }
    // Heard before it starts: a lookup whose end could not be heard would hold
    // back every later one. A failure there ends it as one that found nothing.
    auto notifier = std::make_unique<QSocketNotifier>(shared->fd, QSocketNotifier::Read, this);
    connect(notifier.get(), &QSocketNotifier::activated, this,
            [this] { guardEntry([this] { threadEnded(); }, [this](const QString &) { findNothing(); }); });
    try {
        std::thread([shared] {
            Endpoints addresses = lookUpName(shared->name);
            {
                const std::lock_guard lock(shared->mutex);
                shared->addresses = std::move(addresses);
            }
            const quint64 done = 1;
            [[maybe_unused]] const ssize_t written = ::write(shared->fd, &done, sizeof done);
        }).detach();
    } catch (const std::system_error &error) {
        whyNot = QString::fromLocal8Bit(error.what());
        return false;
    }
    m_notifier = notifier.release();
    m_running = std::move(shared);
    return true;
}

void NameLookup::threadEnded()
{
    delete m_notifier;
    m_notifier = nullptr;
    const std::shared_ptr<Shared> ended = std::exchange(m_running, nullptr);
    Endpoints addresses;
    {
        const std::lock_guard lock(ended->mutex);
        addresses = std::move(ended->addresses);
    }
    if (!m_found)
        return;
    if (ended->name == m_wanted) {
        const Found found = std::exchange(m_found, nullptr);
        m_wanted.clear();
        found(std::move(addresses));
        return;
    }
    QString whyNot;
    // The resolver could not be asked: the name is not found.
    if (!launch(m_wanted, whyNot))
        findNothing();
}

void NameLookup::findNothing()
{
    if (!m_found)
        return;
    const Found found = std::exchange(m_found, nullptr);
    m_wanted.clear();
    found({});
}

} // namespace Tolvane
