#pragma once
// Counts, while the engine runs, its diagnostic lines that hold a text (for instance how often
// the packet-driver interface has read the adapter list), as they are written, from any thread.
// It takes the debugger output for its life, as LogCapture does: use one of the two at a time.
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "platform/debug/debug_output.h"

namespace mivtest {

class LogLineCounter {
public:
    explicit LogLineCounter(std::string text) : m_text(std::move(text)) {
        pf::SetDebugOutputSinkForTest(&LogLineCounter::Take, this);
    }
    ~LogLineCounter() { pf::SetDebugOutputSinkForTest(nullptr, nullptr); }
    LogLineCounter(const LogLineCounter&) = delete;
    LogLineCounter& operator=(const LogLineCounter&) = delete;

    int Count() const { return m_count.load(); }

private:
    static void Take(const char* line, std::size_t length, void* context) {
        auto* self = static_cast<LogLineCounter*>(context);
        if (std::string(line, length).find(self->m_text) != std::string::npos) ++self->m_count;
    }

    const std::string m_text;
    std::atomic<int> m_count{0};
};

}  // namespace mivtest
