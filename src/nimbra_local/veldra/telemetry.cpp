// Telemetry events: stored as sent, read back through the control path.
#include "nimbra_local/handlers.hpp"

namespace nimbra_local::veldra {

void post_telemetry(RequestContext& context) {
  context.platform.veldra_store().add_telemetry(context.platform.now_seconds(), context.body);
  context.reply(nlohmann::json::object());
}

}  // namespace nimbra_local::veldra
