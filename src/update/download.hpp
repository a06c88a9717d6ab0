#pragma once
// The package download: one GET of the entry's address, bounded in time and size, held in memory
// and handed to the signature check before anyone else sees it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "update/feed.hpp"

namespace ulo_update {

// Progress of a download: each chunk's length with the announced total (if any), in the order
// and sizes the HTTP client delivers them; then, once, the end of the body. Both run on the
// thread that reads the body; the end runs before the signature check.
using ChunkProgress = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
using BodyEnd = std::function<void()>;

// The announced total of a "Content-Length" value: decimal digits after at most one leading "+",
// nothing else (not even a blank), fitting 64 bits; none otherwise. Never an error.
std::optional<std::uint64_t> announced_total(std::string_view content_length);
// Of an answer's headers: the first "Content-Length" (names compare without case); none without.
std::optional<std::uint64_t> announced_total(const std::vector<ulo::http::Header>& headers);

// The package's bytes, accepted by `verify_update_signature` with the configured key, or an
// error: the HTTP client's, "Download request failed with status: {} {}", or the signature's.
// The announced total is read only for the progress: the buffer is not reserved from it, the
// body's length is not compared with it, and no value of it fails the download.
ulo::rt::Task<ulo::Result<std::string>> download_update(AvailableUpdate update, Updater updater,
                                                        ChunkProgress on_chunk = {}, BodyEnd on_end = {});

}  // namespace ulo_update
