// The torture run (torture_run.h): the boot loop, the random operations and the checks.
#include "torture/torture_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <random>
#include <thread>

#include "nand_faults.h"
#include "torture/boot_child.h"
#include "torture/shadow.h"

namespace cxboard::torture {

RunTotals& RunTotals::operator+=(const RunTotals& o)
{
    boots += o.boots;
    cuts += o.cuts;
    ops += o.ops;
    lost += o.lost;
    corrupt += o.corrupt;
    read_only_boots += o.read_only_boots;
    if (first_violation.empty())
        first_violation = o.first_violation;
    failed = failed || o.failed;
    return *this;
}

namespace {

constexpr uint32_t kVerifyChunk = 1024; // sectors per read while verifying a boot

// How a boot is meant to end, drawn before its first operation: a shutdown command, a cut armed in
// the child at a chosen program or erase, or a kill by the parent during an operation.
enum class Ending { clean, model_cut, kill };

struct Op {
    CommandKind kind = CommandKind::read;
    uint32_t lba = 0, count = 0;
};

class Run {
public:
    explicit Run(const RunSettings& s)
        : s_(s), rng_(s.seed), start_(std::chrono::steady_clock::now())
    { }

    // Once the budget is spent, one more boot runs with `last` set. It performs no operations and
    // asks for no faults, so it only verifies what the previous ending left and shuts down
    // cleanly. After a failure it is skipped.
    RunTotals go()
    {
        while (!t_.failed && budget_left()) {
            if (!boot(false))
                break;
        }
        if (!t_.failed)
            boot(true);
        return t_;
    }

private:
    // The format attribute counts the implicit `this` as argument 1, which makes `fmt` number 2.
    // Text beyond 1023 characters is cut off.
    void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        std::fprintf(s_.out, "%s%s\n", s_.label.c_str(), text);
        // Flushing each line also leaves nothing in the stream's buffer for the next fork to copy
        // into a child.
        std::fflush(s_.out);
    }

    bool out_of_time() const
    {
        return s_.seconds > 0
            && std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()
            >= s_.seconds;
    }
    // Zero operations or zero seconds means no such limit; with both at zero only a failure ends
    // the run. It is asked before each boot and before each operation, so a boot can stop short of
    // its own budget.
    bool budget_left() const { return (s_.ops == 0 || t_.ops < s_.ops) && !out_of_time(); }

    // The pool of one boot: at its start-up and after its last answered command.
    struct BootPool {
        PoolState start, last;
        bool known = false;
        bool read_only = false; // seen read-only in this boot
    };

    // Keeps the pool a command left; a boot counts as read-only once the FTL said so in it.
    void note_pool(const PoolState& p)
    {
        pool_.last = p;
        if (p.read_only && !pool_.read_only) {
            pool_.read_only = true;
            ++t_.read_only_boots;
        }
    }

    static std::string pool_text(const BootPool& p)
    {
        return std::to_string(p.last.free_blocks) + " free, " + std::to_string(p.last.bad_blocks)
            + " bad, " + std::to_string(p.last.bad_blocks - p.start.bad_blocks)
            + " retired this boot";
    }

    // A violation found in this boot may come from the boot before it (a loss is seen when the
    // next boot reads the sectors back): both pools go with it, so that a loss on a worn-out pool
    // can be told from one on a healthy pool.
    void fail(const std::string& what)
    {
        t_.failed = true;
        if (!t_.first_violation.empty())
            return;
        std::string pools;
        if (pool_.known)
            pools = " (pool: " + pool_text(pool_);
        if (prev_pool_.known)
            pools += (pools.empty() ? " (pool of the boot before: " : "; the boot before: ")
                + pool_text(prev_pool_);
        if (!pools.empty())
            pools += ")";
        t_.first_violation = "seed " + std::to_string(s_.seed) + ", boot "
            + std::to_string(t_.boots) + ", operation " + std::to_string(t_.ops) + ": " + what
            + pools;
        say("violation: %s", t_.first_violation.c_str());
    }

    void count(Verdict v, const std::string& why)
    {
        if (v == Verdict::ok)
            return;
        (v == Verdict::lost ? t_.lost : t_.corrupt) += 1;
        fail(why);
    }

    // Whether a failed read named the sectors it could not read (each is then checked).
    static bool names_unreadable(const std::vector<SectorId>& ids)
    {
        return std::any_of(ids.begin(), ids.end(), is_unreadable);
    }

