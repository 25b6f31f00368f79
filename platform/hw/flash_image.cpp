// The flash image file: header checks, the shared mapping and the inverted byte store.
// See flash_image.h for the layout and why bytes are stored inverted.
#include "flash_image.h"
#include "image_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cx::hw {
namespace {

// Keeps the flash arrays of all chips in one memory-mapped file whose sections lie at computed
// offsets. create writes a header into a zero-filled file and then goes through open, so a new
// image passes the same checks as an old one. open compares header, geometry, layout and size with
// the named chip profile before it maps the file, and counts a boot. After that the accessors turn
// chip select, page and block into addresses in the mapping, and their stores land in the shared
// file pages. Callers must pass indices that lie within the geometry.
constexpr char kMagic[8] = {'C', 'X', 'N', 'A', 'N', 'D', 'I', 'M'};
constexpr uint64_t kHeaderSize = 4096;
constexpr uint64_t kAlign = 4096;

// The on-disk header, little-endian host layout (the image is a host-side file).
struct ImageHeader {
    char magic[8];
    uint32_t version;
    uint32_t header_size;
    char profile_name[64];
    uint8_t id[8];
    uint32_t chip_selects;
    uint32_t page_size;
    uint32_t spare_size;
    uint32_t pages_per_block;
    uint32_t blocks;
    // Fills the 32-bit fields up to offset 112, a multiple of 8, so that the 64-bit fields follow
    // without hidden padding.
    uint32_t reserved;
    uint64_t data_offset;
    uint64_t page_state_offset;
    uint64_t block_state_offset;
    uint64_t file_size;
    uint64_t block_wear_offset;
    uint64_t age_ns;
    uint32_t boots;
    uint32_t reserved2;
};
static_assert(sizeof(ImageHeader) <= kHeaderSize);

ImageHeader& header_of(uint8_t* map) { return *reinterpret_cast<ImageHeader*>(map); }

// Rounds up to a multiple of 4096: 4096 stays 4096, 4097 becomes 8192.
uint64_t align_up(uint64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

struct Sections {
    uint64_t chip_data, data_offset, page_state_offset, block_state_offset, block_wear_offset;
    uint64_t file_size;
};

// Derives the whole layout from profile and chip count, which lets open recompute what create
// wrote and compare. The 64-bit casts keep the products of large chips from wrapping, and the
// aligned section starts allow block words and wear records to be accessed through typed pointers.
Sections sections_for(const ChipProfile& p, unsigned chips)
{
    Sections s{};
    s.chip_data = uint64_t(p.total_pages()) * p.page_register_size();
    s.data_offset = kHeaderSize;
    s.page_state_offset = align_up(s.data_offset + s.chip_data * chips);
    s.block_state_offset = align_up(s.page_state_offset + uint64_t(p.total_pages()) * chips);
    s.block_wear_offset = align_up(s.block_state_offset + uint64_t(p.blocks) * 4 * chips);
    s.file_size = align_up(s.block_wear_offset + uint64_t(p.blocks) * sizeof(BlockWear) * chips);
    return s;
}

} // namespace

std::unique_ptr<FlashImage> FlashImage::create(
    const std::string& path, const ChipProfile& profile, unsigned chip_selects, std::string* error)
{
    if (chip_selects < 1 || chip_selects > 4) {
        *error = "flash image: chip count " + std::to_string(chip_selects) + " is not 1 to 4";
        return nullptr;
    }
    Sections s = sections_for(profile, chip_selects);
    ImageHeader h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kFlashImageVersion;
    h.header_size = kHeaderSize;
    // Copies at most 63 bytes, so the zeroed header always supplies the terminator.
    std::memcpy(h.profile_name, profile.name.data(), std::min<size_t>(profile.name.size(), 63));
    std::memcpy(h.id, profile.id, 5);
    h.chip_selects = chip_selects;
    h.page_size = profile.page_size;
    h.spare_size = profile.spare_size;
    h.pages_per_block = profile.pages_per_block;
    h.blocks = profile.blocks;
    h.data_offset = s.data_offset;
    h.page_state_offset = s.page_state_offset;
    h.block_state_offset = s.block_state_offset;
    h.block_wear_offset = s.block_wear_offset;
    h.file_size = s.file_size;
    if (!create_image_file(path, s.file_size, &h, sizeof h, "flash image", error))
        return nullptr;
    return open(path, error);
}

std::unique_ptr<FlashImage> FlashImage::open(
    const std::string& path, std::string* error, FlashOpenMode mode)
{
    const bool private_copy = mode == FlashOpenMode::private_copy;
    ImageHeader h{};
    const ChipProfile* profile = nullptr;
    Sections s{};
    auto check = [&](uint64_t* file_size) -> std::string {
        if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0)
            return "not a flash image";
        if (h.version != kFlashImageVersion)
            return "format version " + std::to_string(h.version) + ", expected "
                + std::to_string(kFlashImageVersion);
        h.profile_name[63] = 0;
        profile = find_chip_profile(h.profile_name);
        if (!profile)
            return std::string("unknown chip profile \"") + h.profile_name + "\"";
        if (h.page_size != profile->page_size || h.spare_size != profile->spare_size
            || h.pages_per_block != profile->pages_per_block || h.blocks != profile->blocks
            || std::memcmp(h.id, profile->id, 5) != 0)
            return std::string("geometry does not match chip profile \"") + h.profile_name + "\"";
        if (h.chip_selects < 1 || h.chip_selects > 4)
            return "chip count " + std::to_string(h.chip_selects) + " is not 1 to 4";
        s = sections_for(*profile, h.chip_selects);
        if (h.header_size != kHeaderSize || h.data_offset != s.data_offset
            || h.page_state_offset != s.page_state_offset
            || h.block_state_offset != s.block_state_offset
            || h.block_wear_offset != s.block_wear_offset || h.file_size != s.file_size)
            return "section layout does not match its geometry";
        *file_size = s.file_size;
        return "";
    };
    MappedImageFile file;
    if (!open_image_file(
            path, &h, sizeof h, kHeaderSize, "flash image", check, &file, error, private_copy))
        return nullptr;
    void* map = file.map;
    const int fd = file.fd;
    // Accesses hop between pages and blocks: reading ahead would fill the page cache with the
    // zeros of holes (a whole-chip bad-block scan of a sparse image would read gigabytes).
    ::madvise(map, s.file_size, MADV_RANDOM);

