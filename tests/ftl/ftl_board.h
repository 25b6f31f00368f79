// The FTL test board: a loader-formatted flash image for one chip profile, and boots of the
// module over it, one child process per boot (cxtest::RunInChild: a boot starts with the module's
// statics zeroed, as a real one does; a power cut is the child ending at an injected operation).
// The parent never runs module code. A boot reports back what it measured (named numbers) and
// the first failed check, so a cut boot still tells what it saw.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_run.h"
#include "image_cache.h"
#include "loader_image.h"
#include "nand_faults.h"
#include "nand_system.h"
#include "torture/sector_stamp.h"

namespace ftltest {

struct Profile {
    const char* chip;
    unsigned generation;
};
std::string ProfileName(const Profile& p);

// A fresh flash image, formatted by the loader (a copy from the shared image cache); removed with
// the object.
class FtlImage : public cxtest::FormattedImage {
public:
    explicit FtlImage(const Profile& profile, const cxloader::LoaderOptions& options = {});
    const Profile& profile() const { return profile_; }

private:
    Profile profile_;
};

// What a boot's body sees.
class BootContext {
public:
    BootContext(cx::hw::NandSystem& system, cxtest::ChildReport& report)
        : system_(system), report_(report)
    { }
    cx::hw::NandSystem& system() { return system_; }
    // Records a failed check (the first one is reported) and keeps going.
    void Fail(const std::string& what);
    bool failed() const { return report_.failed(); }
    // The body left the FTL's tables as no entry point would (it took blocks from the queue,
    // marked blocks bad or built records by hand): the self-check at the end of the boot is
    // skipped. The next boot's start-up is still checked.
    void SkipEndCheck() { endCheck_ = false; }
    bool endCheck() const { return endCheck_; }
    // Reports a named number to the parent.
    void Put(const std::string& key, uint64_t value);
    // Page reads, programs and erases the chip has seen in this boot.
    uint64_t PageReads();
    uint64_t Programs();
    uint64_t Erases();

private:
    cx::hw::NandSystem& system_;
    cxtest::ChildReport& report_;
    bool endCheck_ = true;
};

struct BootResult {
    int exitCode = -1; // 0: the body ran to its end; kPowerLossExitCode: cut at an injected fault
    int initResult = -1;
    std::string failure; // first failed check, empty when none
    std::map<std::string, uint64_t> values;
    bool ok() const { return exitCode == 0 && failure.empty(); }
    uint64_t Value(const std::string& key) const;
};

// Runs FtlSelfCheck and fails the boot (naming `when` and the first problems) when it finds any.
// Every Boot runs it after a successful start-up and, unless the body called SkipEndCheck, when
// the body returns (a boot the power cut ends is checked by the next one's start-up).
void CheckFtlState(BootContext& ctx, const std::string& when);

// Boots the module over the image in a child (FtlInit first; its result is reported as "init"),
// then runs body. The body ends the boot by returning (no FtlClose unless it calls one: returning
// without it is a power loss after the last operation).
BootResult Boot(const FtlImage& image, const std::function<void(BootContext&)>& body);
// What a boot does around its body.
struct BootOptions {
    // The system area stated right after the start-up (before its self-check), as the storage
    // start-up does on the board; 0: none.
    uint32_t systemArea = 0;
    // The self-check after the start-up; off when an earlier boot left the tables as no entry
    // point would (blocks taken from the queue by hand), which a clean close then saved.
    bool checkStartUp = true;
    // Runs before the start-up (faults the start-up must meet); none when empty.
    std::function<void(cx::hw::NandSystem&)> beforeStartUp;
};
BootResult Boot(const FtlImage& image, const BootOptions& options,
    const std::function<void(BootContext&)>& body);

// Sector contents naming their LBA and a generation of writing: sector stamps with the FTL tests
// as their writer.
std::vector<uint8_t> Pattern(uint32_t lba, uint32_t sectors, uint32_t generation);
// The LBA and generation a sector written with Pattern names; nothing for any other content.
struct PatternTag {
    uint32_t lba;
    uint32_t generation;
};
std::optional<PatternTag> ReadPattern(const uint8_t* sector);
// The sector as the durability model names it (torture/shadow.h): a Pattern of this LBA is named
// by its generation, anything else by a hash of its bytes.
cxboard::torture::SectorId IdentifyPattern(uint32_t lba, const uint8_t* sector);
// The first sector of `data` that differs from `expected`, or -1.
int64_t FirstDifference(const std::vector<uint8_t>& data, const std::vector<uint8_t>& expected);

// The model's chip select, block and page of the chip page holding psn (run in a boot).
struct ChipPage {
    uint32_t cs, block, page;
};
ChipPage ChipPageOf(uint32_t psn);

// Every program, or every erase, of FTL block b (all its physical blocks) fails for the rest of
// the boot (run in a boot).
void FailBlockPrograms(BootContext& ctx, uint32_t b);
void FailBlockErases(BootContext& ctx, uint32_t b);

// The power goes as the nth program or erase of kind `on` from now is about to begin (its page or
// block is left as it was): the boot ends there (run in a boot).
void CutAsItBegins(BootContext& ctx, cx::hw::PowerLossOn on, uint64_t nth);

// The free queue from head to tail, and whether it holds block b (run in a boot).
std::vector<uint16_t> FreeQueueBlocks();
bool FreeQueueHolds(uint16_t b);

// The chip profiles every round trip runs on: SLC 2 KiB, two planes, large-page MLC with read
// retry, 16-bit bus.
std::vector<Profile> RoundTripProfiles();

} // namespace ftltest
