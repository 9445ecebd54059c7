/*
 * Asks the platform's service manager whether a named service is running; a missing name, a failed
 * query or another state gives false.
 */
#include <cerrno>

#include "oxaLog.h"
#include "oxaPlatform.h"
#include "platform/services/service_manager.h"

bool OxaIsServiceRunning(const char* serviceName) {
    if (!serviceName || !*serviceName) return false;
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    if (!manager) {
        // Here the state stays unknown, so the answer is yes.
        if (error == EACCES) {
            OXA_CRITICAL("WARNING: Access to service manager denied.  Assuming '%s' service is open.",
                         serviceName);
            return true;
        }
        return false;
    }
    pf::ServiceState state = pf::ServiceState::Stopped;
    if (manager->Query(serviceName, &state) != 0) return false;
    return state == pf::ServiceState::Running;
}
