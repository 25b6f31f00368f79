// The FTL test board: image creation, boots in child processes, patterns (see ftl_board.h).
#include "ftl_board.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "board.h"
#include "boot.h"
#include "common/register_windows.h"
#include "device_clock.h"
#include "ftl/ftl.h"
#include "ftl/ftl_self_check.h"
#include "ftl/ftl_state.h"
#include "image_cache.h"
#include "kapi.h"
#include "kernel_control.h"
#include "nand/flash_addr.h"
#include "nand/nand_api.h"
#include "nand_faults.h"
#include "torture/sector_stamp.h"

namespace ftltest {

std::string ProfileName(const Profile& p)
{
    // With chip "samsung-k9f1g08-f1-small" and generation 4 this gives
    // "samsung_k9f1g08_f1_small_gen4"; gtest rejects dashes in the names of parameterized tests.
    std::string name = p.chip;
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name + "_gen" + std::to_string(p.generation);
}

static cxtest::BoardSpec SpecOf(const Profile& profile, const cxloader::LoaderOptions& options)
{
    cxtest::BoardSpec board(profile.chip, profile.generation);
    board.loader = options;
    return board;
}

// The base is built from the parameter because profile_ does not exist yet at that point. The copy
// kept in profile_ holds only the chip pointer, so that string must outlive the image.
FtlImage::FtlImage(const Profile& profile, const cxloader::LoaderOptions& options)
    : cxtest::FormattedImage(SpecOf(profile, options), "cx_ftl"), profile_(profile)
{ }

void BootContext::Fail(const std::string& what) { report_.Fail(what); }
void BootContext::Put(const std::string& key, uint64_t value) { report_.Put(key, value); }

uint64_t BootContext::PageReads() { return system_.counters().ops.page_reads; }
uint64_t BootContext::Programs() { return system_.counters().ops.programs; }
uint64_t BootContext::Erases() { return system_.counters().ops.erases; }

void FailBlockPrograms(BootContext& ctx, uint32_t b)
{
    // An FTL block can span several physical blocks: with 512 sectors per FTL block and 256 per
    // physical block, block 7 covers physical blocks 14 and 15. Both sizes come from the module's
    // globals, so FtlInit must have run.
    const uint32_t perFtlBlock = gFtlInfo.secPerBlk / gFlashInfo.secPerPhyBlock;
    for (uint32_t k = 0; k < perFtlBlock; k++)
        ctx.system().faults().fail_program(0, b * perFtlBlock + k);
}

void FailBlockErases(BootContext& ctx, uint32_t b)
{
    const uint32_t perFtlBlock = gFtlInfo.secPerBlk / gFlashInfo.secPerPhyBlock;
    for (uint32_t k = 0; k < perFtlBlock; k++)
        ctx.system().faults().fail_erase(0, b * perFtlBlock + k);
}

void CutAsItBegins(BootContext& ctx, cx::hw::PowerLossOn on, uint64_t nth)
{
    cx::hw::PowerCutPlan plan;
    plan.on = on;
    plan.nth = nth;
    // A fraction of 0 puts the cut at the very start of the operation, before the page or block
    // changes.
    plan.busy_fraction = 0;
    ctx.system().faults().schedule_power_cut(plan);
}

uint64_t BootResult::Value(const std::string& key) const
{
    auto it = values.find(key);
    // A key never reported reads as all ones, the same value as a reported -1.
    return it == values.end() ? ~0ull : it->second;
}

void CheckFtlState(BootContext& ctx, const std::string& when)
{
    FtlCheckProblem problems[4];
    const int n = FtlSelfCheck(problems, 4);
    if (n == 0)
        return;
    // The message gives the full count but names at most four problems, as many as the array
    // holds.
    std::string what = "FtlSelfCheck " + when + ": " + std::to_string(n) + " problem(s):";
    for (int i = 0; i < n && i < 4; i++)
        what += std::string(" ") + problems[i].what + ";";
    ctx.Fail(what);
}

static void RunBoot(const FtlImage& image, const BootOptions& options,
    const std::function<void(BootContext&)>& body, cxtest::ChildReport& report)
{
    auto opened = cxtest::PowerOnNand(image.path(), image.profile().generation);
    if (!opened) {
        report.Fail("open: " + opened.error);
        return;
    }
    cxtest::LoadModule();
    BootContext ctx(*opened.system, report);
    // The hook runs with the chip powered but before FtlInit, so faults it sets are already in
    // place for the start-up's own operations.
    if (options.beforeStartUp)
        options.beforeStartUp(*opened.system);
    const s32 init = FtlInit(CX41_NANDC_REG_BASE, 0);
    // Widening through int64_t keeps the sign: -1 travels as all ones, and Boot's cast turns it
    // back into -1.
    ctx.Put("init", (uint64_t)(int64_t)init);
    // Taken before the self-check and the body, so their reads are not counted as start-up reads.
    ctx.Put("init_page_reads", ctx.PageReads());
    if (init == 0 && options.systemArea != 0)
        FtlSetSysProtAddr(options.systemArea);
    if (init == 0 && options.checkStartUp)
        CheckFtlState(ctx, "after start-up");
    // The body runs even when FtlInit failed, so a test can examine a refused start-up; only the
    // self-checks are skipped then.
    body(ctx);
    if (init == 0 && ctx.endCheck())
        CheckFtlState(ctx, "at the end of the boot");
    (void)opened.system.release(); // the image stays exactly as the last operation left it
}

BootResult Boot(const FtlImage& image, const std::function<void(BootContext&)>& body)
{
    return Boot(image, BootOptions{}, body);
}

BootResult Boot(const FtlImage& image, const BootOptions& options,
    const std::function<void(BootContext&)>& body)
{
    // The body runs in the child, so changes it makes to captured variables never reach the
    // parent; results must go through Put or Fail.
    cxtest::ChildResult child = cxtest::RunInChild(
        [&](cxtest::ChildReport& report) { RunBoot(image, options, body, report); });
    BootResult result;
    result.exitCode = child.exitCode();
    result.failure = child.failure;
    result.values = child.values;
    // A boot cut inside FtlInit reports no "init", and the missing value narrows to -1.
    result.initResult = (int)(int64_t)result.Value("init");
    // An injected power cut is an expected end and adds no failure text, though ok() is still
    // false for it. A failure the child reported itself is kept.
    if (result.exitCode != 0 && result.exitCode != cx::hw::kPowerLossExitCode
        && result.failure.empty())
        result.failure = "boot " + child.Describe();
    return result;
}

// The FTL tests' seed in their sector stamps.
static constexpr uint64_t kFtlTestWriter = 0x46544C; // "FTL"

std::vector<uint8_t> Pattern(uint32_t lba, uint32_t sectors, uint32_t generation)
{
    // The generation is stored as the stamp's operation number, which ReadPattern returns as the
    // generation.
    return cxboard::torture::make_stamps(kFtlTestWriter, generation, lba, sectors);
}

std::optional<PatternTag> ReadPattern(const uint8_t* sector)
{
    auto stamp = cxboard::torture::read_stamp({sector, 512});
    if (!stamp || stamp->seed != kFtlTestWriter)
        return std::nullopt;
    return PatternTag{stamp->lba, uint32_t(stamp->op)};
}

cxboard::torture::SectorId IdentifyPattern(uint32_t lba, const uint8_t* sector)
{
    return cxboard::torture::identify(kFtlTestWriter, lba, {sector, 512});
}

int64_t FirstDifference(const std::vector<uint8_t>& data, const std::vector<uint8_t>& expected)
{
    // Both buffers must hold whole sectors, since each comparison reads a full 512 bytes.
    for (size_t s = 0; s * 512 < data.size() && s * 512 < expected.size(); s++)
        if (std::memcmp(&data[s * 512], &expected[s * 512], 512) != 0)
            return (int64_t)s;
    // If one buffer is a prefix of the other, the first sector past the shorter one counts as the
    // difference: 1536 against 2048 equal bytes gives 3.
    return data.size() == expected.size() ? -1
                                          : (int64_t)(std::min(data.size(), expected.size()) / 512);
}

ChipPage ChipPageOf(uint32_t psn)
{
    uint32_t cs = 0, r = 0;
    FlashFindChip(psn, &cs, &r);
    // The module's own address functions produce the row, which is then split by the block stride:
    // with a stride of 128, row 389 is block 3, page 5.
    const uint32_t row = FlashSkipAddrGap(FlashPageRow(psn, r));
    const uint32_t stride = FlashBlockRowStride();
    return {cs, row / stride, row % stride};
}

std::vector<uint16_t> FreeQueueBlocks()
{
    const FtlInfo& f = gFtlInfo;
    std::vector<uint16_t> blocks;
    // The queue is a ring, so the index wraps: with the head in the last slot and three blocks
    // queued, it reads the last slot, then 0 and 1. Nothing is dequeued.
    for (u32 i = 0; i < f.freeCount; i++)
        blocks.push_back(f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE]);
    return blocks;
}

bool FreeQueueHolds(uint16_t b)
{
    for (uint16_t q : FreeQueueBlocks())
        if (q == b)
            return true;
    return false;
}

std::vector<Profile> RoundTripProfiles()
{
    return {
        {"samsung-k9f1g08-f1-small", 4},  // SLC, 2 KiB pages
        {"samsung-k9f2g08-da-small", 4},  // SLC, two planes
        {"hynix-h27ubg8t2b-de-small", 4}, // large-page MLC with read retry
        {"samsung-k9f2g16-ca-small", 4},  // 16-bit bus
    };
}

} // namespace ftltest
