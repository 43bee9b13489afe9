#pragma once

// The calls the voice engine makes up into the signalling client. The voice
// engine sits below the client and never includes it; the client's side
// implements this interface and hands it down when the scheduler starts.

#include <cstdint>

class VoiceHooks {
public:
    virtual ~VoiceHooks() = default;

    // Who is heard now and the speak state (1 a remote talk spurt started),
    // written under the client's state lock; the speak status is signalled
    // after that lock is released.
    virtual void setSpeaker(int speakerId, int speakState) = 0;
    // Only the speak state (0 when playout stops), the same way.
    virtual void setSpeakState(int speakState) = 0;

    // The talk-back time-out, in this order: leave the call's talk
    // ("m_record_out"), hang up ("m_hang" with 0, 0), tell the page
    // ("ui_hangup_state"). Called from the scheduler's worker with none of
    // its locks held; the client carries the work over to its own thread.
    virtual void recordOut() = 0;
    virtual void hang(int a, int b) = 0;
    virtual void hangupState() = 0;

    // The signed-in user's id: the key of the one voice session, looked up
    // when a heard spurt arrives ("event_loop").
    virtual uint32_t ownUin() = 0;
};
