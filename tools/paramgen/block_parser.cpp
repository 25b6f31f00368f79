/*
 * Turns the lines of one block into fields of the board description. ParseBlock takes the type
 * from the opening line, hands each inner line to the entry parser for that type, and prints a
 * summary of a partition table or machine identity once its entries have passed. The entry parsers
 * match the text with ScanPattern, check the scanned fields and store them last, so a refused
 * value does not reach the description. The first refusal fills the InputError and travels back as
 * false, while values from earlier entries stay stored.
 */
#include "block_parser.h"

#include <cstdio>

#include "scan_pattern.h"
#include "text_format.h"

namespace {

// Value of the RAM fields before an entry sets them: "unset" reads as all ones.
constexpr uint32_t kRamUnset = 0xFFFFFFFFu;

// The result is always false, so a check can record the error and fail in a single return
// statement.
bool Refuse(InputError* error, int line, std::string what)
{
    error->line = line;
    error->what = std::move(what);
    return false;
}

// Has to run before a scanned number is cast to a 32-bit field, because the cast itself would drop
// the high bits silently.
bool CheckNumbers(const std::vector<ScanField>& fields, int line, InputError* error)
{
    for (const ScanField& field : fields) {
        if (field.out_of_range)
            return Refuse(error, line, "number does not fit in 32 bits");
    }
    return true;
}

// The limit is inclusive: with kMaxPartitionName at 31, a name of 31 characters passes and one of
// 32 is refused.
bool CheckLength(
    const std::string& text, size_t limit, const char* what, int line, InputError* error)
{
    if (text.size() <= limit)
        return true;
    return Refuse(error, line, Format("%s is longer than %zu characters", what, limit));
}

// Partition names and the MTD id end up inside the kernel's mtdparts= syntax, where ':', ',',
// '(' and ')' are separators, and partition names also become file names in the download
// scripts, where '/' and '\' would reach outside the image directory. Both are therefore kept
// to the characters that such names are made of.
bool CheckNameCharacters(const std::string& text, const char* what, int line, InputError* error)
{
    // The ranges are spelled out rather than taken from the C library's character classes, so the
    // accepted set does not vary with the locale. An empty text passes, as there is no character
    // to refuse.
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!allowed) {
            return Refuse(error, line,
                Format("%s \"%s\" holds characters other than letters, digits, '_', '-' "
                       "and '.'",
                    what, text.c_str()));
        }
    }
    return true;
}

// Stores at most one field per entry. When a key is repeated within a block, the later value
// overwrites the earlier one.
bool ParseRamEntry(const BlockLine& entry, RamInfo* ram, InputError* error)
{
    struct Pattern {
        const char* text;
        uint32_t RamInfo::*field;
    };
    // Each pattern is paired with a pointer to the member it fills, so one loop serves the four
    // keys. A new RAM key needs a row here and a member in RamInfo.
    static const Pattern kPatterns[] = {
        {"size=%d", &RamInfo::size},
        {"base_addr=0x%x", &RamInfo::base_addr},
        {"atag_addr=0x%x", &RamInfo::atag_addr},
        {"krnl_addr=0x%x", &RamInfo::krnl_addr},
    };
    std::vector<ScanField> fields;
    for (const Pattern& pattern : kPatterns) {
        if (ScanPattern(pattern.text, entry.text, &fields) != 1)
            continue;
        if (!CheckNumbers(fields, entry.number, error))
            return false;
        ram->*pattern.field = static_cast<uint32_t>(fields[0].number);
        return true;
    }
    // An entry that matches no pattern counts as success, so unknown keys do not stop the block.
    return true;
}

// Text values are checked for length and numbers for range before they are stored. Fields the
// entry does not name keep the values they had.
bool ParseMachineEntry(const BlockLine& entry, MachineInfo* machine, InputError* error)
{
    std::vector<ScanField> fields;
    if (ScanPattern("manufacturer=%s", entry.text, &fields) == 1) {
        if (!CheckLength(fields[0].word, kMaxMachineText, "manufacturer", entry.number, error)) {
            return false;
        }
        machine->manufacturer = fields[0].word;
    } else if (ScanPattern("machine_model=%s", entry.text, &fields) == 1) {
        if (!CheckLength(fields[0].word, kMaxMachineText, "machine_model", entry.number, error)) {
            return false;
        }
        machine->machine_model = fields[0].word;
    } else if (ScanPattern("magic=0x%x", entry.text, &fields) == 1) {
        if (!CheckNumbers(fields, entry.number, error))
            return false;
        machine->magic = static_cast<uint32_t>(fields[0].number);
    } else if (ScanPattern("machine_id=%d", entry.text, &fields) == 1) {
        if (!CheckNumbers(fields, entry.number, error))
            return false;
        machine->machine_id = static_cast<int32_t>(fields[0].number);
    }
    return true;
}

// Letters combine by OR, so "fh" gives 1 | 2 = 3 and a repeated letter changes nothing. Other
// letters, capitals included, are ignored.
uint32_t FlagsFromLetters(const std::string& letters)
{
    uint32_t flags = 0;
    for (char c : letters) {
        if (c == 'f')
            flags |= kPartFlash;
        if (c == 'h')
            flags |= kPartHidden;
    }
    return flags;
}

