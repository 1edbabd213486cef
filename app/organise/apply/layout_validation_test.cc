/*
 * Checks the layout rules through validate_layout_intent by comparing the whole message of the
 * first broken rule with the expected text. Each row of one table holds an intent and the message
 * it must give, or "ok" when it must pass. A small helper turns the optional error into a string
 * so that both outcomes fit one comparison. Since messages are compared in full, a change of
 * wording in the validator must be made here too.
 */
#include "app/organise/apply/layout_validation.h"

#include <gtest/gtest.h>

namespace quillery::apply::layout_validation {
namespace {

using plugin_api::protocol::FileMoveIntent;
using plugin_api::protocol::InlineContent;
using plugin_api::protocol::LayoutIntent;
using plugin_api::protocol::SidecarIntent;

// Sets the name and folder, the parts these rows vary. Leaving out `subdir` means no folder
// component, which the duplicate rule counts as a different place from folder `S`.
SidecarIntent sidecar(std::string name, std::vector<std::string> subdir = {}) {
  return SidecarIntent{std::move(name), std::move(subdir), std::nullopt, InlineContent{}};
}

// No error becomes "ok", so passing and failing intents share one `want` column.
std::string check(const LayoutIntent& intent) {
  auto e = validate_layout_intent(intent);
  return e ? e->message : "ok";
}

TEST(LayoutValidation, Table) {
  // Exactly kMaxNameBytes long, so it must still pass as base name, folder component and sidecar
  // name; the next string is one byte over.
  const std::string s240(240, 'a');
  // A multi-byte character counts by its bytes: 238 + 3 = 241.
  const std::string s241 = std::string(238, 'a') + "\xE2\x82\xAC";
  // `intent` is filled by position: base name, folder components, file moves, sidecars and a last
  // member that stays empty in these rows.
  struct Case {
    std::string label;
    LayoutIntent intent;
    std::string want;
  };
  // Some rows fix the order of the rules. `..` also starts and ends with a dot, yet must be
  // reported as `.` or `..`; a sidecar with an empty name in folder `.x` must be reported for its
  // folder first. The duplicate row ignores case and names the later spelling, `poster.jpg`. A NUL
  // needs std::string with a length, as a plain literal would end there, and `\x7f` is split from
  // the `b` after it because a hex escape would take the `b` as another digit.
  const Case cases[] = {
      {"240 everywhere", {s240, {s240}, {}, {sidecar(s240)}, {}}, "ok"},
      {"empty base", {"", {}, {}, {}, {}}, "base_name is empty"},
      {"dot base", {"..", {}, {}, {}, {}}, "base_name `..` is `.` or `..`"},
      {"separator base",
       {"a/b", {}, {}, {}, {}},
       "base_name `a/b` contains illegal path separator or `..`"},
      {"dotdot inside",
       {"a..b", {}, {}, {}, {}},
       "base_name `a..b` contains illegal path separator or `..`"},
      {"nul base",
       {std::string("a\0b", 3), {}, {}, {}, {}},
       "base_name `" + std::string("a\0b", 3) + "` contains illegal path separator or `..`"},
      {"hidden base", {".x", {}, {}, {}, {}}, "base_name `.x` has a leading `.` (hidden file)"},
      {"long base", {s241, {}, {}, {}, {}}, "base_name `" + s241 + "` exceeds 240 bytes"},
      {"empty component", {"b", {""}, {}, {}, {}}, "subdir component `` is empty"},
      {"backslash component",
       {"b", {"a\\b"}, {}, {}, {}},
       "subdir component `a\\b` contains a path separator or `..`"},
      {"hidden component",
       {"b", {".git"}, {}, {}, {}},
       "subdir component `.git` has a leading `.` (hidden directory)"},
      {"long component",
       {"b", {s241}, {}, {}, {}},
       "subdir component `" + s241 + "` is longer than 240 bytes"},
      {"spaces allowed", {"b", {" a b"}, {}, {}, {}}, "ok"},
      {"trailing space component",
       {"b", {"a "}, {}, {}, {}},
       "subdir component `a ` ends with a dot or a space"},
      {"trailing dot base", {"b.", {}, {}, {}, {}}, "base_name `b.` ends with a dot or a space"},
      {"trailing dot sidecar",
       {"b", {}, {}, {sidecar("poster.")}, {}},
       "sidecar name `poster.` ends with a dot or a space"},
      {"control base", {"b\x1f", {}, {}, {}, {}}, "base_name `b\x1f` contains a control character"},
      {"DEL component",
       {"b",
        {"a\x7f"
         "b"},
        {},
        {},
        {}},
       "subdir component `a\x7f"
       "b` contains a control character"},
      {"C1 sidecar",
       {"b", {}, {}, {sidecar("a\xC2\x9B.nfo")}, {}},
       "sidecar name `a\xC2\x9B.nfo` contains a control character"},
      {"line break move dest",
       {"b", {}, {FileMoveIntent{"/s.mkv", {"x\ny"}}}, {}, {}},
       "subdir component `x\ny` contains a control character"},
      {"non-breaking space allowed",
       {"b\xC2\xA0"
        "c",
        {},
        {},
        {},
        {}},
       "ok"},
      {"blank move source",
       {"b", {}, {FileMoveIntent{"  ", {"x"}}}, {}, {}},
       "file move source path is empty"},
      {"move without dest",
       {"b", {}, {FileMoveIntent{"/s.mkv", {}}}, {}, {}},
       "file move destination is empty for `/s.mkv`"},
      {"move dest component",
       {"b", {}, {FileMoveIntent{"/s.mkv", {".."}}}, {}, {}},
       "subdir component `..` is `.` or `..`"},
      {"sidecar subdir first",
       {"b", {}, {}, {sidecar("", {".x"})}, {}},
       "subdir component `.x` has a leading `.` (hidden directory)"},
      {"empty sidecar", {"b", {}, {}, {sidecar("")}, {}}, "sidecar name is empty"},
      {"hidden sidecar",
       {"b", {}, {}, {sidecar(".nfo")}, {}},
       "sidecar name `.nfo` has a leading `.` (hidden file)"},
      {"long sidecar",
       {"b", {}, {}, {sidecar(s241)}, {}},
       "sidecar name `" + s241 + "` is longer than 240 bytes"},
      {"case duplicate",
       {"b", {}, {}, {sidecar("Poster.jpg"), sidecar("poster.jpg")}, {}},
       "duplicate sidecar name `poster.jpg`"},
      {"other folder is no duplicate",
       {"b", {}, {}, {sidecar("poster.jpg", {"S"}), sidecar("poster.jpg")}, {}},
       "ok"},
  };
  // EXPECT_EQ lets the loop go on after a failing row, and the label tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(check(c.intent), c.want) << c.label;
}

}  // namespace
}  // namespace quillery::apply::layout_validation
