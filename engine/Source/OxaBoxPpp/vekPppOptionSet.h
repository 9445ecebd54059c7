#pragma once
// What one direction of a PPP link negotiates (CPppOptionSet) and how one PPP layer-2 service
// is configured (CPppConfigSettings). Plain values: the owner serialises access.

#include <cstdint>

// Every accessor takes a set flag and a value: with the flag it stores the value; it always
// returns the current value.
class CPppOptionSet {
public:
    static constexpr std::uint32_t kDefaultMru = 1500;
    static constexpr std::uint32_t kMinMru = 100;
    static constexpr std::uint32_t kMaxMru = 1948;
    static constexpr std::uint32_t kDefaultAccm = 0xFFFFFFFFu;
    static constexpr std::uint32_t kAddressNotSet = 0xFFFFFFFFu;
    static constexpr int kMaxAuthData = 255;
    static constexpr int kMaxMedAddress = 20;
    static constexpr int kIdentMessageSize = 501;  // 499 characters, a zero and one spare
    static constexpr int kMaxIdentMessage = 499;

    CPppOptionSet();
    CPppOptionSet(const CPppOptionSet& other);
    CPppOptionSet& operator=(const CPppOptionSet& other);
    virtual ~CPppOptionSet() = default;

    // The queues of a PPP service override it to rebuild their escape maps.
    virtual std::uint32_t Accm(bool set = false, std::uint32_t value = 0);

    // For protocol 0, IP, IPCP, PAP and CHAP the stored MRU; for LCP and anything else 1500.
    // A set keeps the value within 100 to 1948.
    std::uint32_t Mru(std::uint32_t protocol, bool set = false, std::uint32_t value = 0);

    // 0xC023 PAP or 0xC223 CHAP; any other value stores 0.
    std::uint32_t AuthProtocol(bool set = false, std::uint32_t value = 0);
    // A set copies min(length, 255) bytes, or clears the data when none is given. A read
    // reports the stored length. Both give the data's address.
    const std::uint8_t* AuthProtocolData(int* length, bool set = false, const std::uint8_t* data = nullptr);

    std::uint32_t MagicNumber(bool set = false, std::uint32_t value = 0);

    // Holds only for protocol 0 and IP.
    bool ProtocolFieldCompression(std::uint32_t protocol, bool set = false, bool value = false);
    // Holds only for protocol 0, IP, IPCP, PAP and CHAP: LCP always carries FF 03.
    bool AddrCtrlFieldCompression(std::uint32_t protocol, bool set = false, bool value = false);

    // A class of 6 or more stores 0.
    std::uint32_t MedClass(bool set = false, std::uint32_t value = 0);
    const std::uint8_t* MedAddress(int* length, bool set = false, const std::uint8_t* data = nullptr);

    bool UseFcs32(bool set = false, bool value = false);
    bool UseFcs(bool set = false, bool value = false);
    bool UseFlagSequences(bool set = false, bool value = false);
    bool UseByteStuffing(bool set = false, bool value = false);

    // IPCP addresses in network byte order: 0xFFFFFFFF not used, 0 asks for an assignment.
    std::uint32_t IpAddress(bool set = false, std::uint32_t value = 0);
    std::uint32_t PrimaryDns(bool set = false, std::uint32_t value = 0);
    std::uint32_t SecondaryDns(bool set = false, std::uint32_t value = 0);

    // The two newest LCP Identification messages. Index 0 or 1 reads (or sets, emptying every
    // later slot) that slot; index -1 with a set appends, dropping the older message when both
    // slots are full. length -1 means zero-terminated; texts are cut to 499 characters; an empty
    // or absent text empties the slot. The result is the slot's text, or none when empty.
    const char* IdentificationMessage(int index, bool set = false, const char* text = nullptr, int length = -1);
    int IdentificationMessageCount() const;

    // With none: the defaults, and no Identification messages.
    void CopyOptions(const CPppOptionSet* other);
    // With none: all three addresses 0xFFFFFFFF.
    void CopyIpOptions(const CPppOptionSet* other);

protected:
    // The ACCM field itself, for overrides of Accm.
    std::uint32_t m_accm = kDefaultAccm;

private:
    void StoreIdentification(int slot, const char* text, int length);

    std::uint16_t m_mru = kDefaultMru;
    std::uint16_t m_authProtocol = 0;
    std::uint8_t m_authData[kMaxAuthData] = {};
    std::uint32_t m_authDataLength = 0;
    std::uint32_t m_magicNumber = 0;
    std::uint32_t m_pfc = 0;
    std::uint32_t m_acfc = 0;
    std::uint8_t m_medClass = 0;
    std::uint8_t m_medAddress[kMaxMedAddress] = {};
    std::uint32_t m_medAddressLength = 0;
    std::uint32_t m_fcs32 = 0;
    char m_identMessages[2][kIdentMessageSize] = {};
    std::uint32_t m_ipAddress = kAddressNotSet;
    std::uint32_t m_primaryDns = kAddressNotSet;
    std::uint32_t m_secondaryDns = kAddressNotSet;
    std::uint32_t m_useFcs = 1;
    std::uint32_t m_useFlagSequences = 1;
    std::uint32_t m_useByteStuffing = 1;
};

class CPppConfigSettings {
public:
    static constexpr int kAuthErrorTextSize = 500;

    CPppConfigSettings();
    CPppConfigSettings(const CPppConfigSettings& other);
    CPppConfigSettings& operator=(const CPppConfigSettings& other);

    bool RestartOption(bool set = false, bool value = false);
    std::uint32_t ForceAuthentType(bool set = false, std::uint32_t value = 0);
    std::uint32_t MaxConfigure(bool set = false, std::uint32_t value = 0);
    std::uint32_t MaxFailure(bool set = false, std::uint32_t value = 0);
    std::uint32_t MaxTerminate(bool set = false, std::uint32_t value = 0);
    // Stored as given, without a clamp.
    std::uint32_t MaxMru(bool set = false, std::uint32_t value = 0);
    std::uint32_t RestartTimerSeconds(bool set = false, std::uint32_t value = 0);
    bool FinishOnTimeout(bool set = false, bool value = false);
    bool WaitForTermAck(bool set = false, bool value = false);
    // At most 499 characters; length -1 means zero-terminated; none stores the empty text.
    const char* AuthentErrorText(bool set = false, const char* text = nullptr, int length = -1);

    // Copies the ten settings (not the option sets), or sets the defaults with none.
    void CopySettings(const CPppConfigSettings* other);
    void ResetSettings() { CopySettings(nullptr); }

    CPppOptionSet& LocalOptions() { return m_localOptions; }
    CPppOptionSet& PeerOptions() { return m_peerOptions; }
    const CPppOptionSet& LocalOptions() const { return m_localOptions; }
    const CPppOptionSet& PeerOptions() const { return m_peerOptions; }

private:
    std::uint32_t m_restartOption = 1;
    std::uint32_t m_forceAuthentType = 0;
    std::uint32_t m_maxConfigure = 10;
    std::uint32_t m_maxFailure = 5;
    std::uint32_t m_maxTerminate = 2;
    std::uint16_t m_maxMru = CPppOptionSet::kMaxMru;
    std::uint32_t m_restartTimerSeconds = 3;
    char m_authentErrorText[kAuthErrorTextSize] = {};
    std::uint32_t m_finishOnTimeout = 1;
    std::uint32_t m_waitForTermAck = 0;
    CPppOptionSet m_localOptions;
    CPppOptionSet m_peerOptions;
};
