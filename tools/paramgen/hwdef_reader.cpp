/*
 * Splits the input into blocks and passes each to ParseBlock as soon as its END line arrives. The
 * vector of collected lines doubles as the state: empty means outside a block. Reading ends at the
 * end of the file or at the first failure, and after a failure *hwdef may hold values from earlier
 * blocks.
 */
#include "hwdef_reader.h"

#include <string>
#include <vector>

#include "block_parser.h"
#include "line_reader.h"
#include "text_format.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

ReadResult Refuse(InputError* error, int line, std::string what)
{
    error->line = line;
    error->what = std::move(what);
    return ReadResult::kRefused;
}

} // namespace

ReadResult ReadHwDef(std::FILE* file, HwDef* hwdef, InputError* error)
{
    LineReader reader{file, 0};
    std::vector<BlockLine> block; // empty while outside a block
    std::string line;
    for (;;) {
        const LineResult result = ReadLine(reader, &line);
        switch (result) {
        case LineResult::kLine:
            break;
        case LineResult::kEnd:
            // Reports the BEGIN line, since the end of the file would not show which block was
            // left open.
            if (!block.empty())
                return Refuse(error, block.front().number, "block has no END line");
            return ReadResult::kOk;
        case LineResult::kReadError:
            return ReadResult::kReadError;
        case LineResult::kTooLong:
            return Refuse(error, reader.line_number,
                Format("line is longer than %zu characters", kMaxLineLength));
        case LineResult::kNulByte:
            return Refuse(error, reader.line_number, "line holds a NUL byte");
        }

        // Skipped before the block tests, so comments do not count towards kMaxBlockLines.
        if (StartsWith(line, "#"))
            continue;
        if (block.empty()) {
            if (StartsWith(line, "BEGIN"))
                block.push_back({reader.line_number, line});
            continue;
        }
        // Tested before the line is added: an END line may be the fiftieth line but not the
        // fifty-first.
        if (block.size() >= kMaxBlockLines) {
            return Refuse(error, reader.line_number,
                Format("block opened on line %d has more than %zu lines", block.front().number,
                    kMaxBlockLines));
        }
        block.push_back({reader.line_number, line});
        if (StartsWith(line, "END")) {
            if (!ParseBlock(block, hwdef, error))
                return ReadResult::kRefused;
            block.clear();
        }
    }
}
