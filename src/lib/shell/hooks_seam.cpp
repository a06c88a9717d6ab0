// Start-up hooks of the seam context job and the typing thread (main-loop ports).
#include "lib/shell/startup_hooks.hpp"
#include "seam/seam.hpp"
#include "seam/typing.hpp"

namespace ulo_lib {

void fill_seam_hooks(StartupHooks& h) {
  h.send_seam_job = [](App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch) {
    seam::send_seam_job(std::move(app), std::move(guard), std::move(link), std::move(token_watch));
  };
  h.start_typing = seam::start_typing_thread;
}

}  // namespace ulo_lib
