/*
 * Turns byte counts into locale-aware megabyte and gigabyte strings and a per-mille share, builds
 * the download's status line from them, and checks the registration form's fields. The functions
 * share no state. ProgressText builds on Megabytes and PerMille. CheckInput trims each field with
 * TrimInput before testing it, and tests the address with IsValidEmail.
 */
#include "KelvoFormat.h"

#include <QLocale>

#include <algorithm>
#include <limits>

namespace kelvo {

namespace {

// 2^20 bytes; Gigabytes divides by a further 1024.
constexpr double kMegabyte = 1048576.0;

} // namespace

QString Megabytes(int64_t Bytes) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(static_cast<double>(Bytes) / kMegabyte, 'f', 1);
}

QString Gigabytes(int64_t Bytes, bool German) {
    QLocale locale(German ? QLocale::German : QLocale::English);
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    const double gigabytes = static_cast<double>(Bytes) / (kMegabyte * 1024.0);
    // A small file never needs "0.0 GB".
    return locale.toString(std::max(gigabytes, 0.1), 'f', 1);
}

int PerMille(int64_t Received, int64_t Total) {
    // This is the fast path while Received * 1000 cannot overflow: Received 1536 and Total 10240
    // give 1536000 / 10240 = 150. Negative counts take the wide path below.
    if (Received >= 0 && Received <= std::numeric_limits<int64_t>::max() / 1000) {
        const int64_t value = Received * 1000 / Total;
        if (value > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
        if (value < std::numeric_limits<int>::min())
            return std::numeric_limits<int>::min();
        return static_cast<int>(value);
    }
    // Too large to multiply exactly: divided wide, and held to the int range before the
    // conversion, which would be undefined for a quotient beyond any integer type.
    const long double value =
        static_cast<long double>(Received) * 1000.0L / static_cast<long double>(Total);
    if (value >= static_cast<long double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<long double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

QString ProgressText(int64_t Received, int64_t Total) {
    if (Total <= 0)
        return Megabytes(Received) + QStringLiteral(" MB");
    // Dividing the per-mille value by 10 truncates to whole percent, so 159 shows as 15.
    return Megabytes(Received) + QStringLiteral(" / ") + Megabytes(Total) +
           QStringLiteral(" MB (") + QString::number(PerMille(Received, Total) / 10) +
           QStringLiteral(" %)");
}

QString TrimInput(const QString& Text) {
    qsizetype first = 0;
    qsizetype last = Text.size();
    // Codes below 33 cover the blank and every control character, such as tab and newline.
    while (first < last && Text.at(first).unicode() < 33)
        ++first;
    while (last > first && Text.at(last - 1).unicode() < 33)
        --last;
    return Text.mid(first, last - first);
}

bool IsValidEmail(const QString& Email) {
    const qsizetype at = Email.indexOf(QLatin1Char('@'));
    // at is -1 when there is no at sign and 0 when the at sign leads, so both fail. The dot may
    // stand on either side of it.
    return at > 0 && Email.contains(QLatin1Char('.')) && !Email.contains(QLatin1Char(' '));
}

TInputFault CheckInput(const QString& First, const QString& Last, const QString& Email,
                       bool HasCountry) {
    if (TrimInput(First).isEmpty())
        return ifFirstName;
    if (TrimInput(Last).isEmpty())
        return ifLastName;
    if (!IsValidEmail(TrimInput(Email)))
        return ifEmail;
    if (!HasCountry)
        return ifCountry;
    return ifNone;
}

} // namespace kelvo
