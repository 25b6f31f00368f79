// The key setting of imgcrypt.
//
// The key comes from the environment variable IMGCRYPT_KEY as "0xHHHHHHHH:0xHHHHHHHH": the
// first half is key bits 0..31, the second bits 32..63. When the variable is unset the tool
// uses its default setting. The key is never printed, not even when the setting is refused.
#pragma once

#include <cstdint>

struct ImageKey {
    uint32_t low;  // key bits 0..31
    uint32_t high; // key bits 32..63
};

// Name of the environment variable that holds the key setting.
inline constexpr char kImageKeyVariable[] = "IMGCRYPT_KEY";

// The key used when IMGCRYPT_KEY is unset.
extern const ImageKey kDefaultImageKey;

// Parses a setting of the form 0xHHHHHHHH:0xHHHHHHHH (exactly eight hex digits per half, either
// case, prefix 0x or 0X, nothing around it). Returns false and leaves *key alone when malformed.
bool ParseImageKey(const char* text, ImageKey* key);

// The key from the setting `text` (the variable's value, or null when unset). Returns false
// when the setting is malformed.
bool ImageKeyFromSetting(const char* text, ImageKey* key);
