// Wear levelling: erase counts, thresholds and static moves of cold data.
#pragma once

#include "kapi.h"

void WLInit(void);
u16 GetBlkEcCount(u16 b, u32 increment);
void SetBlkEcCount(u16 b, u16 count);
void WLWriteCntRec(u16 lb, u32 age);
void WLLastLBAWriteLog(u16 lb);
u16 FindMinLbaEcCountLba(u32 unused);
void AdjNewThreshold(u16 d);
void WLRecovery(void);
void WLCheckThreshold(u32 unused);
void WLReplace(void);
void SaveWLEcInfo(void);
s32 LoadWLEcInfo(void);
