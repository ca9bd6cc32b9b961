#pragma once
// Raw keyboard input from standard input: single key presses without echo or Enter.

// Switches standard input to raw mode (no line editing, no echo; Ctrl-C still signals) and
// remembers the settings found; does nothing when already raw.
void InitTerminal(void);
// Restores the settings InitTerminal found; does nothing unless raw mode is on.
void ExitTerminal(void);
// The next key from standard input, or 0 when none came within timeout_ms. Switches to raw
// mode first. A key that sends several bytes arrives one byte per call.
char GetPressedKey(int timeout_ms);
// GetPressedKey for a console: the end of standard input reads as the quit key "q", so a
// console left without a keyboard ends instead of taking the end for a key over and over.
char GetConsoleKey(int timeout_ms);
