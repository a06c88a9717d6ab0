// One text message of the server's link, as the link reader gets it.
#include "common.hpp"
#include "link/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace link = ulo_lib::link;
  auto text = ulo_fuzz::text_of(data, size);
  auto ev = link::decode_server_message(text);
  if (ev && *ev) {
    (void)(*ev)->name();
    if (auto* f = (*ev)->get<link::LinkEvent::File>()) {
      // A file event is only made from a file that arrived whole.
      auto d = link::read_down(text);
      ULO_FUZZ_CHECK(d.ok());
      auto* df = std::get_if<link::Down::File>(&d->value);
      ULO_FUZZ_CHECK(df && df->bytes == f->bytes.size());
    }
  } else if (!ev) {
    (void)ev.error().message();
  }
  return 0;
}
