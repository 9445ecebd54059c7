#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "oxaBox.h"
#include "oxaPendingData.h"
#include "oxaTypes.h"

class OXAConduit;

// The name of a box type for diagnostics ("Unknown Object ID" for a type it does not know).
// With `table`, it receives the whole {id, name} table, ended by a row without a name.
const char* OxaBoxTypeName(std::uint32_t boxType, const OXANameEntry** table = nullptr);

// A diagnostic tap that lets all data pass unchanged both ways and writes every packet as a
// hex dump into the diagnostic log (kind Diag Data), labelled with the boxes around it.
class OXABoxDiagData : public OXABox {
public:
    static constexpr std::uint32_t kRelayBufferSize = 1600;
    static constexpr std::size_t kLabelSize = 100;
    static constexpr std::uint32_t kBytesPerLine = 16;
    static constexpr std::size_t kLineSize = 256;

    explicit OXABoxDiagData(OXAConduit* conduit);
    ~OXABoxDiagData() override;

    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // One line of a dump: the label, the printable characters and the bytes in hex, for up to
    // 16 bytes.
    static const char* FormatDumpLine(char* line, std::size_t size, const char* label, const std::uint8_t* data,
                                      std::uint32_t count);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    // Labels the dumps with the boxes above and below, once.
    void FillLabels();
    void Dump(const std::uint8_t* data, std::uint32_t length, bool upward);

    static const OXAPropertyRow kPropertyTable[];

    OXAPendingData m_pending;
    std::uint8_t m_relayBuffer[kRelayBufferSize] = {};
    std::mutex m_labelLock;
    char m_upLabel[kLabelSize] = {};
    char m_downLabel[kLabelSize] = {};
};
