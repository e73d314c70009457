#pragma once

// The release of the bridge headers a plugin is compiled against; the bridge logs it when it
// loads the plugin.
#define HALVANE_SKILLS_BUILD "0.1.0"
