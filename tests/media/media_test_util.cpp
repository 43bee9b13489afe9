/*
 * Test-side audio helpers: synthesis of tones, noise and speech-like signals, real speech obtained
 * by running espeak-ng and reading its WAV back, resampling through AudioResample, and measures
 * for comparing signals. spokenAt8k chains makeTempDir, speakToWav (through runProgram), readWav
 * and resampleMono. The comparisons run from cheap to heavy: rms and toneLevel measure level,
 * dominantHz scans every whole hertz with Goertzel, correlationAt and bestLag test small delays
 * directly, and align finds any lag through an FFT correlation. Apart from the constant vowel
 * table, no state is kept between calls.
 */
#include "media/media_test_util.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <complex>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "media/base/audio_resample.h"

// Passed to posix_spawnp so that the spawned program inherits this process's environment.
extern char** environ;

namespace media_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounds to the nearest integer and saturates at the int16 range, so an amplitude of 1.0 or an
// overshooting filter output never wraps around.
int16_t clampSample(double v) {
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// The top byte is widened to uint32_t before the shift by 24, so bytes of 0x80 and above are not
// shifted into an int's sign bit.
uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Two-pole resonator at hz with bandwidth bw.
struct Resonator {
    double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
    // The pole radius r = exp(-pi*bw/rate) sets the bandwidth and the pole angle sets the centre.
    // For example, bw 80 at 8000 Hz gives r ≈ 0.969, a2 ≈ -0.939 and gain ≈ 0.031.
    void set(double hz, double bw, int rate) {
        const double r = std::exp(-kPi * bw / rate);
        a1 = 2 * r * std::cos(2 * kPi * hz / rate);
        a2 = -r * r;
        gain = 1 - r;
    }
    // y1 and y2 carry the filter state from call to call, so one Resonator must filter one
    // continuous stream.
    double step(double x) {
        const double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

}  // namespace

// frames is truncated from seconds*rate, and each frame's value is copied to every channel,
// interleaved. For example, 1 s at 48000 Hz stereo gives 96000 samples.
std::vector<int16_t> tone(double hz, int rate, int channels, double seconds, double amplitude) {
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> out(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const int16_t v = clampSample(amplitude * 32767.0 * std::sin(2 * kPi * hz * i / rate));
        for (int c = 0; c < channels; ++c) {
            out[i * channels + c] = v;
        }
    }
    return out;
}

std::vector<int16_t> speechLike(int rate, double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    const size_t total = static_cast<size_t>(seconds * rate);
    std::vector<double> out(total, 0.0);
    static const double kVowels[][3] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410}, {300, 870, 2240}};
    size_t pos = 0;
    double phase = 0;
    while (pos < total) {
        // Each syllable is 0.15 to 0.30 s of voicing followed by 0.03 to 0.11 s of pause. At 8000
        // Hz that is 1200 to 2400 samples, then 240 to 880 samples left at the zero that out was
        // filled with.
        const size_t voiced = static_cast<size_t>((0.15 + 0.15 * uni(rng)) * rate);
        const size_t pause = static_cast<size_t>((0.03 + 0.08 * uni(rng)) * rate);
        const double* f = kVowels[rng() % 5];
        // Pitch starts and ends somewhere in 100 to 180 Hz and glides linearly between the two
        // across the syllable.
        const double f0Start = 100 + 80 * uni(rng);
        const double f0End = 100 + 80 * uni(rng);
        Resonator r[3];
        for (int k = 0; k < 3; ++k) {
            // Formants are capped at 0.45 of the rate so they stay below Nyquist; at 6000 Hz, for
            // example, 3010 becomes 2700. The bandwidths are 80, 120 and 160 Hz. The resonators
            // are rebuilt for each syllable, so their state starts at zero.
            r[k].set(std::min(f[k], rate * 0.45), 80 + 40 * k, rate);
        }
        for (size_t i = 0; i < voiced && pos < total; ++i, ++pos) {
            const double t = static_cast<double>(i) / voiced;
            const double f0 = f0Start + (f0End - f0Start) * t;
            // phase counts cycles of f0; each time it passes 1, one unit pulse is emitted. At 100
            // Hz and 8000 Hz that is one pulse every 80 samples, with a little noise added under
            // every sample.
            phase += f0 / rate;
            double excitation = 0;
            if (phase >= 1.0) {
                phase -= 1.0;
                excitation = 1.0;
            }
            excitation += 0.02 * (uni(rng) - 0.5);
            // A half-sine envelope that is 0 at both ends, fading each syllable in and out.
            const double env = std::sin(kPi * t);
            const double y = r[0].step(excitation) * 1.0 + r[1].step(excitation) * 0.6 +
                             r[2].step(excitation) * 0.3;
            out[pos] = env * y;
        }
        // pos can overshoot total on the last pause; the while condition then ends synthesis.
        pos += pause;
    }
    // peak starts at 1e-9 so that an all-zero signal never divides by zero. The loudest sample is
    // scaled to half of full scale, 16384.
    double peak = 1e-9;
    for (double v : out) {
        peak = std::max(peak, std::fabs(v));
    }
    std::vector<int16_t> pcm(total);
    for (size_t i = 0; i < total; ++i) {
        pcm[i] = clampSample(out[i] / peak * 0.5 * 32767.0);
    }
    return pcm;
}

