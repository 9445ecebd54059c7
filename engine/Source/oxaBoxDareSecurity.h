#pragma once
#include <atomic>
#include <cstdint>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaTypes.h"

class DAREFrame;
class OXAConduit;

// A scrambling layer (box type 0x05100A00): with method 1 it complements every byte of every
// frame in both directions, so that two such boxes facing each other cancel out; with any other
// method frames pass unchanged. It hides nothing from anyone who looks: it is no protection.
class OXABoxDareSecurity : public OXABoxDARE {
public:
    static constexpr std::uint32_t kMethodComplement = 1;

    explicit OXABoxDareSecurity(OXAConduit* conduit);
    ~OXABoxDareSecurity() override;

    const char* GetClassName() const override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    static OXAPropertyHierarchy ClassSearchHierarchy();

    std::uint32_t GetDiagKind() override;
    OXAResult OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer) override;
    OXAResult OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer) override;
    int OnProcessIncomingFrame(DAREFrame* frame) override;
    int OnProcessOutgoingFrame(DAREFrame* frame) override;

    // The frame hooks' answer: 0 (the frame goes on), or 1 when it could not be changed and was
    // dropped.
    int ProcessFrame(DAREFrame* frame);
    // Complements every byte of the frame's data (made its own first); 1, or 0 when the data
    // could not be made the frame's own and stays as it was.
    int ComplementFrame(DAREFrame* frame);

private:
    static const OXAPropertyRow kPropertyTable[];

    std::atomic<std::uint32_t> mMethod{kMethodComplement};
};
