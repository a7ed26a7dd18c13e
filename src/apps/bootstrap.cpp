/*
 * Adds a missing app through the ordinary install path.
 */
#include "apps/bootstrap.h"

#include "platform/log/log.h"

namespace palimor::apps {

void ensureSystemAppInstalled(Installer* installer, Registry* registry, std::string_view releaseURL) {
  if (installer == nullptr || registry == nullptr || registry->Get("system")) return;
  // Namespace stays empty, so the manifest must yield "system" for later starts to skip this.
  InstallRequest req;
  req.Source.Type = "remote";
  req.Source.URL = std::string(releaseURL);
  // An existing default app keeps its flag.
  req.Default = !registry->Default().has_value();
  if (auto r = installer->Install(req); !r) {
    platform::log::Print("system app install skipped: " + r.error().Message());
    return;
  }
  platform::log::Print("system app installed");
}

}  // namespace palimor::apps
