// Card lock operations through SDM_IOCtrl on an identified eMMC: the password life cycle, the
// refusals that come before anything is sent, forced erase, and a card that was locked when it
// was powered up.
#include <gtest/gtest.h>

#include <cstring>

#include "emmc/emmc.h"
#include "emmc_board.h"

namespace emmctest {
namespace {

using cx::hw::CardArea;

// The control call takes its arguments as an array of integers, so strings travel as addresses. A
// null pointer stays null and can be used to test the refusals.
uintptr_t Word(const char* s) { return reinterpret_cast<uintptr_t>(s); }

u32 SetPassword(const char* oldPw, const char* newPw, u32 lockNow)
{
    // The order is controller, old password, new password, lock flag. A null old password is right
    // only while the card has none.
    uintptr_t param[4] = {2, Word(oldPw), Word(newPw), lockNow};
    return SDM_IOCtrl(SDM_IOCTRL_SET_PASSWORD, param);
}

// Lock, unlock and clear share the same two arguments and differ only in the control code.
u32 WithPassword(u32 code, const char* pw)
{
    uintptr_t param[2] = {2, Word(pw)};
    return SDM_IOCtrl(code, param);
}

u32 ForceErase()
{
    uintptr_t param[1] = {2};
    return SDM_IOCtrl(SDM_IOCTRL_FORCE_ERASE, param);
}

class EmmcLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.sys().image().write(CardArea::user, 0, SectorPattern(0, 8)));
        board.Start();
    }
    // Whether sector 1 reads back as written.
    bool Readable()
    {
        ArenaBuffer buf(512);
        // Both the result and the contents count, so a read that succeeds with wrong data is
        // reported as not readable.
        return SDM_Read(2, 1, 1, buf.data()) == SDM_OK && buf.bytes() == SectorPattern(1, 1);
    }

    EmmcBoard board{cx::hw::emmc_identity(0x40000)};
};

TEST_F(EmmcLockTest, PasswordLifeCycle)
{
    EXPECT_EQ(WithPassword(SDM_IOCTRL_LOCK, "secret"), SDM_ERR_FAIL); // no password known yet
    EXPECT_EQ(SetPassword(nullptr, "secret", 0), 0u);
    // The record's flag says that the card has a password, not that it is locked at the moment.
    // That is why it is 1 here while the card itself is still open.
    EXPECT_EQ(board.record().locked, 1);
    EXPECT_FALSE(board.card().locked());

    EXPECT_EQ(WithPassword(SDM_IOCTRL_LOCK, "secret"), 0u);
    EXPECT_TRUE(board.card().locked());
    ArenaBuffer buf(512);
    EXPECT_EQ(SDM_Read(2, 1, 1, buf.data()), SDM_ERR_LOCKED);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_LOCK, "secret"), SDM_OK); // already locked: nothing sent

    EXPECT_EQ(WithPassword(SDM_IOCTRL_UNLOCK, "wrong"), SDM_ERR_FAIL);
    EXPECT_TRUE(board.card().locked());
    // A change with the wrong old password must leave the stored one in place; the unlock with
    // "secret" a few lines below proves that it did.
    EXPECT_EQ(SetPassword("wrong", "other", 0), SDM_ERR_FAIL); // refused: no new password
    EXPECT_EQ(WithPassword(SDM_IOCTRL_CLEAR_PASSWORD, "wrong"), SDM_ERR_FAIL);
    EXPECT_EQ(board.record().locked, 1);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_UNLOCK, "secret"), 0u);
    EXPECT_FALSE(board.card().locked());
    EXPECT_TRUE(Readable()); // the block length is back at 512

    EXPECT_EQ(SetPassword("secret", "other", 0), 0u);
    // Locking and unlocking with "other" shows that the change replaced the password.
    EXPECT_EQ(WithPassword(SDM_IOCTRL_LOCK, "other"), 0u);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_UNLOCK, "other"), 0u);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_CLEAR_PASSWORD, "other"), 0u);
    EXPECT_EQ(board.record().locked, 0);
    // The password must be gone from the card's own lasting state as well, not just from the
    // driver's record.
    EXPECT_EQ(board.sys().image().persistent().password_len, 0);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_CLEAR_PASSWORD, "other"), SDM_OK); // nothing to clear
    EXPECT_TRUE(Readable());
}

TEST_F(EmmcLockTest, SetAndLockAtOnce)
{
    // With the lock flag set, one call both stores the password and locks the card, so no separate
    // lock request is needed.
    EXPECT_EQ(SetPassword(nullptr, "pw", 1), 0u);
    EXPECT_TRUE(board.card().locked());
    EXPECT_EQ(WithPassword(SDM_IOCTRL_UNLOCK, "pw"), 0u);
    EXPECT_TRUE(Readable());
}

