#include "valuelineedit.h"

#include "narrow.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

namespace Tolvane {

namespace {

// The window slides once the cursor comes this close to one of its edges
// with more text beyond: far enough for any single move of the cursor but
// Home, End and a jump over a word longer than this.
// (in characters of the window).
constexpr qsizetype EdgeChars = ValueLineEdit::WindowBytes / 8;

// `at`, moved back to the start of the character it falls in: the value is
// UTF-8, as all narrow text is to Qt 6 on Linux.
qsizetype characterStart(const QByteArray &text, qsizetype at)
{
    for (int i = 0; i < 3 && at > 0 && at < text.size() && (uchar(text[at]) & 0xC0) == 0x80; ++i)
        --at;
    return at;
}

// What QLineEdit itself takes as typed text rather than a command.
bool isTyped(const QKeyEvent *event)
{
    const QString text = event->text();
    if (text.isEmpty())
        return false;
    const QChar c = text.at(0);
    if (c.category() == QChar::Other_Format)
        return true;
    if (event->modifiers() == Qt::ControlModifier
        || event->modifiers() == (Qt::ShiftModifier | Qt::ControlModifier))
        return false;
    return c.isPrint() || c.category() == QChar::Other_PrivateUse
           || (c.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate());
}

bool goesToStart(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Home || event->matches(QKeySequence::MoveToStartOfLine)
           || event->matches(QKeySequence::MoveToStartOfBlock)
           || event->matches(QKeySequence::MoveToStartOfDocument)
           || event->matches(QKeySequence::SelectStartOfLine)
           || event->matches(QKeySequence::SelectStartOfBlock)
           || event->matches(QKeySequence::SelectStartOfDocument);
}

bool goesToEnd(const QKeyEvent *event)
{
    return event->key() == Qt::Key_End || event->matches(QKeySequence::MoveToEndOfLine)
           || event->matches(QKeySequence::MoveToEndOfBlock)
           || event->matches(QKeySequence::MoveToEndOfDocument)
           || event->matches(QKeySequence::SelectEndOfLine)
           || event->matches(QKeySequence::SelectEndOfBlock)
           || event->matches(QKeySequence::SelectEndOfDocument);
}

bool isModifierOnly(const QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

bool deletes(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace
           || event->matches(QKeySequence::Delete) || event->matches(QKeySequence::Backspace)
           || event->matches(QKeySequence::DeleteStartOfWord)
           || event->matches(QKeySequence::DeleteEndOfWord)
           || event->matches(QKeySequence::DeleteCompleteLine);
}

} // namespace

ValueLineEdit::ValueLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
    // A line edit cuts its text to 32767 characters by default, silently:
    // nothing typed or pasted is cut here.
    setMaxLength(std::numeric_limits<int>::max());
    connect(this, &QLineEdit::textChanged, this, &ValueLineEdit::absorbWindowEdit);
    connect(this, &QLineEdit::textEdited, this, &ValueLineEdit::edited);
    connect(this, &QLineEdit::selectionChanged, this, &ValueLineEdit::followSelection);
}

void ValueLineEdit::setValue(const QByteArray &value)
{
    m_value = value;
    m_range = {};
    m_edited = false;
    windowAround(m_value.size(), m_value.size());
}

void ValueLineEdit::replaceValue(const QByteArray &value)
{
    setValue(value);
    m_edited = true;
    emit valueEdited();
}

bool ValueLineEdit::takeEdited()
{
    return std::exchange(m_edited, false);
}

// A position in the window, as a position in the value. The window's bytes
// in the value are always what its text turns into (showWindow()).
qsizetype ValueLineEdit::inValue(int position) const
{
    if (position >= text().size())
        return m_start + m_held;
    return m_start + toNarrow(QStringView(text()).first(position)).size();
}

qsizetype ValueLineEdit::anchorInValue() const
{
    if (!hasSelectedText())
        return cursorInValue();
    const int begin = selectionStart();
    return inValue(cursorPosition() == begin ? begin + selectionLength() : begin);
}

// An edit of the window: put it back into the value. Running twice for the
// same edit (textChanged and textEdited) changes nothing the second time.
void ValueLineEdit::absorbWindowEdit()
{
    if (m_showing)
        return;
    const QByteArray shown = toNarrow(text());
    m_value.replace(m_start, m_held, shown);
    m_held = shown.size();
}

void ValueLineEdit::edited()
{
    absorbWindowEdit();
    m_range = {};
    m_edited = true;
    emit valueEdited();
}

void ValueLineEdit::showWindow(qsizetype begin, qsizetype end, qsizetype anchor, qsizetype cursor)
{
    const qsizetype size = m_value.size();
    begin = characterStart(m_value, std::clamp<qsizetype>(begin, 0, size));
    end = characterStart(m_value, std::clamp<qsizetype>(end, begin, size));
    anchor = characterStart(m_value, std::clamp(anchor, begin, end));
    cursor = characterStart(m_value, std::clamp(cursor, begin, end));

    const QByteArrayView held = QByteArrayView(m_value).sliced(begin, end - begin);
    const QString shown = fromNarrow(held);
    const auto position = [&](qsizetype at) { return int(fromNarrow(held.first(at - begin)).size()); };
    const int anchorShown = position(anchor);
    const int cursorShown = position(cursor);
    // Bytes that are not UTF-8 are shown as U+FFFD, which turns back into
    // other bytes: the window's bytes become what its text turns into, so
    // that positions in the window map onto the value.
    const QByteArray back = toNarrow(shown);
    if (back != held)
        m_value.replace(begin, end - begin, back);

    m_start = begin;
    m_held = back.size();
    m_showing = true;
    setText(shown);
    if (anchorShown == cursorShown)
        setCursorPosition(cursorShown);
    else
        setSelection(anchorShown, cursorShown - anchorShown);
    m_showing = false;
}

void ValueLineEdit::windowAround(qsizetype anchor, qsizetype cursor)
{
    const qsizetype size = m_value.size();
    if (size <= HeldWholeBytes) {
        showWindow(0, size, anchor, cursor);
        return;
    }
    qsizetype begin = std::min(anchor, cursor) - WindowBytes / 2;
    qsizetype end = std::max(anchor, cursor) + WindowBytes / 2;
    if (begin < 0) {
        end -= begin;
        begin = 0;
    }
    if (end > size) {
        begin = std::max<qsizetype>(0, begin - (end - size));
        end = size;
    }
    showWindow(begin, end, anchor, cursor);
}

void ValueLineEdit::keepCursorOffEdges()
{
    const qsizetype cursor = cursorPosition();
    const bool nearStart = m_start > 0 && cursor < EdgeChars;
    const bool nearEnd = m_start + m_held < m_value.size() && text().size() - cursor < EdgeChars;
    const bool overgrown = m_held > HeldWholeBytes && !hasSelectedText();
    const bool short_ = m_value.size() <= HeldWholeBytes;
    if (nearStart || nearEnd || overgrown || short_)
        windowAround(anchorInValue(), cursorInValue());
}

// Shift+Home, Shift+End: a selection to the true start or end. One that the
// window could not hold becomes a range of the value, the window showing its
// end at `target`.
void ValueLineEdit::selectTo(qsizetype target)
{
    const qsizetype anchor = anchorInValue();
    if (std::abs(target - anchor) + WindowBytes <= HeldWholeBytes) {
        windowAround(anchor, target);
        return;
    }
    windowAround(target, target);
    m_range = {std::min(anchor, target), std::max(anchor, target)};
    showWindow(m_start, m_start + m_held, anchor, target);
}

// Select All (from the keyboard, the context menu, or the item view as the
// editor opens) selects the whole value: the whole window selected stands
// for it.
void ValueLineEdit::followSelection()
{
    if (m_showing)
        return;
    if (windowed() && hasSelectedText() && selectionStart() == 0 && selectionLength() == text().size())
        m_range = {0, m_value.size()};
    else if (!hasSelectedText())
        m_range = {};
}

bool ValueLineEdit::actOnRange(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copyRange();
        return true;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        m_range = {0, m_value.size()};
        m_showing = true;
        selectAll();
        m_showing = false;
        return true;
    }
    if (isReadOnly())
        return false;
    if (event->matches(QKeySequence::Cut)) {
        copyRange();
        replaceRange({});
        return true;
    }
    if (event->matches(QKeySequence::Paste)) {
        replaceRange(QGuiApplication::clipboard()->text());
        return true;
    }
    if (deletes(event)) {
        replaceRange({});
        return true;
    }
    if (isTyped(event)) {
        replaceRange(event->text());
        return true;
    }
    return false;
}