    std::unique_ptr<FlashImage> image(new FlashImage());
    image->path_ = path;
    image->profile_ = profile;
    image->chip_selects_ = h.chip_selects;
    image->fd_ = fd;
    image->private_copy_ = private_copy;
    image->map_ = static_cast<uint8_t*>(map);
    image->map_size_ = s.file_size;
    image->data_offset_ = s.data_offset;
    image->page_state_offset_ = s.page_state_offset;
    image->block_state_offset_ = s.block_state_offset;
    image->block_wear_offset_ = s.block_wear_offset;
    image->chip_data_size_ = s.chip_data;
    if (std::string why = image->damaged_page_state(); !why.empty()) {
        *error = "flash image " + path + " refused: " + why;
        return nullptr;
    }
    header_of(image->map_).boots++;
    return image;
}

// The page states a chip's operations can leave: no more programs since the erase than the cell
// type takes, a cut mark only on a page a cut interrupted, never both marks, and the mark of the
// boot after a cut only beside a cut mark. Anything else is a damaged file.
std::string FlashImage::damaged_page_state() const
{
    const uint32_t pages = profile_->total_pages();
    const uint32_t limit = profile_->partial_programs();
    for (unsigned cs = 0; cs < chip_selects_; ++cs) {
        const uint8_t* states = map_ + page_state_offset_ + uint64_t(cs) * pages;
        for (uint32_t index = 0; index < pages; ++index) {
            const uint8_t state = states[index];
            if (state == 0)
                continue;
            const uint8_t marks = state & (kPageWeak | kPageFragile);
            const bool valid = (state & kPageProgramCountMask) <= limit
                && marks != (kPageWeak | kPageFragile)
                && (marks == 0 || (state & kPageInterrupted) != 0)
                && ((state & kPageCutBooted) == 0 || marks != 0);
            if (!valid) {
                char text[160];
                std::snprintf(text, sizeof text,
                    "damaged page-state section (chip select %u, block %u, page %u: state 0x%02X)",
                    cs, index / profile_->pages_per_block, index % profile_->pages_per_block,
                    state);
                return text;
            }
        }
    }
    return {};
}

