#include "oxaWait.h"

#include "oxaNames.h"
#include "oxaPlatform.h"
#include "platform/random/random.h"

std::uint32_t WaitPredicate::WaitUntil(std::uint32_t total, std::uint32_t slice) {
    const std::uint32_t deadline = OxaTickCountMs() + total;
    std::uint32_t remaining = total;
    std::uint32_t result = 0;
    // The remaining time is taken as signed, so a deadline that has passed ends the wait even
    // across the wrap of the tick count.
    while (result == 0 && static_cast<std::int32_t>(remaining) > 0) {
        result = Test(m_context);
        if (result == 0) {
            OxaSleep(slice);
            OxaPumpMessages(0);
        }
        remaining = deadline - OxaTickCountMs();
    }
    return result;
}

std::uint32_t SleepPumpingMessages(std::uint32_t ms) {
    NeverTruePredicate never;
    never.WaitUntil(ms, 1);
    return 0;
}

std::uint32_t GenerateMagicNumber() { return MagicNumberFromRandom(pf::Random32()); }
