// The card image file: header checks, the shared mapping and the areas (see card_image.h).
#include "card_image.h"
#include "image_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace cx::hw {
namespace {

// Lays out one file as a header page followed by the card's areas, and gives byte access to them
// through a memory mapping. The card's registers decide the layout: create derives it from the
// identity and writes the header, then hands over to open, which derives it again and refuses a
// file whose header disagrees. Reads, writes, erases and the persistent state then all work on
// that one mapping, which the image owns together with the file descriptor.
constexpr char kMagic[8] = {'C', 'X', 'E', 'M', 'M', 'C', 'I', 'M'};
constexpr uint64_t kHeaderSize = 4096;
// erase depends on this: each area starts on such a boundary, so punching whole blocks from its
// start cannot touch the area before it.
constexpr uint64_t kAlign = 4096;

// The on-disk header (host layout: the image is a host-side file).
struct ImageHeader {
    char magic[8];
    uint32_t version;
    uint32_t header_size;
    uint32_t kind;
    uint32_t ocr;
    uint8_t cid[16];
    uint8_t csd[16];
    uint8_t ext_csd[512];
    uint8_t scr[8];
    uint16_t rca_sequence[4];
    uint32_t rca_count;
    uint32_t bus_lines;
    uint32_t sd_high_speed;
    uint32_t boot_sectors;
    uint64_t user_sectors;
    uint64_t offset[3]; // user, boot1, boot2
    uint64_t file_size;
    // Used in place through the mapping, unlike the identity fields, which open copies out.
    CardPersistentState state;
};
// A larger header would run into boot partition 1, which starts at kHeaderSize.
static_assert(sizeof(ImageHeader) <= kHeaderSize);

// Rounds up to a multiple of kAlign: 4096 stays 4096, 4097 becomes 8192.
uint64_t align_up(uint64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

struct Layout {
    uint64_t offset[3], size[3], file_size;
};

// Arrays are indexed by CardArea (user is 0), but the file order is boot1, boot2, user. With 256
// boot sectors and 1001 user sectors, boot1 starts at 4096, boot2 at 135168 and user at 266240;
// the user area ends at 778752, so the file size rounds up to 782336. Without boot partitions all
// three offsets are 4096.
Layout layout_for(const CardIdentity& id)
{
    Layout l{};
    l.size[unsigned(CardArea::user)] = identity_user_sectors(id) * 512;
    l.size[unsigned(CardArea::boot1)] = uint64_t(identity_boot_sectors(id)) * 512;
    l.size[unsigned(CardArea::boot2)] = uint64_t(identity_boot_sectors(id)) * 512;
    uint64_t at = kHeaderSize;
    for (CardArea a : {CardArea::boot1, CardArea::boot2, CardArea::user}) {
        l.offset[unsigned(a)] = at;
        at = align_up(at + l.size[unsigned(a)]);
    }
    l.file_size = at;
    return l;
}

// The persistent state keeps its defaults, so a new image has no password set.
ImageHeader header_for(const CardIdentity& id, const Layout& l)
{
    ImageHeader h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kCardImageVersion;
    h.header_size = kHeaderSize;
    h.kind = uint32_t(id.kind);
    h.ocr = id.ocr;
    std::memcpy(h.cid, id.cid.data(), 16);
    std::memcpy(h.csd, id.csd.data(), 16);
    std::memcpy(h.ext_csd, id.ext_csd.data(), 512);
    std::memcpy(h.scr, id.scr.data(), 8);
    for (int i = 0; i < 4; ++i)
        h.rca_sequence[i] = id.rca_sequence[i];
    h.rca_count = id.rca_count;
    h.bus_lines = id.bus_lines;
    h.sd_high_speed = id.sd_high_speed;
    h.boot_sectors = identity_boot_sectors(id);
    h.user_sectors = identity_user_sectors(id);
    for (int i = 0; i < 3; ++i)
        h.offset[i] = l.offset[i];
    h.file_size = l.file_size;
    return h;
}

// Copies the fields unchecked, even a kind that CardKind does not name; open passes the result to
// check_identity before using it.
CardIdentity identity_from(const ImageHeader& h)
{
    CardIdentity id;
    id.kind = CardKind(h.kind);
    id.ocr = h.ocr;
    std::memcpy(id.cid.data(), h.cid, 16);
    std::memcpy(id.csd.data(), h.csd, 16);
    std::memcpy(id.ext_csd.data(), h.ext_csd, 512);
    std::memcpy(id.scr.data(), h.scr, 8);
    for (int i = 0; i < 4; ++i)
        id.rca_sequence[i] = h.rca_sequence[i];
    id.rca_count = h.rca_count;
    id.bus_lines = h.bus_lines;
    id.sd_high_speed = h.sd_high_speed != 0;
    return id;
}

} // namespace

std::unique_ptr<CardImage> CardImage::create(
    const std::string& path, const CardIdentity& identity, std::string* error)
{
    if (std::string why = check_identity(identity); !why.empty()) {
        *error = "card image: " + why;
        return nullptr;
    }
    const Layout l = layout_for(identity);
    const ImageHeader h = header_for(identity, l);
    if (!create_image_file(path, l.file_size, &h, sizeof h, "card image", error))
        return nullptr;
    // Reopening puts the new file through the same checks as an existing one.
    return open(path, error);
}

std::unique_ptr<CardImage> CardImage::open(
    const std::string& path, std::string* error, bool private_copy)
{
    ImageHeader h{};
    CardIdentity id{};
    Layout l{};
    // Captures by reference: it reads h, so open_image_file must have filled that first, and it
    // leaves id and l for the code below.
    auto check = [&](uint64_t* file_size) -> std::string {
        if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0)
            return "not a card image";
        // Tested before the other fields are read, since their meaning depends on the version.
        if (h.version != kCardImageVersion)
            return "format version " + std::to_string(h.version) + ", expected "
                + std::to_string(kCardImageVersion);
        id = identity_from(h);
        if (std::string why = check_identity(id); !why.empty())
            return why;
        // Only a checked identity gets here. The mapping uses these computed offsets; the stored
        // ones just have to agree.
        l = layout_for(id);
        if (h.header_size != kHeaderSize || h.user_sectors != identity_user_sectors(id)
            || h.boot_sectors != identity_boot_sectors(id) || h.file_size != l.file_size
            || std::memcmp(h.offset, l.offset, sizeof l.offset) != 0)
            return "layout does not match its registers";
        *file_size = l.file_size;
        return "";
    };
    MappedImageFile file;
    if (!open_image_file(
            path, &h, sizeof h, kHeaderSize, "card image", check, &file, error, private_copy))
        return nullptr;
    void* map = file.map;
    const int fd = file.fd;

