#pragma once
// What the dial-up library believes of the machine's dial-up client while a test of the wizard
// runs, so that its explanations of a failed dial follow the test and not the machine: a pppd
// (/bin/true stands for it) and a PPP device (/dev/null), or a kernel without PPP; and no failed
// pppd before the test.
#include "platform/ras/ras.h"
#include "platform/ras/ras_settings.h"

namespace mivtest {

class DialupClientStandIn {
public:
    explicit DialupClientStandIn(bool kernelPpp = true) {
        pf::ras::SetPppdProgramForTest("/bin/true");
        SetKernelPpp(kernelPpp);
        pf::ras::SetLastPppdFailureForTest({});
    }
    ~DialupClientStandIn() {
        pf::ras::SetPppdProgramForTest("");
        pf::ras::SetPppDevicePathForTest("");
        pf::ras::SetLastPppdFailureForTest({});
    }
    DialupClientStandIn(const DialupClientStandIn&) = delete;
    DialupClientStandIn& operator=(const DialupClientStandIn&) = delete;

    static void SetKernelPpp(bool present) { pf::ras::SetPppDevicePathForTest(present ? "/dev/null" : "/nonexistent/ppp"); }
};

}  // namespace mivtest
