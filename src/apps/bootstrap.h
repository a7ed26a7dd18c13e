#pragma once

// Start-up installation of the built-in "system" app.

#include <string_view>

#include "apps/installer.h"
#include "apps/registry.h"

namespace palimor::apps {

// The system app's latest-release metadata document.
inline constexpr std::string_view kSystemAppReleaseURL = "https://releases.palimor.dev/apps/system/latest.json";

// Installs "system" from its release channel when the registry lacks it.
// Never fails: the outcome is logged ("system app installed" or
// "system app install skipped: %v").
void ensureSystemAppInstalled(Installer* installer, Registry* registry,
                              std::string_view releaseURL = kSystemAppReleaseURL);

}  // namespace palimor::apps
