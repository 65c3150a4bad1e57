// Text helpers of the local registration service: form decoding, input checks, escaping, and
// reading a whole file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kelvo {

// Decodes an application/x-www-form-urlencoded body into its fields. Names and values are
// percent-decoded ("+" is a space) and must be valid UTF-8. A malformed escape, invalid UTF-8 or
// a name given twice makes the whole body unreadable: false, with Err saying why.
bool ParseFormBody(std::string_view Body, std::map<std::string, std::string>& Fields,
                   std::string& Err);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view Text);

// Number of code points of valid UTF-8 text.
size_t Utf8Length(std::string_view Text);

// Removes leading and trailing bytes below 33 (blanks and control characters), as the client does.
std::string TrimBlanks(std::string_view Text);

// True when the text holds a C0 or C1 control character or DEL.
bool HasControlChars(std::string_view Text);

// A plain mailbox address: one "@", a local part of 1 to 64 bytes without blanks, controls or
// the characters "(),:;<>[\] and without empty dot-separated pieces, and a domain of at least
// two dot-separated labels of letters, digits and hyphens (or non-ASCII bytes), none empty,
// none beginning or ending with a hyphen; at most 254 bytes in all.
bool IsPlausibleEmail(std::string_view Email);

// ASCII letters lowered; other bytes unchanged.
std::string AsciiLower(std::string_view Text);

// Escapes & < > " ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view Text);

// Sort key for display names: Latin letters with diacritics fold to their base letters (ß to ss),
// letter case is ignored. Other characters keep their UTF-8 bytes.
std::string SortKey(std::string_view Text);

// Lower-case hexadecimal of bytes.
std::string HexEncode(const unsigned char* Data, size_t Size);

// SHA-256 of the text as lower-case hexadecimal; empty if hashing failed.
std::string Sha256Hex(std::string_view Text);

// True when the text is exactly Length lower-case hexadecimal digits.
bool IsHexToken(std::string_view Text, size_t Length);

// A fresh random token of Bytes random bytes from OpenSSL, as hexadecimal; empty on failure.
std::string RandomToken(size_t Bytes);

// Seconds since the epoch as "YYYY-MM-DD HH:MM:SS UTC".
std::string FormatUtc(int64_t Seconds);

// Reads the whole regular file at Path into Data; false with Err saying why when it cannot be
// opened or read, is no regular file (a device, a FIFO, a folder), holds more than Limit bytes or
// changes while it is read. Err calls the file Name (the path, or "the installer "
// followed by it, ...).
bool ReadWholeFile(const std::string& Path, const std::string& Name, size_t Limit,
                   std::string& Data, std::string& Err);

} // namespace kelvo
