// Control "default" of the bench: one integer playback volume element, as the robot's sound
// card has, with every value written journalled.
//
// Parameters (all optional, strings or numbers):
//   element   name of the element (default "speaker volume control"); a test that needs the
//             element missing gives another name
//   min, max  range of the element (default 0..255)
//   initial   value of every channel when the journal holds none (default max)
//   channels  number of channels (default 2)
//   journal   file that receives "mixer open" at each open and one line per write,
//             "volume <name>=<v0>,<v1>..."; the
//             last such line is the element's value at the next open, as a sound card keeps
//             its mixer settings between programs

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Implements an ALSA external control plugin that exposes one integer mixer element and journals
// every write. The entry point builds a Mixer from the configuration. There, read_config sets each
// channel's starting value and then overlays the last journalled write. The entry point then
// registers s_callback through snd_ctl_ext_create, and from then on the handle owns the Mixer and
// its close callback deletes it. Every element callback accepts only VOLUME_KEY, the one key
// find_elem returns, and no events are ever delivered.
constexpr long VOLUME_MIN_DEFAULT = 0;
constexpr long VOLUME_MAX_DEFAULT = 255;
constexpr unsigned CHANNELS_DEFAULT = 2;
constexpr unsigned CHANNELS_MAX = 8;
constexpr snd_ctl_ext_key_t VOLUME_KEY = 0;

// Per-handle state: ext.private_data points back here, so mixer_of recovers it in each callback.
// After read_config, values holds one entry per channel, and initial -1 means none was configured.
struct Mixer {
    snd_ctl_ext_t ext{};
    std::string element = "speaker volume control";
    std::string journal_path;
    long min = VOLUME_MIN_DEFAULT;
    long max = VOLUME_MAX_DEFAULT;
    long initial = -1;
    unsigned channels = CHANNELS_DEFAULT;
    std::vector<long> values;
};

Mixer *mixer_of(snd_ctl_ext_t *ext) {
    return static_cast<Mixer *>(ext->private_data);
}

// Opens the file anew for each line with O_APPEND, so lines from successive opens accumulate in
// order; with no journal path or a failed open the line is dropped.
void journal(const Mixer *mixer, std::string line) {
    if (mixer->journal_path.empty()) {
        return;
    }
    line += "\n";
    int fd = open(mixer->journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

// Takes the values of the last journalled write, if any.
void restore_values(Mixer *mixer) {
    if (mixer->journal_path.empty()) {
        return;
    }
    std::ifstream in(mixer->journal_path);
    // Only lines for this element count, and each later one replaces the earlier; "mixer open"
    // lines never match.
    const std::string prefix = "volume " + mixer->element + "=";
    std::string last;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            last = line.substr(prefix.size());
        }
    }
    // Values go to channels in order: with two channels "10,20,30" sets 10 and 20 and ignores 30,
    // while "10" sets only the first. With no matching line, last is empty and every value keeps
    // its initial setting.
    std::istringstream values(last);
    std::string value;
    for (size_t i = 0; i < mixer->values.size() && std::getline(values, value, ','); ++i) {
        mixer->values[i] = strtol(value.c_str(), nullptr, 10);
    }
}

void mixer_close(snd_ctl_ext_t *ext) {
    delete mixer_of(ext);
}

int mixer_elem_count(snd_ctl_ext_t *) {
    return 1;
}

int mixer_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id) {
    if (offset != 0) {
        return -EINVAL;
    }
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, mixer_of(ext)->element.c_str());
    return 0;
}

snd_ctl_ext_key_t mixer_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id) {
    // Numeric id 1, the only element's, or the configured name at index 0 selects the element.
    if (snd_ctl_elem_id_get_numid(id) == 1 ||
        (mixer_of(ext)->element == snd_ctl_elem_id_get_name(id) &&
         snd_ctl_elem_id_get_index(id) == 0)) {
        return VOLUME_KEY;
    }
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

// count equals channels, which is the size of values, so read and write touch exactly that many
// entries of the caller's array.
int mixer_get_attribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int *type, unsigned int *acc,
                        unsigned int *count) {
    if (key != VOLUME_KEY) {
        return -EINVAL;
    }
    *type = SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = mixer_of(ext)->channels;
    return 0;
}

int mixer_get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *imin, long *imax,
                           long *istep) {
    if (key != VOLUME_KEY) {
        return -EINVAL;
    }
    *imin = mixer_of(ext)->min;
    *imax = mixer_of(ext)->max;
    *istep = 1;
    return 0;
}

int mixer_read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
    if (key != VOLUME_KEY) {
        return -EINVAL;
    }
    const Mixer *mixer = mixer_of(ext);
    for (size_t i = 0; i < mixer->values.size(); ++i) {
        value[i] = mixer->values[i];
    }
    return 0;
}

