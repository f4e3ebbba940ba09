#pragma once

// A pause that keeps the user interface alive.
namespace ui {

// Waits the given number of seconds while timers, key presses, repaints and
// socket events go on running. The wait sleeps in a local event loop and
// wakes only for events and for its own timer, so it costs no CPU.
// It ends early when the time of day passes midnight, and returns at once,
// without processing events, for 0 or less.
void WaitSeconds(float seconds);

} // namespace ui
