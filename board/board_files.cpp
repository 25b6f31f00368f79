// The board's own files (board_files.h).
#include "board_files.h"

#include <sys/stat.h>

#include "board_image.h"
#include "board_ledger.h"
#include "board_settings.h"

namespace cxboard {

// Lists the paths a board keeps for an image and finds which of them a given file is. Lookups by
// name and by descriptor both stat their target and share one comparison over that list, so a path
// left out of the list is missed by both.
std::vector<std::string> board_files(const std::string& image)
{
    return {image, settings_path(image), ledger_path(image), ledger_path(image) + ".new",
        blank_nand_path(image), image + ".sock"};
}

namespace {

std::string board_file_that_is(const std::string& image, const struct stat& target)
{
    for (const std::string& own : board_files(image)) {
        struct stat st { };
        // Device and inode together identify a file, so hard links and symlinks match too; a board
        // file that does not exist is skipped.
        if (::stat(own.c_str(), &st) == 0 && st.st_dev == target.st_dev
            && st.st_ino == target.st_ino)
            return own;
    }
    return {};
}

} // namespace

std::string board_file_named_by(const std::string& image, const std::string& file)
{
    struct stat target { };
    return ::stat(file.c_str(), &target) == 0 ? board_file_that_is(image, target) : std::string();
}

std::string board_file_of_fd(const std::string& image, int fd)
{
    struct stat target { };
    return ::fstat(fd, &target) == 0 ? board_file_that_is(image, target) : std::string();
}

} // namespace cxboard