    // Reads every sector and checks it; the first boot records what the sectors held.
    bool verify(BootChild& child, uint64_t& verified)
    {
        const bool first = !shadow_.started();
        if (first)
            shadow_.start(region(), std::min(info_.system_area, region()));
        std::vector<SectorId> ids;
        std::string why;
        for (uint32_t lba = 0; lba < shadow_.capacity(); lba += kVerifyChunk) {
            uint32_t n = std::min(kVerifyChunk, shadow_.capacity() - lba);
            int rc = 0;
            if (!child.send(CommandKind::read, 0, lba, n) || !child.answer(rc, &ids)) {
                fail("the board died while its sectors were read back (" + child.reap() + ")");
                return false;
            }
            if (rc != 0 && !names_unreadable(ids)) {
                t_.corrupt += n;
                fail("reading sectors " + std::to_string(lba) + ".." + std::to_string(lba + n - 1)
                    + " after the boot failed (" + std::to_string(rc)
                    + "), yet every sector reads on its own");
                continue;
            }
            for (uint32_t i = 0; i < n; ++i) {
                if (first)
                    shadow_.record_initial(lba + i, ids[i]);
                else
                    count(shadow_.check_after_boot(lba + i, ids[i], why), why);
            }
            verified += n;
        }
        return true;
    }

    // Mostly short writes with a few long ones: 40% draw from 1..8 sectors, 35% from 1..64, 20%
    // from 1..256 and 5% from 1..1024.
    uint32_t pick_count()
    {
        uint64_t r = rng_() % 100;
        uint32_t max = r < 40 ? 8 : r < 75 ? 64 : r < 95 ? 256 : 1024;
        return 1 + uint32_t(rng_() % max);
    }

    // Writes go to the data area (after the system area), half of them into a hot eighth of it
    // so that sectors are overwritten often; reads go anywhere.
    Op next_op()
    {
        const uint32_t cap = region(), sys = sys_area();
        uint64_t r = rng_() % 100;
        Op op;
        // One draw picks the kind: 8% sync, 25% read, 5% aimed at the system area, and the
        // remaining 62% data writes. Without a whole image block the 5% become data writes too.
        if (r < 8) {
            op.kind = CommandKind::sync;
            return op;
        }
        if (r < 33) {
            op.kind = CommandKind::read;
            op.count = (rng_() % 20 == 0) ? 1 + uint32_t(rng_() % 1024) : 1 + uint32_t(rng_() % 64);
            op.count = std::min(op.count, cap);
            op.lba = uint32_t(rng_() % (cap - op.count + 1));
            return op;
        }
        // Only whole blocks inside the region take images: with 100 system sectors and 32 per
        // block there are 3, and sectors 96..99 are left out.
        const uint32_t image_blocks = sys / info_.sectors_per_block;
        if (r < 38 && image_blocks > 0) {
            uint32_t b = uint32_t(rng_() % image_blocks);
            op.lba = b * info_.sectors_per_block;
            // Testing the first sector is enough, since image writes cover whole blocks and a
            // block's sectors become protected together.
            if (!shadow_.protected_sector(op.lba)) {
                op.kind = CommandKind::write_image;
                op.count = info_.sectors_per_block;
                return op;
            }
            // An image already made durable: an ordinary write over it is refused.
            op.kind = CommandKind::write;
            op.count = std::min(pick_count(), info_.sectors_per_block);
            op.lba += uint32_t(rng_() % (info_.sectors_per_block - op.count + 1));
            return op;
        }
        op.kind = CommandKind::write;
        const uint32_t data = cap - sys;
        op.count = std::min(pick_count(), data);
        // The hot span is never smaller than the longest write. With 4000 data sectors an eighth
        // is 500, so 1024 is used; with 80000 it is 10000. This keeps `span - op.count` from
        // wrapping below zero.
        const uint32_t span = rng_() % 2 == 0 ? std::max(std::min(data, 1024u), data / 8) : data;
        op.lba = sys + uint32_t(rng_() % (span - op.count + 1));
        return op;
    }

    // The sectors the run uses, and the system area among them.
    uint32_t region() const
    {
        return s_.span != 0 ? std::min(s_.span, info_.capacity) : info_.capacity;
    }
    uint32_t sys_area() const { return std::min(info_.system_area, region()); }

    struct BootStats {
        uint64_t writes = 0, image_writes = 0, reads = 0, syncs = 0;
        uint64_t refused = 0, failed_writes = 0, failed_syncs = 0; // the board reported failures
    };

