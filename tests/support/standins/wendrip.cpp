// Stand-in of the parental-controls product's library Wendrip.dll. With WENDRIP_WITH_REMOVE it
// exports Remove, which records the path and answers $WENDRIP_RESULT (default 7); without, it
// exports nothing the stub looks for.
#include <cstdint>
#include <cstdlib>

#include "tests/support/standins/record.h"

extern "C" {

#if defined(WENDRIP_WITH_REMOVE)
std::int32_t Remove(const char* path) {
    RecordLine("WENDRIP_RECORD", "Remove %s", path ? path : "(null)");
    const char* result = std::getenv("WENDRIP_RESULT");
    return result && *result ? static_cast<std::int32_t>(std::strtol(result, nullptr, 10)) : 7;
}
#else
int Uninstall(const char* path) {
    RecordLine("WENDRIP_RECORD", "Uninstall %s", path ? path : "(null)");
    return 0;
}
#endif

}  // extern "C"
