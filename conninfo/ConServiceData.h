#pragma once
#include <cstdint>
#include <string>

#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURCore;
class ZURDevice;
class ZURDeviceList;
class ZURDeviceDetectionAgent;
class ZURConduitDescriptor;

// Properties of the daemon's locality manager.
inline constexpr std::uint32_t ZURProperty_LocationCount = 0x89008000;
inline constexpr std::uint32_t ZURProperty_LocationName = 0x29008100;
inline constexpr std::uint32_t ZURProperty_LocationTries = 0x89008101;
inline constexpr std::uint32_t ZURProperty_ConnectionCount = 0x89008102;
inline constexpr std::uint32_t ZURProperty_LocationLastUse = 0x89008105;
inline constexpr std::uint32_t ZURProperty_HasLastConnections = 0x89008107;
inline constexpr std::uint32_t ZURProperty_LastConnections = 0x2900811B;
inline constexpr std::uint32_t ZURProperty_ConnectionName = 0x29008180;
inline constexpr std::uint32_t ZURProperty_ConnectionTries = 0x89008181;
inline constexpr std::uint32_t ZURProperty_ConnectionDescriptor = 0x49008182;
inline constexpr std::uint32_t ZURProperty_ConnectionType = 0x89008183;
inline constexpr std::uint32_t ZURProperty_ConnectionDevice = 0x29008184;

// Engine properties inside a conduit descriptor, as the engine's vocabulary spells them.
inline constexpr std::uint32_t SerialSpeed = 0x84200001;
inline constexpr std::uint32_t ModemTouchTone = 0x84200106;
inline constexpr std::uint32_t ModemReportedSpeed = 0x84200107;
inline constexpr std::uint32_t ModemOutsideLinePrefix = 0xA4200119;
inline constexpr std::uint32_t ModemCallWaitingPrefix = 0xA420011A;
inline constexpr std::uint32_t ModemAreaCodePrefix = 0xA4200118;
inline constexpr std::uint32_t ModemPhoneNumber = 0x24200100;
inline constexpr std::uint32_t ModemCompletePhoneNumber = 0x2420011B;
inline constexpr std::uint32_t ModemSetupString1 = 0x24200101;
inline constexpr std::uint32_t IPRemotePort = 0x84100103;
inline constexpr std::uint32_t ReconnectHandlerCheckVPNTunnel = 0x84008802;

// Raw connection and device types.
inline constexpr std::uint32_t ZURConnectionType_Modem = 0x80010000;
inline constexpr std::uint32_t ZURConnectionType_Isdn = 0x80020000;

// Device availability answers of the daemon.
inline constexpr std::uint32_t ZURResult_DeviceNoNetwork = 0x81008410;
inline constexpr std::uint32_t ZURResult_DeviceNoConnection = 0x81008411;

// The page's text buffers.
inline constexpr std::size_t CON_TEXT_SIZE = 256;

// The most locations, and connections of one location, that the page reads: counts the service
// gives are believed up to this, so that a spoilt count cannot keep the host's window busy.
inline constexpr unsigned CON_MAX_COUNT = 1024;

// The kind code of a raw connection or device type; any other type is returned as it is.
std::uint32_t ConKindCode(std::uint32_t rawType);

// What the connection information page asks of the connection service: locations and their
// connections, devices, and the settings inside a connection's conduit descriptor. It holds one
// reference to the process-wide core; nothing is cached, every call asks the daemon again. No
// reader reports a failure: a missing service, a failed request, an absent property or an index
// out of range gives the reader's default. Text outputs are buffers of CON_TEXT_SIZE bytes.
class CConServiceData {
public:
    CConServiceData();
    virtual ~CConServiceData();
    CConServiceData(const CConServiceData&) = delete;
    CConServiceData& operator=(const CConServiceData&) = delete;

    bool IsServiceAvailable() const { return m_pCore != nullptr; }

    // Both counts are bounded by CON_MAX_COUNT, with a warning line when the service gives more.
    unsigned GetLocationCount();
    void GetLocationName(unsigned location, char* out);
    unsigned GetLocationValue(unsigned location);
    unsigned GetConnectionCount(unsigned location);
    bool GetLocationNote(unsigned location, char* out);
    // Looks at no more than CON_MAX_COUNT locations.
    bool FindCurrentLocation(unsigned count, char* out);
    void GetCurrentLocationText(char* out);

    unsigned GetConnectionValue(unsigned location, unsigned connection, unsigned item);
    void GetConnectionText(unsigned location, unsigned connection, unsigned item, char* out);

    unsigned GetDeviceCount();
    void GetDeviceName(unsigned device, char* out);
    unsigned GetDeviceKind(unsigned device);
    unsigned GetDeviceSpeed(unsigned device, unsigned speed);
    void GetDeviceSetupString(unsigned device, char* out);
    ZURResult CheckDeviceAvailable(unsigned device);

private:
    bool ReadInt(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, std::uint32_t* value);
    bool ReadString(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, char* out);
    // A count of the service, bounded by CON_MAX_COUNT.
    unsigned ReadCount(std::uint32_t s1, std::uint32_t id, const char* function, const char* what);
    // The connection's descriptor; null when it cannot be had or is 2 bytes or shorter.
    ZURConduitDescriptor* FetchDescriptor(unsigned location, unsigned connection);
    // Runs answer on device d of a fresh enumeration (null when there is no such device).
    template <typename Answer>
    auto WithDevice(unsigned device, Answer answer);

    std::string m_strLocale;
    ZURCore* m_pCore = nullptr;
};
