// The engine's POST routes, by whole request target.
#include "tb/engine_http.h"

namespace tb::engine {

PostRoutes engine_post_routes() {
  PostRoutes routes;
  // Register "/api/render", "/api/stems", "/api/sections" and "/api/structure"
  // here as they are built; until then a POST to them answers 404.
  return routes;
}

}  // namespace tb::engine
