#pragma once
// The access-concentrator ping behind MivoryPingLAC: a conduit with the PPPoE box alone in
// ping-only mode, opened on the caller's thread, that stops at the first offer.
#include "mivorydll.h"

// Fills the record: the code 0 and the concentrator's name, hardware address and the adapter
// that heard it when one answered, else only the failure code. 0 when the ping ran, 1 when its
// conduit could not be made.
int OxaPingLAC(_s_Result_PINGLAC* record);
