#pragma once
// The package download: one GET of the entry's address, bounded in time and size, held in memory
// and handed to the signature check before anyone else sees it.
#include <string>

#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "update/feed.hpp"

namespace ulo_update {

// The package's bytes, accepted by `verify_update_signature` with the configured key, or an
// error: the HTTP client's, "Download request failed with status: {} {}", or the signature's.
ulo::rt::Task<ulo::Result<std::string>> download_update(AvailableUpdate update, Updater updater);

}  // namespace ulo_update
