// A temporary folder for the library tests, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/core/commands/testing/headless_app.h"
#include "app/library/detection.h"

namespace quillery::library::testing {

class TempTree {
 public:
  TempTree() : root_(std::filesystem::canonical(commands::testing::make_temp_dir("library"))) {}
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(std::string_view rel) const { return (root_ / rel).string(); }
  // Writes `contents` at `rel`, creating its folders; returns the full path.
  std::string write(std::string_view rel, std::string_view contents = "x") const {
    const std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
  }
  std::string mkdir(std::string_view rel) const {
    std::filesystem::create_directories(root_ / rel);
    return path(rel);
  }
  std::string symlink(std::string_view target, std::string_view rel) const {
    std::filesystem::create_symlink(target, root_ / rel);
    return path(rel);
  }

 private:
  std::filesystem::path root_;
};

// Plugin patterns for the tests: codes ("abc-1") grouped per folder and
// upper-cased, clips ("clip_x") one row per file.
inline std::vector<detection::DetectionManifest> code_and_clip_manifests() {
  using detection::GroupingStrategy;
  return {
      {"jav",
       {{"code", R"(^([a-z]+-\d+))", "${1}", detection::CanonicalIdNormalize::Upper}},
       GroupingStrategy::CanonicalIdPerFolder,
       std::nullopt},
      {"single",
       {{"clip", R"(^clip_(\w+))", "clip-${1}", std::nullopt}},
       GroupingStrategy::PerFile,
       std::nullopt},
  };
}

}  // namespace quillery::library::testing
