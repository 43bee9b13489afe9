/*
 * Maps play and record state values to their enum names for log lines; any value outside the enums
 * gives an UNKNOWN name rather than failing.
 */
#include "voice/stream_source.h"

const char* spsStateName(int32_t state) {
    switch (state) {
        case SPS_WAITING:
            return "SPS_WAITING";
        case SPS_PLAYING:
            return "SPS_PLAYING";
        case SPS_NO_MORE:
            return "SPS_NO_MORE";
        case SPS_PLAYED:
            return "SPS_PLAYED";
        default:
            return "SPS_UNKNOWN";
    }
}

const char* srsStateName(int32_t state) {
    switch (state) {
        case SRS_INITIALED:
            return "SRS_INITIALED";
        case SRS_WAITING:
            return "SRS_WAITING";
        case SRS_RECORING:
            return "SRS_RECORING";
        case SRS_STOPING:
            return "SRS_STOPING";
        case SRS_STOPED:
            return "SRS_STOPED";
        default:
            return "SRS_UNKNOWN";
    }
}
