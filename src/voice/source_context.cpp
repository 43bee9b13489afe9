// The process-wide context of the play and record sources.
#include "voice/source_context.h"

#include "voice/audio_dev_mgr.h"
#include "voice/stream_play_scheduler.h"

SourceContext SourceContext::process() {
    SourceContext context;
    context.capture = AudioDevMgr::instance();
    context.playout = AudioDevMgr::instance();
    context.scheduler = StreamPlayScheduler::instance();
    return context;
}
