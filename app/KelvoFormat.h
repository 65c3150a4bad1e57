#pragma once

// The window's number formatting and input checks, without any widget: the download's progress
// line, the sizes in its messages, and the checks of the registration form.

#include <QString>

#include <cstdint>

namespace kelvo {

// Bytes in megabytes with one decimal, the default locale's decimal separator and no grouping,
// as "%.1f" would print them.
QString Megabytes(int64_t Bytes);

// Bytes in gigabytes with one decimal in the message's language; never less than "0.1".
QString Gigabytes(int64_t Bytes, bool German);

// Received * 1000 / Total (Total > 0), truncated toward zero, without overflowing for any byte
// count, and held to the 32-bit range.
int PerMille(int64_t Received, int64_t Total);

// The download's status line: "1.5 / 10.0 MB (15 %)", or only "1.5 MB" while the total is not
// known (Total <= 0).
QString ProgressText(int64_t Received, int64_t Total);

// Blanks and control characters (codes below 33) at either end go; inner ones stay.
QString TrimInput(const QString& Text);

// The form's loose e-mail check on an already trimmed address: an at sign that is not the first
// character, a dot anywhere and no blank.
bool IsValidEmail(const QString& Email);

// The first fault of the registration form, checked in the form's order.
enum TInputFault { ifNone, ifFirstName, ifLastName, ifEmail, ifCountry };

// First, Last and Email as typed (they are trimmed here); HasCountry: a country is selected.
TInputFault CheckInput(const QString& First, const QString& Last, const QString& Email,
                       bool HasCountry);

} // namespace kelvo
