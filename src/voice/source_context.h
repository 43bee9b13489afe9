#pragma once

// What a play or record source reaches besides its queue: the device
// manager's player and recorder sides, the scheduler it wakes and the
// ticker of its queue's write time-out.

#include "voice/device_control.h"

class StreamPlayScheduler;
class TimerTrigger;

struct SourceContext {
    CaptureControl* capture = nullptr;
    PlayoutControl* playout = nullptr;
    // Woken when the source has something for it; none: nobody is woken.
    StreamPlayScheduler* scheduler = nullptr;
    // None: the process-wide TimerTrigger.
    TimerTrigger* trigger = nullptr;

    // The process-wide device manager and scheduler (defined with them, in
    // the library that holds the sound card).
    static SourceContext process();
};
