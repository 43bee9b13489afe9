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
    // Makes the device play (again, when its playout ended by itself);
    // whether it plays.
    virtual bool startPlay() = 0;
    // Whether the device plays now.
    virtual bool playoutRunning() = 0;
    // Once this returns the player is never pulled again.
    virtual void stopPlay() = 0;

    // For a player under way: playout that ended under it (its sound server
    // went away) is started again; false when the device does not play.
    bool keepPlaying() { return playoutRunning() || startPlay(); }
};

class CaptureControl {
public:
    virtual ~CaptureControl() = default;
    virtual void setComsumer(PCMConsumer* consumer) = 0;
    virtual bool startRecord() = 0;
    // Once this returns the consumer is never called again.
    virtual void stopRecord() = 0;
};
