#pragma once
// What the CAPI exchange of the tests and its libcapi20 driver module say to each other over a
// Unix SEQPACKET socket (its path in MIV_CAPI_EXCHANGE). One packet is one request or answer.
//
// A control connection (the library's "is CAPI installed" descriptor) asks for controller facts:
//   request  {u8 op, u32 controller}
//   answers  kOpProfile {u16 info, u8[64]}, kOpManufacturer {u16 info, char[64]},
//            kOpVersion {u16 info, u32[4]}, kOpSerial {u16 info, char[8]}
// An application connection opens with
//   request  {u8 kOpRegister, u32 applId, u32 maxLogicalConnection, u32 maxBDataBlocks, u32 maxBDataLen}
//   answer   {u16 info}
// and then carries CAPI messages both ways, one per packet; a DATA_B3 request or indication has
// its data right behind the message.
#include <cstdint>

namespace mivtest::capiwire {

inline constexpr const char* kSocketVariable = "MIV_CAPI_EXCHANGE";
inline constexpr std::uint8_t kOpProfile = 1;
inline constexpr std::uint8_t kOpManufacturer = 2;
inline constexpr std::uint8_t kOpVersion = 3;
inline constexpr std::uint8_t kOpSerial = 4;
inline constexpr std::uint8_t kOpRegister = 10;
inline constexpr int kAnswerTimeoutMs = 5000;

}  // namespace mivtest::capiwire
