// The boot loader's direct access to the flash (see nand_host_access.h): the controller's stored
// formats built with the same codec the controller model uses, written straight into the image.
#include "nand_host_access.h"

#include <mutex>
#include <vector>

#include "bch_codec.h"
#include "flash_image.h"
#include "nand_chip.h"
#include "nand_controller.h"
#include "nand_faults.h"
#include "nand_system.h"

namespace cx::hw {
namespace {

NandHostResult failure(std::string text) { return {false, "nand host access: " + std::move(text)}; }

// Counts a program of the page and, at the first since its erase, the block's retention start.
void note_program(NandSystem& system, const NandPageAddress& at)
{
    FlashImage& image = system.image();
    uint8_t& state = image.page_state(at.chip_select, image.page_index(at.block, at.page));
    // The program count sits in the low bits of the state byte. It stops when they are full,
    // because one more would carry into the bits above.
    if ((state & kPageProgramCountMask) != kPageProgramCountMask)
        ++state;
    BlockWear& wear = image.block_wear(at.chip_select, at.block);
    // Only the first program after an erase sets the stamp, so later programs of the block do not
    // restart its retention. The plus 1 is matched by add_wear_errors(), which subtracts the stamp
    // from age plus 1.
    if (wear.programmed_at_s == kNeverProgrammed)
        wear.programmed_at_s = uint32_t(1 + system.faults().flash_age_s());
}

// Returns the bare reason, or an empty string for a good address. Unlike NandFaults::check(), it
// has no wildcard page.
std::string check_page(NandSystem& system, const NandPageAddress& a)
{
    const ChipProfile& p = system.profile();
    if (a.chip_select >= system.chip_selects())
        return "chip select " + std::to_string(a.chip_select) + " is not fitted";
    if (a.block >= p.blocks)
        return "block " + std::to_string(a.block) + " is beyond the chip";
    if (a.page >= p.pages_per_block)
        return "page " + std::to_string(a.page) + " is beyond the block";
    return {};
}

// Where sector s of a page starts and how it is coded, for one generation and level.
struct SectorPlacement {
    CodewordFormat format;
    // Left 0 for two-sector codewords, where codeword_column() steps by the format's size instead.
    uint32_t sector_stride; // bytes per sector in the page for one-sector codewords
    bool chunked;           // codewords of two sectors
};

// *out is written only on success. Program and read both take their layout from here, so data
// comes back only when read with a generation and level that give the same layout.
std::string placement_for(
    const ChipProfile& p, unsigned generation, unsigned level, SectorPlacement* out)
{
    const bool gen2 = generation == 2;
    if (generation < 2 || generation > 15)
        return "generation " + std::to_string(generation) + " is not 2 to 15";
    // Level 0 stores without correction and is open to every generation. Beyond it, generation 2
    // takes 8 or 14, and later ones take 16, 24, 40 or 60.
    const bool level_ok = level == 0
        || (gen2 ? (level == 8 || level == 14)
                 : (level == 16 || level == 24 || level == 40 || level == 60));
    if (!level_ok)
        return "BCH level " + std::to_string(level) + " cannot be selected on generation "
            + std::to_string(generation);
    if (p.small_page()) {
        // On small pages generation 3 gets the raw format whatever level was asked for. For coded
        // sectors the stride stays 528 at every level, so sector 1 starts at column 528.
        if (level == 0 || generation == 3)
            *out = {raw_sector_format(), 514, false};
        else
            *out = {small_page_format(level), 528, false};
        return {};
    }
    if (level == 0) {
        if (gen2)
            *out = {raw_sector_format(), 514, false};
        else
            *out = {raw_chunk_format(4), 0, true};
    } else if (gen2) {
        // The dereferences here and in the branch below rely on the level check above having let
        // through only levels of the right generation.
        CodewordFormat f = *sector_format(level);
        *out = {f, f.size, false};
    } else {
        *out = {*chunk_format(level), 0, true};
    }
    return {};
}

uint32_t codeword_column(const SectorPlacement& sp, unsigned sector)
{
    // Both sectors of a pair map to the same column: sectors 4 and 5 lie in the third codeword, at
    // twice the format's size. With a stride of 514, sector 3 starts at 1542.
    return sp.chunked ? (sector / 2) * sp.format.size : sector * sp.sector_stride;
}

} // namespace

NandHostGeometry nand_host_geometry(const NandSystem& system)
{
    const ChipProfile& p = system.profile();
    // The result points at the system's profile rather than copying it, so it must not outlive the
    // system.
    return {&p, system.chip_selects(), p.page_size, p.spare_size, p.pages_per_block, p.blocks,
        p.planes, p.dies, p.bus16, system.board().controller_generation};
}

uint32_t nand_row_of(const NandSystem& system, const NandPageAddress& address)
{
    // A chip select that is not fitted falls back to chip 0 instead of failing, and block and page
    // go through unchecked. Callers must pass a valid address to get a meaningful row.
    return system.chip(address.chip_select < system.chip_selects() ? address.chip_select : 0)
        .row_of(address.block, address.page);
}

// The inverse of nand_row_of(). The row does not carry the chip select, so the caller supplies it;
// *address is left alone when the result is false.
bool nand_page_of_row(
    const NandSystem& system, unsigned chip_select, uint32_t row, NandPageAddress* address)
{
    if (chip_select >= system.chip_selects())
        return false;
    uint32_t block, page;
    if (!system.chip(chip_select).decode_row(row, &block, &page))
        return false;
    *address = {chip_select, block, page};
    return true;
}

// Works on the image directly and does not ask erase_fails(), so failures set up by hand or by
// wear do not apply here. Only the factory mark stops it.
NandHostResult nand_host_erase_block(NandSystem& system, unsigned chip_select, uint32_t block)
{
    if (std::string why = check_page(system, {chip_select, block, 0}); !why.empty())
        return failure(why);
    std::lock_guard guard(system.lock());
    FlashImage& image = system.image();
    if (image.block_state(chip_select, block) & kBlockFactoryBad)
        return failure("block " + std::to_string(block)
            + " is factory bad; erasing it would remove its marks");
    image.erase_block(chip_select, block);
    // Counted separately from the erase itself, so that the cycle enters the block's wear as seen
    // by NandFaults::wear_ratio().
    image.count_erase(chip_select, block);
    return {};
}

bool nand_host_block_is_factory_bad(NandSystem& system, unsigned chip_select, uint32_t block)
{
    // An address outside the flash gives false, the same answer as a good block.
    if (!check_page(system, {chip_select, block, 0}).empty())
        return false;
    std::lock_guard guard(system.lock());
    const ChipProfile& p = system.profile();
    // The same three pages that NandFaults::mark_factory_bad() writes. The answer comes from these
    // bytes and not from the block's state flag, so any other data in that spare position also
    // reads as bad.
    const uint32_t pages[] = {0, 1, p.pages_per_block - 1};
    for (uint32_t page : pages) {
        // Preset to 0xFF so that on an 8-bit bus, where one byte is read, the second cannot
        // trigger the test below.
        uint8_t mark[2] = {0xFF, 0xFF};
        system.image().read(chip_select, system.image().page_index(block, page), p.page_size,
            std::span<uint8_t>(mark, p.bus16 ? 2 : 1));
        if (mark[0] != 0xFF || mark[1] != 0xFF)
            return true;
    }
    return false;
}

// All checks and the encoding happen before the lock is taken, so a refused call leaves the flash
// unchanged and the lock is held only for the image access.
NandHostResult nand_host_program_sectors(NandSystem& system, const NandPageAddress& address,
    unsigned first_sector, unsigned count, std::span<const uint8_t> data,
    std::span<const uint16_t> spare_words, unsigned generation, unsigned level)
{
    if (std::string why = check_page(system, address); !why.empty())
        return failure(why);
    const ChipProfile& p = system.profile();
    SectorPlacement sp;
    if (std::string why = placement_for(p, generation, level, &sp); !why.empty())
        return failure(why);
    const unsigned sectors_per_page = p.page_size / 512;
    if (count == 0 || first_sector + count > sectors_per_page)
        return failure("sectors beyond the page");
    // One codeword covers two sectors, so an odd start or count would need half a codeword, which
    // cannot be encoded alone.
    if (sp.chunked && (first_sector % 2 || count % 2))
        return failure("large-page chunks need an even first sector and count");
    if (data.size() < size_t(count) * 512)
        return failure("data shorter than the sectors");
    if (!spare_words.empty() && spare_words.size() < count)
        return failure("fewer spare words than sectors");
    // The end of the last codeword. For chunked sectors 0 to 3 that codeword starts at sector 2,
    // column 1 * size, so the end is 2 * size.
    const uint32_t end
        = codeword_column(sp, first_sector + count - (sp.chunked ? 2 : 1)) + sp.format.size;
    if (end > p.page_register_size())
        return failure("level " + std::to_string(level)
            + " codewords do not fit in the page and its spare bytes");

    // Bytes that no codeword fills, such as gaps between sectors, stay 0xFF and so leave the
    // erased cells as they are.
    std::vector<uint8_t> page(p.page_register_size(), 0xFF);
    const unsigned step = sp.format.sectors();
    for (unsigned s = first_sector; s < first_sector + count; s += step) {
        const unsigned k = s - first_sector;
        // Without spare words the erased value is stored in their place.
        uint16_t words[2] = {0xFFFF, 0xFFFF};
        for (unsigned i = 0; i < step; ++i)
            if (!spare_words.empty())
                words[i] = spare_words[k + i];
        encode_codeword(
            sp.format, data.data() + size_t(k) * 512, words, page.data() + codeword_column(sp, s));
    }
    const uint32_t begin = codeword_column(sp, first_sector);

    // Held from the erased check through the program and its accounting, so no other holder of the
    // lock can program the range in between.
    std::lock_guard guard(system.lock());
    FlashImage& image = system.image();
    const uint32_t index = image.page_index(address.block, address.page);
    std::vector<uint8_t> old(end - begin);
    image.read(address.chip_select, index, begin, old);
    // Only the range to be written must be erased, so a page can be filled in several calls. Each
    // call counts as one program of the page.
    for (uint8_t b : old) {
        if (b != 0xFF)
            return failure("the sectors are already programmed since the block's last erase");
    }
    image.program_and(address.chip_select, index, begin,
        std::span<const uint8_t>(page).subspan(begin, end - begin));
    note_program(system, address);
    return {};
}

NandHostReadResult nand_host_read_sectors(NandSystem& system, const NandPageAddress& address,
    unsigned first_sector, unsigned count, std::span<uint8_t> data, std::span<uint16_t> spare_words,
    unsigned generation, unsigned level)
{
    NandHostReadResult result;
    // Fills in the error and returns the result, so each check below can leave in one statement.
    auto refuse = [&](std::string why) {
        result.ok = false;
        result.error = "nand host access: " + why;
        return result;
    };
    if (std::string why = check_page(system, address); !why.empty())
        return refuse(why);
    const ChipProfile& p = system.profile();
    SectorPlacement sp;
    if (std::string why = placement_for(p, generation, level, &sp); !why.empty())
        return refuse(why);
    if (count == 0 || first_sector + count > p.page_size / 512)
        return refuse("sectors beyond the page");
    if (sp.chunked && (first_sector % 2 || count % 2))
        return refuse("large-page chunks need an even first sector and count");
    // Either buffer may be empty, so a caller can ask for the spare words alone, or just for the
    // erased and uncorrectable status.
    if (!data.empty() && data.size() < size_t(count) * 512)
        return refuse("data buffer shorter than the sectors");
    if (!spare_words.empty() && spare_words.size() < count)
        return refuse("fewer spare words than sectors");

    std::lock_guard guard(system.lock());
    std::vector<uint8_t> page(p.page_register_size());
    // Reads the stored bytes without add_read_errors(), so injected and wear errors do not appear
    // and the load does not count towards read disturb.
    system.image().read(
        address.chip_select, system.image().page_index(address.block, address.page), 0, page);
    // The flip mask stays all zero, so the decoder sees exactly what the image holds. The output
    // has room for the two sectors of a chunk.
    std::vector<uint8_t> stored(1200, 0xFF), flips(1200, 0), out(1024);
    // Starts true and is ANDed with each codeword, so it survives only if all of them are erased.
    // The uncorrectable flag is ORed, so one bad codeword marks the whole read.
    result.erased = true;
    const unsigned step = sp.format.sectors();
    for (unsigned s = first_sector; s < first_sector + count; s += step) {
        const uint32_t column = codeword_column(sp, s);
        // Refilled for each codeword because the copy stops at the end of the page. Without it,
        // the missing tail would hold bytes of the codeword before.
        std::fill(stored.begin(), stored.end(), 0xFF);
        for (uint32_t i = 0; i < sp.format.size && column + i < page.size(); ++i)
            stored[i] = page[column + i];
        uint16_t words[2];
        DecodeResult r = decode_codeword(sp.format, stored.data(), flips.data(), out.data(), words);
        result.uncorrectable |= r.uncorrectable;
        result.erased &= r.erased;
        const unsigned k = s - first_sector;
        // Copied even when the codeword is uncorrectable, so the caller must look at the flag
        // before using the data.
        if (!data.empty())
            std::copy(out.begin(), out.begin() + 512 * step, data.begin() + size_t(k) * 512);
        for (unsigned i = 0; i < step; ++i)
            if (!spare_words.empty())
                spare_words[k + i] = words[i];
    }
    return result;
}

// Unlike nand_host_program_sectors(), this neither encodes nor requires the page to be erased. The
// caller supplies the spare bytes and any check bytes.
NandHostResult nand_host_program_raw(
    NandSystem& system, const NandPageAddress& address, std::span<const uint8_t> page_bytes)
{
    if (std::string why = check_page(system, address); !why.empty())
        return failure(why);
    // The size must match exactly, data and spare together, because the write starts at column 0
    // and covers the whole page.
    if (page_bytes.size() != system.profile().page_register_size())
        return failure("raw page of the wrong size");
    std::lock_guard guard(system.lock());
    FlashImage& image = system.image();
    const uint32_t index = image.page_index(address.block, address.page);
    image.program_and(address.chip_select, index, 0, page_bytes);
    note_program(system, address);
    return {};
}

NandHostResult nand_host_read_raw(
    NandSystem& system, const NandPageAddress& address, std::span<uint8_t> page_bytes)
{
    if (std::string why = check_page(system, address); !why.empty())
        return failure(why);
    if (page_bytes.size() != system.profile().page_register_size())
        return failure("raw page of the wrong size");
    std::lock_guard guard(system.lock());
    // The bytes come back as stored, with no correction and no injected errors. Loads made this
    // way are not counted by the fault model.
    system.image().read(
        address.chip_select, system.image().page_index(address.block, address.page), 0, page_bytes);
    return {};
}

} // namespace cx::hw