// Returns 1 when a value changed, as the control interface expects.
int mixer_write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
    if (key != VOLUME_KEY) {
        return -EINVAL;
    }
    Mixer *mixer = mixer_of(ext);
    bool changed = false;
    for (size_t i = 0; i < mixer->values.size(); ++i) {
        // Each value must lie within min..max inclusive; with the defaults, 256 makes the call
        // return -EINVAL before any journal line is written.
        if (value[i] < mixer->min || value[i] > mixer->max) {
            return -EINVAL;
        }
        changed = changed || mixer->values[i] != value[i];
        mixer->values[i] = value[i];
    }
    // Even a write that changes nothing is journalled: values 200 and 180 give "volume speaker
    // volume control=200,180", which restore_values reads back at the next open.
    std::string line = "volume " + mixer->element + "=";
    for (size_t i = 0; i < mixer->values.size(); ++i) {
        line += (i > 0 ? "," : "") + std::to_string(mixer->values[i]);
    }
    journal(mixer, line);
    return changed ? 1 : 0;
}

void mixer_subscribe_events(snd_ctl_ext_t *, int) {}

// No event is ever queued, since poll_fd is -1.
int mixer_read_event(snd_ctl_ext_t *, snd_ctl_elem_id_t *, unsigned int *) {
    return -EAGAIN;
}

const snd_ctl_ext_callback_t s_callback = {
    .close = mixer_close,
    .elem_count = mixer_elem_count,
    .elem_list = mixer_elem_list,
    .find_elem = mixer_find_elem,
    .get_attribute = mixer_get_attribute,
    .get_integer_info = mixer_get_integer_info,
    .read_integer = mixer_read_integer,
    .write_integer = mixer_write_integer,
    .subscribe_events = mixer_subscribe_events,
    .read_event = mixer_read_event,
};

// Skips comment, type and hint, which belong to the plugin definition itself. snd_config_get_ascii
// renders strings and numbers alike as text. strtol with base 0 then accepts decimal, hex or
// octal, so min "0x10" gives 16. An unknown field fails the open.
int read_config(snd_config_t *conf, Mixer *mixer) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *node = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(node, &id) < 0) {
            continue;
        }
        std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") {
            continue;
        }
        char *text = nullptr;
        if (snd_config_get_ascii(node, &text) < 0) {
            SNDERR("bench_mixer: %s must be a string or a number", id);
            return -EINVAL;
        }
        std::string value = text;
        free(text);
        if (key == "element") {
            mixer->element = value;
        } else if (key == "journal") {
            mixer->journal_path = value;
        } else if (key == "min") {
            mixer->min = strtol(value.c_str(), nullptr, 0);
        } else if (key == "max") {
            mixer->max = strtol(value.c_str(), nullptr, 0);
        } else if (key == "initial") {
            mixer->initial = strtol(value.c_str(), nullptr, 0);
        } else if (key == "channels") {
            mixer->channels = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
        } else {
            SNDERR("bench_mixer: unknown field %s", id);
            return -EINVAL;
        }
    }
    // Channels must be 1 to CHANNELS_MAX; min equal to max is allowed.
    if (mixer->max < mixer->min || mixer->channels == 0 || mixer->channels > CHANNELS_MAX) {
        SNDERR("bench_mixer: bad range or channel count");
        return -EINVAL;
    }
    // Any negative initial, configured or left at -1, means max: with the defaults both channels
    // start at 255 before the journal is read.
    long initial = mixer->initial < 0 ? mixer->max : mixer->initial;
    mixer->values.assign(mixer->channels, initial);
    restore_values(mixer);
    return 0;
}

} // namespace

extern "C" {

// Until snd_ctl_ext_create succeeds, the Mixer is deleted here on each failure; afterwards the
// handle owns it and mixer_close frees it. "mixer open" is journalled only after a successful
// create.
SND_CTL_PLUGIN_DEFINE_FUNC(bench_mixer) {
    (void)root;
    auto *mixer = new Mixer;
    int err = read_config(conf, mixer);
    if (err < 0) {
        delete mixer;
        return err;
    }
    mixer->ext.version = SND_CTL_EXT_VERSION;
    mixer->ext.card_idx = 0;
    snprintf(mixer->ext.id, sizeof(mixer->ext.id), "bench");
    snprintf(mixer->ext.driver, sizeof(mixer->ext.driver), "bench");
    snprintf(mixer->ext.name, sizeof(mixer->ext.name), "bench speaker");
    snprintf(mixer->ext.longname, sizeof(mixer->ext.longname), "bench speaker");
    snprintf(mixer->ext.mixername, sizeof(mixer->ext.mixername), "bench speaker");
    mixer->ext.poll_fd = -1;
    mixer->ext.callback = &s_callback;
    mixer->ext.private_data = mixer;
    err = snd_ctl_ext_create(&mixer->ext, name, mode);
    if (err < 0) {
        delete mixer;
        return err;
    }
    journal(mixer, "mixer open");
    *handlep = mixer->ext.handle;
    return 0;
}

SND_CTL_PLUGIN_SYMBOL(bench_mixer)

} // extern "C"
