#pragma once
#include <cstdint>

// The network adapter and protocol installer: an outside installer loads pemmerly.so and calls
// CreatePemmerly for the interface IPemmerly. It first states the operating system with a code
// (init), then installs, removes and queries a network adapter by its hardware id and a
// protocol by its id, and reads the version of a driver file.
//
// The interface follows the reference counting of the Component Object Model. Its operations are
// virtual functions in the order below; the destructor comes last (this compiler's ABI gives it
// two table entries, the complete and the deleting destructor). Callers release, never delete.

struct PemmerlyGuid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

inline constexpr bool operator==(const PemmerlyGuid& a, const PemmerlyGuid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// {CCACD19D-08DE-11D5-8F0D-00C04FA03A45}
inline constexpr PemmerlyGuid IID_IPemmerly = {0xCCACD19D, 0x08DE, 0x11D5, {0x8F, 0x0D, 0x00, 0xC0, 0x4F, 0xA0, 0x3A, 0x45}};
// {00000000-0000-0000-C000-000000000046}
inline constexpr PemmerlyGuid IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

using PemmerlyResult = std::int32_t;  // an HRESULT
inline constexpr PemmerlyResult PEMMERLY_S_OK = 0;
inline constexpr PemmerlyResult PEMMERLY_E_NOINTERFACE = static_cast<PemmerlyResult>(0x80004002u);
inline constexpr PemmerlyResult PEMMERLY_E_POINTER = static_cast<PemmerlyResult>(0x80004003u);
inline constexpr PemmerlyResult PEMMERLY_E_OUTOFMEMORY = static_cast<PemmerlyResult>(0x8007000Eu);

class IPemmerly {
public:
    virtual PemmerlyResult QueryInterface(const PemmerlyGuid& iid, void** out) = 0;
    virtual std::int32_t AddRef() = 0;
    virtual std::int32_t Release() = 0;
    // Chooses the implementation for the operating-system code; answers 1.
    virtual int init(int osCode) = 0;
    // Texts are zero-terminated; paths at most 259 characters. Non-zero is success.
    virtual int installAdapter(const char* driverPath, const char* infPath, const char* hardwareId,
                               const char* unused) = 0;
    virtual int removeAdapter(const char* hardwareId) = 0;
    virtual int isAdapterInstalled(const char* hardwareId) = 0;
    virtual int getAdapterVersion(const char* filePath, std::uint16_t* major, std::uint16_t* minor,
                                  std::uint16_t* build, std::uint16_t* revision) = 0;
    virtual int installProtocol(const char* unused, const char* infPath, const char* protocolId) = 0;
    virtual int isProtocolInstalled(const char* protocolId) = 0;
    virtual ~IPemmerly() = default;
};

// Creates an installer object and hands out its interface: the result of its QueryInterface
// (on success the caller holds one reference). E_POINTER without iid or out, E_OUTOFMEMORY when
// the object cannot be made.
extern "C" PemmerlyResult CreatePemmerly(const PemmerlyGuid* iid, void** out);
using CreatePemmerlyFunction = PemmerlyResult (*)(const PemmerlyGuid* iid, void** out);
