/*
 * Generates the bench's voice prompt files and recognises them again in a capture. A prompt's
 * number is its index in PromptNames. PromptSamples writes a marker, the number and a check word,
 * then a sine whose pitch follows the number. MakeWav wraps samples in a 16-bit PCM WAV image, and
 * WritePrompts stores one file per name. IdentifyPrompts scans captured samples for the marker and
 * verifies the check word to recover the names in order. Reordering the name list changes every
 * prompt's number and pitch, so the files and the capture analysis must use the same list.
 */
#include "prompts.h"

#include <cmath>
#include <cstring>
#include <fstream>

namespace prompts {

namespace {

// Full-scale alternation: a tone at half the rate, which none of the prompt tones contains.
constexpr int16_t MARKER[] = {32767, -32768, 32767, -32768};
// Length of the marker counted in samples, not bytes.
constexpr size_t MARKER_LEN = sizeof(MARKER) / sizeof(MARKER[0]);
// The marker is followed by the prompt number and its check word.
constexpr int16_t CHECK_XOR = 0x5a5a;
// Samples a header takes: the marker, then the prompt number, then its check word.
constexpr size_t HEADER_LEN = MARKER_LEN + 2;
constexpr double TONE_AMPLITUDE = 8000.0;
constexpr double TONE_BASE_HZ = 300.0;
// Prompt n plays at base plus n steps; for example "2.wav" has index 2 and plays at 300 + 2 * 40 =
// 380 Hz.
constexpr double TONE_STEP_HZ = 40.0;
// 120 ms: long enough to hear, short enough that a sequence of numbers plays quickly.
constexpr size_t PROMPT_FRAMES = PROMPT_RATE * 120 / 1000;
// The test tone loops; a whole number of 1 kHz cycles keeps the loop seamless.
constexpr double TEST_TONE_HZ = 1000.0;
// A quarter second at PROMPT_RATE 16000 is 4000 frames, which is 250 whole cycles of 1 kHz.
constexpr size_t TEST_TONE_FRAMES = PROMPT_RATE / 4;
const char *const TEST_TONE_NAME = "1KHZ.wav";
constexpr double PI = 3.14159265358979323846;

// Writes low byte first, the little-endian order that WAV fields use.
void put_u16(std::string &out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string &out, uint32_t v) {
    put_u16(out, static_cast<uint16_t>(v & 0xffff));
    put_u16(out, static_cast<uint16_t>(v >> 16));
}

} // namespace

const std::vector<std::string> &PromptNames() {
    // Built once, on the first call, into a function-local static, so the returned reference stays
    // valid. "0.wav" to "10.wav" take ids 0 to 10, and the named list follows in order, so
    // "100.wav" gets 11.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (int n = 0; n <= 10; ++n) {
            list.push_back(std::to_string(n) + ".wav");
        }
        for (const char *name : {"100.wav",
                                 "1KHZ.wav",
                                 "AUTO_BIT_MODE.wav",
                                 "BRUSH.wav",
                                 "BRUSH_OC.wav",
                                 "BUMPER_L.wav",
                                 "BUMPER_R.wav",
                                 "CHARGING.wav",
                                 "CLIFFS_DROPS.wav",
                                 "CLIFF_BL.wav",
                                 "CLIFF_BR.wav",
                                 "CLIFF_FL.wav",
                                 "CLIFF_FR.wav",
                                 "COMPASS.wav",
                                 "DBXON.wav",
                                 "DROP_L.wav",
                                 "DROP_R.wav",
                                 "ERROR.wav",
                                 "FAIL.wav",
                                 "FAN.wav",
                                 "IMU.wav",
                                 "LDS.wav",
                                 "LED.wav",
                                 "LOWPOWER.wav",
                                 "MANUAL_BIT_MODE.wav",
                                 "PLEASE.wav",
                                 "POWER.wav",
                                 "POWER_OFF.wav",
                                 "PRE_STATION_FAIL.wav",
                                 "RESULT.wav",
                                 "SUCCESS.wav",
                                 "SWEEP.wav",
                                 "SWEEP_OC.wav",
                                 "SYS_MODE.wav",
                                 "TEST_OVER.wav",
                                 "ULTRASONIC.wav",
                                 "UNKNOWN.wav",
                                 "WALLSENSOR.wav",
                                 "WHEEL_L.wav",
                                 "WHEEL_OC_L.wav",
                                 "WHEEL_OC_R.wav",
                                 "WHEEL_R.wav",
                                 "WIFI.wav"}) {
            list.emplace_back(name);
        }
        return list;
    }();
    return names;
}

