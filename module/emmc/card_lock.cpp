// Card lock operations (CMD42): set and clear a password, lock, unlock, forced erase.
//
// The lock block is a flags byte, the password length and the password bytes; the block length
// is set to the block's size with CMD16 before CMD42 and back to 512 afterwards, whatever the
// outcome, so that the next block transfer finds the length it expects. The card record's
// `locked` flag means "a password is known to be set", which is what lock and unlock need;
// whether the card is locked at this moment is asked with CMD13 (or read from the R1 of the
// restoring CMD16).
#include <cstring>

#include "emmc/sdc.h"
#include "emmc/sdm_card.h"

#define LOCK_FLAG_SET_PWD 0x1u
#define LOCK_FLAG_CLR_PWD 0x2u
#define LOCK_FLAG_LOCK    0x4u
#define LOCK_FLAG_UNLOCK  0x0u
#define LOCK_FLAG_ERASE   0x8u
#define CCC_LOCK_CARD     (1u << 7)
#define LOCK_BLOCK_MAX    (2u + 2u * SDM_PASSWORD_MAX)

// Block length `len` with CMD16; *r1 = its R1 when answered.
static u32 _SetBlockLen(SDMCard* card, u32 len, u32* r1)
{
    u32 resp[4] = {0, 0, 0, 0};
    u32 ret = SDC_BusRequest(card->cardId, SD_CMD16, len, resp, 0, 0, nullptr);
    if (r1 != nullptr)
        *r1 = resp[0];
    return ret;
}

// The card's R1 from CMD13.
static u32 _Status(SDMCard* card, u32* r1)
{
    u32 resp[4] = {0, 0, 0, 0};
    u32 ret = SDC_BusRequest(
        card->cardId, SD_CMD13, static_cast<u32>(card->rca) << 16, resp, 0, 0, nullptr);
    *r1 = resp[0];
    return ret;
}

// Sends the lock block `block` of `len` bytes with CMD42 and restores the 512-byte block length.
// *restoreR1 = R1 of the restoring CMD16. Returns SDM_ERR_FAIL when the card reports
// LOCK_UNLOCK_FAILED, else the first failure of the three commands. The card checks the block
// only once it has arrived, after CMD42's response went out, so its verdict shows in the R1 of
// the restoring CMD16; CMD42's own R1 can carry a failure left from before. Both are looked at,
// so that a refused password is never reported as done.
static u32 _SendLockBlock(SDMCard* card, const u8* block, u32 len, u32* restoreR1)
{
    *restoreR1 = 0;
    u32 ret = _SetBlockLen(card, len, nullptr);
    if (ret != SDM_OK) {
        _SetBlockLen(card, SDM_BLOCK_BYTES, restoreR1);
        return ret;
    }
    u8 data[LOCK_BLOCK_MAX];
    memcpy(data, block, len);
    u32 resp[4] = {0, 0, 0, 0};
    ret = SDC_BusRequest(card->cardId, SD_CMD42, 0, resp, len, len, data);
    u32 restore = _SetBlockLen(card, SDM_BLOCK_BYTES, restoreR1);
    if (ret != SDM_OK)
        return ret;
    if ((resp[0] & R1_LOCK_FAILED) != 0
        || (restore == SDM_OK && (*restoreR1 & R1_LOCK_FAILED) != 0))
        return restore != SDM_OK ? restore : SDM_ERR_FAIL;
    return restore;
}

// Length of a password, or SDM_PASSWORD_MAX + 1 for a missing or too long one.
static u32 _PasswordLen(const char* password)
{
    if (password == nullptr)
        return SDM_PASSWORD_MAX + 1;
    return static_cast<u32>(strnlen(password, SDM_PASSWORD_MAX + 1));
}

// The two checks every password operation starts with: the length, then the command class.
static u32 _CheckPassword(SDMCard* card, const char* password)
{
    if (_PasswordLen(password) > SDM_PASSWORD_MAX)
        return SDM_ERR_PARAM;
    if ((card->ccc & CCC_LOCK_CARD) == 0)
        return SDM_ERR_UNSUPPORTED;
    return SDM_OK;
}

