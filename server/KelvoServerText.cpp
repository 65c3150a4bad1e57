/*
 * Text and input helpers for the service: decoding form bodies, checking and measuring UTF-8,
 * trimming and screening fields, judging e-mail addresses, escaping HTML and building sort keys
 * that fold Latin letters. It also turns SHA-256 digests and random bytes into lowercase hex
 * tokens, formats times in UTC and reads a bounded regular file. DecodeUtf8 is the one strict
 * UTF-8 reader, used by the validity, control character and sort key functions. ParseFormBody
 * decodes each escape before checking UTF-8, so a multi-byte letter sent as percent escapes is
 * judged as the real letter.
 */
#include "KelvoServerText.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

// Returns -1 for any character that is not a hex digit, so one test on the sign covers every bad
// escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// '+' becomes a space, as in form encoding. The decoded bytes are not checked here; ParseFormBody
// checks them as UTF-8 afterwards.
bool PercentDecode(std::string_view In, std::string& Out) {
    Out.clear();
    Out.reserve(In.size());
    for (size_t i = 0; i < In.size(); ++i) {
        char c = In[i];
        if (c == '+') {
            Out.push_back(' ');
        } else if (c == '%') {
            // Needs two characters after '%': "a%4" fails, while "a%41" gives "aA".
            if (i + 2 >= In.size())
                return false;
            int hi = HexValue(In[i + 1]);
            int lo = HexValue(In[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            Out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            Out.push_back(c);
        }
    }
    return true;
}

// Decodes one code point at Pos; returns its length or 0 when the bytes are not valid UTF-8.
size_t DecodeUtf8(std::string_view Text, size_t Pos, uint32_t& Cp) {
    // The caller must ensure Pos is inside Text.
    auto b = [&](size_t i) { return static_cast<unsigned char>(Text[i]); };
    unsigned char c = b(Pos);
    size_t len;
    uint32_t min;
    if (c < 0x80) {
        Cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        Cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        Cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        Cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (Pos + len > Text.size())
        return 0;
    for (size_t i = 1; i < len; ++i) {
        unsigned char d = b(Pos + i);
        if ((d & 0xC0) != 0x80)
            return 0;
        Cp = (Cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. Example: C0 80 decodes to 0,
    // which is below the two-byte minimum 0x80, so it gives 0.
    if (Cp < min || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF))
        return 0;
    return len;
}

// Expects a valid code point, as DecodeUtf8 returns; nothing is checked here.
void AppendUtf8(std::string& Out, uint32_t Cp) {
    if (Cp < 0x80) {
        Out.push_back(static_cast<char>(Cp));
    } else if (Cp < 0x800) {
        Out.push_back(static_cast<char>(0xC0 | (Cp >> 6)));
        Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
    } else if (Cp < 0x10000) {
        Out.push_back(static_cast<char>(0xE0 | (Cp >> 12)));
        Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
    } else {
        Out.push_back(static_cast<char>(0xF0 | (Cp >> 18)));
        Out.push_back(static_cast<char>(0x80 | ((Cp >> 12) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
    }
}

// Base letters of U+00C0..U+00FF; '*' marks the few that need more than one letter.
constexpr std::string_view kLatin1 =
    "AAAAAA*CEEEEIIIIDNOOOOO*OUUUUY**aaaaaa*ceeeeiiiidnooooo*ouuuuy*y";
// Base letters of U+0100..U+017F.
constexpr std::string_view kLatinExtA = "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiJjJjKkk"
                                        "LlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUu"
                                        "UuWwYyYZzZzZzs";
static_assert(kLatin1.size() == 64 && kLatinExtA.size() == 128);

// Returns the ASCII base letters of a Latin-1 or Latin Extended-A letter, for example U+00C0 gives
// "A" and U+00DF gives "ss". It returns an empty string outside those ranges, and SortKey then
// keeps the character as it is.
std::string FoldLatin(uint32_t Cp) {
    if (Cp >= 0xC0 && Cp <= 0xFF) {
        switch (Cp) {
        case 0xC6:
            return "AE";
        case 0xD7:
            return "x";
        case 0xDE:
            return "TH";
        case 0xDF:
            return "ss";
        case 0xE6:
            return "ae";
        case 0xF7:
            return "/";
        case 0xFE:
            return "th";
        default:
            return std::string(1, kLatin1[Cp - 0xC0]);
        }
    }
    if (Cp >= 0x100 && Cp <= 0x17F) {
        if (Cp == 0x152)
            return "OE";
        if (Cp == 0x153)
            return "oe";
        return std::string(1, kLatinExtA[Cp - 0x100]);
    }
    return {};
}

} // namespace

// An empty body, and empty pairs as in "a=1&&b=2", add nothing. A name without '=' gets an empty
// value. On any error Fields is cleared, so callers never see part of a body.
bool ParseFormBody(std::string_view Body, std::map<std::string, std::string>& Fields,
                   std::string& Err) {
    Fields.clear();
    Err.clear();
    size_t start = 0;
    // The <= runs one more pass after the last '&', so the final pair is read even when no '&'
    // follows it.
    while (start <= Body.size()) {
        size_t end = Body.find('&', start);
        if (end == std::string_view::npos)
            end = Body.size();
        std::string_view pair = Body.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        size_t eq = pair.find('=');
        std::string_view rawName = pair.substr(0, eq);
        std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string name, value;
        if (!PercentDecode(rawName, name) || !PercentDecode(rawValue, value)) {
            Err = "malformed percent escape";
            Fields.clear();
            return false;
        }
        if (!IsValidUtf8(name) || !IsValidUtf8(value)) {
            Err = "text is not valid UTF-8";
            Fields.clear();
            return false;
        }
        // A repeated name is an error rather than one value replacing the other.
        if (!Fields.emplace(std::move(name), std::move(value)).second) {
            Err = "field given twice";
            Fields.clear();
            return false;
        }
    }
    return true;
}

bool IsValidUtf8(std::string_view Text) {
    uint32_t cp;
    for (size_t i = 0; i < Text.size();) {
        size_t n = DecodeUtf8(Text, i, cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Counts every byte that is not a continuation byte. This is the number of code points only for
// valid UTF-8: "é" (C3 A9) counts 1.
size_t Utf8Length(std::string_view Text) {
    size_t n = 0;
    for (char c : Text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

// Strips bytes below 33, that is ASCII space and control bytes, from both ends. Unicode spaces
// stay.
std::string TrimBlanks(std::string_view Text) {
    size_t b = 0, e = Text.size();
    while (b < e && static_cast<unsigned char>(Text[b]) < 33)
        ++b;
    while (e > b && static_cast<unsigned char>(Text[e - 1]) < 33)
        --e;
    return std::string(Text.substr(b, e - b));
}

bool HasControlChars(std::string_view Text) {
    uint32_t cp;
    for (size_t i = 0; i < Text.size();) {
        size_t n = DecodeUtf8(Text, i, cp);
        if (n == 0)
            return true; // not text at all
        // C0 controls, DEL and the C1 range U+0080..U+009F.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
            return true;
        i += n;
    }
    return false;
}

// Limits: 254 bytes in all, 64 in the local part, exactly one '@'. The local part may not contain
// spaces or the listed specials, and may not start or end with a dot or hold two dots in a row.
bool IsPlausibleEmail(std::string_view Email) {
    if (Email.empty() || Email.size() > 254 || HasControlChars(Email))
        return false;
    size_t at = Email.find('@');
    if (at == std::string_view::npos || Email.find('@', at + 1) != std::string_view::npos)
        return false;
    std::string_view local = Email.substr(0, at);
    std::string_view domain = Email.substr(at + 1);
    if (local.empty() || local.size() > 64 || domain.empty())
        return false;
    for (char c : local) {
        if (c == ' ' || std::string_view("\"(),:;<>[\\]").find(c) != std::string_view::npos)
            return false;
    }
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return false;
    size_t labels = 0;
    size_t start = 0;
    while (true) {
        size_t dot = domain.find('.', start);
        std::string_view label = domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char ch : label) {
            unsigned char c = static_cast<unsigned char>(ch);
            // Bytes from 0x80 up are allowed so that domains written in UTF-8 pass.
            bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-';
            if (!ok)
                return false;
        }
        ++labels;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // At least two labels, so "a@localhost" fails.
    return labels >= 2;
}

// Changes only A-Z; every other byte, including UTF-8 bytes, is left as it is.
std::string AsciiLower(std::string_view Text) {
    std::string out(Text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Escapes the five characters that matter in HTML text and in quoted attributes.
std::string HtmlEscape(std::string_view Text) {
    std::string out;
    out.reserve(Text.size() + Text.size() / 8);
    for (char c : Text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// Folds and lowercases each letter, so "Æsop" gives "aesop". Bytes that are not valid UTF-8 are
// copied one at a time rather than rejected, so every input gets a key.
std::string SortKey(std::string_view Text) {
    std::string out;
    uint32_t cp;
    for (size_t i = 0; i < Text.size();) {
        size_t n = DecodeUtf8(Text, i, cp);
        if (n == 0) {
            out.push_back(Text[i]);
            ++i;
            continue;
        }
        i += n;
        std::string folded = FoldLatin(cp);
        if (folded.empty())
            AppendUtf8(folded, cp);
        out += AsciiLower(folded);
    }
    return out;
}

// Lowercase digits, two per byte, which is the form IsHexToken accepts.
std::string HexEncode(const unsigned char* Data, size_t Size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(Size * 2);
    for (size_t i = 0; i < Size; ++i) {
        out.push_back(digits[Data[i] >> 4]);
        out.push_back(digits[Data[i] & 0x0F]);
    }
    return out;
}

// 64 hex characters, or an empty string when the digest fails.
std::string Sha256Hex(std::string_view Text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(Text.data(), Text.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return {};
    return HexEncode(md, len);
}

// Accepts lowercase hex only, matching what HexEncode produces.
bool IsHexToken(std::string_view Text, size_t Length) {
    if (Text.size() != Length)
        return false;
    for (char c : Text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Bytes random bytes give 2*Bytes hex characters, or an empty string when RAND_bytes fails.
std::string RandomToken(size_t Bytes) {
    std::vector<unsigned char> buf(Bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        return {};
    return HexEncode(buf.data(), buf.size());
}

// Empty when the time cannot be broken down; the 40-byte buffer holds the fixed format with room
// to spare.
std::string FormatUtc(int64_t Seconds) {
    std::time_t t = static_cast<std::time_t>(Seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm))
        return {};
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(buf, n);
}

bool ReadWholeFile(const std::string& Path, const std::string& Name, size_t Limit,
                   std::string& Data, std::string& Err) {
    // Without blocking: a FIFO or a device must not hold the start up; only regular files are
    // read, and only up to the limit.
    int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        Err = "cannot open " + Name;
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        Err = "cannot examine " + Name;
    } else if (!S_ISREG(st.st_mode)) {
        // A FIFO or device is refused before any read.
        Err = Name + " is not a regular file";
    } else if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > Limit) {
        // Limit>>20 expresses the limit in MiB, so a limit of 1<<20 reads "more than 1 MiB".
        Err = Name + " is too large (more than " + std::to_string(Limit >> 20) + " MiB)";
    } else {
        std::string data(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        ok = true;
        while (ok) {
            // One byte more than the size shows a file that grew while it was read.
            char extra;
            // Once the buffer is full, a read goes into one spare byte. End of file then ends the
            // loop, while any data counts as growth.
            char* at = done < data.size() ? data.data() + done : &extra;
            size_t want = done < data.size() ? data.size() - done : 1;
            ssize_t n = read(fd, at, want);
            // A read interrupted by a signal is retried.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                Err = "cannot read " + Name;
                ok = false;
            } else if (n == 0) {
                break;
            } else if (done >= data.size()) {
                Err = Name + " changed while it was read";
                ok = false;
            } else {
                done += static_cast<size_t>(n);
            }
        }
        // A file that shrank reaches end of file early and is reported as changed. Data is only
        // replaced on success.
        if (ok && done != data.size()) {
            Err = Name + " changed while it was read";
            ok = false;
        }
        if (ok)
            Data = std::move(data);
    }
    close(fd);
    return ok;
}

} // namespace kelvo
