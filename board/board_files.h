// The files that make up a board beside its image, and the test that keeps a command from using
// one of them as its own input or output (a `read` into the image itself would truncate the
// flash under the running board).
#pragma once

#include <string>
#include <vector>

namespace cxboard {

// Every file the board keeps for `image`: the image, its settings, its ledger (and the ledger's
// update file), the blank NAND chip of an eMMC board, the socket of `serve`.
std::vector<std::string> board_files(const std::string& image);

// The board file of `image` that `file` is (the same device and inode, under whatever name), or
// an empty string when it is none of them or does not exist.
std::string board_file_named_by(const std::string& image, const std::string& file);

// Likewise for an open descriptor (standard output redirected into the image, a file opened
// after the check above).
std::string board_file_of_fd(const std::string& image, int fd);

} // namespace cxboard
