// The imgcrypt program as a user runs it, and its program flow under injected I/O failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "des_variant.h"
#include "image_head.h"
#include "key_setting.h"
#include "tool_process.h"

namespace {

using tooltest::Bytes;
using tooltest::ReadFile;
using tooltest::RunOptions;
using tooltest::ScratchDir;

// Checks imgcrypt at two levels. RunImgcrypt launches the built program on a scratch image, and
// the tests compare its output, exit status and the file's bytes. EncipherWithFakeIo instead calls
// EncipherImageHead in this process with FakeRead and FakeWrite, which can stop partway through
// the head. Both fakes work on the shared gFake, which must be set before a run and can be
// inspected after it. Expected contents come from MakeImage's returned bytes passed through
// Enciphered.
const std::string kProgram = IMGCRYPT_PROGRAM;

// Runs the built imgcrypt; IMGCRYPT_KEY is unset unless the options set it, so the developer's
// own environment never changes a test.
tooltest::RunResult RunImgcrypt(
    const std::vector<std::string>& args, tooltest::RunOptions options = {})
{
    // try_emplace adds the "unset" entry just when the test gave none, so a key set by the caller
    // survives. Plain assignment would wipe it out.
    options.environment.try_emplace("IMGCRYPT_KEY", std::nullopt);
    return tooltest::RunProgram(kProgram, args, options);
}
// 0x20000 bytes are 16384 whole 8-byte cipher blocks, so enciphering the head leaves no remainder.
constexpr std::size_t kHead = 0x20000;
// The table case OneByteTooSmall uses this size minus one and expects a refusal, so this is the
// exact lower limit.
constexpr std::size_t kSmallestImage = 0x100000;

// Exit statuses as the shell sees them.
constexpr int32_t Status(int32_t code) { return code & 0xFF; }

// The same size and seed give the same bytes again, so a failing test can be repeated. The
// returned copy is what later comparisons use, since the tool changes the file itself.
Bytes MakeImage(const std::string& path, std::size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    const Bytes content = tooltest::RandomBytes(rng, size);
    tooltest::WriteFile(path, content);
    return content;
}

// What the tool should leave: the head enciphered under `key`, the rest as it was.
Bytes Enciphered(Bytes image, const ImageKey& key)
{
    // Works in place on the by-value copy, so the caller's image stays as the original. The image
    // must hold at least kHead bytes.
    DES_encrypt(image.data(), image.data(), kHead, key.low, key.high);
    return image;
}

TEST(ImgcryptTool, EnciphersTheHeadOfTheSmallestImageUnderTheDefaultKey)
{
    ScratchDir dir;
    const std::string path = dir.File("system.img");
    const Bytes image = MakeImage(path, kSmallestImage, 1);

    const auto run = RunImgcrypt({path});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitStatus, 0);
    const Bytes after = ReadFile(path);
    EXPECT_EQ(after, Enciphered(image, kDefaultImageKey));
    // Compares the tail with the original bytes directly, independently of what Enciphered does.
    EXPECT_TRUE(std::equal(after.begin() + kHead, after.end(), image.begin() + kHead));
}

TEST(ImgcryptTool, WithoutArgumentEnciphersSystemImgInTheCurrentDirectory)
{
    ScratchDir dir;
    // The extra 5 bytes make the size no multiple of 8. The image must still be accepted, because
    // just the fixed-size head goes through the cipher.
    const Bytes image = MakeImage(dir.File("system.img"), kSmallestImage + 5, 2);
    RunOptions options;
    options.workDir = dir.path().string();

    const auto run = RunImgcrypt({}, options);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(ReadFile(dir.File("system.img")), Enciphered(image, kDefaultImageKey));
}

TEST(ImgcryptTool, TwoRunsAreUndoneByTwoDecryptions)
{
    ScratchDir dir;
    const std::string path = dir.File("system.img");
    const Bytes image = MakeImage(path, 0x180003, 3);

    // Each run enciphers whatever head it finds, with no check for an earlier run. If the second
    // run were skipped, the second decryption below would scramble the head and the last
    // comparison would fail.
    ASSERT_EQ(RunImgcrypt({path}).exitStatus, 0);
    ASSERT_EQ(RunImgcrypt({path}).exitStatus, 0);
    Bytes after = ReadFile(path);
    EXPECT_NE(after, image);
    for (uint32_t i = 0; i < 2; ++i) {
        DES_decrypt(after.data(), after.data(), kHead, kDefaultImageKey.low, kDefaultImageKey.high);
    }
    EXPECT_EQ(after, image);
}

