#pragma once
// A readable decoding of each PPP frame in the diagnostic log, while the debug key is on.

class CVekPppFrame;

// Does nothing (forms no text at all) while the debug key is off. Secrets never reach the log:
// a PAP password and a CHAP Response value show as a fixed run of asterisks.
void TraceFrame(CVekPppFrame* frame);
