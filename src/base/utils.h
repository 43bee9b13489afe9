#pragma once

// Small helpers shared by the subsystems.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The executable's directory, '/'-separated, with a trailing '/'.
std::string getExeDir();

// Creates every missing directory of a '/'-separated path. False only when
// the last directory neither exists nor can be created.
bool makeDirs(const std::string& path);

// Splits text at every occurrence of delimiter, keeping empty fields. An
// empty delimiter yields the whole text as the only field.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);

// Milliseconds of the steady (monotonic) clock.
int64_t nowMs();

// The current local time: "%Y%m%d%H%M%S" when compact, else
// "%Y:%m:%d %H:%M:%S".
std::string timeString(bool compact);

// A random number in [0, 1).
float randomUnit();

// Names the calling thread for debuggers. Names are cut to the 15
// characters the system allows. Every thread the client starts names itself,
// so this also gives the thread its own signal stack (useThreadSignalStack).
void setThreadName(const char* name);

// Gives the calling thread an alternate signal stack of its own, freed when
// the thread ends, so that the crash-dump handler (which runs on it) still
// writes its dump when this thread has overflowed its stack. A thread that
// has one already keeps it. False when none could be set up.
bool useThreadSignalStack();

// Deletes a file; 0 on success.
int removeFile(const std::string& path);

// RTP/RTCP header probes over a datagram.
bool isRtpDatagram(const uint8_t* data, size_t length);
bool isRtcpDatagram(const uint8_t* data, size_t length);
bool rtcpTypeOf(const uint8_t* data, size_t length, int* type);
bool rtcpSsrcOf(const uint8_t* data, size_t length, uint32_t* ssrc);
uint16_t rtpSequenceOf(const uint8_t* data);
uint32_t rtpSsrcOf(const uint8_t* data);

namespace base_detail {
// The directory part of an executable path: backslashes become '/', the
// result ends with '/', and a path without separator gives "./".
std::string exeDirOf(std::string path);
}  // namespace base_detail