FlashImage::~FlashImage()
{
    if (map_)
        ::munmap(map_, map_size_);
    if (fd_ >= 0)
        ::close(fd_);
}

// Points at the stored, inverted bytes; the callers do the inversion. The 64-bit page product is
// needed because a chip's array can exceed 4 GiB.
uint8_t* FlashImage::page_bytes(unsigned cs, uint32_t page) const
{
    return map_ + data_offset_ + cs * chip_data_size_
        + uint64_t(page) * profile_->page_register_size();
}

namespace {

// dst[i] = ~src[i] over n bytes, 8 bytes at a time where it can (the image's pages are long
// runs; a byte loop costs a fill more than the rest of the model).
void invert(uint8_t* dst, const uint8_t* src, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        v = ~v;
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i)
        dst[i] = uint8_t(~src[i]);
}

// dst[i] = op(dst[i], src[i]), the same way.
template <typename Op>
void combine(uint8_t* dst, const uint8_t* src, size_t n, Op op)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t d, v;
        std::memcpy(&d, dst + i, 8);
        std::memcpy(&v, src + i, 8);
        d = op(d, v);
        std::memcpy(dst + i, &d, 8);
    }
    for (; i < n; ++i)
        dst[i] = uint8_t(op(uint64_t(dst[i]), uint64_t(src[i])));
}

} // namespace

namespace {

// Resident file-backed memory of this process (the shared field of /proc/self/statm), in bytes.
uint64_t resident_file_bytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    unsigned long size = 0, resident = 0, shared = 0;
    const int n = std::fscanf(f, "%lu %lu %lu", &size, &resident, &shared);
    std::fclose(f);
    return n == 3 ? uint64_t(shared) * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace

uint8_t* FlashImage::touch(unsigned cs, uint32_t page, uint32_t offset, size_t bytes) const
{
    uint8_t* at = page_bytes(cs, page) + offset;
    const uint64_t arrays = chip_data_size_ * chip_selects_;
    if (arrays <= 3 * kResidentWindowBytes || private_copy_)
        return at;
    // A fault maps more than the bytes asked for (the kernel maps cached neighbours around it),
    // so the accesses only say when to look: the process's resident file pages decide.
    if (touched_.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kResidentCheckBytes) {
        touched_.store(0, std::memory_order_relaxed);
        // Shared file pages: dirty ones stay dirty in the page cache, none is lost.
        if (resident_file_bytes() > kResidentWindowBytes)
            ::madvise(map_ + data_offset_, arrays, MADV_DONTNEED);
    }
    return at;
}

void FlashImage::read(unsigned cs, uint32_t page, uint32_t offset, std::span<uint8_t> out) const
{
    if (chip_data_size_ * chip_selects_ > 3 * kResidentWindowBytes && !private_copy_) {
        // Large images read through the file: a fault of the mapping would map its cached
        // neighbours too, and random reads would soon hold gigabytes resident.
        const uint64_t at = uint64_t(page_bytes(cs, page) + offset - map_);
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, off_t(at + done));
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                break;
            }
            done += size_t(n);
        }
        if (done == out.size()) {
            invert(out.data(), out.data(), out.size());
            return;
        }
    }
    invert(out.data(), touch(cs, page, offset, out.size()), out.size());
}