std::vector<int16_t> readWav(const std::string& path, int* rate, int* channels) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields no bytes and fails the size check below.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return {};
    }
    bool pcm16 = false;
    size_t pos = 12;
    // Walks the chunks, each an ID of 4 bytes, a little-endian length of 4 bytes and a body. An
    // odd length is followed by one pad byte, hence len & 1.
    while (pos + 8 <= bytes.size()) {
        const uint32_t len = le32(&bytes[pos + 4]);
        const unsigned char* body = &bytes[pos + 8];
        const size_t avail = bytes.size() - pos - 8;
        if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && avail >= 16) {
            // PCM format code 1 at offset 0 and 16 bits per sample at offset 14; channels at
            // offset 2 and rate at offset 4.
            pcm16 = le16(body) == 1 && le16(body + 14) == 16;
            *channels = le16(body + 2);
            *rate = static_cast<int>(le32(body + 4));
        } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            // A data chunk met before any fmt chunk, or after one that is not 16-bit PCM, yields
            // empty, though rate and channels may already be written.
            if (!pcm16) {
                return {};
            }
            // The declared length is clamped to the bytes actually present, so a truncated file
            // reads what exists; an odd trailing byte is dropped. Samples stay interleaved as
            // stored.
            const size_t n = std::min<size_t>(len, avail) / 2;
            std::vector<int16_t> samples(n);
            for (size_t i = 0; i < n; ++i) {
                samples[i] = static_cast<int16_t>(le16(body + 2 * i));
            }
            return samples;
        }
        pos += 8 + len + (len & 1);
    }
    return {};
}

