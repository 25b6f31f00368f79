// Strict parsing of the board's numbers (strict_number.h).
#include "strict_number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cxboard {

std::optional<uint64_t> parse_whole(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // Once every character is known to be a digit, overflow is the one failure left for
    // from_chars: "18446744073709551616" (2^64) is refused there by its range error.
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt; // beyond 64 bits
    return value;
}

std::optional<double> parse_real(std::string_view text)
{
    // Digits, one point, an exponent: from_chars in its general form takes exactly these, and
    // also "nan" and "inf", which the first-character test keeps out.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses trailing text: "1.5x" converts to 1.5 but stops at the "x". A value
    // outside the range of double, such as "1e999", comes back as an error in ec.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string whole_range_words(uint64_t min, uint64_t max)
{
    if (max == std::numeric_limits<uint64_t>::max())
        return "a whole number from " + std::to_string(min) + " to " + std::to_string(max)
            + " (2^64 - 1)";
    return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

namespace {

std::string plain(double v)
{
    // %.10g keeps up to ten significant digits and drops trailing zeros, so 31536000 prints as
    // "31536000" and 0.5 as "0.5".
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

} // namespace

std::string real_range_words(double min, double max, bool min_inclusive)
{
    if (min_inclusive)
        return "a number from " + plain(min) + " to " + plain(max);
    return "a number above " + plain(min) + " and at most " + plain(max);
}

std::string check_whole(std::string_view text, uint64_t min, uint64_t max)
{
    std::optional<uint64_t> v = parse_whole(text);
    // Text that does not parse and a value out of range share one message: "300" against 1 to 256
    // gives "takes a whole number from 1 to 256, not '300'".
    if (v && *v >= min && *v <= max)
        return {};
    return "takes " + whole_range_words(min, max) + ", not '" + std::string(text) + "'";
}

std::string check_real(std::string_view text, double min, double max, bool min_inclusive)
{
    std::optional<double> v = parse_real(text);
    // min_inclusive changes the lower bound alone: with min 0, "0" passes when it is true and is
    // refused when it is false. max itself is accepted either way.
    if (v && (min_inclusive ? *v >= min : *v > min) && *v <= max)
        return {};
    return "takes " + real_range_words(min, max, min_inclusive) + ", not '" + std::string(text)
        + "'";
}

} // namespace cxboard
