#pragma once
// Voice prompts of the bench: every file name the tool plays from its sounds folder, each made
// as a short tone that starts with a marker carrying the prompt's number, so that a capture of
// the sound card tells which prompts played and in which order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace prompts {

// Rate and channel count of every prompt file.
constexpr unsigned PROMPT_RATE = 16000;
constexpr unsigned PROMPT_CHANNELS = 1;

// File names ("0.wav", "SUCCESS.wav", ...) in a fixed order; a prompt's number is its index.
const std::vector<std::string> &PromptNames();

// The samples of one prompt (mono); empty for a name that is not a prompt.
std::vector<int16_t> PromptSamples(const std::string &name);

// A RIFF/WAVE image: "fmt " chunk (PCM, 16 bits) and "data" chunk with the interleaved samples.
std::string MakeWav(const std::vector<int16_t> &samples, unsigned rate, unsigned channels);

// Writes every prompt into dir (which must exist). Returns how many were written, or -1.
int WritePrompts(const std::string &dir);

// Names of the prompts found in interleaved capture data, in order of appearance; markers are
// looked for in the first channel.
std::vector<std::string> IdentifyPrompts(const int16_t *samples, size_t frames, unsigned channels);

} // namespace prompts
