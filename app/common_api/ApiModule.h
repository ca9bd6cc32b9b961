#pragma once
// Kernel modules: is one loaded, unload it, load it from the running kernel's module tree.

// 1 when name occurs in the first 256 bytes of /proc/modules, 0 when not, ERR_OPEN when the
// file cannot be opened, -1 when nothing can be read from it.
int is_module_exist(const char *name);

// The same for a module list at path.
int is_module_listed(const char *path, const char *name);

// Module names reach a shell command line, so they must be 1 to 63 letters, digits, '_' or
// '-', not beginning with '-'; any other name is refused with -1 and nothing is run.

// Shell status of "rmmod <name>" with its output discarded.
int rmmod_module(const char *name);

// Shell status of "insmod /lib/modules/<release>/<name>.ko" with its output discarded; -1 when
// the kernel release cannot be read.
int insmod_module(const char *name);

// Unloads the compass driver when it is loaded and loads it again. Returns the insmod status,
// or -1 when the module list cannot be read.
int try_reload_compass_driver(void);
