// printf-style formatting into std::string. The output formats of paramgen are printf
// formats with fixed widths (0x%08X and so on), so they are kept in that form.
#pragma once

#include <string>

[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);
