#pragma once
#include <cstdint>
#include <string>

#include "wizard/miv_cla_bas_types.h"

// One network adapter, as the adapter detection finds it and as the Local page judges it after
// the access-concentrator ping. Texts are code page 1252.
class TMivAdapter {
public:
    TMivAdapter() = default;
    virtual ~TMivAdapter();

    // The adapter's DSL verdict (4: not yet checked; the codes are the adapter result's).
    std::int32_t StatusCode = 4;
    // Listed by the packet driver, or judged after the ping: the report names it with its verdict.
    bool Tested = false;
    // A network cable is connected (the packet driver's media state is not 0).
    bool MediaConnected = false;
    // The packet driver told the media state: it lists the adapter. An adapter it does not see
    // (switched off, or in another network namespace) has no known cable state.
    bool MediaKnown = false;
    // The name shown in the list and the report: the driver's adapter description, or for a
    // deactivated adapter the description the registry scan returned.
    std::string Name;
    // The packet driver's device name; empty for a deactivated adapter.
    std::string Description;
    // Explanation lines shown when the adapter is selected: the first list, then the second.
    TMivStrings Notes;
    TMivStrings ExtraNotes;
};
