#pragma once

// What the play scheduler drives: play sources (incoming talk spurts, local
// files) and the record source (the outgoing talk spurt). The scheduler calls
// every operation below on its worker with its state lock held, except that
// setState and srsStopRecord may also come from callers of the scheduler
// holding the same lock. No operation may call back into a lock-taking
// operation of the scheduler; a source wakes it only with notify().

#include <cstdint>

class UdpEndPoint;

enum SpsState : int32_t {
    SPS_WAITING = 0,  // prepared, waiting to be started
    SPS_PLAYING = 1,  // holds the playout device
    SPS_NO_MORE = 2,  // still holds the device, but its data has run out
    SPS_PLAYED = 3,   // stopped; the device is released
};

// "SPS_WAITING" ... "SPS_PLAYED", "SPS_UNKNOWN" for any other value.
const char* spsStateName(int32_t state);

class StreamPlaySource {
public:
    // Readies the source before it joins the play list; false refuses it.
    virtual bool prepare() = 0;
    // Takes the playout device and starts playout: SPS_PLAYING.
    virtual bool startTrack() = 0;
    // Stops playout and releases the device: SPS_PLAYED.
    virtual void stopTrack() = 0;
    // Last step before deletion.
    virtual void dispose() = 0;
    // May be started now.
    virtual bool isReady() = 0;
    // Finished: may be stopped and deleted.
    virtual bool isReadyForDestroy() = 0;
    virtual int32_t state() = 0;
    virtual void setState(int32_t state) = 0;
    virtual ~StreamPlaySource() = default;

    // The engross id the source belongs to: the call session's id for a
    // spurt heard in a one-to-one call, else 0.
    int32_t engrossTag = 0;
};

enum SrsState : int32_t {
    SRS_INITIALED = 0,  // constructed
    SRS_WAITING = 1,    // prepared: start packets sent
    SRS_RECORING = 2,   // capturing
    SRS_STOPING = 3,    // capture stopped, end packets not yet sent
    SRS_STOPED = 4,     // end packets sent, queue closed
};

// "SRS_INITIALED" ... "SRS_STOPED" as spelled, "SRS_UNKNOWN" otherwise.
const char* srsStateName(int32_t state);

class StreamRecordSource {
public:
    virtual ~StreamRecordSource() = default;
    // Registers the send queue and sends the start packets: SRS_WAITING.
    virtual void srsPrepare() = 0;
    // Becomes the device's consumer and starts capture: SRS_RECORING on
    // success, else the state stays.
    virtual void srsStartRecord() = 0;
    // Stops capture: SRS_STOPING.
    virtual void srsStopRecord() = 0;
    // The send queue is closed.
    virtual bool srsIsClosed() = 0;
    // The state is SRS_STOPING.
    virtual bool srsIsStopping() = 0;
    // Sends the end packets and closes the queue: SRS_STOPED.
    virtual void srsDispose() = 0;
    virtual int32_t srsState() = 0;
    // Whether its packets go out through endpoint.
    virtual bool srsSendsThrough(const UdpEndPoint* endpoint) const = 0;
};
