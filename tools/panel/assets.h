// The page and the chart library, embedded in the binary at build time (the generated
// assets.cpp), so the panel serves everything it needs itself and loads nothing from elsewhere.
#ifndef VAXTO_TOOLS_PANEL_ASSETS_H_
#define VAXTO_TOOLS_PANEL_ASSETS_H_

#include <stddef.h>

#include <string_view>

namespace vaxto::panel {

struct Asset {
  const char *path;  // as requested: "/", "/panel.js", ...
  const char *content_type;
  const unsigned char *data;
  size_t size;
};

// The asset served at `path`, or null. The table is fixed at build time.
const Asset *FindAsset(std::string_view path);

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_ASSETS_H_
