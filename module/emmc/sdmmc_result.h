// Result codes of the eMMC/SD backend.
//
// Every operation of the controller layer, the card protocol routines and the device manager
// returns one of these 32-bit values: 0 for success, otherwise a single bit naming the failure.
// The storage API passes them up unchanged (NandReadRaw, NandWrite), so they are part of what the
// front end sees.
#pragma once

#include "kapi.h"

#define SDM_OK                0x00000u
#define SDM_ERR_FAIL          0x00001u // failed after its retries; a refused lock operation
#define SDM_ERR_PARAM         0x00004u // bad argument (card id, length, range, password length)
#define SDM_ERR_RESP          0x00008u // response error flag raised by the controller
#define SDM_ERR_RESP_CRC      0x00010u
#define SDM_ERR_RESP_TIMEOUT  0x00020u // no response
#define SDM_ERR_DATA_CRC      0x00040u
#define SDM_ERR_DATA_TIMEOUT  0x00080u // data read time-out
#define SDM_ERR_END_BIT       0x00100u // end-bit error on read data, no CRC status after a write
#define SDM_ERR_START_BIT     0x00200u // start-bit error on read data
#define SDM_ERR_BUSY          0x00400u // data line busy when it had to be free, or busy too long
#define SDM_ERR_CONTROLLER    0x01000u // a controller hand-over or completion did not come in time
#define SDM_ERR_NO_OP_COND    0x02000u // no answer to the operating-condition command
#define SDM_ERR_UNSUPPORTED   0x04000u // the card lacks the command class (lock/unlock)
#define SDM_ERR_UNKNOWN_CARD  0x08000u // an operating-condition answer the backend does not accept
#define SDM_ERR_WRITE_PROTECT 0x10000u
#define SDM_ERR_LOCKED        0x20000u
#define SDM_ERR_NOT_OPEN      0x40000u

// The three response failures that the identification routines retry.
#define SDM_ERR_ANY_RESP (SDM_ERR_RESP | SDM_ERR_RESP_CRC | SDM_ERR_RESP_TIMEOUT)
