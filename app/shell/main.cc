#include <cstdio>

#include "app/app_info/app_info.h"
#include "app/diagnostics/ring_logger.h"
#include "base/log/log.h"

int main() {
  quillery::diagnostics::install_ring_logger();
  LOG_INFO("{} {} starting", quillery::app_info::kProductName, quillery::app_info::kVersion);
  std::printf("%.*s %.*s\n", static_cast<int>(quillery::app_info::kProductName.size()),
              quillery::app_info::kProductName.data(),
              static_cast<int>(quillery::app_info::kVersion.size()),
              quillery::app_info::kVersion.data());
  return 0;
}
