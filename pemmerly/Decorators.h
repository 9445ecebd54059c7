/*
 * Gives each operating-system family its own version of the installer operations. NullDecorator
 * answers 0 to them and holds the system code; the two Windows classes derive from it, hand their
 * code up to it and override the install, remove and query operations. An operation that a derived
 * class leaves out therefore answers 0.
 */
#pragma once
#include "pemmerly/PemmerlyImpl.h"

// Answers 0 to everything: an operating system the installer does not serve.
class NullDecorator : public PemmerlyImpl {
public:
    explicit NullDecorator(int osCode = 7) : fOsCode(osCode) {}
    // Neither class below overrides this, so init answers 0 on them as well.
    int init(int) override { return 0; }
    int installAdapter(const char*, const char*, const char*, const char*) override { return 0; }
    int removeAdapter(const char*) override { return 0; }
    int isAdapterInstalled(const char*) override { return 0; }
    // The four numbers are left as the caller had them.
    int getAdapterVersion(const char*, std::uint16_t*, std::uint16_t*, std::uint16_t*, std::uint16_t*) override {
        return 0;
    }
    int installProtocol(const char*, const char*, const char*) override { return 0; }
    int isProtocolInstalled(const char*) override { return 0; }
    int osCode() const { return fOsCode; }

protected:
    // Set once by the constructor. Win9xDecorator reads it to choose its presence checker.
    int fOsCode;
};

// Windows 2000 and later: everything through korvel2k.dll.
class Win2kDecorator : public NullDecorator {
public:
    explicit Win2kDecorator(int osCode) : NullDecorator(osCode) {}
    // driverPath is not used here: the library gets the INF path and the hardware id.
    int installAdapter(const char* driverPath, const char* infPath, const char* hardwareId,
                       const char* unused) override;
    int removeAdapter(const char* hardwareId) override;
    int isAdapterInstalled(const char* hardwareId) override;
    // Read straight from the file, without the library; 0 when there is no version record or a
    // pointer is null.
    int getAdapterVersion(const char* filePath, std::uint16_t* major, std::uint16_t* minor, std::uint16_t* build,
                          std::uint16_t* revision) override;
    int installProtocol(const char* unused, const char* infPath, const char* protocolId) override;
    int isProtocolInstalled(const char* protocolId) override;
};

// Windows 9x: driver and INF files copied into the system and INF folders, korvel32.dll, and the
// registry's Enum tree for the presence test.
class Win9xDecorator : public NullDecorator {
public:
    explicit Win9xDecorator(int osCode) : NullDecorator(osCode) {}
    // Needs all three texts, and copies nothing unless the library and its entry are found.
    int installAdapter(const char* driverPath, const char* infPath, const char* hardwareId,
                       const char* unused) override;
    int removeAdapter(const char* hardwareId) override;
    // Answers from the registry alone, so it works without korvel32.dll.
    int isAdapterInstalled(const char* hardwareId) override;
    int getAdapterVersion(const char* filePath, std::uint16_t* major, std::uint16_t* minor, std::uint16_t* build,
                          std::uint16_t* revision) override;
    // Accepts only "MSTCP", in any case of letters, and ignores infPath.
    int installProtocol(const char* unused, const char* infPath, const char* protocolId) override;
    int isProtocolInstalled(const char* protocolId) override;
};
