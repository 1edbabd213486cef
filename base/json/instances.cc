// The one place the member functions of the two value types are compiled;
// json.h declares them extern for every other file.
#include "base/json/json.h"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
