// The register map of the NAND controller model: offsets in its 0x4000-byte window and the bit
// fields of its registers, per generation. The model's own names (the driver side keeps its own
// map); nand_controller.h describes what each register does.
#pragma once

#include <cstdint>

namespace cx::hw::nandc {

// ---- register offsets ----
inline constexpr uint32_t kCtrl = 0x000;    // NANDC_CTRL: chip selects, ready flag, bus width
inline constexpr uint32_t kTiming = 0x004;  // NANDC_TIMING: kept as written
inline constexpr uint32_t kXfer = 0x008;    // NANDC_XFER: transfer start, fields, complete flag
inline constexpr uint32_t kEccCtrl = 0x00C; // NANDC_ECC_CTRL: BCH mode and transfer fields
inline constexpr uint32_t kEccStatusGen2 = 0x0D0, kEccStatusGen3 = 0x010, kEccStatusGen4 = 0x020;
inline constexpr uint32_t kPlainGen4 = 0x010; // generation 4 and up: a plain register
inline constexpr uint32_t kVersion = 0x160;   // NANDC_VERSION, generation 4 and up

// Chip windows: CHIP_DATA, CHIP_ADDR and CHIP_CMD of chip n.
inline constexpr uint32_t kWindowsGen2 = 0x200, kWindowStrideGen2 = 0x200, kWindowCountGen2 = 4;
inline constexpr uint32_t kWindowsGen3 = 0x800, kWindowStrideGen3 = 0x100, kWindowCountGen3 = 8;
inline constexpr uint32_t kChipData = 0x0, kChipAddr = 0x4, kChipCmd = 0x8;

// Buffer memory: four 512-byte data slots and the spare areas.
inline constexpr uint32_t kSlotsGen2 = 0xA00, kSlotsGen3 = 0x1000, kSlotSize = 0x200;
inline constexpr uint32_t kSpareGen2 = 0x1200, kSpareSizeGen2 = 64, kSpareSlotGen2 = 16;
inline constexpr uint32_t kSpareGen3 = 0x200, kSpareSizeGen3 = 96, kSpareChunkGen3 = 48;

// ---- NANDC_CTRL ----
inline constexpr uint32_t kCtrlChipsGen2 = 0x0F, kCtrlChipsGen3 = 0xFF; // one bit per chip
inline constexpr uint32_t kCtrlReadyGen2 = 1u << 5, kCtrlReadyGen3 = 1u << 9;
inline constexpr uint32_t kCtrlReadOnlyGen2 = (1u << 5) | (1u << 6) | (1u << 7);
inline constexpr uint32_t kCtrlBus16 = 1u << 12;
inline constexpr uint32_t kCtrlVersionProbe = 1u << 13; // writable only where NANDC_VERSION exists

// ---- NANDC_XFER ----
inline constexpr uint32_t kXferToFlash = 1u << 1;
inline constexpr uint32_t kXferStart = 1u << 2;
inline constexpr unsigned kXferSlotShiftGen2 = 3, kXferSectorsShiftGen2 = 5; // bits 4:3, 7:5
inline constexpr uint32_t kXferSlotMaskGen2 = 3, kXferSectorsMaskGen2 = 7;
inline constexpr uint32_t kXferSlotPairGen3 = 1u << 4;
inline constexpr unsigned kXferUnitsShiftGen3 = 5; // bits 6:5: chunks (sectors in sector mode)
inline constexpr uint32_t kXferUnitsMaskGen3 = 3;
inline constexpr uint32_t kXferRawGen3 = 1u << 11;     // no ECC
inline constexpr unsigned kXferRawSpareShiftGen3 = 12; // bits 17:12: spare bytes per raw chunk
inline constexpr uint32_t kXferRawSpareMaskGen3 = 0x3F;
inline constexpr uint32_t kXferCompleteGen2 = 1u << 12, kXferCompleteGen3 = 1u << 20;

// ---- NANDC_ECC_CTRL ----
inline constexpr uint32_t kEccLevel14Gen2 = 1u << 13; // else level 8
inline constexpr unsigned kEccChipShiftGen2 = 10;     // bits 11:10
inline constexpr uint32_t kEccChipMaskGen2 = 3;
inline constexpr uint32_t kEccLevelLowGen3 = 1u << 4, kEccLevelHighGen3 = 1u << 17;
inline constexpr unsigned kEccChipShiftGen3 = 5; // bits 7:5
inline constexpr uint32_t kEccChipMaskGen3 = 7;
inline constexpr uint32_t kEccSectorModeGen4 = 1u << 16; // 512-byte-page sectors

// ---- ECC status ----
inline constexpr uint32_t kStatusErrors = 1u << 0;
inline constexpr uint32_t kStatusUncorrectable = 1u << 2;
inline constexpr unsigned kStatusCorrectedShift = 3; // bits 6:3 (generation 2) or 7:3
inline constexpr uint32_t kStatusCorrectedMaxGen2 = 15, kStatusCorrectedMaxGen3 = 31;
inline constexpr unsigned kStatusFieldBitsGen2 = 7; // the codeword before in bits 13:7
inline constexpr uint32_t kStatusFieldMaskGen2 = 0x7F;

// ---- NANDC_VERSION ----
inline constexpr unsigned kVersionShift = 16; // the generation in bits 19:16

} // namespace cx::hw::nandc
