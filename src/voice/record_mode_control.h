#pragma once

// What the play scheduler asks of the audio device manager once a cycle:
// the record mode that follows the engross id, and the talk-back idle time.

#include <cstdint>

class RecordModeControl {
public:
    virtual ~RecordModeControl() = default;
    // 1 (true) passes the microphone through the echo canceller and feeds it
    // the far end; 0 (false) does neither.
    virtual void setRecordMode(bool on) = 0;
    // Milliseconds since the talk-back recorder last heard the far end; 0
    // without a recorder or outside record mode 1.
    virtual int64_t talkbackIdleMs() = 0;
};
