// The one source file of the core test binary that installs the release hooks, so the vault
// double's watch sees every password it handed out being freed.
#include "base/testing/release_watch_hooks.h"
