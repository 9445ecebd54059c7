#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Capi/CapiMsg.h"

// Incoming CAPI messages: any bytes, read through the factory as the binding reads a message of
// the library (within its length and the bytes there are), then every parsed field, the
// parameter text and the trace. Nothing reads past the input; a DATA_B3_IND's pointer is never
// followed here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    // A copy of exactly the input's size, so that any read past it is caught.
    std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[size ? size : 1]);
    if (size) std::memcpy(raw.get(), data, size);
    CapiMsg* made = nullptr;
    if (CapiMsg::alloc(raw.get(), size, &made) != 0) {
        if (made) __builtin_trap();
        return 0;
    }
    std::unique_ptr<CapiMsg> message(made);
    std::vector<char> text(message->formatParameters(nullptr, 0));
    if (message->formatParameters(text.data(), static_cast<std::uint32_t>(text.size())) != 0) __builtin_trap();
    const std::uint32_t needed = message->format(nullptr, 0);
    std::vector<char> trace(needed);
    if (message->format(trace.data(), needed) != 0) __builtin_trap();
    if (needed > 1 && message->format(trace.data(), needed - 1) != needed) __builtin_trap();

    switch (message->getType()) {
        case CapiType_ConnectInd: {
            auto* ind = static_cast<ConnectInd*>(message.get());
            for (const CapiCompatibility* c :
                 {&ind->getBearerCapability(), &ind->getLowLayerCompatibility(), &ind->getHighLayerCompatibility()})
                if (c->stored > sizeof c->content || c->stored > c->length) __builtin_trap();
            if (const char* n = ind->getCalledNumber()) (void)std::strlen(n);
            if (const char* n = ind->getCallingNumber()) (void)std::strlen(n);
            break;
        }
        case CapiType_InfoInd: {
            auto* ind = static_cast<InfoInd*>(message.get());
            if (const char* n = ind->getNumber()) (void)std::strlen(n);
            (void)ind->getRedirectionReasonName();
            break;
        }
        case CapiType_ConnectB3ActiveInd:
            if (const char* id = static_cast<ConnectB3ActiveInd*>(message.get())->getReceiveId()) (void)std::strlen(id);
            break;
        case CapiType_FacilityInd:
            if (const char* d = static_cast<FacilityInd*>(message.get())->getDigits()) (void)std::strlen(d);
            break;
        default: break;
    }

    // The struct reader on its own, from every position of the input.
    for (std::size_t at = 0; at < size; ++at) {
        const std::uint8_t* end = raw.get() + size;
        const CapiStruct s(raw.get() + at, end);
        if (s.present() && s.length() > 0) {
            const std::uint8_t* last = s.content(s.length() - 1);
            if (!last || last < raw.get() || last >= end) __builtin_trap();
        }
        if (s.next() > end) __builtin_trap();
    }
    return 0;
}
