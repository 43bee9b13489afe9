#pragma once

// The two sides of the audio device manager that the play and record sources
// use: the player side (one PCMFeeder holds the playout at a time) and the
// recorder side (one PCMConsumer gets the captured blocks). AudioDevMgr
// implements both; tests and fuzz targets put their own in its place.

class PCMConsumer;
class PCMFeeder;

class PlayoutControl {
public:
    virtual ~PlayoutControl() = default;
    // Takes the playout for player; refused while another holds it.
    virtual bool aquirePlayer(PCMFeeder* player) = 0;
    // Lets the playout go.
    virtual void releasePlayer() = 0;
    // Asks for playout for the player; never waits for the device, which
    // is started (again, whenever its playout ends) while a player holds it.
    virtual void startPlay() = 0;
    // The player has waited too long for the device to ask for its audio:
    // the device does not play (its sound server is gone or hangs), and a
    // source that holds it ends rather than hold it for good.
    virtual bool playerStalled() = 0;
    // A player stalled and the device has not asked for audio since: a new
    // player would only stall again.
    virtual bool deviceStalled() = 0;
    // Once this returns the player is never pulled again.
    virtual void stopPlay() = 0;
};

class CaptureControl {
public:
    virtual ~CaptureControl() = default;
    virtual void setComsumer(PCMConsumer* consumer) = 0;
    // Never waits for the device; false only when refused.
    virtual bool startRecord() = 0;
    // Once this returns the consumer is never called again.
    virtual void stopRecord() = 0;
};