void FlashImage::write(unsigned cs, uint32_t page, uint32_t offset, std::span<const uint8_t> bytes)
{
    invert(touch(cs, page, offset, bytes.size()), bytes.data(), bytes.size());
}

void FlashImage::program_and(
    unsigned cs, uint32_t page, uint32_t offset, std::span<const uint8_t> bytes)
{
    // flash' = flash & b  <=>  ~flash' = ~flash | ~b
    combine(touch(cs, page, offset, bytes.size()), bytes.data(), bytes.size(),
        [](uint64_t stored, uint64_t b) { return stored | ~b; });
}

void FlashImage::set_bits(
    unsigned cs, uint32_t page, uint32_t offset, std::span<const uint8_t> bits)
{
    combine(touch(cs, page, offset, bits.size()), bits.data(), bits.size(),
        [](uint64_t stored, uint64_t b) { return stored & ~b; });
}

bool FlashImage::lies_in_hole(uint64_t begin, uint64_t end) const
{
    // SEEK_DATA counts dirty cached pages as data; a file system that cannot tell reports data.
    const off_t data = ::lseek(fd_, off_t(begin), SEEK_DATA);
    return (data < 0 && errno == ENXIO) || (data >= 0 && uint64_t(data) >= end);
}

void FlashImage::erase_block(unsigned cs, uint32_t block)
{
    const uint32_t first = page_index(block, 0);
    uint64_t begin
        = data_offset_ + cs * chip_data_size_ + uint64_t(first) * profile_->page_register_size();
    uint64_t end = begin + uint64_t(profile_->pages_per_block) * profile_->page_register_size();
    // Punch the page-aligned interior back to a hole (keeps large images sparse); clear the edges.
    // A block that lies in a hole already (never programmed since the file was made or since its
    // last erase) is left alone: the punch would cost the host more than the rest of the erase.
    uint64_t hole_begin = align_up(begin), hole_end = end / kAlign * kAlign;
    if (private_copy_) {
        std::memset(map_ + begin, 0, end - begin); // the file may hold nothing of what is here
    } else if (lies_in_hole(begin, end)) {
        // erased already
    } else if (hole_end > hole_begin
        && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(hole_begin),
               off_t(hole_end - hole_begin))
            == 0) {
        std::memset(map_ + begin, 0, hole_begin - begin);
        std::memset(map_ + hole_end, 0, end - hole_end);
    } else {
        std::memset(map_ + begin, 0, end - begin);
    }
    std::memset(&page_state(cs, first), 0, profile_->pages_per_block);
    block_wear(cs, block) = {0, kNeverProgrammed};
}

// Adds one within the low 30 bits and leaves the two flag bits alone. A count of 0x3FFFFFFF goes
// to 0, not into the flags.
void FlashImage::count_erase(unsigned cs, uint32_t block)
{
    uint32_t& state = block_state(cs, block);
    state = (state & ~kBlockEraseCountMask)
        | (((state & kBlockEraseCountMask) + 1) & kBlockEraseCountMask);
}

BlockWear& FlashImage::block_wear(unsigned cs, uint32_t block)
{
    return reinterpret_cast<BlockWear*>(
        map_ + block_wear_offset_)[uint64_t(cs) * profile_->blocks + block];
}

// Refers to the header in the mapping, so an assignment by the caller goes into the file. The
// reference is valid only while the image object lives.
uint64_t& FlashImage::age_ns() { return header_of(map_).age_ns; }

uint32_t FlashImage::boots() { return header_of(map_).boots; }

// One byte per page, with the chips one after another; the returned reference writes straight to
// the file.
uint8_t& FlashImage::page_state(unsigned cs, uint32_t page)
{
    return map_[page_state_offset_ + uint64_t(cs) * profile_->total_pages() + page];
}

uint32_t& FlashImage::block_state(unsigned cs, uint32_t block)
{
    return reinterpret_cast<uint32_t*>(
        map_ + block_state_offset_)[uint64_t(cs) * profile_->blocks + block];
}

} // namespace cx::hw
