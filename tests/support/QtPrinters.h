// Shows Qt strings as text in GoogleTest's failure messages instead of a dump of their code
// units. Include it before the first comparison of a QString in a test program.
#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <ostream>

QT_BEGIN_NAMESPACE
// Found by argument-dependent lookup, so it must live in QString's own namespace.
inline void PrintTo(const QString& Text, std::ostream* Out) {
    *Out << ::testing::PrintToString(Text.toStdString());
}
QT_END_NAMESPACE
