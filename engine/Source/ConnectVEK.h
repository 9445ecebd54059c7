#pragma once
// The four-phase connect test behind MivoryConnect: a PPPoE session with PPP to the access
// server under the guest login (conduit A), the local dial-up relayed onto it (conduit B), the
// front end found over UDP (conduit C), and the two service hosts resolved by DNS.
#include <cstdint>
#include <string>

#include "mivorydll.h"

// Runs the test on the caller's thread. 1 when it could not run (no record, the conduits not
// built, a conduit missing when the steps start, or a test already running), else 0.
int OxaConnectVEK(_s_Result_CONNECT* record, MivoryPhaseCallback first, MivoryPhaseCallback second,
                  MivoryPhaseCallback third, MivoryPhaseCallback fourth);

// ---- settings
//
// The guest login is put together from pieces, and the two service hosts are named, by settings
// (environment variables); a setting that is missing or not of its piece's form gives the
// default:
//
//   MIV_GUEST_REALM           7 letters or digits             default "vekdsl1"
//   MIV_GUEST_SERVICE         3 letters                       default "dsl"
//   MIV_GUEST_MEDIUM          3 letters                       default "adl"
//   MIV_GUEST_ACCOUNT         5 letters                       default "guest"
//   MIV_GUEST_CLIENT_NUMBERS  six 16-bit numbers, hexadecimal, separated by commas
//                                                             default "1,2,3,4,5,6"
//   MIV_GUEST_COUNTRY         2 letters                       default "DE"
//   MIV_GUEST_DIGITS          4 digits                        default "0001"
//   MIV_GUEST_ENVIRONMENT     4 letters                       default "test"
//   MIV_SERVICE_MAIN_HOST     a host name                     default "www.vekaro.de"
//   MIV_SERVICE_PROXY_HOST    a host name                     default "proxy.vekaro.de"
//
// The login reads "realm/service.medium.account.client.digits.environment" (58 characters); the
// client identification is the first five numbers as four upper-case hexadecimal digits each,
// the country's two characters, and the sixth number.
std::string OxaGuestLoginName();
std::string OxaServiceMainHost();
std::string OxaServiceProxyHost();