    // The constructor is private, so std::make_unique cannot be used.
    std::unique_ptr<CardImage> image(new CardImage());
    image->path_ = path;
    image->private_copy_ = private_copy;
    image->identity_ = id;
    // From here the destructor closes the descriptor and unmaps the file.
    image->fd_ = fd;
    image->map_ = static_cast<uint8_t*>(map);
    image->map_size_ = l.file_size;
    for (int i = 0; i < 3; ++i) {
        image->offset_[i] = l.offset[i];
        image->size_[i] = l.size[i];
    }
    return image;
}

CardImage::~CardImage()
{
    if (map_)
        ::munmap(map_, map_size_);
    if (fd_ >= 0)
        ::close(fd_);
}

uint64_t CardImage::sectors(CardArea area) const { return size_[unsigned(area)] / 512; }

uint8_t* CardImage::area_bytes(CardArea area) const { return map_ + offset_[unsigned(area)]; }

bool CardImage::read(CardArea area, uint64_t offset, std::span<uint8_t> out) const
{
    const uint64_t size = size_[unsigned(area)];
    // Subtracting after the first test avoids the wrap that offset + size could have. In an area
    // of 131072 bytes, offset 131000 leaves 72, so 100 bytes are refused; an empty range at the
    // very end passes.
    if (offset > size || out.size() > size - offset)
        return false;
    std::memcpy(out.data(), area_bytes(area) + offset, out.size());
    return true;
}

bool CardImage::write(CardArea area, uint64_t offset, std::span<const uint8_t> bytes)
{
    const uint64_t size = size_[unsigned(area)];
    if (offset > size || bytes.size() > size - offset)
        return false;
    std::memcpy(area_bytes(area) + offset, bytes.data(), bytes.size());
    return true;
}

void CardImage::erase(CardArea area)
{
    const uint64_t begin = offset_[unsigned(area)], end = begin + size_[unsigned(area)];
    // Rounded down so that only whole blocks are punched. A user area from 266240 to 778752 gets a
    // hole up to 778240, and the last 512 bytes are cleared by memset.
    const uint64_t hole_end = end / kAlign * kAlign;
    // A private copy must not change the file, so it is cleared in memory. The same path serves an
    // area shorter than one block, an empty one (zero bytes cleared) and a file system that cannot
    // punch holes.
    if (!private_copy_ && hole_end > begin
        && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(begin),
               off_t(hole_end - begin))
            == 0)
        std::memset(map_ + hole_end, 0, end - hole_end);
    else
        std::memset(map_ + begin, 0, end - begin);
}

// The reference points into the mapping, so it is valid only while the image exists; on a shared
// image, assigning through it changes the file.
CardPersistentState& CardImage::persistent() { return reinterpret_cast<ImageHeader*>(map_)->state; }

const CardPersistentState& CardImage::persistent() const
{
    return reinterpret_cast<const ImageHeader*>(map_)->state;
}

} // namespace cx::hw