// Builds the lock block: flags, length, then the passwords given (either may be null).
static u32 _BuildBlock(u8* block, u32 flags, const char* first, const char* second)
{
    u32 n1 = first != nullptr ? _PasswordLen(first) : 0;
    u32 n2 = second != nullptr ? _PasswordLen(second) : 0;
    block[0] = static_cast<u8>(flags);
    block[1] = static_cast<u8>(n1 + n2);
    if (n1 != 0)
        memcpy(block + 2, first, n1);
    if (n2 != 0)
        memcpy(block + 2 + n1, second, n2);
    return 2 + n1 + n2;
}

u32 _SetPassword(SDMCard* card, const char* oldPassword, const char* newPassword, u32 lockNow)
{
    if (newPassword == nullptr)
        return SDM_ERR_PARAM;
    if (_PasswordLen(newPassword) > SDM_PASSWORD_MAX
        || (oldPassword != nullptr && _PasswordLen(oldPassword) > SDM_PASSWORD_MAX))
        return SDM_ERR_PARAM;
    if (card->locked == 1 && oldPassword == nullptr)
        return SDM_ERR_PARAM;
    if ((card->ccc & CCC_LOCK_CARD) == 0)
        return SDM_ERR_UNSUPPORTED;
    u8 block[LOCK_BLOCK_MAX];
    u32 flags = lockNow != 0 ? (LOCK_FLAG_SET_PWD | LOCK_FLAG_LOCK) : LOCK_FLAG_SET_PWD;
    u32 len = card->locked == 1 ? _BuildBlock(block, flags, oldPassword, newPassword)
                                : _BuildBlock(block, flags, newPassword, nullptr);
    u32 r1 = 0;
    u32 ret = _SendLockBlock(card, block, len, &r1);
    if (ret != SDM_OK)
        return ret;
    card->locked = 1;
    return lockNow != 0 && (r1 & R1_CARD_LOCKED) == 0 ? 1u : 0u;
}

u32 _ClearPassword(SDMCard* card, const char* password)
{
    u32 ret = _CheckPassword(card, password);
    if (ret != SDM_OK)
        return ret;
    if (card->locked != 1)
        return SDM_OK;
    u8 block[LOCK_BLOCK_MAX];
    u32 len = _BuildBlock(block, LOCK_FLAG_CLR_PWD, password, nullptr);
    u32 r1 = 0;
    ret = _SendLockBlock(card, block, len, &r1);
    if (ret != SDM_OK)
        return ret;
    card->locked = 0;
    return (r1 & R1_CARD_LOCKED) != 0 ? 1u : 0u;
}

u32 _ForceErase(SDMCard* card)
{
    if (card->locked == 0)
        return SDM_OK;
    if ((card->ccc & CCC_LOCK_CARD) == 0)
        return SDM_ERR_UNSUPPORTED;
    u32 r1 = 0;
    u32 ret = _Status(card, &r1);
    if (ret != SDM_OK)
        return ret;
    if ((r1 & R1_CARD_LOCKED) == 0)
        return SDM_OK;
    const u8 block[1] = {LOCK_FLAG_ERASE};
    ret = _SendLockBlock(card, block, 1, &r1);
    if (ret != SDM_OK)
        return ret;
    card->locked = 0;
    return (r1 & R1_CARD_LOCKED) != 0 ? 1u : 0u;
}

// Lock (flags 4) or unlock (flags 0) with the known password. `wantLocked`: the state the
// operation brings the card to; a card already in it gets SDM_OK with nothing sent.
static u32 _LockOrUnlock(SDMCard* card, const char* password, bool wantLocked)
{
    u32 ret = _CheckPassword(card, password);
    if (ret != SDM_OK)
        return ret;
    if (card->locked == 0)
        return SDM_ERR_FAIL;
    u32 r1 = 0;
    ret = _Status(card, &r1);
    if (ret != SDM_OK)
        return ret;
    if (((r1 & R1_CARD_LOCKED) != 0) == wantLocked)
        return SDM_OK;
    u8 block[LOCK_BLOCK_MAX];
    u32 len = _BuildBlock(block, wantLocked ? LOCK_FLAG_LOCK : LOCK_FLAG_UNLOCK, password, nullptr);
    ret = _SendLockBlock(card, block, len, &r1);
    if (ret != SDM_OK)
        return ret;
    return ((r1 & R1_CARD_LOCKED) != 0) != wantLocked ? 1u : 0u;
}

u32 _LockCard(SDMCard* card, const char* password) { return _LockOrUnlock(card, password, true); }

u32 _UnlockCard(SDMCard* card, const char* password)
{
    return _LockOrUnlock(card, password, false);
}
