// What a command needs to know of a board before it boots it: the storage's capacity, its
// system area and the FTL page that image writes start on.
//
// Those come from the module's own start-up, so the probe boots the board read-only (board.h)
// in a child process (the module's statics allow one boot a process) and hands the figures back.
// A command can then refuse a range beyond the storage before its real boot, leaving the image
// byte for byte as it was.
#pragma once

#include <cstdint>
#include <string>

namespace cxboard {

struct BoardFacts {
    uint32_t capacity = 0;         // sectors
    uint32_t system_area = 0;      // sectors from 0
    uint32_t sectors_per_page = 0; // FTL page (0: none, an eMMC board)
};

struct ProbeResult {
    BoardFacts facts;
    std::string error; // the board's own message when it does not boot
    explicit operator bool() const { return error.empty(); }
};

// Boots `image` read-only in a child process and returns its facts. The caller holds the
// image's locks (the child shares them); the image and its files keep every byte.
ProbeResult probe_board(const std::string& image);

// secPerPage from the module's FTL report; 0 when it states none.
uint32_t sectors_per_ftl_page(const std::string& ftl_report);

} // namespace cxboard
