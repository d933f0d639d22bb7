// Message files: Load (loadMessage) and Save (saveMessage) of the sending
// list, Save of the received list (saveReceivedMessage).

#include "mainwindow.h"

#include "commandqueue.h"
#include "dialogs.h"
#include "failure.h"
#include "filework.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "messagefile.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

namespace Tolvane {

namespace {

// As long as a network wait goes unshown.
constexpr int ShowFileWaitAfterMs = 500;

// Qt's own dialog, so its behaviour is the same on every desktop: the given
// filter, "XML" added to a name typed without an extension, and the name
// confirmed last offered again.
void prepareFileDialog(QFileDialog &dialog, const char *name, const QString &filter,
                       const QString &lastName)
{
    dialog.setObjectName(QLatin1StringView(name));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setDefaultSuffix(QStringLiteral("XML"));
    dialog.setNameFilter(filter);
    if (!lastName.isEmpty())
        dialog.selectFile(lastName);
}

} // namespace

void MainWindow::saveListToFile(const KeyValueList &list, const QString &title)
{
    // The rows are taken (sharing their values) and checked before the
    // dialog opens, so a poll tick while the dialog is open cannot change
    // what is saved. An empty list's placeholder row is written as one empty
    // Item. The check reads every byte of every value: on the worker too.
    const QList<KeyValue> rows = list.rows();
    runFileWork(
        WaitProgressBox::File::Saving, m_lastSaveName, [rows](FileProgress &) { checkMessageEntries(rows); },
        [this, rows, title] {
            auto *dialog = new QFileDialog(this, title);
            prepareFileDialog(*dialog, "SaveDialog", QStringLiteral("XML Files (*.XML)"), m_lastSaveName);
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            dialog->setOption(QFileDialog::DontConfirmOverwrite);
            ask(dialog, [this, dialog, rows](int result) {
                if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
                    return;
                m_lastSaveName = dialog->selectedFiles().constFirst();
                const QString path = m_lastSaveName;
                runFileWork(WaitProgressBox::File::Saving, path, [path, rows](FileProgress &progress) {
                    writeMessageFile(path, rows, &progress);
                });
            });
        });
}

void MainWindow::saveMessage()
{
    saveListToFile(*m_sendingList, QStringLiteral("Save the Sending Message:"));
}

void MainWindow::saveReceivedMessage()
{
    saveListToFile(*m_receivedList, QStringLiteral("Save the Received Message"));
}

void MainWindow::loadMessage()
{
    auto *dialog = new QFileDialog(this);
    prepareFileDialog(*dialog, "OpenDialog", QStringLiteral("XML File( *.XML)"), m_lastOpenName);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile);
    ask(dialog, [this, dialog](int result) {
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return;
        m_lastOpenName = dialog->selectedFiles().constFirst();
        // The whole file is read before the list changes: a file that fails
        // to load, or a Load given up, leaves the composed message as it was.
        const QString path = m_lastOpenName;
        auto rows = std::make_shared<QList<KeyValue>>();
        runFileWork(
            WaitProgressBox::File::Loading, path,
            [path, rows](FileProgress &progress) { *rows = readMessageFile(path, &progress); },
            [this, rows] { m_sendingList->replaceAll(std::exchange(*rows, {})); });
    });
}

void MainWindow::runFileWork(WaitProgressBox::File kind, const QString &path, std::function<void(FileProgress &)> job,
                             std::function<void()> then)
{
    Q_ASSERT(!m_fileWork);
    m_commands->holdTurn();
    m_fileWaitKind = kind;
    m_fileWaitPath = QFileInfo(path).fileName();
    m_afterFileWork = std::move(then);
    m_fileWork = new FileWork(std::move(job), this);
    connect(m_fileWork, &FileWork::finished, this, &MainWindow::endFileWork);
    if (!m_fileWaitTimer) {
        m_fileWaitTimer = new QTimer(this);
        connect(m_fileWaitTimer, &QTimer::timeout, this, &MainWindow::showFileWait);
    }
    m_fileWaitTimer->start(ShowFileWaitAfterMs);
}

// Shown after a while, as a network wait is, then its bar kept up to date.
void MainWindow::showFileWait()
{
    if (!m_fileWork || m_fileWork->isGivenUp())
        return;
    constexpr int RefreshMs = 100;
    m_fileWaitTimer->start(RefreshMs);
    const FileProgress &progress = m_fileWork->progress();
    const qint64 total = qMax<qint64>(progress.total(), 1);
    WaitProgressBox::Wait wait{{WaitPurpose::Sending, m_fileWaitPath, total}, qMin(progress.done(), total), m_fileWaitKind};
    m_waits.insert(FileWaitNumber, wait);
    refreshProgressBox();
}

void MainWindow::endFileWork(const QString &failure)
{
    assertOnWindowThread();
    m_fileWaitTimer->stop();
    const bool givenUp = m_fileWork->isGivenUp();
    m_fileWork->deleteLater();
    m_fileWork = nullptr;
    if (m_waits.remove(FileWaitNumber))
        refreshProgressBox();
    // Given up, the work has no effect and tells nothing: a Load changes no
    // list, a Save leaves the file as it was.
    std::function<void()> then = std::exchange(m_afterFileWork, {});
    m_commands->resumeTurn([&] {
        if (givenUp)
            return;
        if (!failure.isEmpty())
            throw Failure(failure);
        if (then)
            then();
    });
}

void MainWindow::giveUpFileWork()
{
    if (m_fileWork)
        m_fileWork->giveUp();
}

} // namespace Tolvane