TEST_F(EmmcLockTest, BadArgumentsAreRefusedBeforeAnythingIsSent)
{
    const char* tooLong = "0123456789abcdefg"; // 17 bytes
    ASSERT_EQ(SetPassword(nullptr, "known", 0), 0u);
    // These are the commands counted for a lock operation: CMD42 itself, CMD16 for its block
    // length and CMD13 for the status. An unchanged sum after the calls below shows that each
    // refusal came before any of them was sent.
    uint64_t sent = board.Sent(42) + board.Sent(16) + board.Sent(13);
    EXPECT_EQ(SetPassword(nullptr, nullptr, 0), SDM_ERR_PARAM);
    EXPECT_EQ(SetPassword("known", nullptr, 0), SDM_ERR_PARAM);
    EXPECT_EQ(SetPassword("known", tooLong, 0), SDM_ERR_PARAM);
    EXPECT_EQ(SetPassword(tooLong, "new", 0), SDM_ERR_PARAM);
    EXPECT_EQ(SetPassword(nullptr, "new", 0), SDM_ERR_PARAM); // a password is set: old needed
    EXPECT_EQ(WithPassword(SDM_IOCTRL_LOCK, tooLong), SDM_ERR_PARAM);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_UNLOCK, nullptr), SDM_ERR_PARAM);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_CLEAR_PASSWORD, tooLong), SDM_ERR_PARAM);
    EXPECT_EQ(board.Sent(42) + board.Sent(16) + board.Sent(13), sent);
    // This is the upper limit from the accepted side: 16 bytes pass where 17 were refused. It also
    // shows that the refused calls left "known" as the valid old password.
    EXPECT_EQ(SetPassword("known", "0123456789abcdef", 0), 0u); // 16 bytes are fine
}

TEST_F(EmmcLockTest, ForcedEraseUnlocksAndErases)
{
    EXPECT_EQ(ForceErase(), SDM_OK); // no password known: nothing sent
    EXPECT_TRUE(Readable());
    ASSERT_EQ(SetPassword(nullptr, "pw", 1), 0u);
    // Forced erase needs no password. It removes the lock and the password, and the price is the
    // user data.
    EXPECT_EQ(ForceErase(), 0u);
    EXPECT_FALSE(board.card().locked());
    EXPECT_EQ(board.record().locked, 0);
    // The buffer starts as 0x5A, so the zeros expected below must have come from the erased card.
    ArenaBuffer buf(512, 0x5A);
    EXPECT_EQ(SDM_Read(2, 1, 1, buf.data()), SDM_OK);
    EXPECT_EQ(buf.bytes(), std::vector<uint8_t>(512, 0));
}

TEST(EmmcLockClassTest, CardWithoutTheLockClassIsUnsupported)
{
    cx::hw::CardIdentity id = cx::hw::emmc_identity(0x40000);
    // The usual class mask of this card is 0x0F5; clearing bit 7 gives 0x075 and leaves the other
    // classes as they were.
    cx::hw::set_register_bits(id.csd, 95, 84, 0x075); // no class 7
    cx::hw::seal_register(id.csd);
    EmmcBoard board(id);
    board.Start();
    board.record().locked = 1; // as if a password were known: the class check decides
    EXPECT_EQ(SetPassword("a", "b", 0), SDM_ERR_UNSUPPORTED);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_CLEAR_PASSWORD, "a"), SDM_ERR_UNSUPPORTED);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_LOCK, "a"), SDM_ERR_UNSUPPORTED);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_UNLOCK, "a"), SDM_ERR_UNSUPPORTED);
    EXPECT_EQ(ForceErase(), SDM_ERR_UNSUPPORTED);
    // The class check must come first, so not a single lock command has reached the card.
    EXPECT_EQ(board.Sent(42), 0u);
}

TEST(EmmcLockedCardTest, CardLockedAtPowerUpIsIdentifiedUntunedAndUnlocks)
{
    EmmcBoard board(cx::hw::emmc_identity(0x40000));
    ASSERT_TRUE(board.sys().image().write(CardArea::user, 0, SectorPattern(0, 4)));
    cx::hw::CardPersistentState& p = board.sys().image().persistent();
    // The password is placed directly in the card's lasting state, with its length and without a
    // terminating zero, as if it had been set in an earlier session.
    p.password_len = 4;
    memcpy(p.password, "door", 4);
    board.sys().remove_card();
    // The card takes up its lock state when it is powered up, so it is removed and inserted again
    // to make the new password take effect.
    board.sys().insert_card();
    ASSERT_TRUE(board.card().locked());
    board.Start();
    EXPECT_EQ(board.record().locked, 1);
    EXPECT_EQ(board.record().mode, 0u); // speed and width tuning skipped
    // 18000 kHz is the limit that applies without high speed, as for the untuned card in the
    // identification tests.
    EXPECT_EQ(board.record().freqKHz, 18000u);
    ArenaBuffer buf(512);
    EXPECT_EQ(SDM_Read(2, 1, 1, buf.data()), SDM_ERR_LOCKED);
    EXPECT_EQ(WithPassword(SDM_IOCTRL_UNLOCK, "door"), 0u);
    // The unlocked card is read without a new identification, so the untuned bus must carry data
    // correctly too.
    EXPECT_EQ(SDM_Read(2, 1, 1, buf.data()), SDM_OK);
    EXPECT_EQ(buf.bytes(), SectorPattern(1, 1));
}

} // namespace
} // namespace emmctest
