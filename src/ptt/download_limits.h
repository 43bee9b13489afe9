#pragma once

#include <cstdint>

// The most the client takes of a download the page names, a recording or a
// broadcast: far above any real one (an hour of speech is under 10 MB).
constexpr int64_t kMaxRecordingBytes = 64 * 1024 * 1024;

// Whether an answer of this HTTP status to the client's plain GET (it asks
// for no range and sets no condition) brings the whole file: 200, or 203,
// the same body as a proxy passed it on. 204 and 205 bring none, 206 a part
// only, 201 and 202 a report about the request, 226 a difference from
// another version, and a redirect that was not followed its own page.
constexpr bool bringsTheWholeFile(long status) { return status == 200 || status == 203; }