void ValueLineEdit::copyRange()
{
    QGuiApplication::clipboard()->setText(
        fromNarrow(QByteArrayView(m_value).sliced(m_range.begin, m_range.end - m_range.begin)));
}

void ValueLineEdit::replaceRange(const QString &text)
{
    const QByteArray narrow = toNarrow(text);
    const qsizetype cursor = m_range.begin + narrow.size();
    m_value.replace(m_range.begin, m_range.end - m_range.begin, narrow);
    m_range = {};
    windowAround(cursor, cursor);
    m_edited = true;
    emit valueEdited();
}

// A paste longer than a window goes straight into the value: the line edit
// would lay it all out first.
bool ValueLineEdit::pasteLong()
{
    if (isReadOnly() || QGuiApplication::clipboard()->text().size() <= WindowBytes)
        return false;
    if (!m_range.active()) {
        const qsizetype anchor = anchorInValue();
        const qsizetype cursor = cursorInValue();
        m_range = {std::min(anchor, cursor), std::max(anchor, cursor)};
    }
    replaceRange(QGuiApplication::clipboard()->text());
    return true;
}

void ValueLineEdit::keyPressEvent(QKeyEvent *event)
{
    // Ctrl, Shift and the like come before the keys they modify.
    if (isModifierOnly(event)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    if (m_range.active()) {
        if (actOnRange(event)) {
            event->accept();
            return;
        }
        m_range = {};
    }
    if (event->matches(QKeySequence::Paste) && pasteLong()) {
        event->accept();
        return;
    }
    // A value held whole that typing has grown past HeldWholeBytes is cut
    // into a window now, before the keystroke.
    if (windowed() || m_held > HeldWholeBytes) {
        if (event->matches(QKeySequence::SelectAll)) {
            m_showing = true;
            selectAll();
            m_showing = false;
            m_range = {0, m_value.size()};
            event->accept();
            return;
        }
        const bool toStart = goesToStart(event);
        if (toStart || goesToEnd(event)) {
            const qsizetype target = toStart ? 0 : m_value.size();
            if (event->modifiers() & Qt::ShiftModifier)
                selectTo(target);
            else
                windowAround(target, target);
            event->accept();
            return;
        }
        keepCursorOffEdges();
    }
    QLineEdit::keyPressEvent(event);
}

void ValueLineEdit::inputMethodEvent(QInputMethodEvent *event)
{
    if (m_range.active() && !isReadOnly()
        && (!event->commitString().isEmpty() || !event->preeditString().isEmpty())) {
        if (event->preeditString().isEmpty()) {
            replaceRange(event->commitString());
            event->accept();
            return;
        }
        replaceRange({});
    }
    QLineEdit::inputMethodEvent(event);
}

void ValueLineEdit::mousePressEvent(QMouseEvent *event)
{
    // The context menu acts on the selection as it stands.
    if (event->button() != Qt::RightButton)
        m_range = {};
    QLineEdit::mousePressEvent(event);
}

void ValueLineEdit::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu();
    if (!menu)
        return;
    // The standard actions act on the window; with a range of the value
    // selected they act on the range, and a long paste goes straight into
    // the value. Select All needs nothing: followSelection() sees it.
    const bool range = m_range.active();
    for (QAction *action : menu->actions()) {
        const QString name = action->objectName();
        std::function<void()> instead;
        if (range && name == QLatin1String("edit-copy"))
            instead = [this] { copyRange(); };
        else if (range && name == QLatin1String("edit-cut"))
            instead = [this] { copyRange(); replaceRange({}); };
        else if (range && name == QLatin1String("edit-delete"))
            instead = [this] { replaceRange({}); };
        else if (name == QLatin1String("edit-paste"))
            instead = [this, range] {
                if (range && m_range.active())
                    replaceRange(QGuiApplication::clipboard()->text());
                else if (!pasteLong())
                    paste();
            };
        if (!instead)
            continue;
        if (range && name != QLatin1String("edit-paste"))
            action->setEnabled(name == QLatin1String("edit-copy") || !isReadOnly());
        disconnect(action, &QAction::triggered, nullptr, nullptr);
        connect(action, &QAction::triggered, this, instead);
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace Tolvane
