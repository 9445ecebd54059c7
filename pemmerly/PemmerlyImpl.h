#pragma once
#include <atomic>
#include <cstdint>

#include "pemmerly/Pemmerly.h"

// The installer object: the interface and the decorator that does the work for the operating
// system named by init (none before). Every object counts its own references.
class PemmerlyImpl : public IPemmerly {
public:
    PemmerlyImpl();
    ~PemmerlyImpl() override;

    PemmerlyResult QueryInterface(const PemmerlyGuid& iid, void** out) override;
    std::int32_t AddRef() override;
    std::int32_t Release() override;
    int init(int osCode) override;
    int installAdapter(const char* driverPath, const char* infPath, const char* hardwareId,
                       const char* unused) override;
    int removeAdapter(const char* hardwareId) override;
    int isAdapterInstalled(const char* hardwareId) override;
    int getAdapterVersion(const char* filePath, std::uint16_t* major, std::uint16_t* minor, std::uint16_t* build,
                          std::uint16_t* revision) override;
    int installProtocol(const char* unused, const char* infPath, const char* protocolId) override;
    int isProtocolInstalled(const char* protocolId) override;

protected:
    std::atomic<std::int32_t> fRefCount{0};
    PemmerlyImpl* fDecorator = nullptr;
};

// The decorator for an operating-system code: 0, 1 and 5 Windows 9x, 4 and 6 Windows 2000,
// every other the null decorator.
PemmerlyImpl* makeDecorator(int osCode);
