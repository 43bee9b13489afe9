// The process-wide scheduler, kept apart so that what uses only the scheduler
// class does not pull in the sound card.
#include "voice/audio_dev_mgr.h"
#include "voice/stream_play_scheduler.h"

StreamPlayScheduler* StreamPlayScheduler::instance() {
    static StreamPlayScheduler* scheduler = new StreamPlayScheduler(*AudioDevMgr::instance());
    return scheduler;
}
