// Frame composition behind Zelvo_GetCombineImage.
#pragma once

#include <cstdint>

#include "compose/rows.h"
#include "zelvo.h"

namespace zelvo::compose {

// Zelvo_GetCombineImage with an explicit set of row kernels, so that tests
// can run the same frame through each set and compare the bytes. Same
// arguments, checks and results as the exported function.
std::uint8_t GetCombineImageWith(const RowKernels& kernels, const std::uint8_t* leftY, const std::uint8_t* leftU,
                                 const std::uint8_t* leftV, const std::uint8_t* centerY, const std::uint8_t* centerU,
                                 const std::uint8_t* centerV, const std::uint8_t* rightY, const std::uint8_t* rightU,
                                 const std::uint8_t* rightV, std::uint16_t width, std::uint16_t height,
                                 const CombineParam* context) noexcept;

// Zelvo_GetCombineImageRows with an explicit set of row kernels.
std::uint8_t GetCombineImageRowsWith(const RowKernels& kernels, const std::uint8_t* leftY,
                                     const std::uint8_t* leftU, const std::uint8_t* leftV,
                                     const std::uint8_t* centerY, const std::uint8_t* centerU,
                                     const std::uint8_t* centerV, const std::uint8_t* rightY,
                                     const std::uint8_t* rightU, const std::uint8_t* rightV, std::uint16_t width,
                                     std::uint16_t height, std::uint16_t firstRow, std::uint16_t rowCount,
                                     const CombineParam* context) noexcept;

// Zelvo_ComposeImage with an explicit set of row kernels.
std::uint8_t ComposeImageWith(const RowKernels& kernels, const ZelvoImage* left, const ZelvoImage* centre,
                              const ZelvoImage* right, std::uint16_t width, std::uint16_t height, ZelvoImage* output,
                              std::uint16_t firstRow, std::uint16_t rowCount, const CombineParam* context) noexcept;

// Zelvo_ComposeRig with an explicit set of kernels.
std::uint8_t ComposeRigWith(const RowKernels& kernels, const ZelvoImage* cameras, std::uint32_t count,
                            ZelvoImage* output, std::uint16_t firstRow, std::uint16_t rowCount,
                            const CombineParam* context) noexcept;

}  // namespace zelvo::compose
