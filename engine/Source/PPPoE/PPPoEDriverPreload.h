#pragma once
// The packet driver's helper takes milliseconds to start, and the wizard calls MivoryStartup
// long before its first ping: the engine's start-up has the driver loaded meanwhile, on a thread
// of its own in the caller's network namespace, so that the ping finds it running. The
// shut-down waits for that thread and lets the driver go again (its helper ends as soon as no
// interface uses it).

// Starts loading the driver; nothing when a load is under way or done already.
void PPPoEPreloadDriver();
// Waits for the load; true when the driver was loaded (and is not let go yet).
bool PPPoEAwaitPreloadedDriver();
// Waits for the load and undoes it.
void PPPoEReleasePreloadedDriver();
