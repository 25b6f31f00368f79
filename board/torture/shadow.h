// The torture run's record of what every sector may hold: the durability contract as data.
//
// For each sector the shadow keeps
//  - `durable`: what the sector held when the last sync or flush completed (at the start, what
//    it held before the run); a power cut may never take the sector back behind it;
//  - `later`: every write sent to the sector since then, acknowledged or still in flight when
//    the power went; after a cut the sector may hold any of them instead;
//  - `current`: what the sector holds during a boot, known exactly since every operation of a
//    boot is waited for: the content found when the boot was verified, then each write's data
//    once the write is acknowledged.
// A sync that completes makes `current` durable and forgets `later`. After a cut, every sector
// must hold `durable` or one of `later` (the old-or-new rule of durability.h, kept here in a
// dense layout for a whole device); during a boot, every read must return `current`.
// Anything else is a violation: "lost" when the sector holds older data of its own (a stamp of
// an earlier write, or its content from before the run), "corrupt" when it holds data that no
// write to it put there, or cannot be read. A sector the board cannot read (its read fails) is
// content of its own kind (kUnreadableHash): an error is never data, and it passes only where
// any content passes.
//
// Ordinary writes into the system area are refused (the run expects the refusal), so only image
// writes enter the shadow there. Sectors an image write has put down and a sync has made durable
// are protected: the run then aims ordinary writes at them.
//
// A write can also fail on the board (a worn-out flash): refused at once (-EROFS) it changes
// nothing; failed after it was acknowledged, it is reported by the next sync (-EIO), which does not
// say which write it was; the board's count of failed write-backs rises as soon as the write
// fails, so a read before that sync already finds such a write undone. The sectors written since the sync before are then uncertain: each holds
// `durable` or one of `later` (what the FTL promises of a failed write: old or new), until a read
// or a boot finds which, and a sync makes no uncertain sector durable.
//
// Image writes program their blocks in place, the way a boot loader's download does; a power cut
// in the middle of a download leaves the pages it was programming torn. A download is durable
// once a sync has followed it, and one that a cut broke off must be done again: so the sectors of
// image writes not yet synced at a cut are unsettled (any content passes) until an image write
// puts them down again.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "torture/durability.h"
#include "torture/sector_stamp.h"

namespace cxboard::torture {

enum class Verdict { ok, lost, corrupt };

class Shadow {
public:
    // Starts a run over `capacity` sectors, the first `system_area` of them the system area.
    void start(uint32_t capacity, uint32_t system_area);
    bool started() const { return !durable_.empty(); }
    uint32_t capacity() const { return uint32_t(durable_.size()); }

    // The first boot's reading of a sector: its content before the run.
    void record_initial(uint32_t lba, const SectorId& id);

    // A write of [lba, lba + count) by operation `op` is sent; it may land from now on.
    void write_sent(uint64_t op, uint32_t lba, uint32_t count, bool image);
    // That write is acknowledged.
    void write_acked(uint64_t op, uint32_t lba, uint32_t count, bool image);
    // A sync or flush returned.
    void sync_completed();
    // A sync reported that a write since the sync before failed (which one it does not say).
    void sync_failed();
    // The board counted a queued write since the last sync that failed in its write-back (its
    // next sync reports it): the sectors written since that sync hold old or new data.
    // Until the next sync ends the write-back, a read settles none of them: a read the pool
    // served with the new data may come before that write's failure.
    void write_back_failed();
    // A write that was sent failed in its call: its sectors hold old or new data.
    void write_failed(uint32_t lba, uint32_t count);
    // The power was cut (the boot ended other than by a clean shutdown).
    void power_cut();

    // Checks a sector read right after a boot (a power cut may lie behind it). `why` receives
    // a description of a violation.
    Verdict check_after_boot(uint32_t lba, const SectorId& id, std::string& why);
    // Checks a sector read while the boot runs.
    Verdict check_read(uint32_t lba, const SectorId& id, std::string& why);

    // True when ordinary writes to `lba` must leave it as it is (image data made durable).
    bool protected_sector(uint32_t lba) const { return lba < protected_.size() && protected_[lba]; }

private:
    struct Content {
        uint64_t op = 0;   // the stamping operation, 0 for content that is no stamp
        uint64_t hash = 0; // for op 0: the hash of the bytes
        bool operator==(const Content& o) const
        {
            return op == o.op && (op != 0 || hash == o.hash);
        }
    };
    static Content content_of(const SectorId& id) { return {id.op, id.op != 0 ? 0 : id.hash}; }
    Verdict classify(uint32_t lba, const Content& found, const char* expected, std::string& why);
    void resync(uint32_t lba, const Content& found);
    void mark_dirty(uint32_t lba);
    bool unsettled(uint32_t lba) const;
    // Whether `found` is what the sector held at the last sync or one of the writes since.
    bool durable_or_later(uint32_t lba, const Content& found) const;
    std::string describe(uint32_t lba, const Content& c) const;

    std::vector<Content> durable_, current_;
    std::vector<uint64_t> initial_hash_;
    std::unordered_map<uint32_t, std::vector<Content>> later_;
    std::vector<uint32_t> dirty_;
    std::vector<bool> is_dirty_;
    std::vector<bool> image_pending_; // image data acknowledged, not yet made durable
    std::vector<bool> image_sent_;    // an image write sent since the last completed sync
    std::vector<bool> unsettled_;     // an image write broken off by a cut, not yet redone
    std::vector<bool> protected_;
    std::vector<bool> uncertain_;     // holds durable_ or one of later_, not known which
    bool write_back_failing_ = false; // a failed write-back seen, no sync since
    uint32_t system_area_ = 0;
};

} // namespace cxboard::torture
