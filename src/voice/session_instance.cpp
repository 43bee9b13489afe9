// The process-wide session map, kept apart so that what uses only the map
// class does not pull in the sound card.
#include "voice/session_map.h"

SessionContext SessionContext::process() {
    SessionContext context;
    context.sources = SourceContext::process();
    return context;
}

std::shared_ptr<SessionMap> SessionMap::instance() {
    static const std::shared_ptr<SessionMap>* map =
        new std::shared_ptr<SessionMap>(create(SessionContext::process()));
    return *map;
}
