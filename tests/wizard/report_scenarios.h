#pragma once
#include <string>
#include <vector>

#include "wizard/miv_dmo_resulttree.h"

// States of the result tree as the wizard's checks leave them, for the report tests. Each fills
// the objects the way the executors and pages do.
namespace mivtest {

struct ReportScenario {
    const char* name;  // also the golden files' base name
    void (*fill)(TMivResultTree& tree);
    bool networkReachable;  // what the boot check found
};

// Nothing run; all checks passed with two CHAP hosts; the ping failed over three adapters;
// phase 2 failed without the WAN driver; phase 2 failed on a kernel without PPP; a refused boot.
const std::vector<ReportScenario>& ReportScenarios();

// A tree in the scenario's state (the thousands separator fixed to ".").
std::unique_ptr<TMivResultTree> MakeScenarioTree(const ReportScenario& scenario);

}  // namespace mivtest