std::vector<int16_t> PromptSamples(const std::string &name) {
    const std::vector<std::string> &names = PromptNames();
    size_t id = 0;
    // Linear search; the position found becomes the prompt's number, and a name not in the list
    // gives an empty result.
    while (id < names.size() && names[id] != name) {
        ++id;
    }
    if (id == names.size()) {
        return {};
    }
    // The test tone is a listed name as well, so it still carries a header with its id, but it
    // uses the fixed 1 kHz pitch and the longer length.
    const bool test_tone = name == TEST_TONE_NAME;
    const double hz = test_tone ? TEST_TONE_HZ : TONE_BASE_HZ + TONE_STEP_HZ * id;
    const size_t frames = test_tone ? TEST_TONE_FRAMES : PROMPT_FRAMES;
    std::vector<int16_t> samples(MARKER, MARKER + MARKER_LEN);
    samples.push_back(static_cast<int16_t>(id));
    samples.push_back(static_cast<int16_t>(id ^ CHECK_XOR));
    // The sine starts at index 6, just after the header, and takes its phase from the sample
    // index, so it continues as if the header had been part of the wave. The total length, header
    // included, is frames; a prompt has 16000 * 120 / 1000 = 1920 samples.
    for (size_t i = samples.size(); i < frames; ++i) {
        double v = TONE_AMPLITUDE * std::sin(2.0 * PI * hz * i / PROMPT_RATE);
        samples.push_back(static_cast<int16_t>(std::lround(v)));
    }
    return samples;
}

std::string MakeWav(const std::vector<int16_t> &samples, unsigned rate, unsigned channels) {
    constexpr uint16_t PCM_FORMAT = 1;
    constexpr uint16_t BITS = 16;
    constexpr uint32_t FMT_SIZE = 16;
    // Every sample counts separately, so multi-channel data must already be interleaved in
    // samples.
    const uint32_t data_size = static_cast<uint32_t>(samples.size() * sizeof(int16_t));
    std::string out = "RIFF";
    // The RIFF size covers everything after this field: "WAVE" (4), the fmt chunk header and body
    // (8 + 16) and the data chunk header and body (8 + data_size). For 1920 mono samples that is
    // 36 + 3840 = 3876.
    put_u32(out, 4 + 8 + FMT_SIZE + 8 + data_size);
    out += "WAVEfmt ";
    put_u32(out, FMT_SIZE);
    put_u16(out, PCM_FORMAT);
    put_u16(out, static_cast<uint16_t>(channels));
    put_u32(out, rate);
    // Byte rate; for example 16000 * 1 * 16 / 8 = 32000 for a mono prompt.
    put_u32(out, rate * channels * BITS / 8);
    put_u16(out, static_cast<uint16_t>(channels * BITS / 8));
    put_u16(out, BITS);
    out += "data";
    put_u32(out, data_size);
    for (int16_t s : samples) {
        // Each signed sample is stored as its two's-complement bit pattern.
        put_u16(out, static_cast<uint16_t>(s));
    }
    return out;
}

int WritePrompts(const std::string &dir) {
    int count = 0;
    for (const std::string &name : PromptNames()) {
        // Replaces any file of the same name; dir itself is not created here.
        std::ofstream file(dir + "/" + name, std::ios::binary | std::ios::trunc);
        file << MakeWav(PromptSamples(name), PROMPT_RATE, PROMPT_CHANNELS);
        // The stream is checked after the write, so a failed open or write returns -1 at the first
        // bad file and leaves the earlier files in place.
        if (!file) {
            return -1;
        }
        ++count;
    }
    return count;
}

std::vector<std::string> IdentifyPrompts(const int16_t *samples, size_t frames, unsigned channels) {
    std::vector<std::string> found;
    const std::vector<std::string> &names = PromptNames();
    // First-channel sample of the given frame in interleaved data.
    auto at = [&](size_t frame) { return samples[frame * channels]; };
    // The channels guard makes zero channels yield nothing, and the bound keeps a whole header
    // inside the data.
    for (size_t f = 0; channels > 0 && f + HEADER_LEN <= frames; ++f) {
        bool marker = true;
        for (size_t k = 0; k < MARKER_LEN && marker; ++k) {
            marker = at(f + k) == MARKER[k];
        }
        if (!marker) {
            continue;
        }
        const int id = at(f + MARKER_LEN);
        const int check = at(f + MARKER_LEN + 1);
        // Ids out of range and headers whose check word does not match are rejected, so a
        // marker-like run in recorded sound is not taken for a prompt.
        if (id >= 0 && static_cast<size_t>(id) < names.size() && (id ^ CHECK_XOR) == check) {
            found.push_back(names[static_cast<size_t>(id)]);
            // Jumps past the accepted header (the loop's ++f adds the last step), so the search
            // resumes right after it.
            f += HEADER_LEN - 1;
        }
    }
    return found;
}

} // namespace prompts