    // One operation; false when the child ended during it (a cut or a crash).
    bool run_op(BootChild& child, const Op& op, bool kill_now, BootStats& st)
    {
        const uint64_t number = ++t_.ops;
        if (s_.trace) {
            static const char* const kNames[] = {"read", "write", "image write", "sync"};
            say("  op %llu: %s %u+%u%s", (unsigned long long)number,
                kNames[int(op.kind) < 4 ? int(op.kind) : 0], op.lba, op.count,
                kill_now ? " (the power goes during it)" : "");
        }
        const bool writing = op.kind == CommandKind::write || op.kind == CommandKind::write_image;
        const bool image = op.kind == CommandKind::write_image;
        // Ordinary writes into the system area are refused and change nothing.
        const bool refused = op.kind == CommandKind::write && op.lba < sys_area();
        if (writing && !refused)
            shadow_.write_sent(number, op.lba, op.count, image);
        if (!child.send(op.kind, number, op.lba, op.count))
            return false;
        if (kill_now) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng_() % 3000));
            return false;
        }
        int rc = 0;
        std::vector<SectorId> ids;
        if (!child.answer(rc, &ids))
            return false;
        note_pool(child.pool());
        // A read after a queued write failed in its write-back (acknowledged, not stored) may find
        // the old data before any sync has said so: the board's failed-write count tells.
        if (op.kind == CommandKind::read)
            note_write_errors(child);
        if (child.problems() > 0)
            fail("the FTL self-check after operation " + std::to_string(number) + " found "
                + std::to_string(child.problems()) + " problems: " + child.check());
        switch (op.kind) {
        case CommandKind::read:
            ++st.reads;
            if (rc != 0 && !names_unreadable(ids)) {
                t_.corrupt += op.count;
                fail("a read of sectors " + std::to_string(op.lba) + ".."
                    + std::to_string(op.lba + op.count - 1) + " failed (" + std::to_string(rc)
                    + "), yet every sector reads on its own");
                break;
            }
            for (uint32_t i = 0; i < op.count; ++i) {
                std::string why;
                count(shadow_.check_read(op.lba + i, ids[i], why), why);
            }
            break;
        case CommandKind::write:
        case CommandKind::write_image:
            ++(image ? st.image_writes : st.writes);
            if (refused) {
                if (rc != -EPERM)
                    fail("an ordinary write of sectors " + std::to_string(op.lba) + ".."
                        + std::to_string(op.lba + op.count - 1)
                        + " into the system area was not refused (" + std::to_string(rc) + ")");
            } else if (rc == 0) {
                shadow_.write_acked(number, op.lba, op.count, image);
            } else if (rc == -EROFS) {
                ++st.refused; // a worn-out board takes no more writes: nothing changed
            } else if (rc == -EIO) {
                ++st.failed_writes; // failed in its call (no pool): old or new data
                shadow_.write_failed(op.lba, op.count);
            } else {
                fail("a write of sectors " + std::to_string(op.lba) + ".."
                    + std::to_string(op.lba + op.count - 1) + " was refused (" + std::to_string(rc)
                    + ")");
            }
            break;
        case CommandKind::sync:
            ++st.syncs;
            if (rc == 0) {
                shadow_.sync_completed();
            } else if (rc == -EIO) {
                ++st.failed_syncs; // a queued write failed: the board said so
                shadow_.sync_failed();
            } else {
                fail("a sync failed (" + std::to_string(rc) + ")");
            }
            break;
        default:
            break;
        }
        if (op.kind == CommandKind::sync)
            write_errors_seen_ = child.write_errors(); // the sync's result settled them
        else
            note_write_errors(child); // after the ack: this very write may be the failed one
        return true;
    }

    // Takes a rise in the board's failed write-backs since the last sync (or the last rise seen):
    // the writes since the last sync are then old or new, as after a sync reporting -EIO.
    void note_write_errors(const BootChild& child)
    {
        if (child.write_errors() == write_errors_seen_)
            return;
        write_errors_seen_ = child.write_errors();
        shadow_.write_back_failed();
    }

    bool boot(bool last)
    {
        ++t_.boots;
        prev_pool_ = pool_;
        pool_ = {};
        ChildSettings cs;
        cs.image = s_.image;
        cs.seed = s_.seed;
        cs.boot = t_.boots;
        cs.fault_rate = last ? 0 : s_.fault_rate;
        cs.pairing_damage = !last && s_.pairing_damage;
        cs.time_scale = s_.time_scale;
        cs.unbuffered = s_.replayable;
        cs.log = s_.image + ".log";
        std::string error;
        BootChild child = BootChild::spawn(cs, info_, error);
        if (!child.alive()) {
            fail("the board did not boot: " + error);
            say("boot %llu: did not boot: %s", (unsigned long long)t_.boots, error.c_str());
            return false;
        }
        pool_.start = info_.pool;
        pool_.known = true;
        write_errors_seen_ = child.write_errors();
        note_pool(info_.pool);
        if (info_.problems > 0)
            fail("the FTL self-check after the start-up found " + std::to_string(info_.problems)
                + " problems: " + info_.check);
        if (info_.capacity == 0 || (shadow_.started() && region() != shadow_.capacity())) {
            fail("the board came up with " + std::to_string(info_.capacity) + " sectors");
            return false;
        }
        uint64_t verified = 0;
        if (!verify(child, verified))
            return false;

        Ending ending = Ending::clean;
        uint64_t cut_at = 0, budget = 0, kill_after = 0;
        if (!last) {
            uint64_t r = rng_() % 100;
            ending = r < 15 ? Ending::clean : r < 60 ? Ending::model_cut : Ending::kill;
            if (s_.replayable && ending == Ending::kill)
                ending = Ending::model_cut;
            budget = 1 + rng_() % (2 * s_.cut_every);
            kill_after = rng_() % budget;
            if (ending == Ending::model_cut) {
                cut_at = 1 + rng_() % (4 * s_.cut_every);
                int rc = 0;
                if (!child.send(CommandKind::arm_cut, cut_at, 0, 0) || !child.answer(rc, nullptr)
                    || rc != 0) {
                    fail("the power cut could not be armed");
                    return false;
                }
            }
        }

        BootStats st;
        bool ended = false; // the child is gone
        for (uint64_t i = 0; i < budget && budget_left(); ++i) {
            const bool kill_now = ending == Ending::kill && i == kill_after;
            if (!run_op(child, next_op(), kill_now, st)) {
                ended = true;
                break;
            }
        }

        char how[160];
        const unsigned long long op = t_.ops;
        if (ended && ending == Ending::kill && child.alive()) {
            child.kill();
            ++t_.cuts;
            shadow_.power_cut();
            std::snprintf(how, sizeof how, "killed during operation %llu", op);
        } else if (ended) {
            std::string status = child.reap();
            if (status == "exit " + std::to_string(cx::hw::kPowerLossExitCode)) {
                ++t_.cuts;
                shadow_.power_cut();
                std::snprintf(how, sizeof how,
                    "power cut at program or erase %llu, during or after operation %llu",
                    (unsigned long long)cut_at, op);
            } else {
                fail("the board ended by itself (" + status + ") at operation " + std::to_string(op)
                    + "; see " + cs.log);
                std::snprintf(how, sizeof how, "ended by itself (%s)", status.c_str());
            }
        } else if (ending == Ending::clean) {
            int rc = 0;
            if (!child.send(CommandKind::shutdown, 0, 0, 0) || !child.answer(rc, nullptr)) {
                fail("the clean shutdown did not complete (" + child.reap() + ")");
                std::snprintf(how, sizeof how, "shutdown failed");
            } else {
                if (child.problems() > 0)
                    fail("the FTL self-check before the clean shutdown found "
                        + std::to_string(child.problems()) + " problems: " + child.check());
                std::string status = child.reap();
                if (status != "exit 0")
                    fail("the clean shutdown ended with " + status);
                std::snprintf(how, sizeof how, "clean shutdown");
            }
        } else {
            // The armed cut did not come within the boot's operations: the power goes anyway.
            child.kill();
            ++t_.cuts;
            shadow_.power_cut();
            std::snprintf(how, sizeof how, "killed after operation %llu", op);
        }
        std::string reported;
        if (st.refused + st.failed_writes + st.failed_syncs > 0)
            reported = " (the board reported " + std::to_string(st.refused)
                + " writes refused read-only, " + std::to_string(st.failed_writes)
                + " writes failed, " + std::to_string(st.failed_syncs)
                + " syncs after a failed write)";
        say("boot %llu: %llu sectors verified, %llu writes, %llu image writes, %llu reads, %llu "
            "syncs%s; %s",
            (unsigned long long)t_.boots, (unsigned long long)verified,
            (unsigned long long)st.writes, (unsigned long long)st.image_writes,
            (unsigned long long)st.reads, (unsigned long long)st.syncs, reported.c_str(), how);
        return !t_.failed;
    }

    const RunSettings& s_;
    std::mt19937_64 rng_;
    std::chrono::steady_clock::time_point start_;
    Shadow shadow_;
    BootInfo info_;
    BootPool pool_, prev_pool_; // this boot's and the one before it
    RunTotals t_;
    uint32_t write_errors_seen_ = 0; // the board's failed write-backs at the last sync or rise
};

} // namespace

RunTotals run_torture(const RunSettings& settings) { return Run(settings).go(); }

} // namespace cxboard::torture
