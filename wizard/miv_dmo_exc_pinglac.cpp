/*
 * Runs one ping for an access concentrator and turns the engine's fixed-size record into strings.
 * Execute hands a zeroed record to the entry point in MivGlobal and fills in names and address
 * just when both the return value and the record's own code are zero. Field and AddressText do the
 * conversion.
 */
#include "wizard/miv_dmo_exc_pinglac.h"

#include <cstdio>
#include <cstring>

#include "mivorydll.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_dmo_global.h"

namespace {

// A text field up to its zero, never beyond the field.
template <std::size_t N>
std::string Field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

}  // namespace

std::string TMivExecPingLAC::AddressText(const unsigned char* a) {
    char text[18];
    // Six bytes of two digits, five dashes and the closing zero take exactly the 18 characters of
    // text.
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

bool TMivExecPingLAC::Execute(TMivDataPingLAC* result) {
    if (!result) return false;
    if (!MivGlobal || !MivGlobal->MivoryPingLACEntry) {
        // No engine to ask: as an engine that could not run the ping.
        result->CallResult = 1;
        result->Status = TMivDataCustom::kFailed;
        return false;
    }
    _s_Result_PINGLAC record;
    // Cleared first, so a field the engine leaves alone reads as zero or as empty text.
    std::memset(&record, 0, sizeof record);
    const int r = MivGlobal->MivoryPingLACEntry(&record);
    if (r != 0 || record.result != 0) {
        result->ResultCode = record.result;
        result->CallResult = r;
        result->Status = TMivDataCustom::kFailed;
        return false;
    }
    result->ConcentratorName = Field(record.acName);
    result->AdapterName = Field(record.adapterName);
    result->ConcentratorAddress = AddressText(record.acAddress);
    result->Status = TMivDataCustom::kSuccessful;
    return true;
}
