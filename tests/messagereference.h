#pragma once

#include "keyvaluelist.h"

#include <QByteArray>
#include <QList>

namespace TestSupport {

// What a Load gives for `bytes`, read by QXmlStreamReader alone, element by
// element: the library component that the program's message-file reader
// replaces for speed. Rows and failure texts are those parseMessageDocument()
// promises; the differential tests and the fuzzer hold the program to them.
QList<Tolvane::KeyValue> parseMessageDocumentForReference(const QByteArray &bytes);

} // namespace TestSupport
