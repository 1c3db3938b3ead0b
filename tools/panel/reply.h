// What a panel operation gives back to the request that asked for it: an HTTP status and a
// JSON body, {"error": "..."} when refused. The one reply type of the panel's parts (pages,
// device controls, capture, recording); the request handlers turn it into an HTTP response.
#ifndef VAXTO_TOOLS_PANEL_REPLY_H_
#define VAXTO_TOOLS_PANEL_REPLY_H_

#include <nlohmann/json.hpp>
#include <string>

namespace vaxto::panel {

using Json = nlohmann::json;

struct Reply {
  int status = 200;
  Json body = Json::object();
  bool ok() const { return status == 200; }
};

inline Reply Refuse(int status, const std::string &why) {
  return Reply{status, Json{{"error", why}}};
}

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_REPLY_H_
