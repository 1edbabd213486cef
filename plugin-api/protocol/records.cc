/*
 * Turns parsed plugin answers into layout, crop, sidecar and NFO records, and turns the make_nfo
 * params into JSON. Each record has a reader built once from a list of keys and members; nested
 * members are read through the read_into overloads of their own types. Sidecar content differs:
 * its single key picks one of four variants, and the object under that key fills the chosen
 * struct. The read_ functions wrap these readers so that a caller gets either a finished record or
 * the error.
 */
#include "plugin-api/protocol/records.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace quillery::plugin_api::protocol {
namespace {

// The position in this array is the index that read_into for SidecarContent switches on, and the
// error for an unknown variant lists the names in this order. Reordering here means reordering the
// cases there.
constexpr std::array<std::string_view, 4> kContentVariants{"inline", "download_from_url",
                                                           "render_via_rpc", "crop_from_url"};

// A variant's members come from an object only.
template <typename T>
Status read_content(const json::Value* content, const json::RecordReader<T>& reader,
                    SidecarContent& out) {
  // Refuses an array even where a record would take one: {"inline":[[1]]} fails with "invalid
  // type: sequence, expected struct variant".
  if (!content->is_object()) {
    return make_error(json::error_at(*content, json::invalid_type(*content, "struct variant")));
  }
  // Read into a local first, so that a failure leaves out as it was instead of switching it to a
  // half-filled variant.
  T value;
  RETURN_IF_ERROR(reader.read(*content, value));
  out = std::move(value);
  return {};
}

// The reader of a variant with one member.
template <typename T, typename M>
json::RecordReader<T> one_member(const char* name, const char* key, M T::*member) {
  // Both types are deduced from the member pointer, so the callers name just the key and the
  // member.
  json::RecordReader<T> r(name);
  r.field(key, member);
  return r;
}

}  // namespace

Status read_into(const json::Value& v, FileMoveIntent& out) {
  static const auto reader = [] {
    // The true goes with the records that also read from an array. There the order of the field
    // calls gives each value its place, so moving a call changes the array form.
    json::RecordReader<FileMoveIntent> r("FileMoveIntent", true);
    r.field("src_path", &FileMoveIntent::src_path)
        .field("dest", &FileMoveIntent::dest, json::Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, CropRegion& out) {
  // In array form [0,0,1500,500] reads as x 0, y 0, width 1500, height 500.
  static const auto reader = [] {
    json::RecordReader<CropRegion> r("CropRegion", true);
    r.field("x_permille", &CropRegion::x_permille)
        .field("y_permille", &CropRegion::y_permille)
        .field("width_permille", &CropRegion::width_permille)
        .field("height_permille", &CropRegion::height_permille);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, SidecarContent& out) {
  // Finds which variant is named; a value that is neither a string nor a map, a map without
  // exactly one key, and an unknown name all stop here.
  ASSIGN_OR_RETURN(json::ExternalVariant variant, json::read_external_tag(v, kContentVariants));
  // A bare string such as "inline" passes the tag step but carries no content, so it is refused
  // here as a unit variant.
  ASSIGN_OR_RETURN(const json::Value* content, json::struct_content(v, variant));
  static const auto inline_reader =
      one_member("variant SidecarContent::Inline", "bytes", &InlineContent::bytes);
  static const auto download_reader =
      one_member("variant SidecarContent::DownloadFromUrl", "url", &DownloadFromUrl::url);
  static const auto render_reader =
      one_member("variant SidecarContent::RenderViaRpc", "method", &RenderViaRpc::method);
  static const auto crop_reader = [] {
    json::RecordReader<CropFromUrl> r("variant SidecarContent::CropFromUrl");
    r.field("url", &CropFromUrl::url).field("region", &CropFromUrl::region);
    return r;
  }();
  switch (variant.index) {
    case 0:
      return read_content(content, inline_reader, out);
    case 1:
      return read_content(content, download_reader, out);
    case 2:
      return read_content(content, render_reader, out);
    // Stands for index 3, crop_from_url. A fifth variant needs its own case, or it would be read
    // as a crop.
    default:
      return read_content(content, crop_reader, out);
  }
}

Status read_into(const json::Value& v, SidecarIntent& out) {
  static const auto reader = [] {
    // name and content are required; without a kind the sidecar still reads, with no kind set.
    json::RecordReader<SidecarIntent> r("SidecarIntent", true);
    r.field("name", &SidecarIntent::name)
        .field("subdir", &SidecarIntent::subdir, json::Presence::Defaulted)
        .field("kind", &SidecarIntent::kind, json::Presence::Defaulted)
        .field("content", &SidecarIntent::content);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, LayoutIntent& out) {
  static const auto reader = [] {
    // Just base_name is required, so ["Show"] is a complete layout, while an array of six values
    // is too long for these five fields.
    json::RecordReader<LayoutIntent> r("LayoutIntent", true);
    r.field("base_name", &LayoutIntent::base_name)
        .field("subdir", &LayoutIntent::subdir, json::Presence::Defaulted)
        .field("file_moves", &LayoutIntent::file_moves, json::Presence::Defaulted)
        .field("sidecars", &LayoutIntent::sidecars, json::Presence::Defaulted)
        .field("preview", &LayoutIntent::preview, json::Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, MakeNfoResult& out) {
  static const auto reader = [] {
    json::RecordReader<MakeNfoResult> r("MakeNfoResult", true);
    r.field("bytes", &MakeNfoResult::bytes);
    return r;
  }();
  return reader.read(v, out);
}

Result<LayoutIntent> read_layout_intent(const json::Value& v) {
  // A local record is filled and handed over on success alone, so an early return drops whatever
  // had been read.
  LayoutIntent out;
  RETURN_IF_ERROR(read_into(v, out));
  return out;
}

Result<MakeNfoResult> read_make_nfo_result(const json::Value& v) {
  MakeNfoResult out;
  RETURN_IF_ERROR(read_into(v, out));
  return out;
}

Result<std::optional<LayoutPreview>> read_optional_layout_preview(const json::Value& v) {
  std::optional<LayoutPreview> out;
  // The qualified call picks the json reader for optionals, which turns null into an empty
  // optional, so null is a success and not an error.
  RETURN_IF_ERROR(json::read_into(v, out));
  return out;
}

json::Value to_json(const FinalSidecarContext& context) {
  json::Value out = json::Value::object();
  // An absent name leaves its key out, so a context with no names becomes {}.
  if (context.nfo_filename) out["nfo_filename"] = json::lossy(*context.nfo_filename);
  if (context.poster_filename) out["poster_filename"] = json::lossy(*context.poster_filename);
  if (context.fanart_filename) out["fanart_filename"] = json::lossy(*context.fanart_filename);
  return out;
}

json::Value to_json(const MakeNfoParams& params) {
  json::Value out = json::Value::object();
  out["candidate"] = json::to_free(to_json(params.candidate));
  // A context that is present but empty is still written, as "final_sidecars":{}; the key is
  // missing just when there is no context at all.
  if (params.final_sidecars) out["final_sidecars"] = to_json(*params.final_sidecars);
  out["kind_id"] = json::lossy(params.kind_id);
  out["sidecar_kind"] = std::string(naming::to_string(params.sidecar_kind));
  return out;
}

std::string debug_text(const CropRegion& region) {
  // Doubled braces are the format library's escape for one literal brace.
  return fmt::format(
      "CropRegion {{ x_permille: {}, y_permille: {}, width_permille: {}, height_permille: {} }}",
      region.x_permille, region.y_permille, region.width_permille, region.height_permille);
}

}  // namespace quillery::plugin_api::protocol
