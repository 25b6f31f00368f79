// A register-level driver for the tests: raw NANDC register sequences, written from the
// controller's register map, so that tests exercise the models exactly as a driver would and
// not through any module code. Every access goes through io_read/io_write of the controller.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "chip_profile.h"
#include "nand_controller.h"
#include "nand_system.h"

namespace cx::hw::test {

// A fresh image file per test, removed afterwards.
inline std::string temp_image_path(const std::string& tag)
{
    // The process id separates test programs running at once, and the counter separates images
    // made with the same tag in one process.
    static int counter = 0;
    auto dir = std::filesystem::temp_directory_path();
    return (dir
        / ("cx_hw_" + std::to_string(::getpid()) + "_" + tag + "_" + std::to_string(counter++)
            + ".img"))
        .string();
}

// Runs `body` in a child process that is expected to die by a power cut; returns its exit code.
template <typename Body>
int run_until_power_cut(Body body)
{
    // The child works on a copy of the parent's memory. Only the image file and the exit code
    // carry results back, so an expectation that fails in the child does not fail the parent's
    // test.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child never returns into the test, so the fixture's TearDown does not run there and
        // the image stays for the parent.
        body();
        ::_exit(0); // no power cut happened
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal gives -1, which keeps a crash apart from any exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The status list has an entry per engine transfer, not per sector: 8 sectors of a large-page chip
// give 4 entries. It stays empty when the sectors are moved by programmed I/O.
struct ChunkRead {
    std::vector<uint8_t> data;    // sectors * 512
    std::vector<uint16_t> words;  // one per sector
    std::vector<uint32_t> status; // ECC status after each transfer
};

// Keeps references into the NandSystem, which must outlive the driver. Call init and then bch
// before moving pages; the level set by bch is remembered here because it also decides how later
// transfers are made. Generation 2 has its own register layout, so most helpers branch on the
// generation.
class NandcDriver {
public:
    explicit NandcDriver(NandSystem& system)
        : system_(system), nandc_(system.controller()), gen_(system.board().controller_generation),
          profile_(system.profile())
    { }

    unsigned generation() const { return gen_; }
    uint32_t read(uint32_t offset) { return nandc_.io_read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { nandc_.io_write(offset, value, 4); }

    // Initialisation value of NANDC_CTRL, with the bus width bit of the fitted chip.
    void init() { write(0x000, (gen_ == 2 ? 0x10u : 0x100u) | (profile_.bus16 ? 1u << 12 : 0)); }

    uint32_t cs_mask() const { return gen_ == 2 ? 0x0F : 0xFF; }
    uint32_t ready_bit() const { return gen_ == 2 ? 1u << 5 : 1u << 9; }
    uint32_t complete_bit() const { return gen_ == 2 ? 1u << 12 : 1u << 20; }

    void select(unsigned chip)
    {
        // The old select bits are cleared first so that one chip at most stays selected. The ready
        // flag came along with the read and is masked out so it is not written back as a setting.
        write(0x000, (read(0x000) & ~cs_mask() & ~ready_bit()) | (1u << chip));
    }
    void deselect() { write(0x000, read(0x000) & ~cs_mask() & ~ready_bit()); }

    // Each chip has its own window with data at +0, address at +4 and command at +8. Chip 1 sits
    // at 0x400 on generation 2 and at 0x900 on later ones.
    uint32_t window(unsigned chip) const
    {
        return gen_ == 2 ? 0x200 + chip * 0x200 : 0x800 + chip * 0x100;
    }
    void cmd(unsigned chip, uint8_t c) { write(window(chip) + 8, c); }
    void addr(unsigned chip, uint8_t a) { write(window(chip) + 4, a); }
    uint32_t data(unsigned chip) { return read(window(chip)); }
    void data_out(unsigned chip, uint32_t v) { write(window(chip), v); }

    // Polls the ready flag; returns the number of polls it took (limit + 1 when never ready).
    unsigned wait_ready(unsigned limit = 100000)
    {
        for (unsigned polls = 1; polls <= limit; ++polls) {
            if (read(0x000) & ready_bit())
                return polls;
        }
        return limit + 1;
    }
    // Ends with the chip deselected, so a caller in the middle of a command sequence has to select
    // it again.
    uint8_t status(unsigned chip, uint8_t command = 0x70)
    {
        select(chip);
        cmd(chip, command);
        uint8_t s = uint8_t(data(chip));
        deselect();
        return s;
    }

    // The low byte goes first: row 580 (0x244) is sent as 0x44, 0x02 and then zeros for the
    // remaining cycles.
    void send_row(unsigned chip, uint32_t row)
    {
        unsigned cycles = profile_.small_page() ? 3 : profile_.row_cycles;
        for (unsigned i = 0; i < cycles; ++i)
            addr(chip, uint8_t(row >> (8 * i)));
    }
    // The column is in the chip's own units. On a 16-bit bus those are words, and read_page halves
    // its byte offset before calling.
    void send_column(unsigned chip, uint32_t column)
    {
        if (profile_.small_page()) {
            addr(chip, uint8_t(column));
            return;
        }
        addr(chip, uint8_t(column));
        addr(chip, uint8_t(column >> 8));
    }

    // The BCH mode select.
    void bch(unsigned level)
    {
        level_ = level;
        write(0x008, 1);
        uint32_t e = read(0x00C);
        // Generation 2 has one choice, bit 13, clear for level 8 and set for anything else. Later
        // generations use bits 4 and 17: 16 clears bit 4, 24 sets it, 40 sets bit 17 with bit 4
        // clear, and 60 sets both.
        if (gen_ == 2) {
            e = level != 8 ? e | (1u << 13) : e & ~(1u << 13);
        } else if (level == 16) {
            e &= ~(1u << 4);
        } else if (level == 24) {
            e |= 1u << 4;
        } else if (level == 40) {
            e = (e & ~(1u << 4)) | (1u << 17);
        } else if (level == 60) {
            e |= (1u << 4) | (1u << 17);
        }
        write(0x00C, e | 1);
    }
    unsigned level() const { return level_; }

    // The register describes the latest transfer, so it has to be read before the next one starts.
    uint32_t ecc_status() { return read(gen_ == 2 ? 0x0D0 : gen_ == 3 ? 0x010 : 0x020); }
    void wait_transfer()
    {
        // There is no poll limit, unlike wait_ready. write_sectors calls this before its first
        // transfer, so it relies on the flag reading as set while the engine is idle.
        while (!(read(0x008) & complete_bit())) { }
    }
    // Starts an engine transfer of `sectors` sectors from/to `slot`.
    void transfer(unsigned chip, bool to_flash, unsigned slot, unsigned sectors)
    {
        const uint32_t w = to_flash ? 1 : 0;
        if (gen_ == 2) {
            uint32_t e = read(0x00C);
            write(0x00C, e | 1);
            e = (e & ~1u & ~(1u << 1) & ~(1u << 12) & ~(3u << 10)) | (w << 1) | ((chip & 3) << 10);
            write(0x00C, e);
            write(0x008,
                (w << 1) | (1u << 2) | ((slot & 3) << 3) | ((sectors & 7) << 5) | (1u << 9)
                    | (1u << 11));
            return;
        }
        // The register still holds the direction and chip of the previous transfer, so both fields
        // are cleared before the new values go in.
        uint32_t e
            = (read(0x00C) & ~(1u << 1) & ~(1u << 3) & ~(7u << 5)) | (w << 1) | ((chip & 7) << 5);
        // Slots and sectors are counted in pairs here: slot 2 with 2 sectors sets the slot bit to
        // 1 and the count field to 1. An odd slot would be rounded down to its pair.
        uint32_t x = (w << 1) | (1u << 2) | (1u << 3) | (((slot >> 1) & 1) << 4)
            | (((sectors / 2) & 3) << 5) | (1u << 10);
        if (level_ == 0)
            x |= (1u << 11) | (4u << 12);
        if (gen_ >= 4) {
            // Small pages move one sector at a time, which the pair count above would turn into 0,
            // so the field is rewritten with the plain sector count.
            if (profile_.small_page()) {
                e |= 1u << 16;
                x = (x & ~(3u << 5)) | (1u << 21) | ((sectors & 3) << 5);
            }
            write(0x010, read(0x010) & ~(1u << 2));
        }
        // The configuration goes first because the control write starts the transfer.
        write(0x00C, e);
        write(0x008, x);
    }

    uint32_t slot_base(unsigned slot) const { return (gen_ == 2 ? 0xA00 : 0x1000) + slot * 0x200; }
    void put_sector(unsigned slot, const uint8_t* bytes, uint16_t word)
    {
        for (unsigned i = 0; i < 512; i += 4) {
            uint32_t v;
            std::memcpy(&v, bytes + i, 4);
            write(slot_base(slot) + i, v);
        }
        set_word(slot, word);
    }
    void get_sector(unsigned slot, uint8_t* bytes, uint16_t* word)
    {
        for (unsigned i = 0; i < 512; i += 4) {
            uint32_t v = read(slot_base(slot) + i);
            std::memcpy(bytes + i, &v, 4);
        }
        *word = get_word(slot);
    }
    void set_word(unsigned slot, uint16_t word)
    {
        if (gen_ == 2) {
            write(0x1200 + slot * 16, 0xFFFF0000u | word);
            return;
        }
        // Two neighbouring slots share one 32-bit register, the even slot in the low half and the
        // odd one in the high half. Reading before writing preserves the neighbour's word. Slot 3
        // uses the high half of 0x230.
        uint32_t at = 0x200 + (slot / 2) * 48;
        uint32_t v = read(at);
        v = slot & 1 ? (v & 0xFFFF) | (uint32_t(word) << 16) : (v & 0xFFFF0000u) | word;
        write(at, v);
    }
    uint16_t get_word(unsigned slot)
    {
        if (gen_ == 2)
            return uint16_t(read(0x1200 + slot * 16));
        uint32_t v = read(0x200 + (slot / 2) * 48);
        return uint16_t(slot & 1 ? v >> 16 : v);
    }

    // Sectors moved by programmed I/O (no ECC): 512 data bytes then the 2 spare bytes.
    bool uses_pio() const
    {
        // Level 0 is also the state before bch is called, so a generation 2 driver starts out in
        // programmed I/O.
        return (profile_.small_page() && gen_ == 3) || (level_ == 0 && gen_ == 2);
    }
    void pio_write(unsigned chip, const uint8_t* bytes, uint16_t word)
    {
        for (unsigned i = 0; i < 512; ++i)
            data_out(chip, bytes[i]);
        data_out(chip, word & 0xFF);
        data_out(chip, word >> 8);
    }
    void pio_read(unsigned chip, uint8_t* bytes, uint16_t* word)
    {
        for (unsigned i = 0; i < 512; ++i)
            bytes[i] = uint8_t(data(chip));
        // The two initialisers run from left to right, so the low byte is the first one taken from
        // the chip, matching pio_write.
        uint16_t lo = uint16_t(data(chip) & 0xFF), hi = uint16_t(data(chip) & 0xFF);
        *word = uint16_t(lo | (hi << 8));
    }

    // Programs one page from column 0 with the controller: `sectors` sectors (whole page by
    // default). Confirms with `confirm` (0x10 or 0x15).
    void program_page(unsigned chip, uint32_t row, const std::vector<uint8_t>& bytes,
        const std::vector<uint16_t>& words, uint8_t confirm = 0x10)
    {
        // The data size sets the sector count, and words needs an entry for each. On large-page
        // chips the engine path takes sectors in pairs, so the count must be even.
        const unsigned sectors = unsigned(bytes.size() / 512);
        select(chip);
        cmd(chip, 0x80);
        send_column(chip, 0);
        send_row(chip, row);
        write_sectors(chip, bytes, words, sectors);
        // Returns without waiting for the array, so callers can act during the busy time and must
        // call wait_ready themselves.
        cmd(chip, confirm);
        deselect();
    }
    void write_sectors(unsigned chip, const std::vector<uint8_t>& bytes,
        const std::vector<uint16_t>& words, unsigned sectors)
    {
        if (uses_pio()) {
            for (unsigned s = 0; s < sectors; ++s)
                pio_write(chip, &bytes[s * 512], words[s]);
            return;
        }
        const unsigned unit = profile_.small_page() ? 1 : 2;
        for (unsigned s = 0; s < sectors; s += unit) {
            // Four buffer slots are used in turn: 8 sectors of a large page go through slots 0, 2,
            // 0 and 2.
            const unsigned slot = s % 4;
            for (unsigned k = 0; k < unit; ++k)
                put_sector(slot + k, &bytes[(s + k) * 512], words[s + k]);
            // The slots just filled are not the ones in flight, so filling can overlap the
            // previous transfer; only starting the next one has to wait.
            wait_transfer();
            transfer(chip, true, slot, unit);
        }
        // The caller sends the confirm command next, and the last sectors must have reached the
        // chip by then.
        wait_transfer();
    }

    // Reads `sectors` sectors of a page from `column` (bytes) after a 0x00..0x30 read.
    ChunkRead read_page(unsigned chip, uint32_t row, unsigned sectors, uint32_t column = 0)
    {
        select(chip);
        wait_ready(); // a streaming read may still be loading the page after the last one read
        cmd(chip, 0x00);
        send_column(chip, profile_.bus16 ? column / 2 : column);
        send_row(chip, row);
        if (!profile_.small_page())
            cmd(chip, 0x30);
        wait_ready();
        ChunkRead r = read_sectors(chip, sectors);
        deselect();
        return r;
    }
    ChunkRead read_sectors(unsigned chip, unsigned sectors)
    {
        ChunkRead r;
        r.data.resize(sectors * 512);
        r.words.resize(sectors);
        if (uses_pio()) {
            for (unsigned s = 0; s < sectors; ++s)
                pio_read(chip, &r.data[s * 512], &r.words[s]);
            return r;
        }
        const unsigned unit = profile_.small_page() ? 1 : 2;
        for (unsigned s = 0; s < sectors; s += unit) {
            const unsigned slot = s % 4;
            wait_ready();
            // Reads do not overlap: each transfer finishes before its status and slots are read,
            // as the next one would replace them.
            wait_transfer();
            transfer(chip, false, slot, unit);
            wait_transfer();
            r.status.push_back(ecc_status());
            for (unsigned k = 0; k < unit; ++k)
                get_sector(slot + k, &r.data[(s + k) * 512], &r.words[s + k]);
        }
        return r;
    }

    // Only row cycles are sent, with no column. Like program_page, this returns while the chip may
    // still be busy.
    void erase_block(unsigned chip, uint32_t row)
    {
        select(chip);
        cmd(chip, 0x60);
        for (unsigned i = 0; i < profile_.row_cycles; ++i)
            addr(chip, uint8_t(row >> (8 * i)));
        cmd(chip, 0xD0);
        deselect();
    }

private:
    NandSystem& system_;
    NandController& nandc_;
    unsigned gen_;
    const ChipProfile& profile_;
    unsigned level_ = 0;
};

// Deterministic page contents.
inline std::vector<uint8_t> pattern(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> v(bytes);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345;
        // The low bits of this kind of generator repeat after a few steps, so each byte is taken
        // from bits 16 to 23.
        b = uint8_t(x >> 16);
    }
    return v;
}
// Consecutive values make sectors returned in the wrong order visible: base 5 with 4 sectors gives
// 5, 6, 7, 8.
inline std::vector<uint16_t> words_for(unsigned sectors, uint16_t base)
{
    std::vector<uint16_t> w(sectors);
    for (unsigned i = 0; i < sectors; ++i)
        w[i] = uint16_t(base + i);
    return w;
}

} // namespace cx::hw::test
