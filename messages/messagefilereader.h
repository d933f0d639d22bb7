#pragma once

#include "keyvaluelist.h"
#include "messagefile.h"

#include <QByteArray>
#include <QList>
#include <QString>

// expat reads every message file, in blocks, and hands text out as UTF-8 in
// pieces, so a long value is appended straight to its row. Every failure is
// raised as Tolvane::Failure.
namespace Tolvane {

// The entries a Load gives for `bytes`, in order: ("MsgID", its text),
// ("Description", its text), then (Key, Value) for each element child of
// Body, whatever its name. All or nothing: any problem throws and no entry is
// returned.
//
// The root's name is not looked at. Head and Body are the root's first
// children of those names (a namespace prefix is ignored); later ones, and
// any other children, are ignored, and so are Head's children other than
// the first MsgID and Description and an item's other than its first Key and
// Value. A missing MsgID, Description, Key or Value reads as empty. Text
// made only of blanks, tabs, CRs and LFs reads as empty; blanks around other
// text are kept. Keys and values are separate elements, so a key holding "="
// reads back whole. UTF-8 and UTF-16 are told apart as XML says; a declared
// 8-bit encoding is read through Qt's table of it.
//
// Failures:
//  - a document type declaration that declares entities fails as soon as it
//    is read, before any entity is expanded: no other file is ever read and
//    no expansion can grow out of bounds (message files need no entities);
//  - not well-formed: the parser's reason, CR LF, "Line: " and the line
//    number, CR LF, and the first 40 characters of that line of the file
//    (UTF-16 or UTF-32 when a byte order mark says so, else UTF-8); this
//    wins over any problem with the content;
//  - then, in the order a Load meets them: no Head under the root; a MsgID or
//    Description that holds anything but one run of text
//    (NotSingleTextNode); no Body under the root; a Key or Value that holds
//    anything but one run of text (NotSingleTextNode), or a Body child that is
//    not an element (a comment, a processing instruction, text that is not
//    only whitespace, a CDATA section). Such a node cannot give a key or a
//    value, so rather than invent an empty row the load fails with a text
//    that names the kind of node and the line it ends on.
QList<KeyValue> parseMessageDocument(const QByteArray &bytes);

// Reads the file at `path` and parses it as above. A file that does not
// exist or cannot be read fails with a text naming the file and the system's
// reason; so does anything but a regular file (a FIFO, a device, a
// directory), which is opened without blocking and never read. `progress`
// hears of each block against the file's size.
QList<KeyValue> readMessageFile(const QString &path, const BlockProgress &progress = {});

} // namespace Tolvane
