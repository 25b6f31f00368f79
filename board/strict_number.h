// Numbers as the board takes them from a command line or a settings file: written out plainly,
// or refused. A whole number is decimal digits only (no sign, no spaces, no base prefix, nothing
// after it), so that "-1" never wraps around to the largest value and "2^64" never saturates; a
// real number is an ordinary decimal or exponent form of a finite value (no "nan", no "inf").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cxboard {

// The value of `text`, or nothing when it is no plain whole number or does not fit 64 bits.
std::optional<uint64_t> parse_whole(std::string_view text);

// The value of `text`, or nothing when it is no plain finite real number.
std::optional<double> parse_real(std::string_view text);

// A range in words, for messages: "a whole number from 1 to 256", "a whole number of at least 1"
// (when max is the largest 64-bit value).
std::string whole_range_words(uint64_t min, uint64_t max);

// "a number from 0 to 1", "a number above 0 and at most 31536000".
std::string real_range_words(double min, double max, bool min_inclusive);

// Empty when `text` is a whole number in [min, max]; else why not, in words.
std::string check_whole(std::string_view text, uint64_t min, uint64_t max);

// Empty when `text` is a real number in [min, max] (or (min, max] without min_inclusive).
std::string check_real(std::string_view text, double min, double max, bool min_inclusive);

} // namespace cxboard