TEST(ImgcryptTool, KeySettingChoosesTheKey)
{
    // The first number is the low key word, the second the high one. The second row also covers an
    // upper-case 0X prefix, lower-case digits and a zero word.
    const struct {
        const char* setting;
        ImageKey key;
    } cases[] = {
        {"0x01234567:0x89ABCDEF", {0x01234567u, 0x89ABCDEFu}},
        {"0Xdeadbeef:0x00000000", {0xDEADBEEFu, 0x00000000u}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const std::string path = dir.File("system.img");
        const Bytes image = MakeImage(path, kSmallestImage, 4);
        RunOptions options;
        options.environment["IMGCRYPT_KEY"] = c.setting;

        const auto run = RunImgcrypt({path}, options);
        EXPECT_EQ(run.out, "") << c.setting;
        EXPECT_EQ(run.exitStatus, 0) << c.setting;
        EXPECT_EQ(ReadFile(path), Enciphered(image, c.key)) << c.setting;
    }
}

// A malformed setting is refused before the file is opened, and is not echoed.
TEST(ImgcryptTool, MalformedKeySettingIsRefusedBeforeTheFileIsTouched)
{
    // Several entries have the right total length but the wrong shape: "0x012345678:0x9ABCDEF" has
    // 21 characters like a valid setting, but splits them into 9 and 7 digits. "0x-1234567" puts a
    // sign where a digit belongs, which a lenient number parser would accept.
    const char* settings[] = {
        "",
        "0x01234567",
        "0x01234567:",
        "01234567:89ABCDEF",
        "0x0123456:0x89ABCDEF",
        "0x012345678:0x9ABCDEF",
        "0x0123456G:0x89ABCDEF",
        "0x01234567-0x89ABCDEF",
        "0x01234567:0x89ABCDEF ",
        " 0x01234567:0x89ABCDEF",
        "0x01234567:0x89ABCDEF:0x0",
        "0x-1234567:0x89ABCDEF",
    };
    ScratchDir dir;
    const std::string path = dir.File("system.img");
    const Bytes image = MakeImage(path, kSmallestImage, 5);
    const std::string missing = dir.File("missing.img");
    for (const char* setting : settings) {
        RunOptions options;
        options.environment["IMGCRYPT_KEY"] = setting;
        // The missing target shows the order of the checks: if the file were opened first, the
        // output would be "Can not open file" instead of the key message.
        for (const std::string& target : {path, missing}) {
            const auto run = RunImgcrypt({target}, options);
            EXPECT_EQ(run.out, "Invalid IMGCRYPT_KEY setting: expected 0xHHHHHHHH:0xHHHHHHHH\n")
                << '"' << setting << '"';
            EXPECT_EQ(run.exitStatus, Status(kImgcryptBadKeySetting)) << '"' << setting << '"';
        }
        EXPECT_EQ(ReadFile(path), image) << '"' << setting << '"';
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

// Each failure of the program as a user meets it: the message, the exit status, and the file
// as it was (or still absent).
struct ProgramFailure {
    const char* name;
    std::function<std::vector<std::string>(ScratchDir&)> setUp; // returns the arguments
    RunOptions options;
    // Built from the path at run time, because the scratch directory is not known when the table
    // is made.
    std::string (*message)(const std::string& path);
    // The code as the program defines it. The test passes it through Status, which keeps the low 8
    // bits, so -1 would be seen as 255.
    int32_t exitCode;
};

// googletest calls this to show the parameter in its messages.
void PrintTo(const ProgramFailure& c, std::ostream* os) { *os << c.name; }

class ImgcryptProgramFailure : public testing::TestWithParam<ProgramFailure> { };

TEST_P(ImgcryptProgramFailure, ReportsAndLeavesTheFileAsItWas)
{
    const ProgramFailure& c = GetParam();
    ScratchDir dir;
    const std::vector<std::string> args = c.setUp(dir);
    // Every setUp must return at least one argument, with the file to check first.
    const std::string path = args.front();
    const bool isFile = std::filesystem::is_regular_file(path);
    const Bytes before = isFile ? ReadFile(path) : Bytes{};

    const auto run = RunImgcrypt(args, c.options);
    EXPECT_EQ(run.out, c.message(path));
    EXPECT_EQ(run.exitStatus, Status(c.exitCode));
    // For a missing path this also proves that the run did not create the file.
    EXPECT_EQ(std::filesystem::is_regular_file(path), isFile);
    if (isFile) {
        EXPECT_EQ(ReadFile(path), before);
    }
}

std::vector<std::string> ImageOfSize(ScratchDir& dir, std::size_t size)
{
    const std::string path = dir.File("system.img");
    MakeImage(path, size, static_cast<uint32_t>(size));
    return {path};
}

RunOptions FileSizeLimit(rlim_t limit)
{
    RunOptions options;
    options.fileSizeLimit = limit;
    return options;
}

INSTANTIATE_TEST_SUITE_P(Table, ImgcryptProgramFailure,
    testing::Values(ProgramFailure{"MoreThanOneArgument",
                        [](ScratchDir& dir) {
                            // Both arguments name the same valid image, so their number is the one
                            // thing wrong.
                            const std::string path = ImageOfSize(dir, kSmallestImage).front();
                            return std::vector<std::string>{path, path};
                        },
                        {}, [](const std::string&) { return std::string("error arg!\n"); },
                        kImgcryptBadArguments},
        ProgramFailure{"Missing",
            [](ScratchDir& dir) { return std::vector<std::string>{dir.File("system.img")}; }, {},
            [](const std::string& p) { return "Can not open file: " + p + "\n"; },
            kImgcryptCannotOpen},
        ProgramFailure{"Directory",
            [](ScratchDir& dir) {
                std::filesystem::create_directory(dir.File("folder"));
                return std::vector<std::string>{dir.File("folder")};
            },
            {}, [](const std::string& p) { return "Can not open file: " + p + "\n"; },
            kImgcryptCannotOpen},
        ProgramFailure{"OneByteTooSmall",
            [](ScratchDir& dir) { return ImageOfSize(dir, kSmallestImage - 1); }, {},
            [](const std::string& p) { return "Invalid file: " + p + "\n"; }, kImgcryptInvalidFile},
        ProgramFailure{"Empty", [](ScratchDir& dir) { return ImageOfSize(dir, 0); }, {},
            [](const std::string& p) { return "Invalid file: " + p + "\n"; }, kImgcryptInvalidFile},
        // Writes may not reach past 0x10000: the head is cut short, then put back.
        ProgramFailure{"HeadWriteCutShort",
            [](ScratchDir& dir) { return ImageOfSize(dir, kSmallestImage); },
            FileSizeLimit(0x10000),
            [](const std::string& p) {
                // The limit is half of the 0x20000-byte head. The bytes already overwritten lie
                // below it, so their original content can still be written back.
                return "file write error!\nCan not write the head of " + p
                    + "; the file is unchanged\n";
            },
            kImgcryptWriteError}),
    [](const testing::TestParamInfo<ProgramFailure>& info) {
        return std::string(info.param.name);
    });

// Injected reads and writes: each delivers `budget` bytes in total, then fails (read: end of
// file or EIO; write: ENOSPC). A write that recovers succeeds again after its first failure.
struct FakeIo {
    // SIZE_MAX stands for a budget that never runs out, so a default FakeIo passes requests
    // straight through to the file.
    std::size_t readBudget = SIZE_MAX;
    bool readFailsWithError = false;
    std::size_t writeBudget = SIZE_MAX;
    bool writeRecovers = false;
    // Set by FakeWrite at its first refusal, not by the test cases. Together with writeRecovers it
    // lets later writes through.
    bool writeFailed = false;
    off_t furthestRead = 0;
    off_t furthestWrite = 0;
};

// Global because the parameters of FakeRead and FakeWrite have no place for state.
FakeIo gFake;

ssize_t FakeRead(int fd, void* buffer, size_t count, off_t offset)
{
    // Records the end of the range asked for, before the budget is applied, so even a refused or
    // shortened request counts.
    gFake.furthestRead = std::max(gFake.furthestRead, offset + static_cast<off_t>(count));
    if (gFake.readBudget == 0) {
        errno = EIO;
        return gFake.readFailsWithError ? -1 : 0;
    }
    // A request larger than the budget is first cut short, and the failure comes on the next call.
    // With a budget of 0x1FFFF, a request for 0x20000 bytes gets 0x1FFFF, then the following one
    // gets 0 or -1.
    const size_t n = std::min(count, gFake.readBudget);
    gFake.readBudget -= n;
    return pread(fd, buffer, n, offset);
}

ssize_t FakeWrite(int fd, const void* buffer, size_t count, off_t offset)
{
    gFake.furthestWrite = std::max(gFake.furthestWrite, offset + static_cast<off_t>(count));
    // Recovered writes must bypass the budget, which is still 0 at this point. Otherwise the
    // attempt to put the head back would fail too.
    if (gFake.writeFailed && gFake.writeRecovers) {
        return pwrite(fd, buffer, count, offset);
    }
    if (gFake.writeBudget == 0) {
        gFake.writeFailed = true;
        errno = ENOSPC;
        return -1;
    }
    const size_t n = std::min(count, gFake.writeBudget);
    gFake.writeBudget -= n;
    return pwrite(fd, buffer, n, offset);
}

const ImageIo kFakeIo{FakeRead, FakeWrite};

// Runs the program flow on `path` with the fake I/O; returns the exit code and the output.
std::pair<int32_t, std::string> EncipherWithFakeIo(const std::string& path, const FakeIo& fake)
{
    // Replaces everything left from an earlier run: budgets, the failure flag and the furthest
    // offsets.
    gFake = fake;
    testing::internal::CaptureStdout();
    const int32_t code = EncipherImageHead(path.c_str(), kDefaultImageKey, kFakeIo);
    return {code, testing::internal::GetCapturedStdout()};
}

TEST(ImgcryptHead, ReadsAndWritesOnlyTheHead)
{
    ScratchDir dir;
    const std::string path = dir.File("system.img");
    const Bytes image = MakeImage(path, 0x300000, 6);

    const auto [code, out] = EncipherWithFakeIo(path, FakeIo{});
    EXPECT_EQ(code, kImgcryptOk);
    EXPECT_EQ(out, "");
    // Equality works both ways: the whole head was asked for, and nothing in the remaining
    // 0x2E0000 bytes was.
    EXPECT_EQ(gFake.furthestRead, static_cast<off_t>(kHead));
    EXPECT_EQ(gFake.furthestWrite, static_cast<off_t>(kHead));
    EXPECT_EQ(ReadFile(path), Enciphered(image, kDefaultImageKey));
}

struct IoFailure {
    const char* name;
    FakeIo fake;
    const char* message; // the whole output; %s, if present, stands for the path
    int32_t exitCode;
    bool fileUnchanged;
};

void PrintTo(const IoFailure& c, std::ostream* os) { *os << c.name; }

class ImgcryptIoFailure : public testing::TestWithParam<IoFailure> { };

TEST_P(ImgcryptIoFailure, ReportsWhatHappenedToTheHead)
{
    const IoFailure& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.File("system.img");
    const Bytes image = MakeImage(path, kSmallestImage, 7);

    const auto [code, out] = EncipherWithFakeIo(path, c.fake);
    std::string expected = c.message;
    // Messages without %s, such as the read errors, are compared as they stand.
    if (const std::size_t at = expected.find("%s"); at != std::string::npos) {
        expected.replace(at, 2, path);
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(code, c.exitCode);
    const Bytes after = ReadFile(path);
    if (c.fileUnchanged) {
        EXPECT_EQ(after, image);
    } else {
        // What was written before the failure is enciphered; the rest is as it was.
        const Bytes full = Enciphered(image, kDefaultImageKey);
        // Must match the budget of HeadWriteFailsForGood, the one case with fileUnchanged false.
        // 0x8000 is a multiple of 8, so the cut falls between cipher blocks.
        const std::size_t written = 0x8000;
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + written, full.begin()));
        EXPECT_TRUE(std::equal(after.begin() + written, after.end(), image.begin() + written));
    }
}

FakeIo ReadEndsAfter(std::size_t bytes, bool withError)
{
    FakeIo fake;
    fake.readBudget = bytes;
    fake.readFailsWithError = withError;
    return fake;
}

FakeIo WriteFailsAfter(std::size_t bytes, bool recovers)
{
    FakeIo fake;
    fake.writeBudget = bytes;
    fake.writeRecovers = recovers;
    return fake;
}

// The read cases cover an end of file one byte before the head is complete and an error after
// 0x1000 bytes; both must leave the file alone. The write cases share a budget of 0x8000 and
// differ in whether writing works again, which decides between a restored and a partly enciphered
// head.
INSTANTIATE_TEST_SUITE_P(Table, ImgcryptIoFailure,
    testing::Values(IoFailure{"HeadReadCutShort", ReadEndsAfter(kHead - 1, false),
                        "file read error!\n", kImgcryptReadError, true},
        IoFailure{"HeadReadFails", ReadEndsAfter(0x1000, true), "file read error!\n",
            kImgcryptReadError, true},
        IoFailure{"HeadWriteFailsThenHeadPutBack", WriteFailsAfter(0x8000, true),
            "file write error!\nCan not write the head of %s; the file is unchanged\n",
            kImgcryptWriteError, true},
        IoFailure{"HeadWriteFailsForGood", WriteFailsAfter(0x8000, false),
            "file write error!\nCan not write the head of %s; it is left partly "
            "enciphered\n",
            kImgcryptWriteError, false}),
    [](const testing::TestParamInfo<IoFailure>& info) { return std::string(info.param.name); });

} // namespace
