#pragma once

// Audio for the audio-layer tests and benchmarks: tones, synthetic speech,
// real speech spoken by espeak-ng, WAV reading, and comparison by level,
// frequency and correlation after aligning.

#include <cstdint>
#include <string>
#include <vector>

namespace media_test {

// Interleaved 16-bit tone, the same on every channel; amplitude in full scale
// (1.0 = 32767).
std::vector<int16_t> tone(double hz, int rate, int channels, double seconds, double amplitude);

// Speech-like 16-bit mono: a glottal pulse train with a gliding pitch through
// three formant resonators, in syllables with short pauses. Deterministic for
// a seed.
std::vector<int16_t> speechLike(int rate, double seconds, uint32_t seed);

// 16-bit PCM of a WAV file; rate and channels from its format chunk. Empty
// when the file is not 16-bit PCM WAV.
std::vector<int16_t> readWav(const std::string& path, int* rate, int* channels);

// Runs a program found on the path (args[0]) with the arguments that follow
// and waits for it; true when it exited with 0.
bool runProgram(std::vector<std::string> args);

// Runs espeak-ng to speak text into a WAV file at path (voice such as "en",
// "en+f3"); true when it wrote one.
bool speakToWav(const std::string& text, const std::string& voice, const std::string& path);

// Real speech: espeak-ng speaking text, converted to 8000 Hz mono 16-bit with
// AudioResample. Empty when espeak-ng is missing or fails.
std::vector<int16_t> spokenAt8k(const std::string& text, const std::string& voice = "en");

// Converts mono 16-bit PCM between rates with AudioResample in 10 ms blocks.
std::vector<int16_t> resampleMono(const std::vector<int16_t>& in, int inRate, int outRate);

double rms(const int16_t* samples, size_t count);
inline double rms(const std::vector<int16_t>& s) { return rms(s.data(), s.size()); }

// Amplitude (full scale 1.0) of the hz component of a mono signal: its
// correlation with a complex tone of that frequency.
double toneLevel(const std::vector<int16_t>& samples, int rate, double hz);

// Frequency of the strongest component of a mono signal, from the parabolic
// peak of its spectrum (Hann window).
double dominantHz(const std::vector<int16_t>& samples, int rate);

// Normalised correlation of a[i] and b[i + lag] over their overlap.
double correlationAt(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int lag);

// The lag in [0, maxLag] at which b best matches a (b delayed against a).
int bestLag(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag);

// Where b best matches a at any lag (not only a small delay): the lag at
// which correlationAt(a, b, lag) is highest among those where b covers at
// least half of a, and that correlation. Searched with an FFT, so a window
// of a recording can be found in a long reference.
struct Alignment {
    int lag = 0;
    double correlation = 0;
};
Alignment align(const std::vector<int16_t>& a, const std::vector<int16_t>& b);

// One channel of interleaved samples.
std::vector<int16_t> channelOf(const std::vector<int16_t>& interleaved, int channels, int index);

// Deterministic white noise, uniform within amplitude (full scale 1.0).
std::vector<int16_t> noise(uint32_t seed, double amplitude, size_t count);

// Index of the first sample whose magnitude reaches threshold; the size
// when none does.
size_t firstAbove(const std::vector<int16_t>& samples, int threshold);

// Segmental SNR in dB of test against reference, test delayed by lag, over
// frames of frameLen samples whose reference is not near-silent; each frame's
// SNR is clamped to [-10, 35] dB as usual.
double segmentalSnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test,
                      int lag, int frameLen);

// A fresh directory under the test's temporary directory.
std::string makeTempDir(const std::string& prefix);

}  // namespace media_test
