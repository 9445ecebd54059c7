// The service manager's registration files, the command line a service program is started with
// and the scope it reads from its pipe, as another process or user may have written them. The
// first byte chooses the reader (the scope is checked on every input). A program path is taken
// only absolute and whole; the arguments and the scope only as the manager gives them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/services/service_host.h"
#include "platform/services/service_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    if (data[0] & 1) {
        std::string binary;
        const int rc = pf::ParseServiceRegistration(text, length, &binary);
        if (rc == 0) {
            if (binary.empty() || binary[0] != '/' || binary.find('\0') != std::string::npos) std::abort();
            if (binary.find('\n') != std::string::npos) std::abort();
            if (std::string(text, length).find("binary=" + binary) == std::string::npos) std::abort();
        } else if (!binary.empty()) {
            std::abort();
        }
        return 0;
    }
    // The command line: arguments separated by zero bytes, as the kernel hands them over.
    std::vector<std::string> arguments{"helper"};
    std::string current;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current += text[i];
        }
    }
    arguments.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    pf::ServiceArguments parsed;
    if (pf::ParseServiceArguments(static_cast<int>(argv.size()), argv.data(), &parsed)) {
        if (!pf::IsValidServiceName(parsed.name.c_str())) std::abort();
        if (parsed.statusFd < 3 || parsed.statusFd > 1000) std::abort();
        if (parsed.scopeFd < 3 || parsed.scopeFd > 1000 || parsed.scopeFd == parsed.statusFd) std::abort();
    }
    // The scope as it comes out of its pipe.
    const std::string scope(text, length);
    if (pf::IsValidServiceScope(scope)) {
        if (scope.empty() || scope.size() > 60) std::abort();
        for (char c : scope)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.')) std::abort();
    }
    return 0;
}
