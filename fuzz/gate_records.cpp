// The action gate's records: the server's pending action and answers, the developer flag, and
// the page's draft edits. The first byte picks the reader; what reads is written and read again.
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "lib/core/gate_records.hpp"
#include "runtime/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto pick = data[0] % 4;
  auto text = ulo_fuzz::text_of(data + 1, size - 1);
  switch (pick) {
    case 0: {
      auto a = ulo_lib::read_pending_action(text);
      if (a) {
        auto again = ulo_lib::read_pending_action(ulo_lib::write_pending_action(*a));
        ULO_FUZZ_CHECK(again && *again == *a);
        (void)ulo_lib::pending_payload(*a);
        for (const auto& s : a->sends) (void)ulo_lib::write_pending_send(s);
      }
      break;
    }
    case 1: {
      auto a = ulo_lib::read_answered(text);
      if (a && a->next) {
        auto again = ulo_lib::read_pending_action(ulo_lib::write_pending_action(*a->next));
        ULO_FUZZ_CHECK(again && *again == *a->next);
      }
      break;
    }
    case 2: {
      auto d = ulo_lib::read_dev_flag(text);
      if (d) {
        auto again = ulo_lib::read_dev_flag(ulo_lib::dev_payload(*d));
        ULO_FUZZ_CHECK(again && *again == *d);
      }
      break;
    }
    default: {
      // A command argument arrives as the strict reader read the page's message, positions
      // forgotten; built from a plain value it reads the same unless a member repeats.
      auto tree = ulo::json::parse(text);
      if (!tree) break;
      auto edits = ulo_lib::read_draft_edits_tree(tree->without_positions());
      if (edits) (void)ulo_lib::edit_body(*edits);
      auto plain = ulo_lib::read_draft_edits(tree->to_nlohmann());
      if (edits) ULO_FUZZ_CHECK(plain && *plain == *edits);
      break;
    }
  }
  return 0;
}
