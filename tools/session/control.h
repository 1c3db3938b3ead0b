// Who may change the device: one controller at a time among the clients watching it. The
// first client to join controls; when the controller leaves, the client that has watched
// longest takes over; any client may take control at any time. A client that never joined (a
// script) may control only while nobody does. Clients are ids from 1 up, in the order they
// joined; 0 is nobody.
//
// The rule alone, without a transport: the panel's pages follow it, and so may any other
// server that lets clients share one device.
#ifndef VAXTO_TOOLS_SESSION_CONTROL_H_
#define VAXTO_TOOLS_SESSION_CONTROL_H_

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace vaxto::session {

class ControlRule {
 public:
  // A client joins; it controls if nobody does.
  void Join(uint64_t id) {
    watching_.push_back(id);
    if (controller_ == 0) controller_ = id;
  }
  // A client leaves. The new controller (the client watching longest, 0 when none is left)
  // when control moved, else 0 and `moved` false.
  uint64_t Leave(uint64_t id, bool *moved) {
    watching_.erase(std::remove(watching_.begin(), watching_.end(), id), watching_.end());
    *moved = controller_ == id;
    if (!*moved) return 0;
    controller_ = watching_.empty() ? 0 : watching_.front();
    return controller_;
  }
  // The client takes control: the one that had it (0 when it was nobody or this one).
  uint64_t Take(uint64_t id) {
    const uint64_t before = controller_ == id ? 0 : controller_;
    controller_ = id;
    return before;
  }
  // May this client change the device? 0: a client that never joined.
  bool May(uint64_t id) const { return id == 0 ? controller_ == 0 : id == controller_; }
  uint64_t controller() const { return controller_; }

 private:
  std::vector<uint64_t> watching_;  // in the order they joined
  uint64_t controller_ = 0;
};

}  // namespace vaxto::session

#endif  // VAXTO_TOOLS_SESSION_CONTROL_H_
