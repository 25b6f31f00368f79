// Matches an entry of the hardware-definition file against a pattern such as "size=%d" or
// "%s 0x%x:0x%x:%s".
//
// The patterns follow scanf's rules, so that entries read as they always have: a literal
// character must match exactly, a blank in the pattern matches any run of white space (also
// none), every field skips white space before it, %d takes an optional sign and decimal digits,
// %x takes hexadecimal digits, %s takes a run of characters other than white space, and text
// after the last field is ignored. Unlike scanf, a number that does not fit its 32 bits is
// reported instead of being wrapped, and words have no size limit here (the caller checks
// them against the field's limit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScanField {
    std::string word;          // %s
    int64_t number = 0;        // %d and %x
    bool out_of_range = false; // %d outside int32_t, %x outside uint32_t
};

// Returns the number of fields converted before the first mismatch (all of them when the
// text matches) and stores them in *fields.
int ScanPattern(const char* pattern, const std::string& text, std::vector<ScanField>* fields);