// Expects the fields in the order name, offset, size and, optionally, flag text. The partition is
// appended after the last check, so a refused entry leaves the table as it was.
bool AddPartition(const BlockLine& entry, const std::vector<ScanField>& fields,
    PartitionTable* table, InputError* error)
{
    const std::string& name = fields[0].word;
    if (!CheckNumbers(fields, entry.number, error))
        return false;
    if (!CheckLength(name, kMaxPartitionName, "partition name", entry.number, error))
        return false;
    if (!CheckNameCharacters(name, "partition name", entry.number, error))
        return false;
    // The duplicate test comes before the count test, so a repeated name in a full table is
    // reported as a duplicate. Names must be unique because FindPartition returns just the first
    // match.
    const int earlier = FindPartition(*table, name);
    if (earlier >= 0) {
        return Refuse(error, entry.number,
            Format("partition name \"%s\" is given twice (first on line %d)", name.c_str(),
                table->parts[static_cast<size_t>(earlier)].line));
    }
    // The test precedes the append: with 20 partitions stored, the twenty-first is refused.
    if (table->parts.size() >= kMaxPartitions) {
        return Refuse(error, entry.number, Format("more than %zu partitions", kMaxPartitions));
    }
    Partition part;
    part.name = name;
    part.offset = static_cast<uint32_t>(fields[1].number);
    part.size = static_cast<uint32_t>(fields[2].number);
    part.line = entry.number;
    // Without a fourth field, part.flags keeps its initial 0, which means neither flashed by the
    // "run" script nor hidden.
    if (fields.size() == 4) {
        if (!CheckLength(
                fields[3].word, kMaxFlagLetters, "partition flag text", entry.number, error)) {
            return false;
        }
        part.flags = FlagsFromLetters(fields[3].word);
    }
    table->parts.push_back(part);
    return true;
}

bool ParsePartitionEntry(const BlockLine& entry, PartitionTable* table, InputError* error)
{
    std::vector<ScanField> fields;
    if (ScanPattern("mtd_id=%s", entry.text, &fields) == 1) {
        const std::string& id = fields[0].word;
        if (!CheckLength(id, kMaxMtdId, "mtd_id", entry.number, error))
            return false;
        if (!CheckNameCharacters(id, "mtd_id", entry.number, error))
            return false;
        table->mtd_id = id;
        return true;
    }
    // The form with flags is tried first so that the flag text is not passed over. For example,
    // "boot 0x2000:0x4000:f" gives offset 0x2000, size 0x4000 and kPartFlash. AddPartition tells
    // the two forms apart by the number of fields.
    if (ScanPattern("%s 0x%x:0x%x:%s", entry.text, &fields) == 4
        || ScanPattern("%s 0x%x:0x%x", entry.text, &fields) == 3) {
        return AddPartition(entry, fields, table, error);
    }
    return true;
}

void PrintPartitionSummary(const PartitionTable& table)
{
    // The summary needs both the MTD id and at least one partition; a table lacking either prints
    // nothing here and is still accepted.
    if (table.mtd_id.empty() || table.parts.empty())
        return;
    std::printf("MTD_ID=%s\n", table.mtd_id.c_str());
    for (size_t i = 0; i < table.parts.size(); ++i) {
        const Partition& part = table.parts[i];
        std::printf("PART[%zu]: name=%s, offset=0x%X, size=0x%X\n", i, part.name.c_str(),
            part.offset, part.size);
    }
}

// The block's type: its first line after "BEGIN", leading spaces skipped.
std::string BlockType(const std::string& first_line)
{
    // The 5 is the length of "BEGIN". The size test covers a bare "BEGIN", which yields an empty
    // type and so ends in the unknown-type message.
    std::string type = first_line.size() > 5 ? first_line.substr(5) : std::string();
    const size_t start = type.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : type.substr(start);
}

} // namespace

// The block must hold at least its opening line, since front() and begin() + 1 are used without a
// test.
bool ParseBlock(const std::vector<BlockLine>& block, HwDef* hwdef, InputError* error)
{
    const std::string type = BlockType(block.front().text);
    // Entries are the lines between the BEGIN line and the END line.
    const auto first = block.begin() + 1;
    // For a block of one line, begin() + 1 is already the end, so last is set equal to first and
    // the entry loops do not run.
    const auto last = block.size() >= 2 ? block.end() - 1 : first;

    if (type == "RAM") {
        hwdef->ram = RamInfo{kRamUnset, kRamUnset, kRamUnset, kRamUnset};
        for (auto entry = first; entry < last; ++entry) {
            if (!ParseRamEntry(*entry, &hwdef->ram, error))
                return false;
        }
    } else if (type == "PARTITIONS") {
        // Starting from a fresh table also drops the MTD id of an earlier PARTITIONS block, so a
        // later block has to give its own.
        hwdef->table = PartitionTable{};
        hwdef->table.begin_line = block.front().number;
        for (auto entry = first; entry < last; ++entry) {
            if (!ParsePartitionEntry(*entry, &hwdef->table, error))
                return false;
        }
        PrintPartitionSummary(hwdef->table);
    } else if (type == "MACHINE_INFO") {
        // There is no reset here, unlike the two types above, which is what lets several
        // MACHINE_INFO blocks add up.
        for (auto entry = first; entry < last; ++entry) {
            if (!ParseMachineEntry(*entry, &hwdef->machine, error))
                return false;
        }
        std::printf("machine: manufacturer=%s, model=%s\n", hwdef->machine.manufacturer.c_str(),
            hwdef->machine.machine_model.c_str());
    } else {
        std::printf("Unknown TAG: %s\n", type.c_str());
    }
    return true;
}
