#pragma once
// The connection-service client's diagnostic lines, captured from its sink for a test: real-time
// diagnostics on and debug level 2, at which the reports of level 1 (those of almost every
// caller) are written too. Everything goes back when the capture goes. Header only: it needs the
// client library, which only the conninfo tests link.
#include <mutex>
#include <string>
#include <vector>

#include "conninfo/Zur/Source/Core/zurDiag.h"

namespace mivtest {

class ZurReportCapture {
public:
    ZurReportCapture() {
        {
            std::lock_guard<std::mutex> guard(Lock());
            Captured().clear();
        }
        ZURDiagSetSinkForTest(&Sink);
        ZURDiagSetLevel(2);
        ZURDiagSetRealTime(1);
    }
    ~ZurReportCapture() {
        ZURDiagSetRealTime(0);
        ZURDiagSetLevel(1);
        ZURDiagSetSinkForTest(nullptr);
    }
    ZurReportCapture(const ZurReportCapture&) = delete;
    ZurReportCapture& operator=(const ZurReportCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> guard(Lock());
        return Captured();
    }
    bool Has(const std::string& text) const {
        for (const auto& line : Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Captured() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Sink(std::uint32_t, const char* line) {
        std::lock_guard<std::mutex> guard(Lock());
        Captured().emplace_back(line);
    }
};

}  // namespace mivtest
