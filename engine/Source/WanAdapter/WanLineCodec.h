#pragma once

// Gives the WAN miniport's lines the PPP layer's RFC 1662 codec, so that the pty carries
// exactly the framing the PPP stack speaks. Safe to call more than once.
void WanInstallLineCodec();
