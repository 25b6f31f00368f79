// Parsing of the key setting; the one place where the default key is defined.
#include "key_setting.h"

#include <cstddef>

// The tool's built-in key, used when IMGCRYPT_KEY is unset.
const ImageKey kDefaultImageKey{0x6A09E667u, 0xBB67AE85u};

namespace {

constexpr std::size_t kHalfLength = 10; // "0x" and eight hex digits

// Value of a hex digit, or -1.
int32_t HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Parses "0xHHHHHHHH" from the first kHalfLength characters at text.
bool ParseHalf(const char* text, uint32_t* value)
{
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    uint32_t v = 0;
    for (std::size_t i = 2; i < kHalfLength; ++i) {
        const int32_t digit = HexDigit(text[i]);
        if (digit < 0) {
            return false;
        }
        v = v << 4 | static_cast<uint32_t>(digit);
    }
    *value = v;
    return true;
}

} // namespace

bool ParseImageKey(const char* text, ImageKey* key)
{
    std::size_t length = 0;
    while (length <= 2 * kHalfLength + 1 && text[length] != '\0') {
        ++length;
    }
    if (length != 2 * kHalfLength + 1 || text[kHalfLength] != ':') {
        return false;
    }
    ImageKey parsed{};
    if (!ParseHalf(text, &parsed.low) || !ParseHalf(text + kHalfLength + 1, &parsed.high)) {
        return false;
    }
    *key = parsed;
    return true;
}

bool ImageKeyFromSetting(const char* text, ImageKey* key)
{
    if (text == nullptr) {
        *key = kDefaultImageKey;
        return true;
    }
    return ParseImageKey(text, key);
}