// args is taken by value so that each string's data() gives the non-const char* argv needs, and it
// outlives the spawn call.
bool runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks argv[0] up on PATH. An empty list or a spawn error returns false.
    if (args.empty() || posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it (EINTR); any other error returns false.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Only a normal exit with status 0 counts; a child ended by a signal fails.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool speakToWav(const std::string& text, const std::string& voice, const std::string& path) {
    // The file must also exist, so a zero exit that wrote nothing still fails.
    return runProgram({"espeak-ng", "-v", voice, "-w", path, text}) && std::filesystem::exists(path);
}

std::vector<int16_t> spokenAt8k(const std::string& text, const std::string& voice) {
    const std::string dir = makeTempDir("ptt_speech_");
    const std::string path = dir + "/speech.wav";
    if (dir.empty() || !speakToWav(text, voice, path)) {
        return {};
    }
    int rate = 0;
    int channels = 0;
    // The directory is removed whatever readWav returns.
    std::vector<int16_t> pcm = readWav(path, &rate, &channels);
    std::filesystem::remove_all(dir);
    // Only mono is accepted, because resampleMono treats every sample as one channel.
    if (pcm.empty() || channels != 1 || rate <= 0) {
        return {};
    }
    return resampleMono(pcm, rate, 8000);
}

std::vector<int16_t> resampleMono(const std::vector<int16_t>& in, int inRate, int outRate) {
    AudioResample resampler({1, inRate, 1, 1, outRate, 1});
    if (!resampler.init()) {
        return {};
    }
    std::vector<int16_t> out;
    // Uses 10 ms blocks, e.g. 220 samples at 22050 Hz (integer division). Trailing samples short
    // of one block are dropped.
    const int block = inRate / 100;
    // Sized from output_bytes(block) in int16 units, plus one spare. convert's byte count decides
    // how many are kept.
    std::vector<int16_t> buffer(static_cast<size_t>(resampler.output_bytes(block) / 2 + 1));
    for (size_t pos = 0; pos + block <= in.size(); pos += block) {
        const int bytes = resampler.convert(reinterpret_cast<const uint8_t*>(&in[pos]), block,
                                            reinterpret_cast<uint8_t*>(buffer.data()));
        out.insert(out.end(), buffer.begin(), buffer.begin() + bytes / 2);
    }
    return out;
}

double rms(const int16_t* samples, size_t count) {
    // An empty range gives 0 instead of dividing by zero; squaring in double keeps 32768² exact.
    if (count == 0) {
        return 0;
    }
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return std::sqrt(sum / count);
}

double toneLevel(const std::vector<int16_t>& samples, int rate, double hz) {
    if (samples.empty()) {
        return 0;
    }
    std::complex<double> sum = 0;
    // A single DFT bin at hz. For a tone of amplitude A spanning whole cycles, |sum| ≈
    // A*32767*N/2, so doubling and dividing by N and 32767 returns A, e.g. about 0.3 for tone(...,
    // 0.3).
    for (size_t i = 0; i < samples.size(); ++i) {
        sum += static_cast<double>(samples[i]) *
               std::polar(1.0, -2 * kPi * hz * static_cast<double>(i) / rate);
    }
    return 2 * std::abs(sum) / static_cast<double>(samples.size()) / 32767.0;
}

double dominantHz(const std::vector<int16_t>& samples, int rate) {
    const size_t n = samples.size();
    if (n < 16) {
        return 0;
    }
    std::vector<double> windowed(n);
    for (size_t i = 0; i < n; ++i) {
        // A Hann window reduces the leakage of a strong component into neighbouring bins.
        windowed[i] = samples[i] * (0.5 - 0.5 * std::cos(2 * kPi * i / (n - 1)));
    }
    // Goertzel power at every whole hertz, then a parabola through the peak.
    const int top = rate / 2 - 1;
    // One bin per hertz up to rate/2 - 1, each a full pass over the samples. At 8000 Hz that is
    // 3999 passes, so the cost grows with both length and rate.
    std::vector<double> power(top + 1, 0.0);
    for (int hz = 1; hz <= top; ++hz) {
        const double coeff = 2 * std::cos(2 * kPi * hz / rate);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double s = windowed[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // Squared magnitude from the last two Goertzel states.
        power[hz] = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    }
    // The search starts at 1; power[0] is never filled.
    const int peak = static_cast<int>(std::max_element(power.begin() + 1, power.end()) -
                                      power.begin());
    // A peak at either edge has no neighbour on one side, so the whole-hertz value is returned.
    if (peak <= 1 || peak >= top) {
        return peak;
    }
    // The parabola is fitted to log power; 1e-9 avoids log(0). When power[peak] is the maximum,
    // the offset 0.5*(a-c)/(a-2b+c) stays within ±0.5 Hz, and a == c gives exactly peak.
    const double a = std::log(power[peak - 1] + 1e-9);
    const double b = std::log(power[peak] + 1e-9);
    const double c = std::log(power[peak + 1] + 1e-9);
    const double denom = a - 2 * b + c;
    return denom == 0 ? peak : peak + 0.5 * (a - c) / denom;
}

double correlationAt(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const long j = static_cast<long>(i) + lag;
        // Positions where i + lag falls outside b are skipped, so only the overlap counts. With no
        // overlap, or a silent side, the result is 0.
        if (j < 0 || j >= static_cast<long>(b.size())) {
            continue;
        }
        ab += static_cast<double>(a[i]) * b[j];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[j]) * b[j];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

int bestLag(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag) {
    int best = 0;
    double bestCorr = -2;
    for (int lag = 0; lag <= maxLag; ++lag) {
        const double c = correlationAt(a, b, lag);
        // Only a strictly higher correlation replaces the best, so ties keep the smaller lag. A
        // negative maxLag returns 0.
        if (c > bestCorr) {
            bestCorr = c;
            best = lag;
        }
    }
    return best;
}

namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 FFT; the size is a power of two.
void fft(std::vector<Complex>& data, bool inverse) {
    const size_t n = data.size();
    // Bit-reversal permutation: j is i with its bits reversed, advanced by carrying from the top
    // bit down. Swapping only when i < j exchanges each pair once; for n = 8 this swaps 1 with 4
    // and 3 with 6.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    // Butterflies of length 2, 4, up to n. The twiddle w turns by e^(∓2πi/length), negative for
    // the forward transform.
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle = 2 * kPi / static_cast<double>(length) * (inverse ? 1 : -1);
        const Complex step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += length) {
            Complex w(1);
            for (size_t k = 0; k < length / 2; ++k) {
                const Complex u = data[i + k];
                const Complex v = data[i + k + length / 2] * w;
                data[i + k] = u + v;
                data[i + k + length / 2] = u - v;
                w *= step;
            }
        }
    }
    // The inverse is scaled by 1/n so that an inverse after a forward transform returns the input.
    if (inverse) {
        for (auto& x : data) {
            x /= static_cast<double>(n);
        }
    }
}

