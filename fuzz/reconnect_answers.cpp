// Fuzzes the reconnect handler's reading of answers: the input is a list of answers, each as
// long as its 2-byte length says. The handler must stay within every answer, and the reconnect
// request it builds afterwards must carry a session id of at most 100 bytes in a request whose
// length follows from it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "oxaBoxReconnectHandler.h"
#include "oxaLog.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (OxaSetLogEnabled(0), true);
    (void)quiet;
    OXABoxReconnectHandler box(nullptr);
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t n = (static_cast<std::size_t>(data[at]) << 8 | data[at + 1]) % 1601;
        at += 2;
        if (n > size - at) n = size - at;
        // An exact-size copy, so that a read past the answer is caught.
        std::unique_ptr<std::uint8_t[]> answer(new std::uint8_t[n ? n : 1]);
        if (n) std::memcpy(answer.get(), data + at, n);
        at += n;
        const OXAResult result = box.SetProperty(OXAProperty_ReconnectHandlerReceived, answer.get(),
                                                 static_cast<std::uint32_t>(n));
        Check(result == OXAResult_NoError || result == OXAResult_Error);
        Check(result != OXAResult_NoError || n > 10);

        std::vector<std::uint8_t> request;
        Check(box.GenerateSNACRequest(1, &request) == OXAResult_NoError);
        Check(request.size() >= 11 + 4);
        const std::size_t idLength = static_cast<std::size_t>(request[13]) << 8 | request[14];
        Check(idLength <= OXABoxReconnectHandler::kFieldSize);
        Check(request.size() == 11 + 4 + idLength + 8 + 8 + 20 + 3 * 8);
    }
    return 0;
}
