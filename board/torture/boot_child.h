// One boot of the board in a child process, driven by the torture run over two pipes.
//
// The run (parent) never boots the board itself: it forks a child per boot, and the child
// starts the board on the run's image, sets up the faults it is given, says it is ready, and
// then executes one command at a time (read, write, image write, sync, arm a power cut, shut
// down), answering each. Writes carry no data: the child stamps every sector itself
// (sector_stamp.h); reads answer with what each sector holds, named by its stamp. The child ends
// with a clean shutdown when told, or abruptly: when the armed cut lands at a program or erase
// (the hardware model ends the process), or when the parent kills it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "board.h"
#include "torture/sector_stamp.h"

namespace cxboard::torture {

struct ChildSettings {
    std::string image;
    uint64_t seed = 1;           // stamps name the run's seed
    uint64_t boot = 0;           // salts this boot's fault decisions
    double fault_rate = 0;       // program and erase failure probability; bit flips in proportion
    bool pairing_damage = false; // a cut or failed upper-page program damages its lower page
    double time_scale = 0.01;
    bool unbuffered = false; // the base driver lends no write pool: every write reaches the
                             // storage within its call, nothing runs behind the commands (the
                             // FTL self-check then also runs before the clean shutdown)
    std::string log;         // the child's stderr (the kernel log echo and model messages)
};

// What the board looks like once booted.
struct BootInfo {
    uint32_t capacity = 0;
    uint32_t sectors_per_page = 1; // FTL page: image writes start on one
    uint32_t sectors_per_block = 1;
    uint32_t system_area = 0;
    PoolState pool;    // the FTL's pool right after the start-up
    int problems = 0;  // the FTL self-check's findings right after the start-up
    std::string check; // ... the first of them
};

enum class CommandKind : uint8_t { read, write, write_image, sync, arm_cut, shutdown };

class BootChild {
public:
    // Forks the child and waits until the board has booted. On failure `error` says why (the
    // child's exit, or the board's own message) and the child is gone.
    static BootChild spawn(const ChildSettings& settings, BootInfo& info, std::string& error);

    BootChild() = default;
    BootChild(BootChild&& o) noexcept;
    BootChild& operator=(BootChild&& o) noexcept;
    ~BootChild();

    bool alive() const { return pid_ > 0; }

    // Sends a command without waiting for its answer. False when the child is gone.
    bool send(CommandKind kind, uint64_t op, uint32_t lba, uint32_t count);
    // Waits for the answer to the last command sent: its result and, for reads, what each
    // sector holds. False when the child ended instead (a power cut, a crash).
    bool answer(int& rc, std::vector<SectorId>* sectors);
    // The FTL's pool as the child saw it after the last command answered (or at the start-up).
    const PoolState& pool() const { return pool_; }
    // The module's count of queued writes that failed in the write-back thread (acknowledged,
    // then not stored), after the last command answered or at the start-up. It only goes up
    // within a boot; the base driver's next sync reports a rise as -EIO.
    uint32_t write_errors() const { return write_errors_; }
    // The FTL self-check of the last command answered (the clean shutdown runs one first when
    // unbuffered): problems found (0: clean, -1: not run) and the first of them.
    int problems() const { return problems_; }
    const std::string& check() const { return check_; }

    // Kills the child (a power cut) and reaps it.
    void kill();
    // Reaps a child that ended or was told to shut down; returns its wait status text
    // ("exit 0", "exit 86", "signal 11").
    std::string reap();

private:
    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    uint32_t last_count_ = 0;
    CommandKind last_kind_ = CommandKind::read;
    PoolState pool_;
    uint32_t write_errors_ = 0;
    int problems_ = -1;
    std::string check_;
};

} // namespace cxboard::torture