std::vector<double> prefixEnergy(const std::vector<int16_t>& s) {
    // prefix[i] is the energy of the first i samples, so the energy of any range is a difference
    // of two entries.
    std::vector<double> prefix(s.size() + 1, 0);
    for (size_t i = 0; i < s.size(); ++i) {
        prefix[i + 1] = prefix[i] + static_cast<double>(s[i]) * s[i];
    }
    return prefix;
}

}  // namespace

Alignment align(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    Alignment best;
    if (a.empty() || b.empty()) {
        return best;
    }
    // c[lag] = sum of a[i] * b[i + lag], every lag at once through one
    // circular correlation long enough not to wrap.
    size_t n = 1;
    // n is the smallest power of two at or above na + nb, so the circular correlation does not
    // wrap. For example, 1000 and 3000 samples give 4096.
    while (n < a.size() + b.size()) {
        n <<= 1;
    }
    std::vector<Complex> fa(n);
    std::vector<Complex> fb(n);
    std::copy(a.begin(), a.end(), fa.begin());
    std::copy(b.begin(), b.end(), fb.begin());
    fft(fa, false);
    fft(fb, false);
    for (size_t k = 0; k < n; ++k) {
        // Multiplying by conj(A) and transforming back yields c[lag] = sum of a[i]*b[i + lag] for
        // every lag at once.
        fb[k] *= std::conj(fa[k]);
    }
    fft(fb, true);
    const std::vector<double> ea = prefixEnergy(a);
    const std::vector<double> eb = prefixEnergy(b);
    const long na = static_cast<long>(a.size());
    const long nb = static_cast<long>(b.size());
    best.correlation = -2;
    // Lags run from -(na - 1) to nb - 1. The overlap covers a over [begin, end) and b over [begin
    // + lag, end + lag).
    for (long lag = -na + 1; lag < nb; ++lag) {
        const long begin = std::max(0L, -lag);
        const long end = std::min(na, nb - lag);
        // At least half of a must overlap b. For example, with na = 1000 an overlap of 300 samples
        // is skipped, so short edge overlaps cannot win.
        if (2 * (end - begin) < na) {
            continue;
        }
        const double energyA = ea[static_cast<size_t>(end)] - ea[static_cast<size_t>(begin)];
        const double energyB =
            eb[static_cast<size_t>(end + lag)] - eb[static_cast<size_t>(begin + lag)];
        if (energyA <= 0 || energyB <= 0) {
            continue;
        }
        // Negative lags lie at the top of the circular result: lag -3 with n = 4096 reads index
        // 4093.
        const size_t index = lag >= 0 ? static_cast<size_t>(lag) : n - static_cast<size_t>(-lag);
        const double c = fb[index].real() / std::sqrt(energyA * energyB);
        if (c > best.correlation) {
            best.correlation = c;
            best.lag = static_cast<int>(lag);
        }
    }
    // A correlation still at -2 means no lag qualified. It is reported as 0, with the default lag
    // 0.
    if (best.correlation < -1) {
        best.correlation = 0;
    }
    return best;
}

