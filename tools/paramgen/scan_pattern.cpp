/*
 * Walks a pattern and a text side by side and collects the converted fields. ScanPattern handles
 * literals and blanks itself and hands each % field to ScanOne, which uses ReadDigits for numbers.
 * All three advance the same position in the text, and the first mismatch ends the scan with the
 * earlier fields kept.
 */
#include "scan_pattern.h"

#include <cctype>

namespace {

// The cast is needed because isspace is undefined for negative char values other than EOF.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads digits of the given base from text at *pos into field; false if there are none.
// The value saturates just above the widest allowed one, so long inputs cannot overflow.
bool ReadDigits(const std::string& text, size_t* pos, int base, int64_t limit, ScanField* field)
{
    const size_t start = *pos;
    int64_t value = 0;
    while (*pos < text.size()) {
        const int digit = HexDigit(text[*pos]);
        // A hex letter ends a decimal number here: "12ab" gives 12 in base 10 and leaves "ab"
        // unread.
        if (digit < 0 || digit >= base)
            break;
        value = value * base + digit;
        if (value > limit) {
            // Resetting to limit + 1 keeps the next multiplication small, and any further digit
            // exceeds the limit again. With limit 2147483647, "2147483650" ends as 2147483648 with
            // out_of_range set, and all its digits are consumed.
            value = limit + 1;
            field->out_of_range = true;
        }
        ++*pos;
    }
    field->number = value;
    return *pos > start;
}

// Converts one field of kind conversion ('d', 'x' or 's') at *pos; false on mismatch.
bool ScanOne(char conversion, const std::string& text, size_t* pos, ScanField* field)
{
    while (*pos < text.size() && IsBlank(text[*pos]))
        ++*pos;
    if (*pos >= text.size())
        return false;
    switch (conversion) {
    case 'd': {
        bool negative = false;
        if (text[*pos] == '+' || text[*pos] == '-') {
            negative = text[*pos] == '-';
            ++*pos;
        }
        // The negative range reaches one further, so "-2147483648" is accepted while "2147483648"
        // is out of range.
        const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
        if (!ReadDigits(text, pos, 10, limit, field))
            return false;
        if (negative)
            field->number = -field->number;
        return true;
    }
    case 'x':
        return ReadDigits(text, pos, 16, INT64_C(0xFFFFFFFF), field);
    case 's': {
        const size_t start = *pos;
        // Stops only at white space, so a word also swallows punctuation such as ':' that the
        // pattern expects after it.
        while (*pos < text.size() && !IsBlank(text[*pos]))
            ++*pos;
        field->word = text.substr(start, *pos - start);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

int ScanPattern(const char* pattern, const std::string& text, std::vector<ScanField>* fields)
{
    fields->clear();
    size_t pos = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '%' && p[1] != '\0') {
            ++p;
            ScanField field;
            if (!ScanOne(*p, text, &pos, &field))
                break;
            fields->push_back(field);
        } else if (IsBlank(*p)) {
            while (pos < text.size() && IsBlank(text[pos]))
                ++pos;
        } else {
            // A literal that fails after the last field does not lower the count, so the result
            // alone cannot reveal it.
            if (pos >= text.size() || text[pos] != *p)
                break;
            ++pos;
        }
    }
    return static_cast<int>(fields->size());
}
