// Writing queue rows as JSON text directly. A scan of a large library gives
// a reply of tens of megabytes: building it as a JSON document first costs
// several times its size in memory and most of the time of writing it.
#pragma once

#include <string>

#include "plugin-api/types/queue.h"

namespace quillery::library {

// Appends the text json::write_compact(plugin_api::to_json(item)) gives,
// byte for byte, to `out`.
void append_queue_item_json(const plugin_api::QueueItem& item, std::string& out);

}  // namespace quillery::library