std::vector<int16_t> channelOf(const std::vector<int16_t>& interleaved, int channels, int index) {
    std::vector<int16_t> out;
    // Starts at index and steps by channels; a trailing partial frame still contributes if index
    // falls inside it.
    for (size_t i = static_cast<size_t>(index); i < interleaved.size();
         i += static_cast<size_t>(channels)) {
        out.push_back(interleaved[i]);
    }
    return out;
}

std::vector<int16_t> noise(uint32_t seed, double amplitude, size_t count) {
    // A given seed always yields the same sequence within one standard library.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    std::vector<int16_t> out(count);
    for (auto& s : out) {
        s = clampSample(amplitude * 32767.0 * uni(rng));
    }
    return out;
}

size_t firstAbove(const std::vector<int16_t>& samples, int threshold) {
    for (size_t i = 0; i < samples.size(); ++i) {
        // Compared as int, so the magnitude of -32768 is representable.
        if (std::abs(static_cast<int>(samples[i])) >= threshold) {
            return i;
        }
    }
    return samples.size();
}

double segmentalSnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test,
                      int lag, int frameLen) {
    double sum = 0;
    int frames = 0;
    // The mean power of a frame at 1% of full scale. Frames quieter than this are left out of the
    // average.
    const double silence = 0.01 * 32767 * 0.01 * 32767;  // -40 dBFS
    for (size_t start = 0; start + frameLen <= reference.size(); start += frameLen) {
        // Stops once the frame, shifted by lag, would run past the end of test.
        if (start + lag + frameLen > test.size()) {
            break;
        }
        double signal = 0, noise = 0;
        for (int i = 0; i < frameLen; ++i) {
            const double r = reference[start + i];
            const double d = r - test[start + lag + i];
            signal += r * r;
            noise += d * d;
        }
        if (signal / frameLen < silence) {
            continue;
        }
        // Noise is floored at 1e-9, so an identical frame gives a huge SNR, which is then clamped
        // to 35.
        const double snr = 10 * std::log10(signal / std::max(noise, 1e-9));
        sum += std::clamp(snr, -10.0, 35.0);
        ++frames;
    }
    // Returns -100 when no frame qualified.
    return frames > 0 ? sum / frames : -100.0;
}

std::string makeTempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in pattern and creates the directory with owner-only
    // permissions. Failure gives an empty string.
    const char* dir = ::mkdtemp(pattern.data());
    return dir ? std::string(dir) : std::string();
}

}  // namespace media_test
