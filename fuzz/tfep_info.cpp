// Fuzzes the TFEP information box's reading of answers: the input is a query type and a list of
// answers, each as long as its 2-byte length says (at most what the socket box hands over). The
// box must stay within every answer, keep at most 100 routes and a realm of at most 99
// characters, and its request must hold one record per asked bit.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "oxaBoxTfepInfo.h"
#include "oxaLog.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (OxaSetLogEnabled(0), true);
    (void)quiet;
    if (size < 1) return 0;
    OXABoxTfepInfo box(nullptr);
    const std::uint32_t type = data[0] & 0x1F;
    box.SetProperty(OXAProperty_TfepInfoQueryType, static_cast<OxaInt>(type));
    std::vector<std::uint8_t> request;
    if (box.GenerateSNACRequest(&request) == OXAResult_NoError) {
        const std::uint32_t stored = type == 16 ? 20 : type;
        std::size_t records = 0;
        for (std::uint32_t bit : {1u, 2u, 4u, 8u}) records += (stored & bit) != 0;
        Check(request.size() == 10 + 4 * records);
    } else {
        Check(type == 0);
    }

    std::size_t at = 1;
    while (at + 2 <= size) {
        std::size_t n = (static_cast<std::size_t>(data[at]) << 8 | data[at + 1]) % 1601;
        at += 2;
        if (n > size - at) n = size - at;
        // An exact-size copy, so that a read past the answer is caught.
        std::unique_ptr<std::uint8_t[]> answer(new std::uint8_t[n ? n : 1]);
        if (n) std::memcpy(answer.get(), data + at, n);
        at += n;
        box.ProcessResponse(answer.get(), static_cast<std::uint32_t>(n));
        Check(box.Routes().size() <= OXABoxTfepInfo::kMaxRoutes);
        char realm[OXABoxTfepInfo::kRealmSize];
        box.GetReconnectRealm(realm);
        Check(std::memchr(realm, 0, sizeof realm) != nullptr);
        for (const OXABoxTfepInfo::Route& route : box.Routes()) {
            // A mask is leading one bits and then zeros only.
            const std::uint32_t inverse = ~ntohl(route.mask);
            Check((inverse & (inverse + 1)) == 0);
        }
    }
    return 0;
}
